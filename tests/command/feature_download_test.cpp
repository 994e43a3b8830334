/*
 * Checks how a downloaded feature table is merged into the built-in one, how the result is
 * encoded, and how it reaches the feature file in the home folder. The merge and encoding tests
 * work on local tables and need no server. The fixture tests go through the process-wide table:
 * they point its settings at a local HTTPS server and a temporary home, run the download or the
 * file step alone, then compare the table, the request count and the file on disk. Because those
 * settings outlive a test, the fixture sets them before each one and puts them back afterwards.
 */
#include "command/feature_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/features/features.h"
#include "command/release_client.h"
#include "support/https_server.h"
#include "support/sandbox.h"

namespace {

using command::Feature;
using command::FeatureConfig;
using command::GlobalFeature;
using testsupport::HttpsServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TestCa;
using testsupport::WriteFile;

using List = std::optional<std::vector<std::string>>;

// Equal sizes plus every key of `a` being found in `b` make the key sets equal, so no second pass
// from `b` is needed. Without the size check, extra entries in `b` would go unnoticed.
bool sameTable(const FeatureConfig& a, const FeatureConfig& b) {
  if (a.Features.size() != b.Features.size() || a.GlobalFeatures.size() != b.GlobalFeatures.size())
    return false;
  for (const auto& [key, f] : a.Features) {
    auto it = b.Features.find(key);
    // The lists are compared as optionals, so an absent list and an empty one count as different.
    if (it == b.Features.end() || it->second.Enabled != f.Enabled ||
        it->second.ParamConstrains != f.ParamConstrains) {
      return false;
    }
  }
  for (const auto& [key, g] : a.GlobalFeatures) {
    auto it = b.GlobalFeatures.find(key);
    if (it == b.GlobalFeatures.end() || it->second.Enabled != g.Enabled) return false;
  }
  return true;
}

// The mask can only be read by setting another one, so it is zero for a moment and then restored.
// It belongs to the whole process: a file created by another thread in between would get its mode
// unmasked.
mode_t umaskNow() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(FeatureDownloadMergeTest, NamedEntriesReplaceWholeEntries) {
  FeatureConfig table = command::DefaultFeatureConfig();
  // A merge returns an error that tests true when set, so false means success. The three merges of
  // this test run on the same table, and each later check also sees what the earlier ones left.
  ASSERT_FALSE(command::mergeFeatureConfig(R"({"features":{"rm":{"enabled":false}}})", table));
  EXPECT_FALSE(table.Features.at("rm").Enabled);
  EXPECT_EQ(List(), table.Features.at("rm").ParamConstrains) << "a missing list is absent, not empty";
  // The count shows that "rm" was replaced in place rather than added as another entry.
  EXPECT_EQ(25u, table.Features.size());
  EXPECT_TRUE(table.Features.at("ls").Enabled);
  EXPECT_EQ(List(std::vector<std::string>{}), table.Features.at("ls").ParamConstrains);

  ASSERT_FALSE(
      command::mergeFeatureConfig(R"({"features":{"cp":{"enabled":true,"paramConstrains":["sc"]}}})", table));
  EXPECT_TRUE(table.Features.at("cp").Enabled);
  EXPECT_EQ(List(std::vector<std::string>{"sc"}), table.Features.at("cp").ParamConstrains);
  EXPECT_FALSE(table.Features.at("rm").Enabled) << "entries the document does not name stay";

  ASSERT_FALSE(
      command::mergeFeatureConfig(R"({"globalFeatures":{"useNewVersion":{"enabled":false}}})", table));
  EXPECT_FALSE(table.GlobalFeatures.at("useNewVersion").Enabled);
  EXPECT_TRUE(table.GlobalFeatures.at("payer").Enabled);
}

// Each document is merged into a fresh built-in table, and the check looks at both what changed
// and what stayed.
TEST(FeatureDownloadMergeTest, NullsCaseAndUnknownMembers) {
  struct Case {
    const char* doc;
    std::function<void(const FeatureConfig&)> check;
  };
  const Case cases[] = {
      {R"({"features":null})",
       [](const FeatureConfig& t) {
         // A null section empties its own map and leaves the other one as built in.
         EXPECT_TRUE(t.Features.empty());
         EXPECT_EQ(3u, t.GlobalFeatures.size());
       }},
      {R"({"globalFeatures":null})", [](const FeatureConfig& t) { EXPECT_TRUE(t.GlobalFeatures.empty()); }},
      {R"({"features":{"rm":null}})",
       [](const FeatureConfig& t) {
         // A null entry is still an entry: it stays in the map, disabled and with an absent list.
         EXPECT_FALSE(t.Features.at("rm").Enabled);
         EXPECT_EQ(List(), t.Features.at("rm").ParamConstrains);
       }},
      {R"({"features":{"cp":{"enabled":true,"paramConstrains":null}}})",
       [](const FeatureConfig& t) { EXPECT_EQ(List(), t.Features.at("cp").ParamConstrains); }},
      {R"({"FEATURES":{"Rm":{"ENABLED":true,"ParamConstrains":["x"]}}})",
       [](const FeatureConfig& t) {
         // Member names ignore case; map keys are exact.
         EXPECT_TRUE(t.Features.at("Rm").Enabled);
         EXPECT_EQ(List(std::vector<std::string>{"x"}), t.Features.at("Rm").ParamConstrains);
         EXPECT_EQ(List(std::vector<std::string>{}), t.Features.at("rm").ParamConstrains);
         // "Rm" is a new key beside the built-in "rm", so the 25 entries become 26 and the old one
         // keeps its empty list.
         EXPECT_EQ(26u, t.Features.size());
       }},
      {R"({"other":1,"features":{"ls":{"enabled":false,"extra":[1,2]}},"GlobalFeatures":{"payer":{"Enabled":false}}})",
       [](const FeatureConfig& t) {
         EXPECT_FALSE(t.Features.at("ls").Enabled);
         EXPECT_FALSE(t.GlobalFeatures.at("payer").Enabled);
       }},
      {"null", [](const FeatureConfig& t) { EXPECT_TRUE(sameTable(command::DefaultFeatureConfig(), t)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    FeatureConfig table = command::DefaultFeatureConfig();
    ASSERT_FALSE(command::mergeFeatureConfig(c.doc, table));
    c.check(table);
  }
}

// A refused document must leave no trace, even when the part before the mistake was valid. The
// object lacking its last brace, for example, has already given a complete "rm" entry when the
// text ends.
TEST(FeatureDownloadMergeTest, WrongTypesAndMalformedDocumentsChangeNothing) {
  const char* docs[] = {
      R"({"features":{"rm":{"enabled":"no"}}})",
      R"({"features":{"rm":{"enabled":0}}})",
      R"({"features":[]})",
      R"({"features":{"rm":[]}})",
      R"({"features":{"rm":{"paramConstrains":"sc"}}})",
      R"({"features":{"rm":{"paramConstrains":[1]}}})",
      R"({"globalFeatures":{"payer":{"enabled":1}}})",
      R"({"globalFeatures":"yes"})",
      // the first entry is fine, the second is not: nothing is applied
      R"({"features":{"cp":{"enabled":false}},"globalFeatures":{"payer":{"enabled":"x"}}})",
      R"([1])",
      R"("text")",
      R"({"features":{"rm":{"enabled":false}})",
      "",
      "<html>not json</html>",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    // A new table for each document, so a change made by one cannot show up as the failure of the
    // next.
    FeatureConfig table = command::DefaultFeatureConfig();
    EXPECT_TRUE(command::mergeFeatureConfig(doc, table));
    EXPECT_TRUE(sameTable(command::DefaultFeatureConfig(), table));
  }
}

// The encoding is compared byte for byte: two-space indents, empty maps and lists on one line, and
// no newline at the end.
TEST(FeatureDownloadFileTest, ExactText) {
  FeatureConfig table;
  EXPECT_EQ("{\n  \"features\": {},\n  \"globalFeatures\": {}\n}", command::encodeFeatureConfig(table));

  table.Features["rm"] = Feature{false, std::nullopt};
  table.Features["cp"] = Feature{true, std::vector<std::string>{"sc", "a<b>&\"c\""}};
  table.Features["abort"] = Feature{true, std::vector<std::string>{}};
  table.GlobalFeatures["useNewVersion"] = GlobalFeature{false};
  table.GlobalFeatures["payer"] = GlobalFeature{true};
  EXPECT_EQ(
      "{\n"
      "  \"features\": {\n"
      "    \"abort\": {\n"
      "      \"enabled\": true,\n"
      "      \"paramConstrains\": []\n"
      "    },\n"
      "    \"cp\": {\n"
      "      \"enabled\": true,\n"
      "      \"paramConstrains\": [\n"
      "        \"sc\",\n"
      "        \"a\\u003cb\\u003e\\u0026\\\"c\\\"\"\n"
      "      ]\n"
      "    },\n"
      "    \"rm\": {\n"
      "      \"enabled\": false,\n"
      "      \"paramConstrains\": null\n"
      "    }\n"
      "  },\n"
      "  \"globalFeatures\": {\n"
      "    \"payer\": {\n"
      "      \"enabled\": true\n"
      "    },\n"
      "    \"useNewVersion\": {\n"
      "      \"enabled\": false\n"
      "    }\n"
      "  }\n"
      "}",
      command::encodeFeatureConfig(table));
}

// The feature endpoint on a local HTTPS server and a private home folder.
class FeatureDownloadTest : public ::testing::Test {
 protected:
  // The table is reset first, since an earlier test may have merged into it. The URL is only the
  // folder; the requests arrive with featureConfig.json appended.
  void SetUp() override {
    command::SetDefaultFeatureMap();
    command::SetReleaseCaFile(ca_.caFile());
    command::SetReleaseTimeouts({.connect = 5, .stall = 5});
    command::SetFeatureConfigURL(server_.url("/feature/"));
    command::SetRetryTime("3");
    const std::string home = home_.path();
    // The resolver holds its own copy of the path, because the local string is gone once SetUp
    // returns while the resolver is called later.
    command::SetFeatureHomeResolver([home]() -> assist::Result<std::string> { return home; });
  }
  // Without this, later tests in the process would still use this test's certificate file,
  // timeouts and home folder.
  void TearDown() override {
    command::SetDefaultFeatureMap();
    command::SetReleaseCaFile("");
    command::SetReleaseTimeouts(command::ReleaseTimeouts{});
    command::SetFeatureHomeResolver(nullptr);
  }
  std::string featureFile() const { return home_ / ".zektool_feature/featureConfig.json"; }

  // Must stay declared before the server, which takes its address: members are built in this order
  // and destroyed in reverse.
  TestCa ca_;
  HttpsServer server_{&ca_};
  TempDir home_;
};

TEST_F(FeatureDownloadTest, DownloadMergesAndWritesFeatureFile) {
  server_.Serve("/feature/featureConfig.json", 200,
                R"({"features":{"rm":{"enabled":false},"cp":{"enabled":true,"paramConstrains":["sc"]}},)"
                R"("globalFeatures":{"useNewVersion":{"enabled":false}}})");
  EXPECT_TRUE(command::getFeatureConfig(true));
  // Three retries are allowed here, but a first success ends the attempts.
  EXPECT_EQ(1, server_.Count("/feature/featureConfig.json"));
  const FeatureConfig& table = command::FeatureTable();
  EXPECT_FALSE(table.Features.at("rm").Enabled);
  EXPECT_EQ(List(std::vector<std::string>{"sc"}), table.Features.at("cp").ParamConstrains);
  EXPECT_FALSE(table.GlobalFeatures.at("useNewVersion").Enabled);
  EXPECT_TRUE(table.Features.at("mv").Enabled);

  const std::string text = ReadFile(featureFile());
  // The file holds the whole merged table, not the document the server sent.
  EXPECT_EQ(command::encodeFeatureConfig(table), text);
  EXPECT_NE(std::string::npos,
            text.find("    \"rm\": {\n      \"enabled\": false,\n      \"paramConstrains\": null\n"));
  struct stat st;
  ASSERT_EQ(0, ::stat(featureFile().c_str(), &st));
  // The expected modes are those requested less the mask. With a mask of 077 the file's 0640
  // becomes 0600 and the folder's 0750 becomes 0700.
  EXPECT_EQ(0640u & ~umaskNow(), st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((home_ / ".zektool_feature").c_str(), &st));
  EXPECT_EQ(0750u & ~umaskNow(), st.st_mode & 0777);
}

// The retry setting counts further attempts, so "3" gives four requests. Zero, a negative number
// and text that is no number all give one. A reply of 200 whose body is refused is not asked for
// again: with "3" set it still counts one request.
TEST_F(FeatureDownloadTest, FailuresKeepBuiltInTableAndStillWriteFile) {
  struct Case {
    const char* retry;
    int status;
    const char* body;
    int attempts;
  };
  const Case cases[] = {
      {"3", 404, "no such table", 4}, {"0", 404, "no such table", 1},
      {"-5", 500, "boom", 1},         {"x", 404, "no such table", 1},
      {"1", 200, "{not json", 1},     {"3", 200, R"({"features":{"rm":1}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.retry) + " " + c.body);
    // A server for each case starts its request count at zero. The feature file is removed as
    // well, so the one read at the end must have been written by this case.
    HttpsServer server(&ca_);
    command::SetFeatureConfigURL(server.url("/feature/"));
    command::SetRetryTime(c.retry);
    server.Serve("/feature/featureConfig.json", c.status, c.body, "text/plain");
    ::unlink(featureFile().c_str());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(command::getFeatureConfig(true));
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "failures are silent";
    EXPECT_EQ(c.attempts, server.Count("/feature/featureConfig.json"));
    EXPECT_TRUE(sameTable(command::DefaultFeatureConfig(), command::FeatureTable()));
    EXPECT_EQ(command::encodeFeatureConfig(command::DefaultFeatureConfig()), ReadFile(featureFile()));
  }
}

// The server's text is made fit for a single line: a newline and an escape byte appear as visible
// \n and \x1b. A long reply is cut at kServerTextLimit characters and followed by its full size,
// here 100000 bytes.
TEST_F(FeatureDownloadTest, ErrorTextOfOneAttempt) {
  const std::pair<std::string, std::string> cases[] = {
      {"denied", "denied"},
      {"denied\n\x1b[2Jforged line", "denied\\n\\x1b[2Jforged line"},
      {std::string(100000, 'x'), std::string(command::kServerTextLimit, 'x') + "...(100000 bytes)"},
  };
  for (const auto& [reply, shown] : cases) {
    server_.Serve("/feature/featureConfig.json", 403, reply, "text/plain");
    auto body = command::downloadFile(server_.url("/feature/featureConfig.json"));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ("get feature config file failed with status code [403], error response body: [" + shown + "]",
              body.error().Text());
  }
}

TEST_F(FeatureDownloadTest, FeatureFileNotWrittenWhereItCannotBe) {
  // A file where the folder should be: no feature file, the file untouched.
  WriteFile(home_ / ".zektool_feature", "mine");
  command::initFeatureDirectory();
  EXPECT_EQ("mine", ReadFile(home_ / ".zektool_feature"));
  // The file has to go before the folder of the same name can be made.
  ASSERT_EQ(0, ::unlink((home_ / ".zektool_feature").c_str()));

  // A folder where the file should be: left alone.
  ASSERT_EQ(0, ::mkdir((home_ / ".zektool_feature").c_str(), 0750));
  ASSERT_EQ(0, ::mkdir(featureFile().c_str(), 0750));
  command::initFeatureDirectory();
  struct stat st;
  ASSERT_EQ(0, ::stat(featureFile().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // No home folder: nothing at all, neither in the old home, nor beside the
  // working folder, nor at the root, and nothing said.
  ASSERT_EQ(0, ::rmdir(featureFile().c_str()));
  // rmdir takes only empty folders, so this also shows that the refused write left nothing beside
  // the blocked name.
  ASSERT_EQ(0, ::rmdir((home_ / ".zektool_feature").c_str()));
  TempDir work;
  const std::string before = std::filesystem::current_path();
  // Working from an empty folder exposes a path built without a home, as a relative one would land
  // there. The former folder is restored before the checks, since the working folder is shared by
  // the whole process.
  std::filesystem::current_path(work.path());
  command::SetFeatureHomeResolver(
      []() -> assist::Result<std::string> { return assist::Error::New("no home"); });
  testing::internal::CaptureStdout();
  command::initFeatureDirectory();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  std::filesystem::current_path(before);
  EXPECT_FALSE(testsupport::FileExists(home_ / ".zektool_feature"));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  EXPECT_FALSE(testsupport::FileExists("/.zektool_feature"));
}

// The old content is a long run of one character, so writing over its start without truncating
// would leave a tail after the JSON and the comparison would fail.
TEST_F(FeatureDownloadTest, ExistingFileIsRewrittenWhole) {
  WriteFile(featureFile(), std::string(100000, 'x'));
  command::initFeatureDirectory();
  EXPECT_EQ(command::encodeFeatureConfig(command::FeatureTable()), ReadFile(featureFile()));
}

}  // namespace
