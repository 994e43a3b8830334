// Small records and readers for driving the v2 request loop directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/text_reader.h"
#include "wire/reply.h"
#include "wire/types.h"
#include "zek/client.h"

namespace zektest {

// An input record that hands over fixed parameters, headers and body.
struct RawInput : wire::IInput {
  wire::ParamMap params;
  wire::HeaderMap headers;
  wire::Body body;
  assist::Error trans(wire::ParamMap& p, wire::HeaderMap& h, wire::Body& b) const override {
    p = params;
    h = headers;
    b = body;
    return assist::Error();
  }
};

// An output record that keeps a decoded reply body as text.
struct RawOutput : wire::IOutput {
  std::string text;
  assist::Error decodeBody(const std::string& body, bool) override {
    text = body;
    return assist::Error();
  }
};

// An output record that keeps the reply body open for the caller.
struct StreamOutput : wire::IOutput {
  std::shared_ptr<wire::ResponseBody> body;
  bool setReadCloser(std::shared_ptr<wire::ResponseBody> b) override {
    body = std::move(b);
    return true;
  }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    while (body) {
      auto n = body->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    if (body) body->Close();
    return out;
  }
};

// Readers of a fixed text; rewindable only when asked to be.
using testsupport::RewindableTextReader;
using testsupport::TextReader;

// Deterministic content of a given size.
inline std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A suite that shares one emulator (started with `Suite::Options()`), resets it
// before each test and gives the test a client without retries and an empty
// bucket "bkt".
template <class Suite>
class EmulatorBucketSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = new testsupport::Emulator(Suite::Options()); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    emu_->Reset(true);
    auto c = zek::New("AK", "SK", emu_->endpoint(), {zek::WithMaxRetryCount(0)});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    zek::CreateBucketInput bucket;
    bucket.Bucket = "bkt";
    ASSERT_TRUE(client_.CreateBucket(bucket).ok());
    emu_->ClearJournal();
  }
  void Put(const std::string& key, const std::string& data = "x") {
    zek::PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = key;
    in.Body = wire::Body::Text(data);
    auto r = client_.PutObject(in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // A put into "bkt" with user metadata and a content type.
  void PutWith(const std::string& key, const std::string& data,
               const std::map<std::string, std::string>& meta, const std::string& contentType = "") {
    zek::PutObjectInput in;
    in.Bucket = "bkt";
    in.Key = key;
    in.Metadata = meta;
    in.ContentType = contentType;
    in.Body = wire::Body::Text(data);
    auto r = client_.PutObject(in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // The metadata of an object of "bkt" (empty, and a failed expectation, when
  // it cannot be read).
  zek::GetObjectMetadataOutput head(const std::string& key) {
    zek::GetObjectMetadataInput in;
    in.Bucket = "bkt";
    in.Key = key;
    auto out = client_.GetObjectMetadata(in);
    EXPECT_TRUE(out.ok()) << key;
    return out.ok() ? *out : zek::GetObjectMetadataOutput{};
  }

  // The keys of "bkt" (one listing page).
  std::set<std::string> keys() {
    std::set<std::string> out;
    zek::ListObjectsInput in;
    in.Bucket = "bkt";
    auto listed = client_.ListObjects(in);
    EXPECT_TRUE(listed.ok());
    if (listed.ok()) {
      for (const auto& c : listed->Contents) out.insert(c.Key);
    }
    return out;
  }

  // Empties the bucket and the journal between the cases of one test.
  void clearBucket() {
    for (const auto& k : keys()) {
      zek::DeleteObjectInput in;
      in.Bucket = "bkt";
      in.Key = k;
      EXPECT_TRUE(client_.DeleteObject(in).ok());
    }
    emu_->Reset(false);
  }

  // The content of an object of "bkt", or a "<missing: ...>" text.
  std::string objectData(const std::string& key) {
    zek::GetObjectInput in;
    in.Bucket = "bkt";
    in.Key = key;
    auto out = client_.GetObject(in);
    if (!out.ok()) return "<missing: " + out.error().Text() + ">";
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = out->Body->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) break;
      data.append(buf, *n);
    }
    out->Body->Close();
    return data;
  }

  // The requests of the journal with this method whose target holds `targetPart`.
  int count(const std::string& method, const std::string& targetPart) {
    int n = 0;
    for (const auto& r : emu_->Journal()) {
      if (r.method == method && r.target.find(targetPart) != std::string::npos) ++n;
    }
    return n;
  }

  // The requests of the journal with this method.
  int count(const std::string& method) {
    int n = 0;
    for (const auto& r : emu_->Journal()) n += r.method == method ? 1 : 0;
    return n;
  }

  // The writes (PUT and POST requests) of the journal.
  int puts() {
    int n = 0;
    for (const auto& r : emu_->Journal()) {
      if (r.method == "PUT" || r.method == "POST") ++n;
    }
    return n;
  }

  // The ranges of the ranged GETs in the journal, in arrival order.
  std::vector<std::string> rangesAsked() {
    std::vector<std::string> ranges;
    for (const auto& r : emu_->Journal()) {
      if (r.method == "GET" && !r.Header("range").empty()) ranges.push_back(r.Header("range"));
    }
    return ranges;
  }

  // The part copies in the journal, in arrival order, and the part number of one.
  std::vector<testsupport::JournalRecord> partCopies() {
    std::vector<testsupport::JournalRecord> out;
    for (const auto& r : emu_->Journal()) {
      if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos &&
          r.HasHeader("x-amz-copy-source"))
        out.push_back(r);
    }
    return out;
  }
  static int partOf(const testsupport::JournalRecord& r) {
    return std::stoi(r.target.substr(r.target.find("partNumber=") + 11));
  }

  // The multipart uploads the emulator holds open.
  nlohmann::json uploads() { return nlohmann::json::parse(emu_->Uploads()); }

  // Part numbers of the part PUTs in the journal, in arrival order.
  std::vector<int> partsSent() {
    std::vector<int> parts;
    for (const auto& r : emu_->Journal()) {
      if (r.method != "PUT") continue;
      const auto at = r.target.find("partNumber=");
      if (at != std::string::npos) parts.push_back(std::stoi(r.target.substr(at + 11)));
    }
    return parts;
  }

  static inline testsupport::Emulator* emu_ = nullptr;
  zek::ZekClient client_;
};

// The second endpoint of the cross-endpoint suites: an emulator with keys of
// its own (AK2, SK2), started once per suite and reset before each test with
// an empty bucket "src" and a client without retries.
class SourceEndpoint {
 protected:
  static void startSource() {
    testsupport::EmulatorOptions options;
    options.credentials = {{"AK2", "SK2"}};
    source_ = new testsupport::Emulator(options);
  }
  static void stopSource() {
    delete source_;
    source_ = nullptr;
  }
  void resetSource() {
    source_->Reset(true);
    auto c = zek::New("AK2", "SK2", source_->endpoint(), {zek::WithMaxRetryCount(0)});
    ASSERT_TRUE(c.ok());
    srcClient_ = *c;
    zek::CreateBucketInput bucket;
    bucket.Bucket = "src";
    ASSERT_TRUE(srcClient_.CreateBucket(bucket).ok());
    source_->ClearJournal();
  }
  // A put into "src" with user metadata and a content type.
  void PutSource(const std::string& key, const std::string& data,
                 const std::map<std::string, std::string>& meta = {}, const std::string& contentType = "") {
    zek::PutObjectInput in;
    in.Bucket = "src";
    in.Key = key;
    in.Metadata = meta;
    in.ContentType = contentType;
    in.Body = wire::Body::Text(data);
    auto r = srcClient_.PutObject(in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // The ETag of an object of "src".
  std::string sourceETag(const std::string& key) {
    zek::GetObjectMetadataInput in;
    in.Bucket = "src";
    in.Key = key;
    auto out = srcClient_.GetObjectMetadata(in);
    EXPECT_TRUE(out.ok());
    return out.ok() ? out->ETag : "";
  }
  // The requests of `emu`'s journal with this method whose target holds
  // `targetPart`.
  static std::vector<testsupport::JournalRecord> requests(testsupport::Emulator& emu,
                                                          const std::string& method,
                                                          const std::string& targetPart = "") {
    std::vector<testsupport::JournalRecord> out;
    for (const auto& r : emu.Journal()) {
      if (r.method == method && r.target.find(targetPart) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static inline testsupport::Emulator* source_ = nullptr;
  zek::ZekClient srcClient_;
};

}  // namespace zektest
