// A fixture for the attribute and upload-maintenance commands (restore,
// abort, chattri) run against the emulator on both addressing and signing
// styles: an IPv4 endpoint (path style, S3 V2 signature) and a host name
// under ".localhost" (virtual-host style, the service's native signature).
// The emulator serves unsigned requests as its key, so a test lays out
// objects and reads their state back with plain requests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace attr {

using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::HttpReply;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

using e2e::Contains;
using e2e::CountLines;
using e2e::Style;
using e2e::StyleName;

class AttrE2E : public testing::TestWithParam<Style> {
 protected:
  // `bucketVersion` is what a bucket HEAD names as the service version.
  explicit AttrE2E(const char* bucketVersion = "3.0") : emu_(options(bucketVersion)) {}

  static EmulatorOptions options(const char* bucketVersion) {
    EmulatorOptions o;
    o.allowAnonymous = true;
    o.extraArgs = {"--host-base", "zek.localhost", "--bucket", "bkt", "--bucket-version", bucketVersion};
    return o;
  }

  void SetUp() override { writeConfig({}); }

  std::string endpoint() const {
    return GetParam().hostName ? "http://zek.localhost:" + std::to_string(emu_.port()) : emu_.endpoint();
  }

  // The default configuration pointed at the emulator, with `values` in place.
  void writeConfig(std::map<std::string, std::string> values) {
    values.emplace("endpoint", endpoint());
    values.emplace("ak", "AK");
    values.emplace("sk", "SK");
    values.emplace("maxRetryCount", "0");
    values.emplace("showStartTime", "false");
    values.emplace("showProgressBar", "false");
    e2e::WriteConfig(box_, values);
  }

  RunResult zek(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions options;
    options.stdinText = input;
    return box_.Zektool(args, options);
  }

  // Objects laid out and read back with unsigned requests.
  HttpReply put(const std::string& objectKey, const std::string& storageClass = "",
                const std::string& bucket = "bkt") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!storageClass.empty()) headers.emplace_back("x-amz-storage-class", storageClass);
    HttpReply r = emu_.Raw("PUT", "/" + bucket + "/" + objectKey, headers, "data of " + objectKey);
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }
  HttpReply head(const std::string& objectKey, const std::string& query = "") {
    return emu_.Raw("HEAD", "/bkt/" + objectKey + query);
  }
  void enableVersioning() {
    HttpReply r = emu_.Raw("PUT", "/bkt?versioning", {},
                           "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string initiate(const std::string& objectKey) {
    HttpReply r = emu_.Raw("POST", "/bkt/" + objectKey + "?uploads");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    std::regex_search(r.body, m, std::regex("<UploadId>([^<]+)</UploadId>"));
    return m.size() > 1 ? m[1].str() : "";
  }

  // Requests with this method whose target holds `part` (the layout never
  // sends what the tests count).
  int requests(const std::string& method, const std::string& part) {
    int n = 0;
    for (const auto& r : emu_.Journal()) {
      if (r.method == method && Contains(r.target, part)) ++n;
    }
    return n;
  }

  // The text of the report files of one kind ("succeed", "failed").
  std::string reportText(const std::string& kind) const { return e2e::ReportText(box_, kind); }

  Emulator emu_;
  Sandbox box_;
};

#define ATTR_STYLES \
  testing::Values(e2e::Style{"Ipv4Path", false}, e2e::Style{"HostNative", true}), e2e::StyleName

}  // namespace attr
