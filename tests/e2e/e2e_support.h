// Helpers shared by the end-to-end fixtures: texts, the tool's
// configuration in a sandbox, its report files and the two addressing
// styles a run is checked on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "assist/strings.h"
#include "support/emulator.h"
#include "support/mounts.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace e2e {

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using testsupport::EscapeKey;

// `n` bytes that differ at every offset of a part, and from those of
// another `first` at every offset.
inline std::string pattern(size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return s;
}

// The files below `dir` (not folders) whose names end with `suffix`,
// relative to it.
inline std::vector<std::string> filesEndingWith(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory() && name.ends_with(suffix)) {
      out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
  }
  return out;
}

// The number of lines of `text` that hold `part`.
inline int CountLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (const auto& line : assist::Split(text, "\n")) n += Contains(line, part) ? 1 : 0;
  return n;
}

// What a shell command printed on its standard output.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Runs a shell command of the test itself (not in the sandbox's namespace:
// mounts it makes must be seen by the runs).
using testsupport::ShellSucceeds;

// The pid that a background shell wrote to `file` (`echo $! > file`), once
// its line is whole; 0 when it never came.
inline pid_t BookedPid(const std::string& file) {
  pid_t pid = 0;
  testsupport::WaitFor(
      [&] {
        const std::string text = testsupport::FileExists(file) ? testsupport::ReadFile(file) : "";
        if (text.ends_with("\n")) pid = static_cast<pid_t>(std::stol(text));
        return pid > 0;
      },
      {.every = std::chrono::milliseconds(10)});
  return pid;
}

// The tool's default configuration in the sandbox (made by a first run),
// with `values` replacing or adding keys.
inline void WriteConfig(const testsupport::Sandbox& box, const std::map<std::string, std::string>& values) {
  if (!testsupport::FileExists(box.path(".zektoolconfig"))) box.Zektool({"version"});
  std::string out;
  for (const auto& line : assist::Split(testsupport::ReadFile(box.path(".zektoolconfig")), "\n")) {
    if (line.empty()) continue;
    if (values.count(line.substr(0, line.find('=')))) continue;
    out += line + "\n";
  }
  for (const auto& [name, value] : values) out += name + "=" + value + "\n";
  testsupport::WriteFile(box.path(".zektoolconfig"), out);
}

// The report files of the sandbox's output folder whose names contain
// `kind` ("succeed", "failed", "warning"), and their text.
inline std::vector<std::string> ReportFiles(const testsupport::Sandbox& box, const std::string& kind) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.path(".zektool_output"), ec)) {
    if (Contains(e.path().filename().string(), "_" + kind + "_report_")) out.push_back(e.path().string());
  }
  return out;
}
inline std::string ReportText(const testsupport::Sandbox& box, const std::string& kind) {
  std::string all;
  for (const auto& f : ReportFiles(box, kind)) all += testsupport::ReadFile(f);
  return all;
}

// An addressing style: an IPv4 endpoint (path style, S3 V2 signature) or a
// host name under ".localhost" (virtual-host style, the service's native
// signature).
struct Style {
  const char* name;
  bool hostName;
};

inline void PrintTo(const Style& style, std::ostream* os) {
  *os << style.name;
}

inline std::string StyleName(const testing::TestParamInfo<Style>& info) {
  return info.param.name;
}

}  // namespace e2e
