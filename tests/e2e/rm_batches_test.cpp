// How rm -r splits a prefix into batch deletions: enough batches to keep -j
// requests in flight even when the listing is only a few pages long, none
// above the service's 1000 keys, and every key deleted exactly once.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "styles_e2e.h"

namespace e2e {
namespace {

class RmBatchesTest : public StyleE2E {
 protected:
  // How often each key is named by a record of the succeed report.
  std::map<std::string, int> deletedKeys() const {
    std::map<std::string, int> out;
    static const std::regex kRecord("Bucket \\[bkt\\], key \\[([^\\]]*)\\], ");
    const std::string text = reportText("succeed");
    for (std::sregex_iterator it(text.begin(), text.end(), kRecord), end; it != end; ++it) ++out[(*it)[1]];
    return out;
  }
};

TEST_P(RmBatchesTest, TwoPagesKeepEveryWorkerBusy) {
  struct Case {
    bool versioned;
    int objects;  // with versions: two versions each
    std::vector<std::string> args;
    size_t entries;
    int minBatches;
  };
  const std::vector<Case> cases = {
      {false, 2000, {"rm", "zek://bkt/p/", "-r", "-f", "-j=8"}, 2000, 8},
      {true, 1000, {"rm", "zek://bkt/p/", "-r", "-f", "-v", "-j=8"}, 2000, 8},
      // One worker: a page is one batch, as before.
      {false, 1500, {"rm", "zek://bkt/p/", "-r", "-f", "-j=1"}, 1500, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(assist::Join(c.args, " "));
    emu_->Reset(true);
    clearReports();
    makeBucket("bkt", false, c.versioned);
    for (int i = 0; i < c.objects; ++i) {
      put("bkt", "p/" + std::to_string(i), "a");
      if (c.versioned) put("bkt", "p/" + std::to_string(i), "b");
    }
    put("bkt", "q", "kept");
    emu_->ClearJournal();
    auto r = zek(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The service refuses a batch of more than 1000 keys, so a clean run
    // also shows that no batch was larger.
    int batches = 0;
    for (const auto& rec : emu_->Journal()) {
      if (rec.method != "POST" || !Has(rec.target, "delete")) continue;
      ++batches;
      EXPECT_EQ(rec.status, 200) << rec.target;
    }
    EXPECT_GE(batches, c.minBatches);
    if (c.minBatches == 2) {
      EXPECT_EQ(batches, 2) << "one worker gains nothing from smaller batches";
    }
    EXPECT_TRUE(reports("failed").empty()) << reportText("failed");
    const auto deleted = deletedKeys();
    const size_t distinctKeys = static_cast<size_t>(c.objects);
    EXPECT_EQ(deleted.size(), distinctKeys);
    size_t records = 0;
    for (const auto& [k, n] : deleted) {
      records += static_cast<size_t>(n);
      EXPECT_EQ(n, c.versioned ? 2 : 1) << k;
    }
    EXPECT_EQ(records, c.entries);
    EXPECT_TRUE(keys("bkt", "p/").empty());
    if (c.versioned) {
      EXPECT_TRUE(versions("bkt", "p/").empty());
    }
    EXPECT_EQ(keys("bkt"), std::set<std::string>{"q"});
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, RmBatchesTest, testing::ValuesIn(kStyles), StyleName);

}  // namespace
}  // namespace e2e
