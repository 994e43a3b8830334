// A fixture for runs of the transfer commands against the emulator: an
// emulator started with the buckets "bkt" and "dst" (unsigned requests act
// as its key, so the test reads and writes objects directly), a private home
// folder whose configuration points at it, and helpers to look at objects,
// local trees, the request journal and the report files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assist/strings.h"
#include "e2e_support.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace e2e {

using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::WriteFile;

inline EmulatorOptions WithBuckets(std::vector<std::string> buckets,
                                   std::vector<std::pair<std::string, std::string>> credentials = {
                                       {"AK", "SK"}}) {
  EmulatorOptions options;
  options.credentials = std::move(credentials);
  options.allowAnonymous = true;
  for (const auto& b : buckets) {
    options.extraArgs.push_back("--bucket");
    options.extraArgs.push_back(b);
  }
  return options;
}

class TransferE2E : public testing::Test {
 protected:
  TransferE2E() : emu_(WithBuckets({"bkt", "dst"})) {}

  void SetUp() override { writeConfig({}); }

  // The default configuration with the emulator's endpoint and keys, and
  // `values` replacing (or adding) further keys.
  void writeConfig(std::map<std::string, std::string> values) {
    values.emplace("endpoint", emu_.endpoint());
    values.emplace("ak", "AK");
    values.emplace("sk", "SK");
    WriteConfig(box_, values);
  }

  RunResult zek(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return box_.Zektool(args, options);
  }

  // A run that answers the prompts with `input`.
  RunResult zekWithInput(const std::vector<std::string>& args, const std::string& input) const {
    RunOptions options;
    options.stdinText = input;
    return box_.Zektool(args, options);
  }

  // A local path in the work folder, and files there.
  std::string local(const std::string& name) const { return box_.path("w/" + name); }
  void writeLocal(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(local(name)).parent_path());
    WriteFile(local(name), content);
  }

  // Sets the modification time of the local file or tree an hour back: the
  // incremental rule compares it with the object's time in whole seconds,
  // so a file written in the second of its upload would go again.
  void ageLocal(const std::string& name) const {
    const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(local(name), past);
    if (!std::filesystem::is_directory(local(name))) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local(name))) {
      std::filesystem::last_write_time(e.path(), past);
    }
  }

  // Objects, read and written directly.
  static std::string objectTarget(const std::string& bucket, const std::string& objectKey) {
    return "/" + bucket + "/" + objectKey;
  }
  int status(const std::string& bucket, const std::string& objectKey, Emulator* emu = nullptr) {
    return (emu ? *emu : emu_).Raw("HEAD", objectTarget(bucket, objectKey)).status;
  }
  std::string get(const std::string& bucket, const std::string& objectKey, Emulator* emu = nullptr) {
    auto reply = (emu ? *emu : emu_).Raw("GET", objectTarget(bucket, objectKey));
    EXPECT_EQ(reply.status, 200) << bucket << "/" << objectKey;
    return reply.body;
  }
  void put(const std::string& bucket, const std::string& objectKey, const std::string& content,
           Emulator* emu = nullptr) {
    auto reply = (emu ? *emu : emu_).Raw("PUT", objectTarget(bucket, objectKey), {}, content);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Every key under the prefix.
  std::set<std::string> keys(const std::string& bucket, const std::string& prefix = "") {
    auto reply = emu_.Raw("GET", "/" + bucket + "?max-keys=1000&prefix=" + prefix);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::set<std::string> out;
    static const std::regex kKey("<Key>([^<]*)</Key>");
    for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), kKey), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
    return out;
  }

  // Signed object writes (PUT of a whole object or a part, a server-side
  // copy) that the journal saw since it was last cleared.
  int objectWrites() {
    int n = 0;
    for (const auto& r : emu_.Journal()) {
      if (r.method == "PUT" && !r.key.empty() && r.key.back() != '/' && !r.accessKey.empty()) ++n;
    }
    return n;
  }
  int objectReads() {
    int n = 0;
    for (const auto& r : emu_.Journal()) {
      if (r.method == "GET" && !r.key.empty() && !r.accessKey.empty()) ++n;
    }
    return n;
  }

  // The report files of the output folder whose names contain `kind`
  // ("succeed", "failed", "warning").
  std::vector<std::string> reports(const std::string& kind) const { return ReportFiles(box_, kind); }
  std::string reportText(const std::string& kind) const { return ReportText(box_, kind); }
  // A command line the tool refuses, and a part of what it prints.
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // Runs `command` with each case's arguments: exit code 3 and the message.
  void expectRefused(const std::string& command, const std::vector<Refusal>& cases) const {
    for (const auto& c : cases) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 3) << assist::Join(c.args, " ") << "\n" << r.out;
      EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
    }
  }
  static std::string taskIdOf(const std::string& out) {
    static const std::regex kTask("Task id: ([0-9a-f-]+)");
    std::smatch m;
    return std::regex_search(out, m, kTask) ? m[1].str() : std::string();
  }

  // The link of a share of `url` with the access code `access`, made by
  // create-share into the work folder's "code" (the configuration names the
  // share server "share.test.invalid/").
  void makeShare(const std::string& url, const std::string& access, std::string* link) const {
    RunResult made = zek({"create-share", url, "-ac=" + access, "-vp=1h", "-dst=" + local("code") + "/"});
    ASSERT_EQ(made.exitCode, 0) << made.out;
    link->clear();
    for (const auto& line : assist::Split(ReadFile(local("code/result.txt")), "\n")) {
      if (line.starts_with("https://share.test.invalid/")) *link = line;
    }
    ASSERT_FALSE(link->empty()) << ReadFile(local("code/result.txt"));
  }

  // The regular files below a local folder, relative path -> content.
  static std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = ReadFile(e.path());
    }
    return out;
  }

  Emulator emu_;
  Sandbox box_;
};

}  // namespace e2e
