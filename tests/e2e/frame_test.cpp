// Runs of the real binary with a private home folder: start-up, dispatch,
// configuration file, help, version and exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "assist/strings.h"
#include "build_settings.h"
#include "e2e_support.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::Sandbox;
using testsupport::WriteFile;

// Finds the part anywhere in the text, across line ends too, and an empty part is always found.
// Checks that need the start or the end of the output use HasPrefix and HasSuffix instead.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// googletest builds a new fixture for each test, so each one starts with its own sandbox and no
// configuration file. The file appears with the first run of the tool, which is why many tests run
// `version` first and drop its result. State passes from run to run only through the files of the
// sandbox, so the order of the runs within a test matters.
class FrameTest : public testing::Test {
 protected:
  // Reads the file anew at each call. A text taken before a run does not show what that run
  // rewrote.
  std::string configText() const { return ReadFile(box_.path(".zektoolconfig")); }
  // A configuration with every key, the endpoint and plain credentials.
  void writeConfiguredFile(const std::string& extra = "") {
    // Must come before configText(), since ReplaceLine only changes lines that exist. Any further
    // run of the tool may rewrite the plain keys encrypted, so a test that needs them plain must
    // not run it in between.
    box_.Zektool({"version"});  // creates the default file
    std::string text = configText();
    text = ReplaceLine(text, "endpoint", "endpoint=http://127.0.0.1:1");
    text = ReplaceLine(text, "ak", "ak=PLAINAKVALUE");
    text = ReplaceLine(text, "sk", "sk=PLAINSKVALUE");
    WriteFile(box_.path(".zektoolconfig"), text + extra);
  }
  // Rebuilds the text line by line, dropping empty lines and ending each kept line with a newline,
  // so text appended afterwards starts a line of its own. A key that is not in the text adds
  // nothing.
  static std::string ReplaceLine(const std::string& text, const std::string& key, const std::string& line) {
    std::string out;
    for (const auto& l : assist::Split(text, "\n")) {
      if (l.empty()) continue;
      // The "=" belongs to the match: with key "ak", the line "ak=x" is replaced while "akCrr=x"
      // stays.
      out += (assist::HasPrefix(l, key + "=") ? line : l) + "\n";
    }
    return out;
  }
  Sandbox box_;
};

TEST_F(FrameTest, NoArgumentPrintsTheUsageScreenAndExitsWithInvalidArgs) {
  RunResult r = box_.Zektool({});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(assist::HasPrefix(r.out, "Usage: zektool [command] [args...] [options...]\n"));
  EXPECT_TRUE(
      Contains(r.out, "You can use \"zektool help command\" to view the specific help of each command\n"));
  EXPECT_TRUE(Contains(r.out, "\nBasic commands:\n"));
  EXPECT_TRUE(Contains(r.out, "\nOther commands:\n"));
  EXPECT_TRUE(
      Contains(r.out, "  version                                     \n                show version"));
  // `help` alone prints the same screen and succeeds.
  RunResult help = box_.Zektool({"help"});
  EXPECT_EQ(help.exitCode, 0);
  // Same text, different exit code: 3 without a command, 0 when help was asked for.
  EXPECT_EQ(help.out, r.out);
}

TEST_F(FrameTest, UnknownKeysNameNoCommand) {
  // Command names are matched by case, and "-h" in the command's place is taken as a name, not as
  // an option.
  for (const char* key : {"nosuch", "-h", "HELP"}) {
    RunResult r = box_.Zektool({key});
    EXPECT_EQ(r.exitCode, 3) << key;
    EXPECT_EQ(r.out, std::string("Error: No such command: \"") + key +
                         "\", please try \"help\" for more information!\n");
  }
}

TEST_F(FrameTest, HelpOfOneCommandAndItsErrors) {
  RunResult self = box_.Zektool({"help", "help"});
  EXPECT_EQ(self.exitCode, 0);
  EXPECT_EQ(
      self.out,
      "Summary:\n  view the commands supported by this tool or the help information of a specific command\n\n"
      "Syntax:\n  zektool help [command]\n\n");

  RunResult two = box_.Zektool({"help", "version", "help"});
  EXPECT_EQ(two.exitCode, 3);
  EXPECT_TRUE(assist::HasSuffix(two.out, "\nError: Invalid args, please refer to help doc\n"));
  // The help text of `help` itself comes first and the error last, hence one check of the prefix
  // and one of the suffix.
  EXPECT_TRUE(assist::HasPrefix(two.out, "Summary:\n"));

  RunResult none = box_.Zektool({"help", "nosuch"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.out, "Error: No such command: \"nosuch\", please try \"help\" for more information!\n");

  RunResult bad = box_.Zektool({"help", "-x"});
  EXPECT_EQ(bad.exitCode, 3);
  EXPECT_TRUE(assist::HasSuffix(bad.out, "Error: flag provided but not defined: -x\n"));
}

TEST_F(FrameTest, VersionPrintsVersionsAndRefusesArguments) {
  RunResult r = box_.Zektool({"version"});
  EXPECT_EQ(r.exitCode, 0);
  // The tool's version comes from the build settings and follows them. The SDK version, the system
  // and the architecture are literals, so this holds for a linux amd64 build and changes with the
  // SDK.
  EXPECT_EQ(r.out, std::string("zektool version:") + build_settings::kVersion +
                       ", zeksdk version:2.2.12\noperating system:linux, arch:amd64\n");

  RunResult extra = box_.Zektool({"version", "x", "y"});
  EXPECT_EQ(extra.exitCode, 3);
  EXPECT_EQ(extra.out,
            "Summary:\n  show the version of this tool\n\nSyntax:\n  zektool version\n\n"
            "Error: Invalid args: [x y]\n");
}

TEST_F(FrameTest, AnUnwritableHomeFolderFailsTheStartUp) {
  testsupport::RunOptions ro;
  // Binding the home folder onto itself makes it a mount point, which can then be remounted
  // read-only without touching the file system around it. A read-only mount refuses writes by root
  // as well, which permission bits would not.
  ro.preamble = "mount --bind \"$HOME_RO\" \"$HOME_RO\" && mount -o remount,ro,bind \"$HOME_RO\"";
  ro.env["HOME_RO"] = box_.home();
  ro.cwd = "/";
  RunResult r = box_.Zektool({}, ro);
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_TRUE(assist::HasPrefix(r.out, "Error: ")) << r.out;
  // Without arguments a normal start prints the usage screen and exits with 3. Code 5 and no usage
  // text show that the run ended before dispatch.
  EXPECT_FALSE(Contains(r.out, "Usage:"));
}

TEST_F(FrameTest, FirstRunCreatesTheConfigurationAndAsksForKeys) {
  // Keys and endpoint are given as options, yet the run that creates the file still stops and asks
  // for them in the file.
  RunResult r = box_.Zektool({"update", "-i=AK", "-k=SK", "-e=http://127.0.0.1:1"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "Warn: Please set ak, sk and endpoint in the configuration file!\n");
  const auto lines = assist::Split(configText(), "\n");
  // The count and the indices below are fixed positions in the default file. Adding, removing or
  // moving a key there means changing them here.
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[0], "endpoint=http://your-endpoint");
  EXPECT_EQ(lines[46], "faultTolerantMode=false");
  EXPECT_EQ(lines[20], "sdkLogPath=" + box_.home() + "/.zektool_log/zeksdk.log");
  struct stat st;
  ASSERT_EQ(stat(box_.path(".zektoolconfig").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for others, as the
  // file holds credentials.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FrameTest, ConfigStoresCredentialsEncryptedAndALaterRunUsesThem) {
  box_.Zektool({"version"});
  RunResult set = box_.Zektool({"config", "-i=MYACCESSKEY", "-k=MYSECRETKEY", "-e=http://127.0.0.1:1"});
  ASSERT_EQ(set.exitCode, 0) << set.out;
  EXPECT_EQ(set.out,
            "Config file url:\n  " + box_.path(".zektoolconfig") + "\n\nUpdate config file successfully!\n");
  const std::string text = configText();
  EXPECT_FALSE(Contains(text, "MYACCESSKEY"));
  EXPECT_FALSE(Contains(text, "MYSECRETKEY"));
  // The newline in front ties the match to the start of a line. The second form covers the
  // endpoint standing first in the file, where no newline precedes it.
  EXPECT_TRUE(Contains(text, "\nendpoint=http://127.0.0.1:1\n") ||
              assist::HasPrefix(text, "endpoint=http://127.0.0.1:1\n"));
  struct stat st;
  ASSERT_EQ(stat(box_.path(".zektoolAppData").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A command that needs keys passes the key check with the stored ones.
  RunResult run = box_.Zektool({"update", "-retrytimes=0"});
  // Only the missing warning is checked, not the exit code, because the test starts no server at
  // the endpoint.
  EXPECT_FALSE(Contains(run.out, "Warn: Please set ak, sk and endpoint")) << run.out;
}

TEST_F(FrameTest, APlainKeyInTheFileIsRewrittenEncrypted) {
  writeConfiguredFile();
  RunResult r = box_.Zektool({"version"});
  EXPECT_EQ(r.exitCode, 0);
  const std::string text = configText();
  EXPECT_FALSE(Contains(text, "PLAINAKVALUE"));
  EXPECT_FALSE(Contains(text, "PLAINSKVALUE"));
  // The line must still be there: a run that simply dropped the key would pass the two checks
  // above.
  EXPECT_TRUE(Contains(text, "\nak="));
}

TEST_F(FrameTest, AnUndecryptableKeyIsTakenAsPlainTextWithAWarningInTheToolLog) {
  writeConfiguredFile();
  box_.Zektool({"version"});  // encrypts the keys
  // Takes away only the component for sk, so the stored sk can no longer be decrypted, and the
  // warning must name that key.
  testsupport::Shell("rm -f '" + box_.path(".zektoolAppData/.zektoolkeycomponent_sk") + "'");
  for (const char* command : {"version", "help", "config"}) {
    RunResult r = box_.Zektool({command});
    EXPECT_EQ(r.exitCode, 0) << command << r.out;
  }
  const std::string log = ReadFile(box_.path(".zektool_log/zektool.log"));
  EXPECT_TRUE(Contains(log, "[WARN]: ")) << log;
  EXPECT_TRUE(Contains(log, "The stored value of [sk]")) << log;
}

TEST_F(FrameTest, ChineseHelpLanguageTranslatesTheHeadings) {
  box_.Zektool({"version"});
  WriteFile(box_.path(".zektoolconfig"), configText() + "helpLanguage=Chinese\n");
  RunResult r = box_.Zektool({});
  EXPECT_TRUE(assist::HasPrefix(r.out, "用法： zektool [command] [args...] [options...]\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n基本命令：\n"));
  EXPECT_TRUE(Contains(r.out, "\n辅助命令：\n"));
  RunResult help = box_.Zektool({"help", "version"});
  EXPECT_TRUE(assist::HasPrefix(help.out, "摘要：\n")) << help.out;
}

TEST_F(FrameTest, ConfigOptionNamesAnotherFile) {
  box_.Zektool({"version"});
  // Written in lower case here and as "Chinese" in the test before: both spellings select the
  // language.
  WriteFile(box_.path("other.cfg"), "helpLanguage=chinese\n");
  RunResult r = box_.Zektool({"help", "-config", box_.path("other.cfg"), "version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(assist::HasPrefix(r.out, "摘要：\n")) << r.out;

  // A file named by the option must exist. Unlike the default file it is not created, and the run
  // fails with 5.
  RunResult missing = box_.Zektool({"version", "-config=" + box_.path("missing.cfg")});
  EXPECT_EQ(missing.exitCode, 5);
  EXPECT_TRUE(assist::HasPrefix(missing.out, "Error: open " + box_.path("missing.cfg"))) << missing.out;
  EXPECT_FALSE(testsupport::FileExists(box_.path("missing.cfg")));

  RunResult last = box_.Zektool({"version", "-config"});
  EXPECT_EQ(last.exitCode, 3);
  EXPECT_TRUE(assist::HasSuffix(last.out, "\n\nError: flag needs an argument: -config\n")) << last.out;
}

TEST_F(FrameTest, ConfigInteractiveDoesNotEchoAndStoresAnswers) {
  box_.Zektool({"version"});
  testsupport::RunOptions ro;
  // One line for each prompt, in their order: ak, sk, endpoint, and an empty answer for the token.
  ro.stdinText = "IAK\nISK\nhttp://127.0.0.1:2\n\n";
  RunResult r = box_.Zektool({"config", "-interactive", "-crr"}, ro);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "Please input your akCrr:\nPlease input your skCrr:\nPlease input your endpointCrr:\n"
                       "Please input your tokenCrr:\n"));
  EXPECT_FALSE(Contains(r.out, "ISK"));
  const std::string text = configText();
  EXPECT_TRUE(Contains(text, "\nendpointCrr=http://127.0.0.1:2\n"));
  EXPECT_FALSE(Contains(text, "IAK"));
  // With -crr the answers go to the Crr keys, and the main endpoint keeps its default.
  EXPECT_TRUE(Contains(text, "\nendpoint=http://your-endpoint\n") ||
              assist::HasPrefix(text, "endpoint=http://your-endpoint\n"));

  RunResult extra = box_.Zektool({"config", "stray"});
  EXPECT_EQ(extra.exitCode, 3);
  EXPECT_TRUE(assist::HasSuffix(extra.out, "Error: Invalid args: [stray]\n"));
}

TEST_F(FrameTest, AnInterruptEndsTheRunWithCodeNine) {
  box_.Zektool({"version"});
  // The `exec` in the subshell makes $! the pid of the tool itself. Opening the fifo blocks until
  // both ends are open, and descriptor 3 then keeps the writing end open, so the tool waits at its
  // prompt instead of reading an end of input. A shell without job control starts background
  // commands with SIGINT ignored, so the tool has to set its own handling for the signal to end
  // it.
  const std::string script =
      "mkfifo in || exit 71; ( exec \"$ZEKTOOL\" config -interactive < in > out 2>&1 ) & pid=$!; exec 3> in; "
      "echo $pid > config.pid; wait $pid; echo $?";
  testsupport::RunOptions ro;
  ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
  RunResult r;
  // Run returns only when the script has ended, so it needs a thread of its own while this one
  // sends the signal. The result may be read only after the join.
  std::thread runner([&] { r = box_.Run("sh", {"-c", script}, ro); });
  // The interrupt comes at the first prompt.
  const bool prompted =
      testsupport::WaitFor([&] { return Contains(ReadFile(box_.path("out")), "Please input your ak"); },
                           {.every = std::chrono::milliseconds(10)});
  // Used only when positive: kill with 0 or -1 would reach a whole process group or every process
  // it may signal.
  const pid_t pid = e2e::BookedPid(box_.path("config.pid"));
  // Sent whatever came, so that the run ends.
  if (pid > 0) ::kill(pid, SIGINT);
  runner.join();
  // Asserted after the join, since leaving the test with a joinable thread would terminate the
  // whole test program.
  ASSERT_TRUE(prompted) << ReadFile(box_.path("out"));
  // The tool's own output goes to the file "out", so the script prints nothing but the exit code.
  EXPECT_EQ(assist::TrimSpace(r.out), "9") << r.out << r.err;
}

// The prompt text may show before the echo is switched off, so the script waits for the cleared
// ECHO flag and only then interrupts. It keeps the slave side open itself, so the terminal's
// settings can still be read once the tool has gone.
TEST_F(FrameTest, AnInterruptAtAHiddenPromptGivesTheTerminalItsEchoBack) {
  if (testsupport::Shell("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  box_.Zektool({"version"});
  // Runs `config -interactive` on a pseudo terminal, answers the first prompt,
  // interrupts it at the hidden sk prompt and reports the exit code and
  // whether the terminal echoes again.
  const std::string script = R"PY(
import os, pty, signal, subprocess, sys, termios
master, slave = pty.openpty()
p = subprocess.Popen([os.environ["ZEKTOOL"], "config", "-interactive"], stdin=slave, stdout=slave,
                     stderr=slave, start_new_session=True)
seen = b""
def wait_for(text):
    global seen
    while text not in seen:
        chunk = os.read(master, 4096)
        if not chunk:
            sys.exit(70)
        seen += chunk
wait_for(b"Please input your ak:")
os.write(master, b"IAK\n")
wait_for(b"Please input your sk:")
while termios.tcgetattr(slave)[3] & termios.ECHO:
    pass
p.send_signal(signal.SIGINT)
code = p.wait()
echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
print(code, "echo" if echo else "noecho")
)PY";
  testsupport::RunOptions ro;
  ro.env["ZEKTOOL"] = ZEKTOOL_BIN;
  RunResult r = box_.Run("python3", {"-c", script}, ro);
  // The first word is the exit code of the tool, the second the state of the ECHO flag after its
  // end. "9 noecho" would mean a terminal left without echo.
  EXPECT_EQ(assist::TrimSpace(r.out), "9 echo") << r.out << r.err;
}

}  // namespace
