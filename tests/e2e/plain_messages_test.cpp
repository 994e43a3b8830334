// Messages that say what is wrong, once: a missing access code, and a log
// folder that cannot be made.
#include <gtest/gtest.h>

#include "transfer_e2e.h"

namespace e2e {
namespace {

class PlainMessagesTest : public TransferE2E {};

TEST_F(PlainMessagesTest, ShareLsWithoutAnAccessCodeSaysSo) {
  for (const std::string input : {"", "\n"}) {
    RunResult r = zekWithInput({"share-ls", "somecode"}, input);
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "Error: An access code is needed: give it with -ac=xxx or type it when asked"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "EOF")) << r.out;
  }
}

TEST_F(PlainMessagesTest, ALogFolderThatIsAFileIsReportedOnce) {
  writeLocal("plain-file", "not a folder");
  writeConfig(
      {{"utilLogPath", local("plain-file/zektool.log")}, {"sdkLogPath", local("plain-file/sdk.log")}});
  RunResult r = zek({"ls", "zek://bkt"});
  EXPECT_EQ(CountLines(r.out + r.err, "Not a directory"), 1) << r.out << r.err;
}

}  // namespace
}  // namespace e2e
