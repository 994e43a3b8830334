// Runs of the real binary against configuration files in hostile places:
// device files, links, files of other accounts, read-only folders, byte-order
// marks, oversized files and values that would break the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assist/strings.h"
#include "support/sandbox.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ConfigFileRunTest : public testing::Test {
 protected:
  std::string configPath() const { return box_.path(".zektoolconfig"); }
  RunOptions withBinary() const {
    RunOptions ro;
    ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
    return ro;
  }
  Sandbox box_;
};

// A link to a device never gets the device replaced, and a pipe is never
// waited on: the run fails with a clear error. The namespace has its own /dev, so a fault could not harm the
// machine's.
TEST_F(ConfigFileRunTest, ADeviceBehindTheFileIsNeverReplaced) {
  const std::string script =
      "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 || exit 71; "
      "ln -s /dev/null \"$HOME_DIR/.zektoolconfig\"; "
      "\"$ZEKTOOL\" version; echo \"link code=$?\"; "
      "rm \"$HOME_DIR/.zektoolconfig\"; "
      "\"$ZEKTOOL\" config -e=http://127.0.0.1:1 -config=/dev/null; echo \"option code=$?\"; "
      "test -c /dev/null && echo device-kept; "
      "mkfifo \"$HOME_DIR/pipe\" && ln -sf pipe \"$HOME_DIR/.zektoolconfig\"; "
      "timeout 20 \"$ZEKTOOL\" version; echo \"pipe code=$?\"";
  RunOptions ro = withBinary();
  ro.env["HOME_DIR"] = box_.home();
  RunResult r = box_.Run("sh", {"-c", script}, ro);
  EXPECT_TRUE(Contains(r.out, "Error: The configuration file [" + configPath() +
                                  "] is not a regular file, it is not rewritten\nlink code=5\n"))
      << r.out << r.err;
  EXPECT_TRUE(
      Contains(r.out,
               "Error: The configuration file [/dev/null] is not a regular file, it is not rewritten\n"
               "option code=6\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "device-kept\n")) << r.out;
  // A pipe in its place is refused at once, not waited on.
  EXPECT_TRUE(Contains(
      r.out, "Error: The configuration file [" + configPath() + "] is not a regular file\npipe code=5\n"))
      << r.out << r.err;
}

TEST_F(ConfigFileRunTest, ADanglingLinkIsWrittenThroughToItsTarget) {
  ASSERT_EQ(::mkdir(box_.path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real/zek.cfg", configPath().c_str()), 0);
  RunResult r = box_.Zektool({"config", "-e=http://127.0.0.1:1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  struct stat st;
  ASSERT_EQ(::lstat(configPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string text = ReadFile(box_.path("real/zek.cfg"));
  EXPECT_TRUE(Contains(text, "endpoint=http://127.0.0.1:1\n")) << text;
  EXPECT_TRUE(Contains(text, "\nfaultTolerantMode=false\n")) << text;  // completed at start-up
}

TEST_F(ConfigFileRunTest, ARewriteKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to give a file away";
  box_.Zektool({"version"});
  const std::string folder = box_.path("user");
  const std::string custom = folder + "/user.cfg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
  WriteFile(custom, "endpoint=http://old\nak=PLAINAK\n");
  ASSERT_EQ(::chown(custom.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(custom.c_str(), 0644), 0);
  // Both the migration of a plain key and the config command rewrite it.
  RunResult r = box_.Zektool({"config", "-e=http://127.0.0.1:1", "-k=NEWSK", "-config=" + custom});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(custom.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(Contains(ReadFile(custom), "endpoint=http://127.0.0.1:1\n"));
  EXPECT_FALSE(Contains(ReadFile(custom), "PLAINAK"));
  // The key components are the file owner's too, so the owner can decrypt.
  for (const char* name : {"", "/.zektoolkeycomponent_ak", "/.zektooltempiv_sk", "/.zektoolsalt_sk"}) {
    const std::string path = folder + "/.zektoolAppData" + name;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 4321u) << path;
    EXPECT_EQ(st.st_gid, 4322u) << path;
  }
}

// The file is writable, its folder is not: completion and migration rewrite
// the file in place instead of failing every command.
TEST_F(ConfigFileRunTest, AWritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  // The key component and log folders stay writable, as mounts of their own.
  ASSERT_EQ(::mkdir(box_.path(".zektoolAppData").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(box_.path(".zektool_log").c_str(), 0700), 0);
  WriteFile(configPath(), "ak=PLAINAKVALUE\n# kept\n");
  RunOptions ro = withBinary();
  ro.env["HOME_DIR"] = box_.home();
  ro.env["APPDATA"] = box_.path(".zektoolAppData");
  ro.env["CFG"] = configPath();
  ro.env["LOGS"] = box_.path(".zektool_log");
  ro.cwd = "/";
  ro.preamble =
      "mount --bind \"$HOME_DIR\" \"$HOME_DIR\" && mount -o remount,ro,bind \"$HOME_DIR\" || exit 72; "
      "for d in \"$CFG\" \"$APPDATA\" \"$LOGS\"; do mount --bind \"$d\" \"$d\" && mount -o remount,rw,bind "
      "\"$d\" "
      "|| exit 73; done; touch \"$HOME_DIR/probe\" 2>/dev/null && exit 74";
  RunResult r = box_.Run(ZEKTOOL_BIN, {"version"}, ro);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string text = ReadFile(configPath());
  EXPECT_FALSE(Contains(text, "PLAINAKVALUE")) << text;
  EXPECT_TRUE(assist::HasPrefix(text, "ak=")) << text;
  EXPECT_TRUE(Contains(text, "\n# kept\n")) << text;
  EXPECT_TRUE(Contains(text, "\nfaultTolerantMode=false\n")) << text;
}

TEST_F(ConfigFileRunTest, AByteOrderMarkIsSkipped) {
  box_.Zektool({"version"});
  std::string text = "\xEF\xBB\xBFhelpLanguage=chinese\n";
  for (const auto& line : assist::Split(ReadFile(configPath()), "\n")) {
    if (!line.empty() && !assist::HasPrefix(line, "helpLanguage=")) text += line + "\n";
  }
  WriteFile(configPath(), text);
  RunResult r = box_.Zektool({"help", "version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(assist::HasPrefix(r.out, "摘要：\n")) << r.out;
  // The completion found every key: no default was appended for a lost first key.
  EXPECT_EQ(assist::Split(ReadFile(configPath()), "helpLanguage=").size(), 2u);
}

TEST_F(ConfigFileRunTest, AnOversizedFileIsRefusedWithExitFive) {
  const std::string big = box_.path("big.cfg");
  ASSERT_EQ(testsupport::Shell("head -c 2000000 /dev/zero | tr '\\0' 'a' > '" + big + "'"), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "-config=" + big},
                                               std::vector<std::string>{"config", "-config=" + big}}) {
    RunOptions ro;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer reserves far more address space
    ro.preamble = "ulimit -v 400000";
#endif
    RunResult r = box_.Zektool(args, ro);
    EXPECT_EQ(r.exitCode, 5) << args[0] << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "is larger than 1048576 bytes")) << r.out;
  }
  // The default file as well, at start-up.
  ASSERT_EQ(::rename(big.c_str(), configPath().c_str()), 0);
  RunResult r = box_.Zektool({"version"});
  EXPECT_EQ(r.exitCode, 5) << r.out;
  EXPECT_TRUE(Contains(r.out, "is larger than 1048576 bytes")) << r.out;
}

TEST_F(ConfigFileRunTest, ValuesWithLineBreaksAreRefused) {
  box_.Zektool({"version"});
  const std::string before = ReadFile(configPath());
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
  };
  const Case cases[] = {
      {{"config", "-e=http://x\nutilLogPath=/tmp/zek-injected"}, ""},
      {{"config", "-i=AK\rX", "-k=SK"}, ""},
      {{"config", "-t=T\n"}, ""},
      {{"config", "-interactive"}, "AK\nS\rK\nhttp://127.0.0.1:1\n\n"},
  };
  for (const auto& c : cases) {
    RunOptions ro;
    ro.stdinText = c.stdinText;
    RunResult r = box_.Zektool(c.args, ro);
    EXPECT_EQ(r.exitCode, 3) << c.args.back() << r.out;
    EXPECT_TRUE(Contains(r.out, "must not contain a line break")) << r.out;
    EXPECT_EQ(ReadFile(configPath()), before);
  }
}

// Two runs that change different keys at the same moment both keep their
// change: each reads, merges and writes the file under the folder's lock.
TEST_F(ConfigFileRunTest, ConcurrentRunsChangingDifferentKeysKeepBoth) {
  const std::string script =
      "\"$ZEKTOOL\" version >/dev/null || exit 70; j=1; while [ $j -le 20 ]; do "
      "  \"$ZEKTOOL\" config -e=http://e$j >/dev/null & p1=$!; "
      "  \"$ZEKTOOL\" config -crr -e=http://c$j >/dev/null & p2=$!; wait $p1; c1=$?; wait $p2; c2=$?; "
      "  grep -qx \"endpoint=http://e$j\" \"$CFG\" && grep -qx \"endpointCrr=http://c$j\" \"$CFG\" "
      "    && echo \"round $j $c1 $c2 kept\" || echo \"round $j $c1 $c2 lost\"; j=$((j + 1)); done";
  RunOptions ro = withBinary();
  ro.env["CFG"] = configPath();
  RunResult r = box_.Run("sh", {"-c", script}, ro);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (int j = 1; j <= 20; ++j) {
    EXPECT_TRUE(Contains(r.out, "round " + std::to_string(j) + " 0 0 kept\n")) << r.out;
  }
}

}  // namespace
