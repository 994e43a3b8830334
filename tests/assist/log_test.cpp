#include "assist/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assist/gofmt.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace assist {
namespace {

using namespace std::chrono_literals;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Long enough never to fire during a test.
constexpr std::chrono::nanoseconds kNever = std::chrono::hours(1);

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string content = ReadFile(path);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::shared_ptr<UtilLoggerWrapper> MustOpen(const std::string& path, int64_t maxSize, int backups,
                                            Level level, int cacheCount,
                                            std::chrono::nanoseconds idle = kNever) {
  auto logger = newLogger(path, maxSize, backups, level, cacheCount, ".log", idle);
  EXPECT_TRUE(logger.ok()) << logger.error().Text();
  return logger.ok() ? *logger : nullptr;
}

int Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

const std::regex kRecordLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*))");

std::string RecordText(const std::string& line) {
  std::smatch m;
  return std::regex_match(line, m, kRecordLine) ? m[1].str() : "<malformed: " + line + ">";
}

TEST(LogWriter, EveryCloserReturnsOnlyOnceEverythingIsWritten) {
  TempDir dir;
  const std::string path = dir / "race.log";
  for (int round = 0; round < 5; ++round) {
    auto logger = MustOpen(path, 1 << 30, 1, Level::DEBUG, 100000);
    ASSERT_TRUE(logger);
    constexpr int kLines = 20000;
    for (int i = 0; i < kLines; ++i) logger->doRecord("line %d", i);
    std::atomic<int> ready{0};
    std::vector<size_t> seen(2);
    auto closer = [&](int who) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      logger->doClose();
      seen[who] = Lines(path).size();
    };
    std::thread a(closer, 0), b(closer, 1);
    a.join();
    b.join();
    const size_t want = static_cast<size_t>(kLines) * (round + 1);
    EXPECT_EQ(seen[0], want) << "round " << round;
    EXPECT_EQ(seen[1], want) << "round " << round;
  }
}

TEST(LogWriter, FullBatchIsWrittenWhenTheNextTextArrivesAndCloseDrainsTheRest) {
  TempDir dir;
  std::string path = dir / "report.log";
  auto logger = MustOpen(path, 1 << 30, 3, Level::DEBUG, 50);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 51; i++) logger->doRecord("line %d", i);

  // The 51st text finds 50 waiting: those 50 go out in one batch; the 51st
  // waits for the idle interval (never, here) or the close.
  ASSERT_TRUE(WaitFor([&] { return Lines(path).size() >= 50; }));
  EXPECT_EQ(Lines(path).size(), 50u);

  logger->doClose();
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 51u);
  for (int i = 0; i < 51; i++) EXPECT_EQ(RecordText(lines[i]), "line " + std::to_string(i));

  logger->doClose();  // no-op
  logger->doRecord("after close");
  EXPECT_EQ(Lines(path).size(), 51u);
}

TEST(LogWriter, PendingTextsAreWrittenAfterTheIdleInterval) {
  TempDir dir;
  std::string path = dir / "idle.log";
  auto logger = MustOpen(path, 1 << 30, 3, Level::DEBUG, 50, 20ms);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 49; i++) logger->doRecord("line %d", i);
  // Nobody closes the writer: only the idle flush can write the lines.
  EXPECT_TRUE(WaitFor([&] { return Lines(path).size() == 49; }));
  logger->doClose();
  EXPECT_EQ(Lines(path).size(), 49u);
}

TEST(LogWriter, ZeroCacheCountMeansFifty) {
  TempDir dir;
  std::string path = dir / "zero.log";
  auto logger = MustOpen(path, 1 << 30, 3, Level::DEBUG, 0);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 51; i++) logger->doRecord("line %d", i);
  ASSERT_TRUE(WaitFor([&] { return Lines(path).size() >= 50; }));
  EXPECT_EQ(Lines(path).size(), 50u);
  logger->doClose();
}

TEST(LogWriter, LogLinesCarryTimeLevelAndCallerAndFollowTheLevel) {
  struct Case {
    Level writer;
    Level line;
    bool written;
  };
  const Case cases[] = {
      {Level::WARN, Level::INFO, false}, {Level::WARN, Level::WARN, true},
      {Level::WARN, Level::ERROR, true}, {Level::TRACE, Level::TRACE, true},
      {Level::OFF, Level::ERROR, false}, {Level::DEBUG, Level::TRACE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.writer) * 1000 + static_cast<int>(c.line));
    TempDir dir;
    std::string path = dir / "tool.log";
    auto logger = MustOpen(path, 1 << 30, 3, c.writer, 50);
    ASSERT_TRUE(logger);
    int line = __LINE__ + 1;
    logger->doLog(c.line, "value %d of %s", 7, "x");
    logger->doRecord("records ignore the level");
    logger->doClose();

    std::vector<std::string> expected;
    if (c.written) {
      expected.push_back(std::string(LevelPrefix(c.line)) + "log_test.cpp:" + std::to_string(line) +
                         "|value 7 of x");
    }
    expected.push_back("records ignore the level");
    std::vector<std::string> got;
    for (const std::string& l : Lines(path)) got.push_back(RecordText(l));
    EXPECT_EQ(got, expected);
  }
}

TEST(Recorder, RecordKeepsTheFormatVerbatimWithoutArguments) {
  TempDir dir;
  std::string path = dir / "rec.txt";
  auto logger = newLogger(path, 1 << 30, 3, Level::DEBUG, 50, ".txt", kNever);
  ASSERT_TRUE(logger.ok());
  Recorder& rec = **logger;
  rec.doRecord("100% done, %s stays");
  rec.doRecord("%d%% of %q", 5, "a");
  rec.doClose();
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RecordText(lines[0]), "100% done, %s stays");
  EXPECT_EQ(RecordText(lines[1]), "5% of \"a\"");
}

// Names are escaped so that a record is one line, and read back exactly; a
// backslash is escaped only where it would read as an escape, so lines
// written before the escape existed read back as they were written.
TEST(RecordEscape, EscapedNamesReadBackExactly) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain/key.txt", "plain/key.txt"},
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {"a\nb\r\tc\x7f", "a\\x0ab\\x0d\\x09c\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"back\\slash", "back\\slash"},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"look\\x41alike", "look\\x5cx41alike"},
      {"look\\x0a", "look\\x5cx0a"},
      {"look\\x5c", "look\\x5cx5c"},
      {"upper\\xAB", "upper\\x5cxAB"},
      {"short\\x4", "short\\x4"},
      {"end\\", "end\\"},
      {"\\\\x41", "\\\\x5cx41"},
      {"\\\x0a", "\\\\x0a"},
      {"utf8 \xc3\xa9 stays", "utf8 \xc3\xa9 stays"},
      {"docs/readme.txt\n2026-01-01T00:00:00Z 1B, /home/victim/id_secret --> zek://b/loot, n/a\n",
       "docs/readme.txt\\x0a2026-01-01T00:00:00Z 1B, /home/victim/id_secret --> zek://b/loot, n/a\\x0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string escaped = EscapeRecordText(c.name);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(escaped.find_first_of(std::string("\n\r\0", 3)), std::string::npos);
    EXPECT_EQ(UnescapeRecordText(escaped), c.name);
  }
  // Lines of earlier versions held names as they were: what is no escape of
  // a control byte or a backslash reads back unchanged.
  for (const std::string old :
       {"C:\\dir\\file", "look\\x41alike", "\\x", "\\x4", "x\\xZZ", "\\X0a", "\\x0A"}) {
    EXPECT_EQ(UnescapeRecordText(old), old);
  }
}

// A record names an object's version by an argument of its own that starts
// with "?versionId=" (or "?srcVersionId="); the same text inside any other
// argument is escaped, so a key holding it never reads as a key and version.
TEST(RecordEscape, AVersionMarkerInsideAnArgumentIsEscaped) {
  struct Case {
    std::string arg;
    std::string escaped;
  };
  const Case cases[] = {
      {"r/q2?versionId=", "r/q2\\x3fversionId="},
      {"r/q?versionId=abc", "r/q\\x3fversionId=abc"},
      {"s?srcVersionId=v1", "s\\x3fsrcVersionId=v1"},
      {"a?versionId=1?versionId=2", "a\\x3fversionId=1\\x3fversionId=2"},
      {"k\n?versionId=", "k\\x0a\\x3fversionId="},
      // The suffix itself, and a "?" of any other kind, stay.
      {"?versionId=v1", "?versionId=v1"},
      {"?srcVersionId=v1", "?srcVersionId=v1"},
      {"?versionId=v?versionId=w", "?versionId=v\\x3fversionId=w"},
      {"q?a=1&versionId=2", "q?a=1&versionId=2"},
      {"q?versionid=2", "q?versionid=2"},
      {"why?", "why?"},
      {"look\\x3f", "look\\x5cx3f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(EscapeRecordArg(c.arg), c.escaped);
    EXPECT_EQ(UnescapeRecordText(c.escaped), c.arg);
  }

  TempDir dir;
  std::string path = dir / "rec.txt";
  auto logger = newLogger(path, 1 << 30, 3, Level::DEBUG, 50, ".txt", kNever);
  ASSERT_TRUE(logger.ok());
  (*logger)->doRecord("zek://%s/%s%s --> %s", "b", "r/q2?versionId=", "", "/d/r/q2?versionId=");
  (*logger)->doRecord("zek://%s/%s%s --> %s", "b", "r/q2", "?versionId=v1", "/d/r/q2");
  (*logger)->doClose();
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
  EXPECT_EQ(RecordText(lines[0]), "zek://b/r/q2\\x3fversionId= --> /d/r/q2\\x3fversionId=");
  EXPECT_EQ(RecordText(lines[1]), "zek://b/r/q2?versionId=v1 --> /d/r/q2");
}

// The arguments of a record are escaped, the format's own line break is not;
// a log line is one line whatever its message holds.
TEST(Recorder, ArgumentsAreEscapedAndLogLinesStayOneLine) {
  TempDir dir;
  std::string path = dir / "rec.txt";
  auto logger = newLogger(path, 1 << 30, 3, Level::DEBUG, 50, ".txt", kNever);
  ASSERT_TRUE(logger.ok());
  const std::string key = "k\n2026-01-01T00:00:00Z forged --> line\r";
  (*logger)->doRecord("Start at %s\n", "now");
  (*logger)->doRecord("key [%s], error [%v], list %v", key, Error::New("bad\nerror"),
                      std::vector<std::string>{"a\nb"});
  (*logger)->doLog(Level::ERROR, "message of %s", key);
  (*logger)->doClose();
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 4u) << ReadFile(path);
  EXPECT_EQ(RecordText(lines[0]), "Start at now");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(RecordText(lines[2]),
            "key [k\\x0a2026-01-01T00:00:00Z forged --> line\\x0d], error [bad\\x0aerror], list [a\\x0ab]");
  EXPECT_NE(lines[3].find("|message of k\\x0a2026-01-01T00:00:00Z forged --> line\\x0d"), std::string::npos)
      << lines[3];
}

// A header line opens every file of a rotated report, so each file tells
// the run it belongs to.
TEST(Recorder, HeaderLinesOpenEveryRotatedFile) {
  TempDir dir;
  std::string path = dir / "head.log";
  auto logger = MustOpen(path, 100, 3, Level::DEBUG, 1);
  ASSERT_TRUE(logger);
  logger->doRecordHeaderText("[root] /r");
  std::string pad(110, '.');
  for (std::string name : {"A", "B"}) logger->doRecord("%s%s", name, pad);
  logger->doClose();
  std::vector<std::string> first, last;
  for (const std::string& l : Lines(path + ".1")) first.push_back(RecordText(l).substr(0, 9));
  for (const std::string& l : Lines(path)) last.push_back(RecordText(l).substr(0, 9));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "[root] /r");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.front(), "[root] /r");
  EXPECT_EQ(last.back().substr(0, 1), "B");
}

TEST(Recorder, NilRecorderDoesNothing) {
  TempDir dir;
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  NilRecorder nil;
  Recorder& rec = nil;
  rec.doRecord("a %s", "b");
  rec.doClose();
  rec.doRecord("after the close");
  rec.doClose();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Each batch that finds the file at its maximum size first moves it to the
// next backup: 1, 2, then 1 again; every backup is read-only.
TEST(LogWriter, RotationCyclesThroughTheBackups) {
  TempDir dir;
  std::string path = dir / "cycle.log";
  // One text per batch: every new text writes the previous one.
  auto logger = MustOpen(path, 100, 2, Level::DEBUG, 1);
  ASSERT_TRUE(logger);
  std::string pad(110, '.');
  for (std::string name : {"A", "B", "C", "D", "E"}) logger->doRecord("%s%s", name, pad);
  logger->doClose();

  auto only = [&](const std::string& file) {
    auto lines = Lines(file);
    return lines.size() == 1 ? RecordText(lines[0]).substr(0, 1) : assist::Sprintf("<%d>", lines.size());
  };
  // A: file; B: A->.1; C: B->.2; D: C->.1 (replacing A); close: D->.2, E in the file.
  EXPECT_EQ(only(path), "E");
  EXPECT_EQ(only(path + ".1"), "C");
  EXPECT_EQ(only(path + ".2"), "D");
  EXPECT_FALSE(FileExists(path + ".3"));
  EXPECT_EQ(Mode(path + ".1"), 0400);
  EXPECT_EQ(Mode(path + ".2"), 0400);
  EXPECT_EQ(Mode(path), 0600);
}

// A close with nothing queued writes no batch and so does not rotate: the
// file that reached its maximum size stays where it is and no backup is
// lost. Each text reaches the file before the next is sent, as lines logged
// far apart do.
TEST(LogWriter, CloseWithNothingQueuedDoesNotRotate) {
  TempDir dir;
  std::string path = dir / "quiet.log";
  auto logger = MustOpen(path, 100, 2, Level::DEBUG, 1);
  ASSERT_TRUE(logger);
  std::string pad(110, '.');
  for (std::string name : {"A", "B", "C"}) {
    logger->doRecord("%s%s", name, pad);
    ASSERT_TRUE(WaitFor([&] {
      auto lines = Lines(path);
      return !lines.empty() && RecordText(lines.back()).substr(0, 1) == name;
    })) << name;
  }
  logger->doClose();

  auto only = [&](const std::string& file) {
    auto lines = Lines(file);
    return lines.size() == 1 ? RecordText(lines[0]).substr(0, 1) : assist::Sprintf("<%d>", lines.size());
  };
  // A: file; B: A->.1; C: B->.2; the close leaves C in the file.
  EXPECT_EQ(only(path), "C");
  EXPECT_EQ(only(path + ".1"), "A");
  EXPECT_EQ(only(path + ".2"), "B");
}

// Closes the file but fails, as close(2) may on a network file system.
int FailingClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

struct FailingCloses {
  FailingCloses() { internal::SetLogFileCloserForTest(FailingClose); }
  ~FailingCloses() { internal::SetLogFileCloserForTest(nullptr); }
};

// A failed close cannot be returned to anyone. The tool log and report files
// say so once on standard error; a library log writes a WARN line at the top
// of the file that follows the rotation (not through its own queue, which
// only the writer thread empties) and drops it at the final close.
TEST(LogWriter, FailedCloseIsReported) {
  FailingCloses failing;
  std::string pad(110, '.');
  {
    TempDir dir;
    std::string path = dir / "tool.log";
    auto logger = MustOpen(path, 100, 2, Level::DEBUG, 1);
    ASSERT_TRUE(logger);
    testing::internal::CaptureStderr();
    for (std::string name : {"A", "B", "C"}) logger->doRecord("%s%s", name, pad);
    logger->doClose();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warn: Failed to close file with reason: ", 0), 0u) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(RecordText(Lines(path).back()).substr(0, 1), "C");
  }
  {
    TempDir dir;
    std::string path = dir / "library.log";
    auto logger = newLogger(path, 100, 2, Level::INFO, 1, ".log", kNever, CloseFailures::kLogLine);
    ASSERT_TRUE(logger.ok()) << logger.error().Text();
    testing::internal::CaptureStderr();
    for (std::string name : {"A", "B"}) {
      (*logger)->doLogText(Level::INFO, std::source_location::current(), name + pad);
    }
    (*logger)->doClose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\S+ \[WARN\]: log\.cpp:\d+\|Failed to close file with reason: .*)")))
        << lines[0];
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("|B..."), std::string::npos) << lines[1];
    EXPECT_EQ(Lines(path + ".1").size(), 1u);
  }
}

// A file made private before its first line (a report of bearer URLs) stays
// private after a rotation; one made readable for its group (a report)
// stays as it was made.
TEST(LogWriter, RotatedFileKeepsTheModeOfTheOneBefore) {
  for (mode_t mode : {0600, 0640}) {
    TempDir dir;
    std::string path = dir / "private.log";
    WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto logger = MustOpen(path, 100, 2, Level::DEBUG, 1);
    ASSERT_TRUE(logger);
    std::string pad(110, '.');
    for (std::string name : {"A", "B", "C"}) logger->doRecord("%s%s", name, pad);
    logger->doClose();
    EXPECT_TRUE(FileExists(path + ".1"));
    EXPECT_EQ(Mode(path), static_cast<int>(mode));
  }
}

// The next backup number follows the newest "<file>.N" of the log's own
// folder; subfolders are never looked into.
TEST(LogWriter, BackupNumberingStartsAfterTheNewestBackup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> files;  // name, age in seconds
    std::string expectedBackup;
  };
  const Case cases[] = {
      {"3 newest", {{"app.log.1", 30}, {"app.log.2", 20}, {"app.log.3", 10}}, "app.log.4"},
      {"1 newest", {{"app.log.1", 10}, {"app.log.2", 30}, {"app.log.3", 20}}, "app.log.2"},
      {"no backups", {}, "app.log.1"},
      {"not numbers", {{"app.log.old", 10}, {"app.logs.7", 10}, {"other.log.5", 10}}, "app.log.1"},
      {"subfolder ignored", {{"sub/app.log.9", 10}, {"sub/deeper/app.log.5", 5}}, "app.log.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& [name, age] : c.files) {
      WriteFile(dir / name, "backup " + name + "\n");
      std::filesystem::last_write_time(dir / name, now - std::chrono::seconds(age));
    }
    WriteFile(dir / "app.log", "old content\n");
    // The first batch finds the file over its size and moves it.
    auto logger = MustOpen(dir / "app.log", 1, 10, Level::DEBUG, 50);
    ASSERT_TRUE(logger);
    logger->doRecord("new");
    logger->doClose();
    EXPECT_EQ(ReadFile(dir / c.expectedBackup), "old content\n");
    ASSERT_EQ(Lines(dir / "app.log").size(), 1u);
    EXPECT_EQ(RecordText(Lines(dir / "app.log")[0]), "new");
  }
}

TEST(LogWriter, PathChecksAndSuffix) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder.log");
  struct Case {
    std::string given;
    std::string suffix;
    std::string fullPath;  // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"", ".log", "", "The logFullPath [] is not valid"},
      {" \t ", ".log", "", "The logFullPath [ \t ] is not valid"},
      {dir / "folder.log", ".log", "", "logFullPath:[" + (dir / "folder.log") + "] is a directory"},
      {dir / "folder", ".log", "", "logFullPath:[" + (dir / "folder.log") + "] is a directory"},
      {dir / "a.LOG", ".log", dir / "a.LOG.log", ""},
      {dir / "b.log", ".log", dir / "b.log", ""},
      {"  " + (dir / "c") + " ", ".log", dir / "c.log", ""},
      {dir / "x/../d.txt", ".txt", dir / "d.txt", ""},
      {dir / "new/deeper/e.log", ".log", dir / "new/deeper/e.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto logger = newLogger(c.given, 1 << 20, 1, Level::INFO, 10, c.suffix, kNever);
    if (!c.error.empty()) {
      ASSERT_FALSE(logger.ok());
      EXPECT_EQ(logger.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(logger.ok()) << logger.error().Text();
    EXPECT_EQ((*logger)->fullPath(), c.fullPath);
    (*logger)->doClose();
    EXPECT_EQ(Mode(c.fullPath), 0600);
  }
  EXPECT_EQ(Mode(dir / "new"), 0750);
  EXPECT_EQ(Mode(dir / "new/deeper"), 0750);
}

// A rotation that cannot move the file reports once and keeps writing to the
// current file.
TEST(LogWriter, FailedRotationKeepsWritingAndReportsOnce) {
  TempDir dir;
  std::string path = dir / "stuck.log";
  WriteFile(path + ".1/keep", "a folder in the backup's place\n");
  // One backup: every rotation has to go to ".1", where the folder stands.
  auto logger = MustOpen(path, 1, 1, Level::DEBUG, 1);
  ASSERT_TRUE(logger);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; i++) logger->doRecord("line %d", i);
  logger->doClose();
  std::string err = testing::internal::GetCapturedStderr();

  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(RecordText(lines[i]), "line " + std::to_string(i));
  EXPECT_EQ(ReadFile(path + ".1/keep"), "a folder in the backup's place\n");
  std::string expectedStart = "Warn: Failed to rotate log file [" + path + "], ";
  EXPECT_EQ(err.rfind(expectedStart, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The first failed batch write is reported once; the writer goes on.
TEST(LogWriter, FailedWriteIsReportedOnce) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto logger = newLogger("/dev/full", 1LL << 40, 1, Level::DEBUG, 1, "", kNever);
  ASSERT_TRUE(logger.ok()) << logger.error().Text();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; i++) (*logger)->doRecord("line %d", i);
  (*logger)->doClose();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Warn: Failed to write log file [/dev/full], ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A disk with room for a given number of bytes more: a write takes what fits
// and then fails with ENOSPC. With an intruder, another writer appends a line
// of its own right after the first write cut short.
std::atomic<int64_t> gRoom{0};
std::atomic<int> gIntruder{-1};
ssize_t TightWrite(int fd, const void* data, size_t size) {
  const int64_t room = gRoom.load();
  if (room <= 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t n = ::write(fd, data, std::min<size_t>(size, static_cast<size_t>(room)));
  if (n > 0) gRoom -= n;
  if (n > 0 && static_cast<size_t>(n) < size) {
    if (const int other = gIntruder.exchange(-1); other >= 0) {
      (void)!::write(other, "intruder\n", 9);
      ::close(other);
    }
  }
  return n;
}

struct TightDisk {
  explicit TightDisk(int64_t room) {
    gRoom = room;
    internal::SetLogFileWriterForTest(TightWrite);
  }
  ~TightDisk() {
    internal::SetLogFileWriterForTest(nullptr);
    if (const int other = gIntruder.exchange(-1); other >= 0) ::close(other);
  }
};

// A disk that fills up in the middle of a line: the file keeps only whole
// lines (the cut one is taken back, so that later lines never join it), the
// lines that did not reach it are counted (those the filter accepts), and
// once there is room again lines follow whole. Where the file is not what
// the cut write left (another writer appended meanwhile), the cut line
// cannot be taken back: nothing more of this writer follows it.
TEST(LogWriter, AWriteCutShortLeavesWholeLinesAndCountsTheLostOnes) {
  constexpr int64_t kStamp = 21;                               // "2026-12-14T10:00:00Z "
  constexpr int64_t kHeader = kStamp + 9, kItem = kStamp + 7;  // "[header]\n", "item N\n"
  for (const bool intruder : {false, true}) {
    SCOPED_TRACE(intruder ? "another writer appended" : "one writer");
    TempDir dir;
    const std::string path = dir / "report.txt";
    TightDisk disk(kHeader + 2 * kItem + 10);
    auto logger = newLogger(path, 1LL << 40, 1, Level::DEBUG, 3, ".txt", 10ms);
    ASSERT_TRUE(logger.ok()) << logger.error().Text();
    if (intruder) gIntruder = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    (*logger)->setLostLineFilter([](std::string_view line) { return line.find(" item ") != line.npos; });
    testing::internal::CaptureStderr();
    (*logger)->doRecordHeaderText("[header]");
    for (int i = 0; i < 10; i++) (*logger)->doRecord("item %d", i);
    EXPECT_TRUE(WaitFor([&] { return (*logger)->lostLines() == 8; })) << (*logger)->lostLines();
    gRoom = 1 << 20;
    for (int i = 10; i < 12; i++) (*logger)->doRecord("item %d", i);
    (*logger)->doClose();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Warn: Failed to write log file [" + path + "], No space left on device", 0), 0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    const std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << text;
    std::vector<std::string> got;
    for (const std::string& line : Lines(path)) got.push_back(RecordText(line));
    if (intruder) {
      EXPECT_EQ((*logger)->lostLines(), 10);
      ASSERT_EQ(got.size(), 4u) << text;
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
                (std::vector<std::string>{"[header]", "item 0", "item 1"}));
      EXPECT_TRUE(Lines(path).back().ends_with("intruder")) << text;
    } else {
      EXPECT_EQ((*logger)->lostLines(), 8);
      EXPECT_EQ(got, (std::vector<std::string>{"[header]", "item 0", "item 1", "item 10", "item 11"}));
    }
  }
}

// Many threads, a queue much shorter than the number of lines: every line
// arrives whole.
TEST(LogWriter, ConcurrentWritersLoseNoLine) {
  TempDir dir;
  std::string path = dir / "many.log";
  auto logger = MustOpen(path, 1 << 30, 3, Level::DEBUG, 8);
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) logger->doRecord("t%d-%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  logger->doClose();
  std::set<std::string> seen;
  for (const std::string& line : Lines(path)) seen.insert(RecordText(line));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(seen.count("t7-499"));
}

// The record texts of the log and all its backups.
std::multiset<std::string> AllRecords(const std::string& dir, const std::string& name) {
  std::multiset<std::string> records;
  DIR* stream = opendir(dir.c_str());
  while (dirent* entry = stream ? readdir(stream) : nullptr) {
    const std::string file = entry->d_name;
    if (file != name && file.rfind(name + ".", 0) != 0) continue;
    for (const std::string& line : Lines(dir + "/" + file)) records.insert(RecordText(line));
  }
  if (stream) closedir(stream);
  return records;
}

// Three writers of one file (as three processes would be): the second rotates
// the file under the third, whose next batch must go to the new file and
// whose rotation must not reuse a backup number another writer took.
TEST(LogWriter, WriterFollowsAnotherWritersRotation) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  auto a = MustOpen(path, 1, 10, Level::DEBUG, 50);
  auto b = MustOpen(path, 1, 10, Level::DEBUG, 50);
  auto c = MustOpen(path, 1, 10, Level::DEBUG, 50);
  ASSERT_TRUE(a && b && c);
  a->doRecord("a");
  a->doClose();  // the file holds a
  b->doRecord("b");
  b->doClose();  // a moves to .1, the new file holds b
  c->doRecord("c");
  c->doClose();  // c's file was moved away: b moves to .2, the new file holds c
  EXPECT_EQ(AllRecords(dir.path(), "shared.log"), (std::multiset<std::string>{"a", "b", "c"}));
  ASSERT_EQ(Lines(path).size(), 1u);
  EXPECT_EQ(RecordText(Lines(path)[0]), "c");
}

// Many processes log to one file with a size limit that makes nearly every
// batch rotate it: every line survives, whole, in the file or a backup.
TEST(LogWriter, ManyProcessesRotatingOneFileLoseNoLine) {
  TempDir dir;
  const std::string path = dir / "tool.log";
  constexpr int kProcesses = 200;
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      // Opened before anyone writes, so that most writers find their file
      // moved away by the time they write.
      auto logger = newLogger(path, 64, 100000, Level::DEBUG, 50, ".log", kNever);
      char byte;
      while (read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (!logger.ok()) _exit(2);
      (*logger)->doRecord("process %d line 1", i);
      (*logger)->doRecord("process %d line 2", i);
      (*logger)->doClose();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // every child starts writing now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < kProcesses; i++) {
    expected.insert("process " + std::to_string(i) + " line 1");
    expected.insert("process " + std::to_string(i) + " line 2");
  }
  EXPECT_EQ(AllRecords(dir.path(), "tool.log"), expected);
}

TEST(LogWriter, OpenFailureNamesThePath) {
  TempDir dir;
  // A dangling link into a folder that does not exist: the open itself fails.
  ASSERT_EQ(0, symlink((dir / "missing/target.log").c_str(), (dir / "link.log").c_str()));
  auto logger = newLogger(dir / "link.log", 1 << 20, 1, Level::INFO, 10, ".log", kNever);
  ASSERT_FALSE(logger.ok());
  EXPECT_EQ("open " + (dir / "link.log") + ": No such file or directory", logger.error().Text());
}

// Closing while another thread is blocked on a full queue releases it.
TEST(LogWriter, CloseReleasesBlockedSenders) {
  TempDir dir;
  std::string path = dir / "blocked.log";
  auto logger = MustOpen(path, 1 << 30, 3, Level::DEBUG, 1);
  ASSERT_TRUE(logger);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop.load()) logger->doRecord("busy");
    });
  }
  ASSERT_TRUE(WaitFor([&] { return Lines(path).size() >= 10; }));
  logger->doClose();
  stop = true;
  for (auto& th : threads) th.join();
  for (const std::string& line : Lines(path)) EXPECT_EQ(RecordText(line), "busy");
}

class LogTool : public testing::Test {
 protected:
  void SetUp() override { closeLog(); }
  void TearDown() override { closeLog(); }
};

TEST_F(LogTool, OnlyLinesWhileOpenAreWritten) {
  TempDir dir;
  std::string path = dir / "tool";
  DoLog(Level::ERROR, "before %s", "init");
  ASSERT_FALSE(initLog(path, 1 << 30, 3, Level::INFO, 50, kNever));
  EXPECT_TRUE(isLogOpen());
  std::string input = "ls zek://b";
  int line = __LINE__ + 1;
  assist::DoLog(assist::Level::INFO, "User input command \"%s\"", input);
  DoLog(Level::DEBUG, "below the level");
  DoLog(Level::WARN, "no arguments");
  closeLog();
  EXPECT_FALSE(isLogOpen());
  DoLog(Level::ERROR, "after %s", "close");
  closeLog();  // no-op

  auto lines = Lines(path + ".log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RecordText(lines[0]),
            "[INFO]: log_test.cpp:" + std::to_string(line) + "|User input command \"ls zek://b\"");
  EXPECT_EQ(RecordText(lines[1]), "[WARN]: log_test.cpp:" + std::to_string(line + 2) + "|no arguments");
}

TEST_F(LogTool, FailedInitLeavesTheLogClosed) {
  Error err = initLog("  ", 1 << 30, 3, Level::INFO, 50, kNever);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "The logFullPath [  ] is not valid");
  EXPECT_FALSE(isLogOpen());
  DoLog(Level::ERROR, "dropped");  // must not crash
}

TEST_F(LogTool, InitAgainClosesThePreviousLogFirst) {
  TempDir dir;
  ASSERT_FALSE(initLog(dir / "first.log", 1 << 30, 3, Level::INFO, 50, kNever));
  DoLog(Level::INFO, "one");
  ASSERT_FALSE(initLog(dir / "second.log", 1 << 30, 3, Level::INFO, 50, kNever));
  DoLog(Level::INFO, "two");
  closeLog();
  ASSERT_EQ(Lines(dir / "first.log").size(), 1u);
  ASSERT_EQ(Lines(dir / "second.log").size(), 1u);
  EXPECT_NE(Lines(dir / "first.log")[0].find("|one"), std::string::npos);
  EXPECT_NE(Lines(dir / "second.log")[0].find("|two"), std::string::npos);
}

TEST_F(LogTool, ConcurrentLoggersLoseNoLine) {
  TempDir dir;
  ASSERT_FALSE(initLog(dir / "tool.log", 1 << 30, 3, Level::INFO, 50, kNever));
  constexpr int kThreads = 6, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) DoLog(Level::INFO, "t%d-%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  closeLog();
  std::set<std::string> seen;
  for (const std::string& line : Lines(dir / "tool.log")) seen.insert(line.substr(line.find('|') + 1));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Logging that races with the close never fails; what is written is whole.
TEST_F(LogTool, LoggingRacingWithCloseIsSafe) {
  TempDir dir;
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(initLog(dir / "race.log", 1 << 30, 3, Level::INFO, 4, kNever));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        while (!stop.load()) DoLog(Level::INFO, "racing %d", 42);
      });
    }
    std::this_thread::yield();
    closeLog();
    stop = true;
    for (auto& th : threads) th.join();
  }
  const std::regex whole(R"(\S+ \[INFO\]: log_test\.cpp:\d+\|racing 42)");
  for (const std::string& line : Lines(dir / "race.log")) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace assist
