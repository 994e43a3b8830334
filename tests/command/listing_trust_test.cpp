// The v2-line variants of rm, restore and abort (the binary runs the v3
// line) against a listing that names keys outside the prefix asked for:
// those are failed items and nothing is sent for them. And the batch
// deletion of that line counts only the keys it sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "command/abort.h"
#include "command/restore.h"
#include "command/rm.h"
#include "emulator_suite.h"
#include "progress/context.h"
#include "support/emulator.h"
#include "test_util.h"

namespace command {

using assist::UncompeletedError;
namespace {

// One key lies at the top level and one in a folder, because a listing with a delimiter shows the
// second as the prefix "other/" and not as a key.
const std::vector<std::string> kForeign = {".bashrc", "other/important"};
const std::vector<std::string> kGenuine = {"p/a", "p/b"};

// Turns a text into a quoted JSON string, so a"b becomes "a\"b". Of the control characters it
// escapes just the line feed, so the text must not contain others.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ListingTrustV2Test : public EmulatorSuite {
 protected:
  // Keeps the progress bar out of the output that the tests search with regular expressions.
  std::string extraSettings() const override { return "showProgressBar=false\n"; }

  // Starts each case from an emptied emulator and stores the genuine and the foreign keys alike,
  // so the foreign ones really exist and could be harmed.
  void layout(bool versioned, bool fileInterface, const std::string& storageClass) {
    emu_->Reset(true);
    MakeBucket(versioned, fileInterface);
    std::vector<std::pair<std::string, std::string>> classHeader;
    if (!storageClass.empty()) classHeader.emplace_back("x-amz-storage-class", storageClass);
    for (const auto* keys : {&kGenuine, &kForeign}) {
      for (const auto& k : *keys) ASSERT_EQ(emu_->Raw("PUT", "/bkt/" + k, classHeader, "x").status, 200);
    }
  }

  // Signed requests naming a foreign key, or listing a foreign folder.
  static std::vector<std::string> foreignRequests() {
    std::vector<std::string> out;
    for (const auto& r : emu_->Journal()) {
      if (r.accessKey.empty()) continue;
      for (const auto& k : kForeign) {
        // The folder part is cut at the slash, so "prefix=other" is found whether or not the slash
        // after it is encoded. ".bashrc" has no slash; find then gives npos and the whole key is
        // used.
        if (has(r.key, k) || has(r.target, "prefix=" + k.substr(0, k.find('/'))))
          out.push_back(r.method + " " + r.target);
      }
    }
    return out;
  }
  // The query is matched as a part of the request target, so "uploadId=" is enough without knowing
  // the ID.
  static bool sent(const std::string& method, const std::string& objectKey, const std::string& query) {
    for (const auto& r : emu_->Journal()) {
      if (!r.accessKey.empty() && r.method == method && r.key == objectKey && has(r.target, query))
        return true;
    }
    return false;
  }
  std::string initiate(const std::string& objectKey) {
    // The response must stay in a named variable, because the match results point into its body.
    auto r = emu_->Raw("POST", "/bkt/" + objectKey + "?uploads");
    std::smatch m;
    std::regex_search(r.body, m, std::regex("<UploadId>([^<]+)</UploadId>"));
    return m.size() > 1 ? m[1].str() : "";
  }
  std::string failedReport() const {
    std::string all;
    std::error_code ec;
    // With the error code a missing output folder gives an empty report instead of an exception,
    // and the caller's check then fails with a readable message.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "out", ec)) {
      if (has(e.path().filename().string(), "_failed_report_")) all += testsupport::ReadFile(e.path());
    }
    return all;
  }
};

TEST_F(ListingTrustV2Test, OlderLineRefusesKeysOutsideThePrefix) {
  // One command line with the listing to be tampered with: query, element, root and extraQuery say
  // which listing gets the foreign entries, and processed tells whether a genuine key was really
  // handled.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Command>()> make;
    std::vector<std::string> args;
    std::string query, element, root;
    bool versioned = false;
    bool fileInterface = false;
    std::string storageClass;
    std::string extraQuery;
    std::vector<std::string> refused;  // the names in the failed report
    std::function<bool(const std::string& genuineKey)> processed;
  };
  const auto gone = [](const std::string& k) { return emu_->Raw("HEAD", "/bkt/" + k).status == 404; };
  std::vector<std::string> uploads;
  // The folder-by-folder case refuses "other/" instead of "other/important", since its listing
  // uses a delimiter and names the folder alone.
  const std::vector<Case> cases = {
      {"rm -r, batch",
       initRm,
       {"zek://bkt/p/", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       kForeign,
       gone},
      {"rm -r -v, batch of versions",
       initRm,
       {"zek://bkt/p/", "-r", "-v", "-f"},
       "versions",
       "Version",
       "ListVersionsResult",
       true,
       false,
       "",
       "",
       kForeign,
       gone},
      {"rm -r, folder by folder",
       initRm,
       {"zek://bkt/p/", "-r", "-f"},
       "",
       "(?:Contents|CommonPrefixes)",
       "ListBucketResult",
       false,
       true,
       "",
       "&delimiter=%2F",
       {".bashrc", "other/"},
       gone},
      {"restore -r",
       initRestore,
       {"zek://bkt/p/", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "GLACIER",
       "",
       kForeign,
       [](const std::string& k) { return sent("POST", k, "restore"); }},
      {"restore -r -v",
       initRestore,
       {"zek://bkt/p/", "-r", "-v", "-f"},
       "versions",
       "Version",
       "ListVersionsResult",
       true,
       false,
       "GLACIER",
       "",
       kForeign,
       [](const std::string& k) { return sent("POST", k, "restore"); }},
      {"abort -r",
       initAbort,
       {"zek://bkt/p/", "-r", "-f"},
       "uploads",
       "Upload",
       "ListMultipartUploadsResult",
       false,
       false,
       "",
       "",
       kForeign,
       [](const std::string& k) { return sent("DELETE", k, "uploadId="); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layout(c.versioned, c.fileInterface, c.storageClass);
    // Reports and progress counts of the case before would otherwise add to those of this one.
    std::filesystem::remove_all(dir_ / "out");
    progress::ResetContext();
    uploads.clear();
    if (c.query == "uploads") {
      // Genuine keys go first, so uploads 0 and 1 belong to them and 2 and 3 to the foreign keys.
      // The check after the run relies on this order.
      for (const auto* keys : {&kGenuine, &kForeign}) {
        for (const auto& k : *keys) uploads.push_back(initiate(k));
      }
    }
    emu_->ServeForeignEntries(c.query, c.element, c.root, c.extraQuery);
    // Cleared after the setup, so that the journal holds what the command sends and not the
    // requests that built the bucket.
    emu_->ClearJournal();
    std::vector<std::string> args = c.args;
    args.push_back("-o=" + (dir_ / "out"));
    auto [err, out] = Run(c.make(), args);
    EXPECT_TRUE(err.Is(UncompeletedError)) << err.Text() << "\n" << out;
    // The two genuine keys succeed and the two refused names count as failed, in each of the
    // cases.
    EXPECT_TRUE(std::regex_search(out, std::regex("Succeed count: +2 +Failed count: +2 "))) << out;
    // Comparing with an empty list, not just its size, makes a failure print the offending
    // requests.
    EXPECT_EQ(foreignRequests(), std::vector<std::string>{});
    for (const auto& k : kForeign) EXPECT_EQ(emu_->Raw("HEAD", "/bkt/" + k).status, 200) << k;
    // Starts at index 2, the first foreign upload. For commands other than abort the list is empty
    // and the loop does not run.
    for (size_t i = kGenuine.size(); i < uploads.size(); ++i) {
      EXPECT_TRUE(has(emu_->Uploads(), uploads[i])) << uploads[i];
    }
    for (const auto& k : kGenuine) EXPECT_TRUE(c.processed(k)) << k;
    const std::string failed = failedReport();
    for (const auto& k : c.refused) {
      EXPECT_TRUE(has(failed, "The key [" + k + "] is not under the prefix [p/]")) << k << "\n" << failed;
    }
  }
}

TEST_F(ListingTrustV2Test, BatchDeletionCountsOnlyTheKeysSent) {
  layout(false, false, "");
  progress::ResetContext();
  // The command sends p/a and p/b, but this reply names p/a twice, adds x/1 and x/2, which were
  // not sent, and leaves out p/b. So p/a counts once as succeeded and p/b as failed, where
  // counting the reply's entries would give four successes.
  emu_->AddRule(
      R"({"method":"POST","bucket":"bkt","query":"delete","times":1,"reply_body":)" +
      jsonString("<DeleteResult><Deleted><Key>p/a</Key></Deleted><Deleted><Key>x/1</Key></Deleted>"
                 "<Deleted><Key>p/a</Key></Deleted><Deleted><Key>x/2</Key></Deleted></DeleteResult>") +
      "}");
  auto [err, out] = Run(initRm(), {"zek://bkt/p/", "-r", "-f", "-o=" + (dir_ / "out")});
  EXPECT_TRUE(err.Is(UncompeletedError)) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Succeed count: +1 +Failed count: +1 "))) << out;
}

}  // namespace
}  // namespace command
