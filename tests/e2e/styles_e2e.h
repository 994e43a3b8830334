// A fixture for the bucket and object commands run as a user runs them,
// against the emulator, on both addressing and signing styles: an IPv4
// endpoint (path style, S3 V2 signature) and a host name under ".localhost"
// (virtual-host style, the service's native signature). The test lays out
// buckets and objects with unsigned requests straight to the emulator.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "assist/strings.h"
#include "e2e_support.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace e2e {

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StyleE2E : public testing::TestWithParam<Style> {
 protected:
  static void SetUpTestSuite() {
    testsupport::EmulatorOptions options;
    options.allowAnonymous = true;
    options.credentials = {{"AK", "SK"}};
    options.extraArgs = {"--host-base", "zek.localhost"};
    emu_ = new testsupport::Emulator(options);
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  void SetUp() override {
    emu_->Reset(true);
    writeConfig({});
  }

  // The default configuration with the emulator's endpoint and keys, and
  // `values` replacing (or adding) further keys.
  void writeConfig(std::map<std::string, std::string> values) {
    values.emplace("endpoint", endpoint());
    values.emplace("ak", "AK");
    values.emplace("sk", "SK");
    values.emplace("maxRetryCount", "0");
    values.emplace("showStartTime", "false");
    WriteConfig(box_, values);
  }

  std::string endpoint() const {
    return GetParam().hostName ? "http://zek.localhost:" + std::to_string(emu_->port()) : emu_->endpoint();
  }

  testsupport::RunResult zek(const std::vector<std::string>& args, const std::string& input = "") const {
    testsupport::RunOptions options;
    options.stdinText = input;
    return box_.Zektool(args, options);
  }

  // Layout through unsigned requests.
  static void makeBucket(const std::string& bucket, bool fs = false, bool versioned = false) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Length", "0"}};
    if (fs) headers.emplace_back("x-zek-fs-file-interface", "Enabled");
    ASSERT_EQ(emu_->Raw("PUT", "/" + bucket, headers).status, 200) << bucket;
    if (versioned) {
      ASSERT_EQ(emu_->Raw("PUT", "/" + bucket + "?versioning", {},
                          "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
                    .status,
                200);
    }
  }
  static void put(const std::string& bucket, const std::string& objectKey, const std::string& content = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (content.empty()) headers.emplace_back("Content-Length", "0");
    ASSERT_EQ(emu_->Raw("PUT", "/" + bucket + "/" + EscapeKey(objectKey), headers, content).status, 200)
        << objectKey;
  }
  static int head(const std::string& bucket, const std::string& objectKey = "") {
    std::string target = "/" + bucket;
    if (!objectKey.empty()) target.append("/").append(EscapeKey(objectKey));
    return emu_->Raw("HEAD", target).status;
  }
  // Every key under the prefix (current objects).
  static std::set<std::string> keys(const std::string& bucket, const std::string& prefix = "") {
    std::set<std::string> out;
    std::string marker;
    for (;;) {
      auto reply = emu_->Raw("GET", "/" + bucket + "?max-keys=1000&prefix=" + prefix + "&marker=" + marker);
      EXPECT_EQ(reply.status, 200) << reply.body;
      static const std::regex kKey("<Key>([^<]*)</Key>");
      for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), kKey), end; it != end; ++it) {
        out.insert((*it)[1]);
        marker = (*it)[1];
      }
      if (!Has(reply.body, "<IsTruncated>true</IsTruncated>")) return out;
    }
  }
  // Every (key, version id) of versions and delete markers under the prefix.
  static std::vector<std::pair<std::string, std::string>> versions(const std::string& bucket,
                                                                   const std::string& prefix = "") {
    auto reply = emu_->Raw("GET", "/" + bucket + "?versions&max-keys=1000&prefix=" + prefix);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::pair<std::string, std::string>> out;
    static const std::regex kEntry("<Key>([^<]*)</Key><VersionId>([^<]*)</VersionId>");
    for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), kEntry), end; it != end; ++it) {
      out.emplace_back((*it)[1], (*it)[2]);
    }
    return out;
  }

  // The journal records of the tool's signed requests.
  static std::vector<testsupport::JournalRecord> signedRequests() {
    std::vector<testsupport::JournalRecord> out;
    for (auto& r : emu_->Journal()) {
      if (!r.accessKey.empty()) out.push_back(std::move(r));
    }
    return out;
  }

  // The report files of the output folder whose names contain `kind`.
  std::vector<std::string> reports(const std::string& kind) const { return ReportFiles(box_, kind); }
  std::string reportText(const std::string& kind) const { return ReportText(box_, kind); }
  void clearReports() const {
    std::error_code ec;
    std::filesystem::remove_all(box_.path(".zektool_output"), ec);
  }

  static testsupport::Emulator* emu_;
  testsupport::Sandbox box_;
};

inline testsupport::Emulator* StyleE2E::emu_ = nullptr;

inline const Style kStyles[] = {{"S3V2OnIPv4", false}, {"NativeOnHostName", true}};

}  // namespace e2e
