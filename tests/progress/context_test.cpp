/*
 * Checks the process-wide progress counts: what a reset leaves behind, and that adding from
 * several threads at once loses nothing.
 */
#include "progress/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace progress {
namespace {

TEST(ContextTest, ResetGivesUnknownTotalsAndZeroCounts) {
  SetTotalCount(5);
  SetTotalStream(5);
  AddSucceedCount(1);
  AddFailedCount(1);
  AddWarningCount(1);
  AddResumeCount(1);
  AddFinishedCount(1);
  AddFinishedStream(1);
  AddTransaction(1);
  AddEffectiveStream(1);
  AddSucceedStream(1);
  ResetContext();
  EXPECT_EQ(GetTotalCount(), -1);
  EXPECT_EQ(GetTotalStream(), -1);
  // Only the two totals have an unknown state, -1; the counts restart at 0.
  for (int64_t v :
       {GetSucceedCount(), GetFailedCount(), GetWarningCount(), GetResumeCount(), GetFinishedCount(),
        GetFinishedStream(), GetTransaction(), GetEffectiveStream(), GetSucceedStream()}) {
    EXPECT_EQ(v, 0);
  }
}

TEST(ContextTest, ConcurrentBookingLosesNothing) {
  // There is no fixture here, so the test clears what earlier tests booked.
  ResetContext();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        AddFinishedCount(1);
        AddFinishedStream(3);
        // Amounts may be negative and a count may fall below zero: 8 threads * 10000 rounds * -1 =
        // -80000.
        AddEffectiveStream(-1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetFinishedCount(), 80000);
  EXPECT_EQ(GetFinishedStream(), 240000);
  EXPECT_EQ(GetEffectiveStream(), -80000);
  EXPECT_EQ(AddTransaction(7), 7);  // adders return the new value
  ResetContext();
}

}  // namespace
}  // namespace progress
