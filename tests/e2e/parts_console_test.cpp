// What a run shows on the console around transfers: the busy hints of the
// waits of a transfer in parts, and the cost figures of a folder run.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class PartsConsoleTest : public TransferE2E {};

// The wait for the completion of a transfer in parts that owns its bar
// shows its hint. The completion is held up by the emulator, so the hint
// has its time to draw.
TEST_F(PartsConsoleTest, CompletionWaitsShowTheirHints) {
  writeLocal("big.bin", std::string(11 * 1024 * 1024, 'z'));
  struct Case {
    std::vector<std::string> args;
    std::string bucket;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {{"cp", local("big.bin"), "zek://bkt/big.bin"},
       "bkt",
       "Waiting for the uploaded key to be completed on server side"},
      {{"cp", "zek://bkt/big.bin", "zek://dst/big.bin"},
       "dst",
       "Waiting for the copied key to be completed on server side"},
  };
  for (const auto& c : cases) {
    emu_.ClearRules();
    emu_.AddRule(R"({"method":"POST","bucket":")" + c.bucket + R"(","query":"uploadId","delay_ms":1500})");
    std::vector<std::string> args = c.args;
    for (const char* option : {"-ps=5MB", "-threshold=10MB", "-f"}) args.push_back(option);
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 0) << c.hint << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "\r" + c.hint + ".")) << c.hint << "\n" << r.out;
  }
}

// A folder download with folder markers, slow objects and an item that
// fails: the average cost lies between the smallest and the largest.
TEST_F(PartsConsoleTest, AverageCostLiesBetweenMinAndMax) {
  for (const char* key : {"p/d1/", "p/d2/", "p/d3/", "p/d1/x/"}) put("bkt", key, "");
  put("bkt", "p/one.txt", "1");
  put("bkt", "p/two.txt", "2");
  // p/a and p/a/b want one path: the later one fails without a transfer.
  put("bkt", "p/a", "a");
  put("bkt", "p/a/b", "b");
  emu_.AddRule(R"({"method":"GET","key_prefix":"p/","delay_ms":300,"times":-1})");
  RunResult r = zek({"cp", "zek://bkt/p", local("down"), "-r", "-f"});
  EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
  static const std::regex kMetrics(
      R"(Metrics \[max cost:(\d+) ms, min cost:(\d+) ms, average cost:([0-9.]+) ms)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, kMetrics)) << r.out;
  const double max = std::stod(m[1]);
  const double min = std::stod(m[2]);
  const double average = std::stod(m[3]);
  EXPECT_GE(min, 300) << r.out;
  EXPECT_LE(min, average) << r.out;
  EXPECT_LE(average, max) << r.out;
}

}  // namespace
}  // namespace e2e
