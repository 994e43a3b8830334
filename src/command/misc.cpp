/*
 * Reads the answers to console questions and prints the help parts the commands have in common.
 * The two input functions hold one lock over the question and its answer and share readLine;
 * confirm builds on getUserInput. The help functions and commonSyntaxTail test the same switches
 * through switchOn, so a syntax line and the option list below it agree on the shared options.
 */
#include "command/misc.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include "assist/strings.h"
#include "assist/terminal.h"
#include "command/i18n/i18n.h"

namespace command {

using engine::Question;

using assist::ServiceErrorDetail;

namespace {

// One process-wide lock for prompts: a question and its answer belong together
// even when several threads ask.
std::mutex gPromptMutex;

// Reads one line from standard input without its "\n" or "\r\n".
assist::Result<std::string> readLine() {
  // Reading single bytes takes nothing beyond the line end from the descriptor, so the next
  // question finds its own answer still there. A signal (EINTR) only repeats the read. any tells
  // an empty line, which is a valid answer, from an input that has ended.
  std::string line;
  char ch;
  bool any = false;
  while (true) {
    const ssize_t n = ::read(0, &ch, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return assist::Error::New(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (!any) return assist::Error::New("EOF");
      break;  // a last line without a line end still counts
    }
    any = true;
    if (ch == '\n') break;
    line += ch;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

assist::Result<std::string> getUserInput(const Question& question) {
  std::lock_guard<std::mutex> lock(gPromptMutex);
  printf(std::string_view(question.text()));
  return readLine();
}

// hidden is declared after lock and so is destroyed first: the echo is restored before another
// thread can print its question.
assist::Result<std::string> getSecretInput(const Question& question) {
  std::lock_guard<std::mutex> lock(gPromptMutex);
  printf(std::string_view(question.text()));
  // Whatever ends the process while the answer is typed, the terminal gets
  // its echo back.
  assist::HiddenInput hidden(STDIN_FILENO);
  return readLine();
}

bool confirm(const Question& question) {
  auto answer = getUserInput(question);
  if (!answer.ok()) return false;
  // Tested before trimming, so only a truly empty line confirms. A line of blanks is trimmed to
  // nothing, differs from y and declines, as does the full word yes.
  if (answer->empty()) return true;
  return assist::ToLower(assist::TrimSpace(*answer)) == "y";
}

assist::Level transLogLevel(const std::string& name) {
  const std::string level = assist::TrimSpace(name);
  if (level == "ERROR") return assist::Level::ERROR;
  if (level == "WARN") return assist::Level::WARN;
  if (level == "INFO") return assist::Level::INFO;
  if (level == "DEBUG") return assist::Level::DEBUG;
  // An unknown name turns logging off rather than failing: " INFO " gives INFO, but info gives
  // OFF.
  return assist::Level::OFF;
}

bool switchOn(const FeatureMap& globals, const std::string& name) {
  auto it = globals.find(name);
  return it != globals.end() && it->second;
}

std::string commonSyntaxTail(const FeatureMap& globals) {
  // Each piece brings its own leading blank, so callers append the result directly to the syntax
  // line; with both switches off it is empty.
  std::string tail;
  if (switchOn(globals, "refreshAKSK")) tail += " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]";
  if (switchOn(globals, "payer")) tail += " [-payer=xxx]";
  return tail;
}

// The option is printed as it stands; only the text goes through the translating printer.
void printOptionEntry(const PrinterWrapper& printer, const std::string& option, const std::string& text) {
  printf("%2s%s", "", option);
  printf("%4s%s", "", printer.Sprintf(text));
  printf("");
}

void commandCommonHelp(const PrinterWrapper& printer, const FeatureMap& globals) {
  if (!switchOn(globals, "refreshAKSK")) return;
  printOptionEntry(printer, "-e=xxx", "endpoint");
  printOptionEntry(printer, "-i=xxx", "access key ID");
  printOptionEntry(printer, "-k=xxx", "security key ID");
  printOptionEntry(printer, "-t=xxx", "security token");
}

void commandRequestPayerHelp(const PrinterWrapper& printer, const FeatureMap& globals) {
  if (!switchOn(globals, "payer")) return;
  printOptionEntry(printer, "-payer=xxx", "request payer,possible values are [requester]");
}

}  // namespace command
