// A client nobody here wrote: s3cmd with signature v2 and path style makes a
// bucket, puts a 20 MiB file (multipart), lists, gets it back, deletes.
#include <gtest/gtest.h>

#include "support/emulator.h"
#include "support/sandbox.h"

namespace {

// Drives the real s3cmd program through a shell against a freshly started emulator, with commands
// that build on each other: the bucket must exist before the put, and the object must be gone
// before rb can succeed. The emulator's journal then shows what went over the wire, which the
// client's exit codes alone would not tell.
TEST(S3cmdCrossCheck, RoundTripOfAMultipartFile) {
  if (testsupport::Shell("command -v s3cmd >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "s3cmd is not installed (apt-get install s3cmd); the cross-check is skipped";
  testsupport::Emulator emu;
  testsupport::TempDir dir;
  std::string cfg = dir / "s3cfg";
  testsupport::WriteFile(cfg, "[default]\naccess_key = AK\nsecret_key = SK\nhost_base = " + emu.hostPort() +
                                  "\nhost_bucket = " + emu.hostPort() +
                                  "\nuse_https = False\nsignature_v2 = True\nmultipart_chunk_size_mb = 5\n");
  // HOME points into the temporary folder, so the client does not look in the home of whoever runs
  // the test.
  std::string s3 = "HOME=" + dir.path() + " s3cmd -c " + cfg + " ";
  std::string log = " >>" + (dir / "log") + " 2>&1";
  ASSERT_EQ(testsupport::Shell("head -c 20971520 /dev/urandom > " + (dir / "f20")), 0);
  ASSERT_EQ(testsupport::Shell(s3 + "mb s3://cross" + log), 0) << testsupport::ReadFile(dir / "log");
  ASSERT_EQ(testsupport::Shell(s3 + "put " + (dir / "f20") + " s3://cross/d/f20" + log), 0)
      << testsupport::ReadFile(dir / "log");
  ASSERT_EQ(testsupport::Shell(s3 + "ls -r s3://cross > " + (dir / "ls")), 0);
  EXPECT_NE(testsupport::ReadFile(dir / "ls").find("20971520  s3://cross/d/f20"), std::string::npos)
      << testsupport::ReadFile(dir / "ls");
  ASSERT_EQ(testsupport::Shell(s3 + "get s3://cross/d/f20 " + (dir / "g20") + log), 0);
  EXPECT_EQ(testsupport::Shell("cmp -s " + (dir / "f20") + " " + (dir / "g20")), 0);
  ASSERT_EQ(testsupport::Shell(s3 + "del s3://cross/d/f20" + log), 0);
  ASSERT_EQ(testsupport::Shell(s3 + "rb s3://cross" + log), 0);
  // It went through multipart, and every request was signed.
  int parts = 0;
  for (const auto& r : emu.Journal()) {
    EXPECT_EQ(r.auth, "header") << r.method << " " << r.target;
    EXPECT_LT(r.status, 300) << r.method << " " << r.target << " " << r.code;
    // The comparison adds 0 or 1. With 5 MiB chunks of 5242880 bytes, 20971520 bytes make exactly
    // 4 parts.
    parts += r.method == "PUT" && r.target.find("partNumber=") != std::string::npos;
  }
  EXPECT_EQ(parts, 4);
}

}  // namespace
