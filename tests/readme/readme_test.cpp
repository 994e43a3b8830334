// The README's examples, run in order as one shell session against the
// emulator with a temporary home folder, so that the guide cannot rot; and
// the reader, the normaliser and the script builder that the run relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readme/examples.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace {

using readme::Example;
using readme::Normalise;
using readme::ParseExamples;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::TempDir;
using testsupport::WriteFile;

// Used only for failure messages: each parser error gets its own line, and an empty list gives an
// empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(ReadmeParseTest, ExamplesTheirExitCodesAndOutputs) {
  const std::string md =
      "# Title\n"
      "```sh\nmake demo\n```\n"  // not an example: not run
      "```sh example\nzektool version\n```\n"
      "\n"
      "```text output\nzektool version:5.4.11\n```\n"
      "```sh example exit=3\nzektool ls bad\n```\n"
      "Some words.\n"
      "```text\nnot an output block\n```\n"
      "```sh example\necho one\necho two\n```\n";
  const readme::Parsed p = ParseExamples(md);
  EXPECT_TRUE(p.errors.empty()) << JoinLines(p.errors);
  ASSERT_EQ(p.examples.size(), 3u);
  EXPECT_EQ(p.examples[0].line, 5);
  EXPECT_EQ(p.examples[0].code, "zektool version\n");
  EXPECT_TRUE(p.examples[0].hasOutput);
  EXPECT_EQ(p.examples[0].output, "zektool version:5.4.11\n");
  EXPECT_EQ(p.examples[1].exitCode, 3);
  // The "text" block after the prose lacks the word "output", so it neither attaches to this
  // example nor counts as an error.
  EXPECT_FALSE(p.examples[1].hasOutput);
  EXPECT_EQ(p.examples[2].code, "echo one\necho two\n");
  EXPECT_EQ(p.examples[2].exitCode, 0);
}

TEST(ReadmeParseTest, MalformedBlocksAreErrors) {
  struct Case {
    const char* name;
    std::string md;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"output after prose", "```sh example\nls\n```\nwords\n```text output\nx\n```\n",
       "line 5: an output block must follow an example directly"},
      {"output with no example", "```text output\nx\n```\n",
       "line 1: an output block must follow an example directly"},
      {"two outputs", "```sh example\nls\n```\n```text output\nx\n```\n```text output\ny\n```\n",
       "line 7: an output block must follow an example directly"},
      {"unknown mark", "```sh example exit=x\nls\n```\n", "line 1: unknown mark \"exit=x\""},
      {"never closed", "```sh example\nls\n", "line 1: the block is never closed"},
  };
  for (const auto& c : cases) {
    const readme::Parsed p = ParseExamples(c.md);
    // An assertion rather than an expectation, since the next line reads the first error and must
    // not index an empty vector.
    ASSERT_EQ(p.errors.size(), 1u) << c.name << "\n" << JoinLines(p.errors);
    EXPECT_EQ(p.errors[0], c.error) << c.name;
  }
}

TEST(ReadmeParseTest, CommandsOfAnExample) {
  struct Case {
    std::string code;
    std::set<std::string> commands;
  };
  // The last case holds the two near misses: "zektool" as an argument of echo does not start a
  // command, and "zektool.log" is a file name, not the word itself.
  const std::vector<Case> cases = {
      {"zektool ls zek://b\n", {"ls"}},
      {"zektool mb zek://b && zektool cp a zek://b/a\n", {"mb", "cp"}},
      {"echo y | zektool rm zek://b/a; x=$(zektool cat zek://b/c)\n", {"rm", "cat"}},
      {"  zektool create-share zek://b/p\n", {"create-share"}},
      {"echo zektool ls\ncat zektool.log\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readme::CommandsOf(c.code), c.commands) << c.code;
}

TEST(ReadmeNormaliseTest, OnlyWhatVariesIsReplaced) {
  // These two values must stay the ones spelled out in the cases below, since Normalise replaces
  // the home and endpoint it is given.
  const std::string home = "/tmp/zektool-test-Ab12Cd";
  const std::string endpoint = "http://127.0.0.1:40123";
  struct Case {
    std::string in, out;
  };
  // In the "\r" case the second line is redrawn twice, its last form is a busy hint, and so it
  // becomes empty. With the blank line that follows, this leaves "a\n\n\nb\n", the same text as
  // the next case, where no hint was drawn.
  const std::vector<Case> cases = {
      {"Start at 2026-12-14 16:31:06.103289067 +0000 UTC\n", "Start at <time>\n"},
      {"zek://b/a    2026-12-14T16:31:06Z   6B\n", "zek://b/a    <time>   6B\n"},
      {"cost [12], status [200], request id [5C5DA354EC0951B3]\n",
       "cost [<ms>], status [200], request id [<id>]\n"},
      {"Task id: c2f7d109-1bb0-4dde-8479-8cbcec06580b\n", "Task id: <uuid>\n"},
      {"Metrics [max cost:3 ms, min cost:0 ms, average cost:1.25 ms, average tps:4000.00, transfered "
       "size:4B]\n",
       "Metrics [max cost:<ms> ms, min cost:<ms> ms, average cost:<ms> ms, average tps:<rate>, transfered "
       "size:4B]\n"},
      {"cp_failed_report_20261214163106_x.txt\n", "cp_failed_report_<time>_x.txt\n"},
      {"Config file url:\n  /tmp/zektool-test-Ab12Cd/.zektoolconfig\n",
       "Config file url:\n  /home/you/.zektoolconfig\n"},
      {"url http://127.0.0.1:40123/b/k\n", "url $ZEK_ENDPOINT/b/k\n"},
      {"  http://127.0.0.1:40123/b/k?AccessKeyId=AK&Expires=1797000000&Signature=a%2Bb%3D\n",
       "  $ZEK_ENDPOINT/b/k?AccessKeyId=AK&Expires=<time>&Signature=<signature>\n"},
      {"a\n\rListing objects .\rListing objects ..\n\nb\n", "a\n\n\nb\n"},
      {"a\n\n\nb\n", "a\n\n\nb\n"},  // the same screen when the hint never drew
      {"Listing multipart uploads [3]...\nx\n", "\nx\n"},
      {"a   \nb\n\n\n", "a\nb\n"},
      // What does not vary stays: sizes, ETags, keys, statuses.
      {"\"b1946ac92492d2347c6235b4d2611184\" 6B status [200]\n",
       "\"b1946ac92492d2347c6235b4d2611184\" 6B status [200]\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalise(c.in, home, endpoint), c.out) << c.in;
}

// Runs a script built from `examples` in a sandbox and returns each
// example's exit code as the script recorded it (-1 when it never finished).
struct ScriptRun {
  // The result of the whole session, so its exit code is that of the script, while the vectors
  // below hold one entry per example, at the example's own index.
  RunResult result;
  std::vector<int> codes;
  std::vector<std::string> out, err;
};

// The script and its records live in a folder local to this call, so everything is read into
// strings before returning.
ScriptRun RunScript(const Sandbox& box, const std::vector<Example>& examples, const RunOptions& options) {
  TempDir meta;
  WriteFile(meta / "tour.sh", readme::BuildScript(examples, meta.path()));
  ScriptRun run;
  run.result = box.Run("/bin/bash", {meta / "tour.sh"}, options);
  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string rc = ReadFile(meta / (n + ".rc"));
    // An empty record stands for an example that did not finish. It is tested first because
    // std::stoi throws on an empty string.
    run.codes.push_back(rc.empty() ? -1 : std::stoi(rc));
    run.out.push_back(ReadFile(meta / (n + ".out")));
    run.err.push_back(ReadFile(meta / (n + ".err")));
  }
  return run;
}

TEST(ReadmeScriptTest, OneSessionStopsAtTheFirstUnexpectedFailure) {
  std::vector<Example> examples(5);
  // The code has no final newline, so the builder must still keep it apart from what it writes
  // next. The folder change and the variable are checked two examples later.
  examples[0].code = "cd sub\nx=kept\necho one";
  examples[1].code = "false\necho not reached";  // expected to fail with 1
  examples[1].exitCode = 1;
  // Prints "kept sub" only if the variable and the working folder of the first example survive the
  // failing example in between.
  examples[2].code = "echo \"$x $(basename \"$PWD\")\"; echo err >&2";
  examples[3].code = "false\necho not reached\n";  // fails the session
  examples[4].code = "echo never";
  Sandbox box;
  std::filesystem::create_directories(box.path("sub"));
  const ScriptRun run = RunScript(box, examples, {});
  EXPECT_EQ(run.result.exitCode, 1);
  // The fourth example ends the session before its code is recorded and the fifth never starts,
  // hence -1 for both.
  EXPECT_EQ(run.codes, (std::vector<int>{0, 1, 0, -1, -1}));
  EXPECT_EQ(run.out[0], "one\n");
  EXPECT_EQ(run.out[1], "");
  EXPECT_EQ(run.out[2], "kept sub\n");
  EXPECT_EQ(run.err[2], "err\n");
  EXPECT_EQ(run.out[3], "");
}

TEST(ReadmeScriptTest, AnExpectedFailureThatSucceedsIsRecorded) {
  std::vector<Example> examples(2);
  // The script records the real code, 0, and carries on; comparing it with the expected 3 is left
  // to the caller.
  examples[0].code = "true";
  examples[0].exitCode = 3;
  // The "|| echo eof" branch also keeps the status at 0, so the failing read does not end the
  // session.
  examples[1].code = "read line && echo \"got $line\" || echo eof";  // no input reaches examples
  Sandbox box;
  RunOptions options;
  options.stdinText = "typed\n";
  const ScriptRun run = RunScript(box, examples, options);
  EXPECT_EQ(run.codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(run.out[1], "eof\n");
}

// The README itself: every example in order, one shell session, against a
// fresh emulator and a temporary home folder. The examples read the
// service's address and keys from ZEK_ENDPOINT, ZEK_AK and ZEK_SK.
TEST(ReadmeTest, EveryExampleRunsAndPrintsWhatTheReadmeShows) {
  const readme::Parsed parsed = ParseExamples(ReadFile(ZEKTOOL_README));
  ASSERT_TRUE(parsed.errors.empty()) << JoinLines(parsed.errors);
  // Without this, a README with no examples would pass with nothing run.
  ASSERT_FALSE(parsed.examples.empty());

  // Every command an example uses must be built: a guide that shows a
  // command the tool does not have fails here, before anything runs.
  std::set<std::string> commands;
  for (const auto& e : parsed.examples) {
    for (const auto& c : readme::CommandsOf(e.code)) commands.insert(c);
  }
  {
    // The probe has a sandbox of its own, apart from the one the session uses.
    Sandbox probe;
    for (const auto& c : commands) {
      EXPECT_EQ(probe.Zektool({"help", c}).exitCode, 0)
          << "the README shows the command " << c << ", which this build does not have";
    }
  }
  // The expectations above do not stop the test, so every missing command is reported before it
  // ends here.
  if (HasFailure()) return;
  const std::vector<Example>& runnable = parsed.examples;
  testsupport::EmulatorOptions options;
  // Must match ZEK_AK and ZEK_SK in the environment below.
  options.credentials = {{"EXAMPLEACCESSKEY", "example-secret-key"}};

  testsupport::Emulator emu(options);
  Sandbox box;
  const std::string work = box.path("work");
  std::filesystem::create_directories(work);
  RunOptions run;
  run.cwd = work;
  run.timeoutSeconds = 240;  // below the test's own limit, so that a hang is reported
  // Put first on PATH, so that a bare "zektool" in an example finds the binary under test before
  // an installed one.
  const std::string bin = std::filesystem::path(ZEKTOOL_BIN).parent_path().string();
  // The fallback matters because building a std::string from a null getenv result is undefined.
  // The fixed locale and time zone keep the output independent of the machine's settings.
  run.env = {{"PATH", bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
             {"HOME", box.home()},
             {"ZEK_ENDPOINT", emu.endpoint()},
             {"ZEK_AK", "EXAMPLEACCESSKEY"},
             {"ZEK_SK", "example-secret-key"},
             {"LC_ALL", "C.UTF-8"},
             {"TZ", "UTC"}};
  const ScriptRun result = RunScript(box, runnable, run);

  // ZEKTOOL_README_DUMP=FOLDER keeps what each example printed, as
  // line-N.out and line-N.err, for writing the README's output blocks
  // (raw: times, ids and paths as they came).
  if (const char* dump = getenv("ZEKTOOL_README_DUMP")) {
    for (size_t i = 0; i < runnable.size(); ++i) {
      const std::string base = std::string(dump) + "/line-" + std::to_string(runnable[i].line);
      WriteFile(base + ".out", result.out[i]);
      WriteFile(base + ".err", result.err[i]);
    }
  }

  for (size_t i = 0; i < runnable.size(); ++i) {
    const Example& e = runnable[i];
    const std::string where = "README.md line " + std::to_string(e.line) + ":\n" + e.code;
    const std::string seen =
        "--- standard output:\n" + result.out[i] + "--- standard error:\n" + result.err[i];
    // The session ended in this example, so those after it have no records either. Stopping here
    // gives one failure instead of one for each of them.
    if (result.codes[i] < 0) {
      ADD_FAILURE() << where << "ended the session with exit code " << result.result.exitCode << " (expected "
                    << e.exitCode << ")\n"
                    << seen;
      break;
    }
    // An example expected to succeed ends the session when it fails, so a mismatch here points to
    // an expected failure that gave another code, 0 included.
    EXPECT_EQ(result.codes[i], e.exitCode) << where << seen;
    if (e.hasOutput) {
      // Both sides are normalised, so the README can show realistic times and ids. Standard error
      // is never compared, only shown to explain a failure.
      EXPECT_EQ(Normalise(result.out[i], box.home(), emu.endpoint()),
                Normalise(e.output, box.home(), emu.endpoint()))
          << where << "--- standard error:\n"
          << result.err[i];
    }
  }
}

}  // namespace
