// Folder copies, moves and syncs between buckets write the destination's
// folder objects only once their listing has found an object to carry
// over: a missing or empty prefix, or one whose every key is filtered out
// or declined, leaves every bucket as it was.
#include <gtest/gtest.h>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class EmptyPrefixTest : public TransferE2E {
 protected:
  EmptyPrefixTest() : far_(WithBuckets({"far"}, {{"FARAK", "FARSK"}})) {}

  void SetUp() override {
    writeConfig({{"akCrr", "FARAK"}, {"skCrr", "FARSK"}, {"endpointCrr", far_.endpoint()}});
    ASSERT_EQ(emu_.Raw("PUT", "/void").status, 200);
  }

  // Every request of the local emulator's journal that writes or deletes.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& r : emu_.Journal()) {
      if (r.method != "GET" && r.method != "HEAD") out.push_back(r.method + " " + r.bucket + "/" + r.key);
    }
    return out;
  }
  // The keys written in the bucket "dst", in the order the requests came.
  std::vector<std::string> dstPuts() {
    std::vector<std::string> out;
    for (const auto& r : emu_.Journal()) {
      if (r.method == "PUT" && r.bucket == "dst") out.push_back(r.key);
    }
    return out;
  }
  void emptyDst() {
    for (const auto& k : keys("dst")) emu_.Raw("DELETE", objectTarget("dst", k));
  }

  Emulator far_;
};

TEST_F(EmptyPrefixTest, NothingToCopyWritesNoFolderObjects) {
  put("bkt", "logs/x.log", "a log");
  put("far", "logs/x.log", "a log", &far_);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"cp -r of a missing prefix in one bucket",
       {"cp", "zek://bkt/nosuch/", "zek://bkt/dst/a/", "-r", "-f"},
       ""},
      {"cp -r of a missing prefix", {"cp", "zek://bkt/nosuch/", "zek://dst/out/a/", "-r", "-f"}, ""},
      {"cp -r of an empty bucket", {"cp", "zek://void", "zek://dst/out/a/", "-r", "-f"}, ""},
      {"cp -r with every key filtered out",
       {"cp", "zek://bkt/logs/", "zek://dst/out/a/", "-r", "-f", "-include=*.txt"},
       ""},
      {"cp -r with every key declined", {"cp", "zek://bkt/logs/", "zek://dst/out/a/", "-r"}, "n\n"},
      {"mv -r of a missing prefix", {"mv", "zek://bkt/nosuch/", "zek://dst/out/a/", "-r", "-f"}, ""},
      {"sync of a missing prefix", {"sync", "zek://bkt/nosuch/", "zek://dst/out/a/"}, ""},
      {"cp -r -crr of a missing prefix",
       {"cp", "zek://far/nosuch/", "zek://dst/out/a/", "-r", "-f", "-crr"},
       ""},
      {"sync -crr of a missing prefix", {"sync", "zek://far/nosuch/", "zek://dst/out/a/", "-crr"}, ""},
  };
  for (const auto& c : cases) {
    emu_.ClearJournal();
    RunResult r = zekWithInput(c.args, c.input);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Warn: No task to run")) << c.name << "\n" << r.out;
    EXPECT_EQ(writes(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(keys("dst"), std::set<std::string>{}) << c.name;
    EXPECT_EQ(keys("bkt"), std::set<std::string>{"logs/x.log"}) << c.name;
  }
}

// Where the listing finds an object, the folder objects are written, and
// before the first object arrives.
TEST_F(EmptyPrefixTest, FoundObjectsStillGetTheirFolderObjectsFirst) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string objectKey;
  } cases[] = {
      {"cp -r", {"cp", "zek://bkt/logs/", "zek://dst/out/a/", "-r", "-f"}, "out/a/logs/x.log"},
      {"cp -r with a question", {"cp", "zek://bkt/logs/", "zek://dst/out/a/", "-r"}, "out/a/logs/x.log"},
      {"mv -r", {"mv", "zek://bkt/logs/", "zek://dst/out/a/", "-r", "-f"}, "out/a/logs/x.log"},
      {"sync", {"sync", "zek://bkt/logs/", "zek://dst/out/a/"}, "out/a/x.log"},
      {"cp -r -crr", {"cp", "zek://far/logs/", "zek://dst/out/a/", "-r", "-f", "-crr"}, "out/a/logs/x.log"},
  };
  for (const auto& c : cases) {
    put("bkt", "logs/x.log", "a log");
    put("far", "logs/x.log", "a log", &far_);
    emptyDst();
    emu_.ClearJournal();
    RunResult r = zekWithInput(c.args, "y\n");
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(dstPuts(), (std::vector<std::string>{"out/", "out/a/", c.objectKey})) << c.name;
    EXPECT_EQ(get("dst", c.objectKey), "a log") << c.name;
  }
  // A dry run writes nothing, found objects or not.
  emptyDst();
  emu_.ClearJournal();
  RunResult dry = zek({"cp", "zek://bkt/logs/", "zek://dst/out/a/", "-r", "-f", "-dryRun"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  EXPECT_EQ(dstPuts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
