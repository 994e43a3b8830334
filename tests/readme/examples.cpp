/*
 * Turns the examples of a Markdown text into something that can be run and compared. ParseExamples
 * collects the marked shell blocks with their expected output, and BuildScript strings such
 * examples into one shell script that leaves output, errors and exit status of each in files.
 * Normalise replaces what differs from run to run, such as times and ids, by fixed marks, and
 * CommandsOf lists the zektool subcommands a piece of code calls.
 */
#include "readme/examples.h"

#include <regex>
#include <sstream>

namespace readme {

namespace {

// A final newline adds no empty line at the end, but empty lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` is found at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Parsed ParseExamples(const std::string& markdown) {
  Parsed parsed;
  const std::vector<std::string> lines = Lines(markdown);
  // The example that an output block may still follow (only blank lines
  // since it closed).
  Example* open = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("```", 0) != 0) {
      if (!IsBlank(line)) open = nullptr;
      continue;
    }
    // Counted from 1, as editors do, for the error messages.
    const int fenceLine = static_cast<int>(i) + 1;
    const std::vector<std::string> info = Words(line.substr(3));
    std::string body;
    size_t j = i + 1;
    // Only a line of exactly three backquotes closes the block; a fence with anything after it
    // belongs to the body.
    for (; j < lines.size() && lines[j] != "```"; ++j) body += lines[j] + "\n";
    if (j == lines.size()) {
      parsed.errors.push_back("line " + std::to_string(fenceLine) + ": the block is never closed");
      // The unclosed block has swallowed the rest of the text, so there is nothing left to parse,
      // and it is not added as an example.
      break;
    }
    i = j;
    const bool example = info.size() >= 2 && info[0] == "sh" && info[1] == "example";
    const bool output = info.size() >= 2 && info[0] == "text" && info[1] == "output";
    if (example) {
      Example e;
      e.line = fenceLine;
      e.code = body;
      for (size_t w = 2; w < info.size(); ++w) {
        // At most three digits, so stoi cannot overflow. "sh example exit=2" sets exitCode to 2;
        // other marks are reported, but the example is kept.
        static const std::regex kExit("exit=([0-9]{1,3})");
        std::smatch m;
        if (std::regex_match(info[w], m, kExit)) {
          e.exitCode = std::stoi(m[1]);
        } else {
          parsed.errors.push_back("line " + std::to_string(fenceLine) + ": unknown mark \"" + info[w] + "\"");
        }
      }
      parsed.examples.push_back(std::move(e));
      // Adding to the vector may move its elements, so the pointer is taken anew after each
      // push_back and is not used across one.
      open = &parsed.examples.back();
    } else if (output) {
      if (open == nullptr || open->hasOutput) {
        parsed.errors.push_back("line " + std::to_string(fenceLine) +
                                ": an output block must follow an example directly");
      } else {
        open->hasOutput = true;
        open->output = body;
      }
      open = nullptr;
    } else {
      open = nullptr;
    }
  }
  return parsed;
}

std::set<std::string> CommandsOf(const std::string& code) {
  // The tool has to stand where a command can start: at the start of a line or after a separator,
  // an opening bracket or a backquote. "cat x | zektool cp a; zektool ls" gives cp and ls, "echo
  // zektool ls" gives nothing, and a call with an option before the subcommand is not seen.
  static const std::regex kCommand(R"((?:^|[;|&(`]|\$\()\s*zektool\s+([a-z][a-z-]*))");
  std::set<std::string> out;
  for (const std::string& line : Lines(code)) {
    for (std::sregex_iterator it(line.begin(), line.end(), kCommand), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

std::string Normalise(const std::string& text, const std::string& home, const std::string& endpoint) {
  struct Rule {
    std::regex pattern;
    const char* replacement;
  };
  static const std::vector<Rule> kRules = {
      {std::regex(R"(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?( \+0000 UTC|Z)?)"), "<time>"},
      {std::regex(R"(_report_\d{14}_)"), "_report_<time>_"},
      {std::regex(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"), "<uuid>"},
      {std::regex(R"((request id|requestId is) \[[^\]\n]*\])"), "$1 [<id>]"},
      {std::regex(R"(cost \[\d+\])"), "cost [<ms>]"},
      {std::regex(R"((max cost|min cost|average cost):[0-9.]+ ms)"), "$1:<ms> ms"},
      {std::regex(R"(average tps:[0-9.]+)"), "average tps:<rate>"},
      {std::regex(R"(([?&]Expires=)\d+)"), "$1<time>"},
      {std::regex(R"(([?&]Signature=)[^&\s]+)"), "$1<signature>"},
      // A busy hint ("Listing objects ..") is drawn only when the wait lasts;
      // else its line stays empty.
      {std::regex(R"(^Listing .*\.$)"), ""},
  };
  std::string out;
  for (std::string line : Lines(text)) {
    const size_t cr = line.rfind('\r');
    // Keeps what a terminal would show last when a line is redrawn: "10%\r20%\rdone" becomes
    // "done".
    if (cr != std::string::npos) line = line.substr(cr + 1);
    line = ReplaceAll(line, home, "/home/you");
    line = ReplaceAll(line, endpoint, "$ZEK_ENDPOINT");
    for (const Rule& rule : kRules) line = std::regex_replace(line, rule.pattern, rule.replacement);
    // For a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(" \t") + 1);
    out += line + "\n";
  }
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
  // Output of nothing but blank lines has shrunk to a single newline here and counts as empty.
  if (out == "\n") out.clear();
  return out;
}

// The paths are put in single quotes, so `meta` must not contain one. It should be absolute, since
// an example may change the directory for those after it.
std::string BuildScript(const std::vector<Example>& examples, const std::string& meta) {
  std::string script = "set -o pipefail\nexec < /dev/null\n";
  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string files = " > '" + meta + "/" + n + ".out' 2> '" + meta + "/" + n + ".err'";
    // Written before the example runs, so that if the script stops early this file still names the
    // example it stopped in.
    script += "echo " + n + " > '" + meta + "/current'\n";
    if (examples[i].exitCode == 0) {
      // Braces run the code in the script's own shell, so variables and directory changes reach
      // later examples. A failing command ends the whole script, and no .rc file is written for
      // that example.
      script += "set -e\n{\n" + examples[i].code + "\n}" + files + "\nset +e\n";
      script += "echo 0 > '" + meta + "/" + n + ".rc'\n";
    } else {
      // An example meant to fail runs in a subshell: set -e ends only that, and the script goes on
      // to record the real status. Its variables are lost to later examples.
      script += "(\nset -e\n" + examples[i].code + "\n)" + files + "\n";
      script += "echo $? > '" + meta + "/" + n + ".rc'\n";
    }
  }
  script += "echo done > '" + meta + "/current'\n";
  return script;
}

}  // namespace readme
