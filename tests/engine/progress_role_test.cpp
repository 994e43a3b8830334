// What a transfer shows while it runs, as its host's progress role sees it:
// the bar of an object in parts (made with its unit and total, started,
// sent every unit, finished) and the busy hints of its waits, in order. The
// engine draws nothing itself: the host's recorder is all there is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assist/digest.h"
#include "engine/copy.h"
#include "engine/download.h"
#include "engine_suite.h"
#include "progress/context.h"
#include "support/core_fixture.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

const std::string kObjectBar =
    "{{bar . | speedBarColor }} {{percent . }} {{cspeed . | speedColor }} {{counter . \"stream\"}} "
    "{{crtime . \"stream\"}}";
const std::string kCountBar = "{{bar .}} {{percent . }} {{counter . }} {{crtime . }}";

// The events without the units sent to bar 1, and the units sent to it in
// all; whether a send came after the bar finished.
struct Shown {
  std::vector<std::string> events;
  int64_t sent = 0;
  bool sentAfterFinish = false;
};

Shown shown(const std::vector<std::string>& events) {
  Shown out;
  bool finished = false;
  const std::string sent = "bar 1 sent ";
  for (const std::string& e : events) {
    if (e.rfind(sent, 0) == 0) {
      out.sent += std::stoll(e.substr(sent.size()));
      out.sentAfterFinish = out.sentAfterFinish || finished;
      continue;
    }
    finished = finished || e == "bar 1 finish";
    out.events.push_back(e);
  }
  return out;
}

class ProgressRoleTest : public EngineSuite<ProgressRoleTest> {
 protected:
  void SetUp() override {
    transferSetUp(0);
    config_["showBytesForCopy"] = "false";
    settings_ = defaults();
    settings_.parallel = 3;
    settings_.bigfileThreshold = 4 * kPart;
    settings_.partSize = kPart;
    settings_.flushPolicy.everyParts = 1;
  }
};

// A download in parts without a caller's bar: the wait for the temporary
// file, then a bar of the object's bytes (shown as configured) that gets
// every byte once, then the wait for the local digest.
TEST_F(ProgressRoleTest, PartsDownloadReportsItsBarAndHints) {
  const std::string data = zektest::Pattern(4 * kPart + 1);
  PutWith("big", data, {{"md5chksum", assist::HexMd5(data)}});
  for (const bool show : {false, true}) {
    SCOPED_TRACE(show);
    config_["showProgressBar"] = show ? "true" : "false";
    host_.progress.clear();
    progress::ResetContext();
    TransferSettings settings = settings_;
    settings.verifyMd5 = true;
    const std::string target = dir_ / (show ? "shown" : "silent");
    ASSERT_EQ(downloadFile(run(settings), downloadJobOf("bkt", "big", target)), Outcome::Done);
    EXPECT_EQ(testsupport::ReadFile(target), data);

    const std::string size = std::to_string(data.size());
    const Shown got = shown(host_.progress.events());
    const std::vector<std::string> want = {
        "hint Waiting to prepare the temp file [" + size + "] (wiped)",
        "hint end",
        std::string("bar 1 show=") + (show ? "1" : "0"),
        "bar 1 template " + kObjectBar,
        "bar 1 bytes",
        "bar 1 total " + size,
        "bar 1 start",
        "bar 1 finish",
        "hint Waiting to caculate the md5 value (wiped)",
        "hint end",
    };
    EXPECT_EQ(got.events, want);
    EXPECT_EQ(got.sent, static_cast<int64_t>(data.size()));
    EXPECT_FALSE(got.sentAfterFinish);
    EXPECT_EQ(progress::GetFinishedStream(), static_cast<int64_t>(data.size()));
  }
}

// A server-side copy in parts counts its parts on its own bar, then waits
// for the service to complete the object under a hint.
TEST_F(ProgressRoleTest, PartsCopyReportsItsBarAndTheWaitForTheCompletion) {
  const std::string data = zektest::Pattern(6 * kPart + 100);
  Put("big", data);
  RunOptions options;
  options.force = true;
  ASSERT_EQ(copyObject(run(settings_, options), copyJobOf("bkt", "big", "big-copy", {}, RecordMode::Report)),
            Outcome::Done);
  EXPECT_EQ(objectData("big-copy"), data);

  const Shown got = shown(host_.progress.events());
  const std::vector<std::string> want = {
      "bar 1 show=0",  "bar 1 template " + kCountBar,
      "bar 1 total 7", "bar 1 start",
      "bar 1 finish",  "hint Waiting for the copied key to be completed on server side (wiped)",
      "hint end",
  };
  EXPECT_EQ(got.events, want);
  EXPECT_EQ(got.sent, 7);
  EXPECT_FALSE(got.sentAfterFinish);
}

}  // namespace
}  // namespace engine
