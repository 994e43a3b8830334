// A server that cannot judge a copy's source condition: it answers 412 to
// every x-amz-copy-source-if-match on a source uploaded in parts, whatever
// the tag. The refusal is a question for the source's HEAD: an unchanged
// source is copied without the condition (and checked again before the
// completion), one replaced by another client meanwhile still fails as
// changed, with its upload aborted and nothing completed.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

constexpr int64_t kPart = 64 * 1024;

class UnjudgedCopyConditionTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"showStartTime", "false"}, {"showProgressBar", "false"}});
    emu_.SetMinPartSize(kPart);
  }

  // Uploads `bytes` to bucket/key in parts of kPart, with `headers` given
  // at the initiation.
  void putInParts(const std::string& bucket, const std::string& objectKey, const std::string& bytes,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    const std::string target = objectTarget(bucket, objectKey);
    auto initiated = emu_.Raw("POST", target + "?uploads", headers);
    ASSERT_EQ(initiated.status, 200) << initiated.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(initiated.body, m, std::regex("<UploadId>([^<]+)</UploadId>")));
    const std::string uploadId = m[1].str();
    std::string complete = "<CompleteMultipartUpload>";
    int number = 0;
    for (size_t at = 0; at < bytes.size(); at += kPart) {
      std::string partTarget = target;
      partTarget += "?partNumber=";
      partTarget += std::to_string(++number);
      partTarget += "&uploadId=";
      partTarget += uploadId;
      auto part = emu_.Raw("PUT", partTarget, {}, bytes.substr(at, kPart));
      ASSERT_EQ(part.status, 200) << part.body;
      complete += "<Part><PartNumber>";
      complete += std::to_string(number);
      complete += "</PartNumber><ETag>";
      complete += part.Header("etag");
      complete += "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    auto done = emu_.Raw("POST", target + "?uploadId=" + uploadId, {}, complete);
    ASSERT_EQ(done.status, 200) << done.body;
  }

  int journalFaults(const std::string& fault) {
    int n = 0;
    for (const auto& r : emu_.Journal()) n += r.fault == fault;
    return n;
  }
};

TEST_F(UnjudgedCopyConditionTest, ARefusedConditionIsAskedOfTheSourcesHead) {
  // One part at a time: the replacement comes after the first part was
  // copied, so only the check before the completion can see it.
  const std::vector<std::string> parts = {"-threshold=100KB", "-ps=64KB", "-p=1"};
  const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/x-parts"},
                                                                    {"x-amz-meta-owner", "kept"}};
  enum class Command { Cp, Mv, Sync };
  const struct {
    const char* name;
    Command command;
    bool replaced;  // another client replaces the source at its second part copy
  } cases[] = {
      {"cp, unchanged", Command::Cp, false},
      {"mv, unchanged", Command::Mv, false},
      {"sync of a folder, unchanged", Command::Sync, false},
      {"cp, replaced", Command::Cp, true},
      {"mv, replaced", Command::Mv, true},
      {"sync of a folder, replaced", Command::Sync, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = "c";
    folder += std::to_string(++n);
    folder += "/";
    // A folder copies three objects, the second of them the one watched.
    const int objects = c.command == Command::Sync ? 3 : 1;
    std::vector<std::string> srcKeys, dstKeys, bodies;
    for (int i = 0; i < objects; ++i) {
      std::string name = "obj";
      name += std::to_string(i);
      srcKeys.push_back(folder + name);
      dstKeys.push_back(c.command == Command::Sync ? "to/" + folder + name : folder + name);
      bodies.push_back(pattern(3 * kPart + 5 + static_cast<size_t>(i), static_cast<char>('a' + i)));
      putInParts("bkt", srcKeys.back(), bodies.back(), headers);
    }
    const size_t watched = c.command == Command::Sync ? 1 : 0;
    const std::string newKey = "new/" + srcKeys[watched];
    const std::string newBytes = pattern(bodies[watched].size(), 'Z');
    putInParts("bkt", newKey, newBytes, headers);

    emu_.ClearRules();
    if (c.replaced) {
      emu_.AddRule(nlohmann::json({{"method", "PUT"},
                                   {"key", dstKeys[watched]},
                                   {"part", 2},
                                   {"times", 1},
                                   {"refuse_copy_if_match", true},
                                   {"replace_source_with", newKey}})
                       .dump());
    }
    emu_.AddRule(R"({"times":-1,"refuse_copy_if_match":true})");
    emu_.ClearJournal();
    std::filesystem::remove_all(box_.path(".zektool_output"));

    std::vector<std::string> args;
    if (c.command == Command::Sync) {
      args = {"sync", "zek://bkt/" + folder, "zek://dst/to/" + folder, "-j=1"};
    } else {
      args = {c.command == Command::Mv ? "mv" : "cp", "zek://bkt/" + srcKeys[0], "zek://dst/" + dstKeys[0]};
    }
    args.insert(args.end(), parts.begin(), parts.end());
    RunResult r = zek(args);

    // The server did refuse the condition.
    EXPECT_GE(journalFaults("refuse_copy_if_match"), 1);
    for (const std::string& dstKey : dstKeys)
      EXPECT_FALSE(Contains(emu_.Uploads(), dstKey)) << emu_.Uploads();
    if (!c.replaced) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      for (int i = 0; i < objects; ++i) {
        EXPECT_TRUE(get("dst", dstKeys[i]) == bodies[i]) << dstKeys[i];
        auto head = emu_.Raw("HEAD", objectTarget("dst", dstKeys[i]));
        EXPECT_EQ(head.Header("content-type"), "text/x-parts");
        EXPECT_EQ(head.Header("x-amz-meta-owner"), "kept");
        EXPECT_EQ(status("bkt", srcKeys[i]), c.command == Command::Mv ? 404 : 200);
      }
      // Once the server is known not to judge the condition, the run's
      // later parts and objects go without it.
      EXPECT_EQ(journalFaults("refuse_copy_if_match"), 1);
      continue;
    }
    EXPECT_EQ(journalFaults("replace_source_with"), 1);
    EXPECT_EQ(r.exitCode, c.command == Command::Sync ? 8 : 6) << r.out;
    const std::string said = c.command == Command::Sync ? reportText("failed") : r.out;
    EXPECT_TRUE(Contains(said, "Source object [" + srcKeys[watched] + "] in the bucket [bkt] changed"))
        << said;
    EXPECT_FALSE(Contains(r.out, "Copy successfully")) << r.out;
    EXPECT_EQ(status("dst", dstKeys[watched]), 404);
    // The source stays: it now holds the other client's object.
    EXPECT_TRUE(get("bkt", srcKeys[watched]) == newBytes);
    for (int i = 0; i < objects; ++i) {
      if (static_cast<size_t>(i) == watched) continue;
      EXPECT_TRUE(get("dst", dstKeys[i]) == bodies[i]) << dstKeys[i];
    }
    EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt").empty())
        << testing::PrintToString(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt"));
  }
}

}  // namespace
}  // namespace e2e
