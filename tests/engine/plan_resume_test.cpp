// A resumed transfer keeps the plan its checkpoint recorded: a part size
// changed between the killed run and the next one plans nothing anew.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/settings.h"
#include "engine_suite.h"

namespace engine {
namespace {

constexpr int64_t kPart = 16 * 1024;

class PlanResumeTest : public EngineSuite<PlanResumeTest> {
 protected:
  void SetUp() override { transferSetUp(3); }

  TransferSettings withPartSize(int64_t partSize) {
    TransferSettings s = defaults();
    s.parallel = 4;
    s.bigfileThreshold = 4 * kPart;
    s.partSize = partSize;
    s.flushPolicy.everyParts = 1;
    return s;
  }
};

// Killed with seven parts planned and six done, the upload resumes under a
// part size that would plan two parts: part 3 alone is sent, at its
// recorded place, on the upload already begun.
TEST_F(PlanResumeTest, UploadKeepsItsPartsUnderAnotherPartSize) {
  settings_ = withPartSize(5 * kPart);
  uploadKilledDuringPart3Resumes(kPart, withPartSize(kPart));
}

}  // namespace
}  // namespace engine
