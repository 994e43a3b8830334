/*
 * Checks that the record of the real user and group is a single object which keeps its values for
 * the whole run, and that a writer which discards its input reports no error.
 */
#include "assist/owner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "assist/io.h"

namespace assist {
namespace {

TEST(ProcessOwner, RealUserAndGroupKeptForTheRun) {
  const ProcessOwner& owner = GetProcessOwner();
  EXPECT_EQ(getuid(), owner.uid);
  EXPECT_EQ(getgid(), owner.gid);
  EXPECT_EQ(&owner, &GetProcessOwner()) << "one record for the run";
}

TEST(ProcessOwner, LaterIdentityChangesDoNotAlterIt) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the real user needs root";
  // The ids change in a child, so the test process itself stays root.
  const pid_t child = fork();
  if (child == 0) {
    // A copy, since a reference would compare the record with itself.
    const ProcessOwner before = GetProcessOwner();
    // The group goes first: once the user is no longer root, changing it would be refused.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    const ProcessOwner& after = GetProcessOwner();
    _exit(after.uid == before.uid && after.gid == before.gid ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NilWriter, TakesEverythingAndNeverFails) {
  NilWriter nil;
  ByteWriter& sink = nil;
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(sink.Write(big));
  EXPECT_FALSE(sink.Write(nullptr, 0));
  EXPECT_FALSE(sink.Write(std::string_view("abc")));
}

}  // namespace
}  // namespace assist
