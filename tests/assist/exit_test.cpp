/*
 * Pins the process exit status for each error kind, first through the plain mapping and then
 * through a child process that really exits. Kinds are matched by object identity, so an equal
 * text does not select a code.
 */
#include "assist/exit.h"

#include <gtest/gtest.h>

namespace assist {
namespace {

TEST(ExitCodeTest, KindsMapByIdentity) {
  const std::pair<Error, int> cases[] = {
      {Error(), 0},
      {FileNotFoundError, 1},
      {TaskNotFoundError, 2},
      {InvalidArgsError, 3},
      {CheckBucketStatusError, 4},
      {InitializingError, 5},
      {ExecutedError, 6},
      {UnsupportedError, 7},
      {UncompeletedError, 8},
      {InterruptedError, 9},
      {Error::New("anything"), -1},
      // Same text, other object: not the kind.
      {Error::New("InvalidArgsError"), -1},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(ExitCodeOf(err), code) << err.Text();
}

TEST(ExitCodeTest, ProcessEndsWithTheMappedCode) {
  EXPECT_EXIT(CheckErrorAndExit(InvalidArgsError), testing::ExitedWithCode(3), "");
  // The mapped -1 arrives as 255, because only the low eight bits of an exit status reach the
  // parent.
  EXPECT_EXIT(CheckErrorAndExit(Error::New("x")), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(CheckErrorAndExit(Error()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace assist
