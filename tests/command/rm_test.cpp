// The v2-line variants of rm, mb and cat (initRm, initMb, initCat) run
// in-process against the emulator: the same behaviour as the v3 line's,
// through the older client and its S3 V2 signing.
#include "command/rm.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command/cat.h"
#include "command/mb.h"
#include "emulator_suite.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;
namespace {

// Runs the rm, mb and cat commands against the emulator and judges them by the error kind, the
// printed text and what the emulator holds or has journalled afterwards. Put seeds buckets and
// objects with raw requests, Rm runs the command, then Keys shows what is left and Deletes shows
// which requests removed it. The emulator and its journal are state shared through emu_, so a test
// that inspects requests clears the journal after seeding and before the run.
class V2LineTest : public EmulatorSuite {
 protected:
  std::string extraSettings() const override { return "showProgressBar=false\n"; }

  std::pair<Error, std::string> Rm(std::vector<std::string> args) {
    args.push_back("-o=" + (dir_ / "out"));
    return Run(initRm(), args);
  }
  static void Put(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // The Content-Length of 0 makes every object seeded here empty. A path with only a bucket
    // creates the bucket, so that call must come before the ones for its keys.
    auto h = headers;
    h.emplace_back("Content-Length", "0");
    // A failed ASSERT leaves only Put, not the calling test, so the path is printed to show which
    // seed is missing.
    ASSERT_EQ(emu_->Raw("PUT", path, h).status, 200) << path;
  }
  static std::set<std::string> Keys(const std::string& bucket) {
    auto reply = emu_->Raw("GET", "/" + bucket + "?versions");
    std::set<std::string> out;
    static const std::regex kKey("<Key>([^<]*)</Key>");
    for (std::sregex_iterator it(reply.body.begin(), reply.body.end(), kKey), end; it != end; ++it) {
      // Keys are taken as the XML spells them, without unescaping. The set folds a key listed more
      // than once into one entry.
      out.insert((*it)[1]);
    }
    return out;
  }
  static std::vector<std::string> Deletes() {
    std::vector<std::string> out;
    for (const auto& r : emu_->Journal()) {
      // Batch deletes arrive as POST on the bucket, so their key is empty and the entry reads
      // "POST " with a trailing space.
      if (!r.accessKey.empty() && (r.method == "DELETE" || r.method == "POST"))
        out.push_back(r.method + " " + r.key);
    }
    return out;
  }
};

TEST_F(V2LineTest, OneObjectAndTheBucket) {
  Put("/old");
  Put("/old/k");
  auto [err, out] = Rm({"zek://old/k", "-f"});
  EXPECT_FALSE(err) << out;
  EXPECT_NE(out.find("Delete object [k] in the bucket [old] successfully, cost ["), std::string::npos) << out;
  std::tie(err, out) = Rm({"zek://old", "-f"});
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(out, "Delete bucket [old] successfully!\n");
  // The same command again, now on a bucket that is gone: the 404 must surface as an
  // ExecutedError. The rfind from position 0 is a prefix check, since variable text follows.
  std::tie(err, out) = Rm({"zek://old", "-f"});
  EXPECT_TRUE(err.Is(ExecutedError));
  EXPECT_EQ(out.rfind("Delete bucket [old] failed, status [404], error code [NoSuchBucket]", 0), 0u) << out;
}

TEST_F(V2LineTest, BatchAndFolderWays) {
  Put("/flat");
  for (const char* k : {"p/a", "p/b/", "p/b/c"}) Put(std::string("/flat/") + k);
  emu_->ClearJournal();
  auto [err, out] = Rm({"zek://flat/p/", "-r", "-f"});
  EXPECT_FALSE(err) << out;
  EXPECT_TRUE(Keys("flat").empty());
  EXPECT_EQ(Deletes(), std::vector<std::string>{"POST "}) << "one batch for the page";

  Put("/posix", {{"x-zek-fs-file-interface", "Enabled"}});
  for (const char* k : {"p/", "p/a", "p/b/", "p/b/c"}) Put(std::string("/posix/") + k);
  emu_->ClearJournal();
  std::tie(err, out) = Rm({"zek://posix/p/", "-r", "-f"});
  EXPECT_FALSE(err) << out;
  EXPECT_NE(out.find("Metrics [max cost:"), std::string::npos) << out;
  EXPECT_TRUE(Keys("posix").empty());
  const auto deletes = Deletes();
  // Four keys give four single requests here, where the flat bucket needed one POST. The ASSERT
  // also protects back() from an empty vector. Only the last position is pinned; the order of the
  // other three is left open.
  ASSERT_EQ(deletes.size(), 4u);
  EXPECT_EQ(deletes.back(), "DELETE p/") << "the prefix's own folder goes last";
}

TEST_F(V2LineTest, MbSendsTheOlderLinesHeaders) {
  emu_->ClearJournal();
  auto [err, out] = Run(initMb(), {"zek://older", "-sc=warm", "-acl=private", "-az=multi-az", "-fs"});
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(out.rfind("Create bucket [older] successfully, request id [", 0), 0u) << out;
  // Without this flag the test would pass when no PUT for the bucket was journalled, because the
  // loop would check nothing.
  bool seen = false;
  for (const auto& r : emu_->Journal()) {
    if (r.method != "PUT" || r.bucket != "older") continue;
    seen = true;
    // The option's word is translated: warm is sent as STANDARD_IA, as multi-az is sent as 3az
    // below, while the acl goes out unchanged.
    EXPECT_EQ(r.Header("x-default-storage-class"), "STANDARD_IA");
    EXPECT_EQ(r.Header("x-amz-acl"), "private");
    EXPECT_EQ(r.Header("x-zek-az-redundancy"), "3az");
    EXPECT_EQ(r.Header("x-zek-fs-file-interface"), "Enabled");
  }
  EXPECT_TRUE(seen);
  // The older line has no -kms.
  std::tie(err, out) = Run(initMb(), {"zek://older2", "-kms=k"});
  EXPECT_TRUE(err.Is(InvalidArgsError)) << out;
}

TEST_F(V2LineTest, CatThroughTheOlderLine) {
  Put("/catb");
  // Put can only store empty objects, so this one is sent directly with a body.
  ASSERT_EQ(emu_->Raw("PUT", "/catb/t", {}, "text").status, 200);
  auto [err, out] = Run(initCat(), {"zek://catb/t"});
  EXPECT_FALSE(err);
  // The object holds four characters; the newline is added by cat.
  EXPECT_EQ(out, "text\n");
  std::tie(err, out) = Run(initCat(), {"zek://catb/none"});
  EXPECT_TRUE(err.Is(ExecutedError));
  EXPECT_EQ(out.rfind("Error: Status [404], error code [NoSuchKey]", 0), 0u) << out;
}

}  // namespace
}  // namespace command
