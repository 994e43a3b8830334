// The examples of the README, read and run as one shell session.
//
// An example is a fenced block whose info string is "sh example", optionally
// followed by "exit=N" when the example is meant to end with that code:
//
//   ```sh example
//   zektool ls zek://my-bucket
//   ```
//
// A fenced block "text output" that follows an example (blank lines
// between are allowed, nothing else) is the standard output the example
// prints; the run compares it after both sides pass through Normalise.
// Other fenced blocks ("sh" without "example", "text", ...) are not run.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace readme {

struct Example {
  int line = 0;  // the line of the opening fence, counted from 1
  std::string code;
  int exitCode = 0;
  bool hasOutput = false;
  std::string output;
};

struct Parsed {
  std::vector<Example> examples;
  std::vector<std::string> errors;  // "line N: ..." for every malformed block
};

Parsed ParseExamples(const std::string& markdown);

// The commands an example runs: the word after every "zektool" that starts
// a command (at the start of a line or after ;, |, &&, ||, $( or a backquote).
std::set<std::string> CommandsOf(const std::string& code);

// What varies from run to run, replaced by fixed text on both sides:
//   - a line that a terminal would show rewritten ("\r") keeps its last form;
//   - the home folder becomes /home/you and the endpoint $ZEK_ENDPOINT;
//   - times (2026-12-14 16:31:06.103 +0000 UTC, 2026-12-14T16:31:06Z) and
//     the stamps of report file names become <time>;
//   - request ids, task ids (UUIDs), costs in ms and rates become <id>,
//     <uuid>, <ms> and <rate>;
//   - the expiry and the signature of a signed URL become <time> and
//     <signature>;
//   - a busy hint's line ("Listing objects ...") becomes empty: the hint is
//     drawn only when the wait lasts long enough, else the line stays empty;
//   - trailing blanks of every line and trailing empty lines go.
std::string Normalise(const std::string& text, const std::string& home, const std::string& endpoint);

// The shell script that runs `examples` in order in one session: each
// example's standard output and error go to META/N.out and META/N.err, its
// exit code to META/N.rc, and META/current names the example running. An
// example expected to succeed runs in the session itself under "set -e", so
// a failing command ends the script with its code; one expected to fail runs
// in a subshell under "set -e", so its first failing command gives its code.
std::string BuildScript(const std::vector<Example>& examples, const std::string& meta);

}  // namespace readme
