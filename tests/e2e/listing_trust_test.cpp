// Listings are untrusted input: a server (or a fault rule standing in for a
// hostile one) may name keys outside the prefix a walk asked for. Every
// command that acts on listed keys refuses those as failed items and sends
// nothing for them; and a batch deletion counts only the keys it sent.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

// The keys a hostile listing of "p/" slips in beside the genuine ones.
const std::vector<std::string> kForeign = {".bashrc", ".ssh/authorized_keys", "other/important",
                                           "keep2/important"};
const std::vector<std::string> kGenuine = {"p/a", "p/b"};

// A JSON string literal of `text`, for a rule's reply body.
std::string jsonString(const std::string& text) {
  return nlohmann::json(text).dump();
}

class ListingTrustTest : public TransferE2E {
 protected:
  // A fresh "bkt" (versioned, or with the file interface, when asked) holding
  // the genuine and the foreign keys, and an empty "dst".
  void layout(bool versioned, bool fileInterface, const std::string& storageClass) {
    emu_.Reset(true);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Length", "0"}};
    if (fileInterface) headers.emplace_back("x-zek-fs-file-interface", "Enabled");
    ASSERT_EQ(emu_.Raw("PUT", "/bkt", headers).status, 200);
    ASSERT_EQ(emu_.Raw("PUT", "/dst", {{"Content-Length", "0"}}).status, 200);
    if (versioned) {
      ASSERT_EQ(emu_.Raw("PUT", "/bkt?versioning", {},
                         "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
                    .status,
                200);
    }
    std::vector<std::pair<std::string, std::string>> classHeader;
    if (!storageClass.empty()) classHeader.emplace_back("x-amz-storage-class", storageClass);
    for (const auto& k : kGenuine) {
      ASSERT_EQ(emu_.Raw("PUT", "/bkt/" + k, classHeader, content(k)).status, 200) << k;
    }
    for (const auto& k : kForeign) {
      ASSERT_EQ(emu_.Raw("PUT", "/bkt/" + k, classHeader, content(k)).status, 200) << k;
    }
    std::filesystem::remove_all(box_.path("w"));
    std::filesystem::create_directories(box_.path("w"));
    std::filesystem::remove_all(box_.path(".zektool_output"));
  }
  static std::string content(const std::string& objectKey) { return "bytes of " + objectKey; }

  // Signed requests that name a foreign key (or a key made from one).
  std::vector<std::string> foreignRequests() {
    std::vector<std::string> out;
    for (const auto& r : emu_.Journal()) {
      if (r.accessKey.empty()) continue;
      for (const auto& k : kForeign) {
        // The key itself, one made from it, or a listing of its folder.
        const std::string folder = k.substr(0, k.find('/'));
        if (Contains(r.key, k) || Contains(r.target, EscapeKey(k)) ||
            Contains(r.Header("x-amz-copy-source"), k) || Contains(r.target, "prefix=" + folder)) {
          out.push_back(r.method + " " + r.target);
        }
      }
    }
    return out;
  }

  // Whether a multipart upload is still in progress.
  bool uploadOpen(const std::string& id) { return Contains(emu_.Uploads(), id); }
  std::string initiate(const std::string& objectKey) {
    auto r = emu_.Raw("POST", "/bkt/" + objectKey + "?uploads");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    std::regex_search(r.body, m, std::regex("<UploadId>([^<]+)</UploadId>"));
    return m.size() > 1 ? m[1].str() : "";
  }
  bool journalHas(const std::string& method, const std::string& objectKey, const std::string& query) {
    for (const auto& r : emu_.Journal()) {
      if (!r.accessKey.empty() && r.method == method && r.key == objectKey && Contains(r.target, query))
        return true;
    }
    return false;
  }
};

TEST_F(ListingTrustTest, ListingTrustAcrossCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The listing the hostile page stands in for: its query, entry element
    // and root element.
    std::string query, element, root;
    bool versioned = false;
    bool fileInterface = false;
    std::string storageClass;
    std::string extraQuery;
    // The genuine keys were processed.
    std::function<void()> processed;
  };
  std::vector<std::string> uploads;  // abort: genuine then foreign upload ids
  const std::vector<Case> cases = {
      {"cp -r download into the working folder",
       {"cp", "zek://bkt/p/", ".", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       [this] {
         std::map<std::string, std::string> want;
         for (const auto& k : kGenuine) want[k] = content(k);
         EXPECT_EQ(tree(box_.path("w")), want) << "nothing outside p/ is written";
       }},
      {"cp -r bucket to bucket",
       {"cp", "zek://bkt/p/", "zek://dst/q/", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       [this] {
         EXPECT_EQ(keys("dst"), (std::set<std::string>{"q/", "q/p/a", "q/p/b"}));
         EXPECT_EQ(get("dst", "q/p/a"), content("p/a"));
       }},
      {"mv -r bucket to bucket",
       {"mv", "zek://bkt/p/", "zek://dst/q/", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       [this] {
         EXPECT_EQ(keys("dst"), (std::set<std::string>{"q/", "q/p/a", "q/p/b"}));
         for (const auto& k : kGenuine) EXPECT_EQ(status("bkt", k), 404) << k;
       }},
      {"rm -r, batch deletion",
       {"rm", "zek://bkt/p/", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       [this] {
         for (const auto& k : kGenuine) EXPECT_EQ(status("bkt", k), 404) << k;
       }},
      {"rm -r -v, versions listing",
       {"rm", "zek://bkt/p/", "-r", "-v", "-f"},
       "versions",
       "Version",
       "ListVersionsResult",
       true,
       false,
       "",
       "",
       [this] {
         for (const auto& k : kGenuine) EXPECT_EQ(status("bkt", k), 404) << k;
       }},
      {"rm -r, folder by folder with foreign common prefixes",
       {"rm", "zek://bkt/p/", "-r", "-f"},
       "",
       "(?:Contents|CommonPrefixes)",
       "ListBucketResult",
       false,
       true,
       "",
       "&delimiter=%2F",
       [this] {
         for (const auto& k : kGenuine) EXPECT_EQ(status("bkt", k), 404) << k;
       }},
      {"restore -r",
       {"restore", "zek://bkt/p/", "-r", "-f"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "GLACIER",
       "",
       [this] {
         for (const auto& k : kGenuine) EXPECT_TRUE(journalHas("POST", k, "restore")) << k;
       }},
      {"chattri -r -acl",
       {"chattri", "zek://bkt/p/", "-r", "-f", "-acl=public-read"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       [this] {
         for (const auto& k : kGenuine) EXPECT_TRUE(journalHas("PUT", k, "acl")) << k;
       }},
      {"abort -r, uploads listing",
       {"abort", "zek://bkt/p/", "-r", "-f"},
       "uploads",
       "Upload",
       "ListMultipartUploadsResult",
       false,
       false,
       "",
       "",
       [this, &uploads] {
         ASSERT_EQ(uploads.size(), kGenuine.size() + kForeign.size());
         for (size_t i = 0; i < kGenuine.size(); ++i) EXPECT_FALSE(uploadOpen(uploads[i])) << uploads[i];
       }},
      {"sign -r",
       {"sign", "zek://bkt/p/", "-r"},
       "",
       "Contents",
       "ListBucketResult",
       false,
       false,
       "",
       "",
       [this] {
         const std::string succeed = reportText("succeed");
         for (const auto& k : kGenuine) EXPECT_TRUE(Contains(succeed, "zek://bkt/" + k + ": ")) << succeed;
         for (const auto& k : kForeign) EXPECT_FALSE(Contains(succeed, k)) << succeed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layout(c.versioned, c.fileInterface, c.storageClass);
    uploads.clear();
    if (c.query == "uploads") {
      for (const auto& k : kGenuine) uploads.push_back(initiate(k));
      for (const auto& k : kForeign) uploads.push_back(initiate(k));
    }
    ASSERT_FALSE(emu_.ServeForeignEntries(c.query, c.element, c.root, c.extraQuery).empty());
    emu_.ClearJournal();
    RunOptions options;
    options.cwd = box_.path("w");
    RunResult r = zek(c.args, options);

    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    if (c.args[0] != "sign") {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("Succeed count: +2 +Failed count: +4 "))) << r.out;
    }
    // Nothing asked of the service for a foreign key, nothing changed; nor
    // by a re-run of the failed items of a transfer.
    EXPECT_EQ(foreignRequests(), std::vector<std::string>{});
    if (c.args[0] == "cp" || c.args[0] == "mv") {
      const std::string taskId = taskIdOf(r.out);
      ASSERT_FALSE(taskId.empty()) << r.out;
      RunResult again = zek({"cp", "-recover=" + taskId, "-f"}, options);
      EXPECT_EQ(foreignRequests(), std::vector<std::string>{}) << again.out;
    }
    for (const auto& k : kForeign) {
      // An archived object is not to be read; its state is the journal's.
      if (c.storageClass.empty()) {
        EXPECT_EQ(get("bkt", k), content(k)) << k;
      } else {
        EXPECT_EQ(status("bkt", k), 200) << k;
      }
      EXPECT_FALSE(std::filesystem::exists(box_.path("w/" + k))) << k;
    }
    for (size_t i = kGenuine.size(); i < uploads.size(); ++i)
      EXPECT_TRUE(uploadOpen(uploads[i])) << uploads[i];
    // Each refusal is a failed item of the report.
    const std::string failed = reportText("failed");
    const std::vector<std::string> refused =
        c.fileInterface ? std::vector<std::string>{".bashrc", ".ssh/", "keep2/", "other/"} : kForeign;
    for (const auto& k : refused) {
      EXPECT_TRUE(Contains(failed, "The key [" + k + "] is not under the prefix [p/]")) << k << "\n"
                                                                                        << failed;
    }
    c.processed();
  }
}

// A batch-deletion reply that names keys never sent: only the keys sent are
// counted, a sent key the reply leaves out is a failed item.
TEST_F(ListingTrustTest, BatchDeletionCountsOnlyTheKeysSent) {
  struct Case {
    const char* name;
    std::vector<std::string> deleted;  // what the reply says was deleted
    int succeeded;
    int failed;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"both sent keys and two strangers", {"p/a", "x/1", "p/b", "x/2"}, 2, 0, 0},
      {"one sent key, one left out, strangers", {"p/a", "x/1", "x/2", "x/3"}, 1, 1, 8},
      {"a sent key named twice", {"p/a", "p/a", "p/b"}, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layout(false, false, "");
    std::string body = "<DeleteResult>";
    for (const auto& k : c.deleted) body += "<Deleted><Key>" + k + "</Key></Deleted>";
    body += "</DeleteResult>";
    emu_.AddRule(R"({"method":"POST","bucket":"bkt","query":"delete","times":1,"reply_body":)" +
                 jsonString(body) + "}");
    RunResult r = zek({"rm", "zek://bkt/p/", "-r", "-f"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Succeed count: +" + std::to_string(c.succeeded) +
                                                    " +Failed count: +" + std::to_string(c.failed) + " ")))
        << r.out;
    const std::string succeed = reportText("succeed");
    EXPECT_FALSE(Contains(succeed, "x/")) << succeed;
    EXPECT_TRUE(std::regex_search(succeed, std::regex("Succeed count: " + std::to_string(c.succeeded) + "/" +
                                                      std::to_string(c.succeeded + c.failed))))
        << succeed;
  }
}

}  // namespace
}  // namespace e2e
