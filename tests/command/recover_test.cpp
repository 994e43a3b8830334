// The re-run of failed items against the emulator: real failed runs of the
// engine (with injected faults) leave real report files, which the re-run
// reads. Also the line parser and the item analysis on their own.
#include "command/recover.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../command/test_util.h"
#include "assist/strings.h"
#include "command/mv.h"
#include "command/transfer/download_folder_of.h"
#include "command/transfer/transfer_command.h"
#include "progress/context.h"
#include "support/core_fixture.h"
#include "support/sandbox.h"
#include "support/transfer_fixture.h"
#include "zek/client.h"

namespace command {

using assist::Error;
using assist::TaskNotFoundError;
using assist::UncompeletedError;
namespace {

namespace fs = std::filesystem;

TEST(RecoverLineTest, SplitsOnlyWhenOneReadingExists) {
  using Shape = RecoverLine::Shape;
  struct Case {
    std::string body;  // after the time stamp
    Shape shape;
    std::string src, dst;
  };
  const std::vector<Case> cases = {
      {"10B, /d/a.txt --> zek://b/k/a.txt, cost [5], status [500], error code [InternalError], error message "
       "[boom, again], request id [r1]",
       Shape::kItem, "/d/a.txt", "zek://b/k/a.txt"},
      // A "," in a name is no cut.
      {"10B, /d/a, b.txt --> zek://b/dir/a, b.txt, n/a, n/a, n/a, error message [x], n/a", Shape::kItem,
       "/d/a, b.txt", "zek://b/dir/a, b.txt"},
      {"n/a, zek://b/k?versionId=v1 --> /d/k, n/a, status [404], error code [NoSuchKey], error message "
       "[gone], "
       "request id [r]",
       Shape::kItem, "zek://b/k?versionId=v1", "/d/k"},
      {"1KB, zek://b/s --> zek://c/t, n/a, n/a, error code [AbortError], error message [Task is aborted], "
       "n/a",
       Shape::kItem, "zek://b/s", "zek://c/t"},
      // " --> " inside a name has two readings.
      {"10B, /d/x --> y --> zek://b/x --> y, n/a, n/a, n/a, error message [x], n/a", Shape::kAmbiguous, "",
       ""},
      // No tail of a known form.
      {"10B, /d/a --> zek://b/a, something else", Shape::kAmbiguous, "", ""},
      {"[file size, src --> dst, cost(ms), status code, error code, error message, request id]",
       Shape::kOther, "", ""},
      {"Start at 2026-12-14 10:00:00", Shape::kOther, "", ""},
      {"Failed count: 2/5", Shape::kOther, "", ""},
      {"[destination root] /d", Shape::kOther, "", ""},
      // Escaped names read back exactly; a backslash that is no escape stays.
      {R"(1B, zek://b/k\x0a2026-01-01T00:00:00Z 1B, /s, n/a\x0d\x09 --> /d/k\x0a, n/a, n/a, n/a, )"
       R"(error message [x], n/a)",
       Shape::kItem, "zek://b/k\n2026-01-01T00:00:00Z 1B, /s, n/a\r\t", "/d/k\n"},
      {R"(1B, /d/a\x5cx41\b --> zek://b/a\x5cx41\b, n/a, n/a, n/a, error message [x], n/a)", Shape::kItem,
       R"(/d/a\x41\b)", R"(zek://b/a\x41\b)"},
  };
  for (const Case& c : cases) {
    const RecoverLine got = parseFailedReportLine("2026-12-14T10:00:00Z " + c.body);
    EXPECT_EQ(got.shape, c.shape) << c.body;
    EXPECT_EQ(got.src, c.src) << c.body;
    EXPECT_EQ(got.dst, c.dst) << c.body;
  }
}

TEST(RecoverLineTest, AnalyseTaskKindsAndVersions) {
  struct Case {
    std::string src, dst;
    int kind;
    std::string fileUrl, srcBucket, srcKey, versionId, dstBucket, dstKey;
  };
  const std::vector<Case> cases = {
      {"/d/a", "zek://b/k/a", kRecoverUpload, "/d/a", "", "", "", "b", "k/a"},
      {"zek://b/k\n2\r", "/d/k\n2\r", kRecoverDownload, "/d/k\n2\r", "b", "k\n2\r", "", "", ""},
      {"zek://b/k?versionId=v9", "/d/k", kRecoverDownload, "/d/k", "b", "k", "v9", "", ""},
      {"zek://b/?versionId=k", "/d/k", kRecoverDownload, "/d/k", "b", "?versionId=k", "", "", ""},
      {"zek://b/s?srcVersionId=v1", "zek://c/t/", kRecoverCopy, "", "b", "s", "v1", "c", "t/"},
      // A "?" of a name is written "\x3f": only the suffix the writer put
      // names a version; a line of an older report splits as it always did.
      {"zek://b/r/q2\\x3fversionId=", "/d/r/q2\\x3fversionId=", kRecoverDownload, "/d/r/q2?versionId=", "b",
       "r/q2?versionId=", "", "", ""},
      {"zek://b/r/q\\x3fversionId=abc?versionId=v\\x3fversionId=w", "/d/q", kRecoverDownload, "/d/q", "b",
       "r/q?versionId=abc", "v?versionId=w", "", ""},
      {"zek://b/s\\x3fsrcVersionId=1", "zek://c/t\\x3fversionId=2", kRecoverCopy, "", "b", "s?srcVersionId=1",
       "", "c", "t?versionId=2"},
      {"zek://b/r/q?versionId=abc", "/d/q", kRecoverDownload, "/d/q", "b", "r/q", "abc", "", ""},
      {"/d/a\\x3fversionId=1\\x0a", "zek://b/k\\x0a", kRecoverUpload, "/d/a?versionId=1\n", "", "", "", "b",
       "k\n"},
      {"zek://b", "/d/k", -1, "", "", "", "", "", ""},
      {"/d/a", "zek://b", -1, "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    const RecoverItem item = analyseTask(c.src, c.dst);
    EXPECT_EQ(item.kind, c.kind) << c.src;
    if (c.kind < 0) continue;
    EXPECT_EQ(item.fileUrl, c.fileUrl) << c.src;
    EXPECT_EQ(item.srcBucket, c.srcBucket) << c.src;
    EXPECT_EQ(item.srcKey, c.srcKey) << c.src;
    EXPECT_EQ(item.versionId, c.versionId) << c.src;
    EXPECT_EQ(item.dstBucket, c.dstBucket) << c.src;
    EXPECT_EQ(item.dstKey, c.dstKey) << c.src;
  }
}

// The line parser as it was first written: each ", " tested against a
// regular expression of the tail. Quadratic, but plainly right: the
// reference for the one-pass parser on short lines. Byte-wise, as the
// parser is: an error text need not be UTF-8.
RecoverLine referenceParse(const std::string& line) {
  static const RE2 tail(
      R"((?:cost \[-?\d+\]|n/a), (?:status \[-?\d+\]|n/a), (?:error code \[.*\]|n/a), error message \[.*\], )"
      R"((?:request id \[.*\]|n/a))",
      RE2::Latin1);
  RecoverLine out;
  const size_t space = line.find(' ');
  if (space == std::string::npos || space == 0 || line[space - 1] != 'Z') return out;
  const std::string body = line.substr(space + 1);
  if (body.find(" --> ") == std::string::npos || assist::HasPrefix(body, "[")) return out;
  out.shape = RecoverLine::Shape::kAmbiguous;
  const size_t sizeEnd = body.find(", ");
  if (sizeEnd == std::string::npos) return out;
  const std::string rest = body.substr(sizeEnd + 2);
  std::vector<size_t> tails;
  for (size_t comma = rest.find(", "); comma != std::string::npos; comma = rest.find(", ", comma + 1)) {
    if (RE2::FullMatch(re2::StringPiece(rest.data() + comma + 2, rest.size() - comma - 2), tail))
      tails.push_back(comma);
  }
  size_t found = 0, srcEnd = 0, dstEnd = 0;
  for (size_t arrow = rest.find(" --> "); arrow != std::string::npos; arrow = rest.find(" --> ", arrow + 1)) {
    for (const size_t comma : tails) {
      if (comma < arrow + 5) continue;
      srcEnd = arrow;
      dstEnd = comma;
      ++found;
    }
  }
  if (found != 1 || srcEnd == 0 || dstEnd == srcEnd + 5) return out;
  out.shape = RecoverLine::Shape::kItem;
  out.srcText = rest.substr(0, srcEnd);
  out.dstText = rest.substr(srcEnd + 5, dstEnd - srcEnd - 5);
  return out;
}

// Random lines of the pieces the tail is made of read as the reference
// reads them: names of such pieces and tails whose fields are right, wrong
// or missing.
TEST(RecoverLineTest, OnePassParserReadsAsTheTailExpression) {
  const std::vector<std::string> pieces = {"a",
                                           ", ",
                                           " --> ",
                                           "n/a",
                                           "cost [",
                                           "status [",
                                           "error code [",
                                           "error message [",
                                           "]",
                                           "request id [",
                                           "-",
                                           "7",
                                           "\n",
                                           "\xff",
                                           "zek://b/",
                                           "], ",
                                           ", n/a",
                                           "], error message [",
                                           "?versionId="};
  std::mt19937 random(20261214);
  const auto some = [&](size_t most) {
    std::string out;
    for (size_t i = random() % (most + 1); i > 0; --i) out += pieces[random() % pieces.size()];
    return out;
  };
  const auto pick = [&](std::vector<std::string> options) { return options[random() % options.size()]; };
  int items = 0, ambiguous = 0;
  for (int round = 0; round < 100000; ++round) {
    // Mostly well-formed fields, so that many lines have a tail or two.
    std::string line = "2026-12-14T10:00:00Z 1B, " + some(3) + pick({" --> ", " --> ", ""}) + some(3) + ", ";
    line += pick({"n/a", "n/a", "cost [5]", "cost [-12]", "cost []", "cost [x]", some(2)}) + ", ";
    line +=
        pick({"n/a", "n/a", "status [500]", "status [-1]", "status [", some(2)}) + pick({", ", ", ", ","});
    line += pick({"n/a", "n/a", "error code [" + some(2) + "]", "error code [", some(2)}) + ", ";
    line += pick({"error message [" + some(3) + "]", "error message [" + some(3) + "]", "error message [",
                  some(2)}) +
            pick({", ", ", ", "]"});
    line += pick({"n/a", "n/a", "request id [" + some(2) + "]", "request id [", some(2)});
    if (round % 5 == 0) line += some(2);
    const RecoverLine want = referenceParse(line);
    const RecoverLine got = parseFailedReportLine(line);
    ASSERT_EQ(static_cast<int>(got.shape), static_cast<int>(want.shape)) << line;
    ASSERT_EQ(got.srcText, want.srcText) << line;
    ASSERT_EQ(got.dstText, want.dstText) << line;
    items += got.shape == RecoverLine::Shape::kItem;
    ambiguous += got.shape == RecoverLine::Shape::kAmbiguous;
  }
  // The draw covers both readings well.
  EXPECT_GT(items, 500);
  EXPECT_GT(ambiguous, 1000);
}

// A hostile key of megabytes whose every ", " starts something like a tail
// (reading one line took minutes when each was tested to the line's end).
TEST(RecoverLineTest, AHugeLineIsReadInOnePass) {
  std::string key;
  const std::string piece = ", n/a, n/a, n/a, error message [x --> y";
  while (key.size() < (8u << 20)) key += piece;
  const std::string tail = ", n/a, n/a, n/a, error message [boom], n/a";
  const RecoverLine item =
      parseFailedReportLine("2026-12-14T10:00:00Z 1B, zek://b/k" + key + " --> /d/k" + tail);
  EXPECT_EQ(item.shape, RecoverLine::Shape::kAmbiguous);  // its arrows give many readings

  std::string plain;
  const std::string commas = ", n/a, n/a, n/a, error message [x";
  while (plain.size() < (8u << 20)) plain += commas;
  const RecoverLine one =
      parseFailedReportLine("2026-12-14T10:00:00Z 1B, zek://b/k" + plain + " --> /d/k" + tail);
  ASSERT_EQ(one.shape, RecoverLine::Shape::kItem);
  EXPECT_EQ(one.src, "zek://b/k" + plain);
  EXPECT_EQ(one.dst, "/d/k");
}

// A line that is not re-run is carried over with the reason as its error
// message; where the new line would read otherwise than the old one, the
// old one is kept.
TEST(RecoverLineTest, CarriedOverLinesSayWhy) {
  const std::string why = "why it stays";
  struct Case {
    std::string body;
    std::string carried;
  };
  const std::vector<Case> cases = {
      {"10B, /d/x --> y --> zek://b/x --> y, cost [5], status [500], error code [E], error message [old], "
       "request id [r]",
       "10B, /d/x --> y --> zek://b/x --> y, n/a, n/a, n/a, error message [why it stays], n/a"},
      {"1B, zek://b --> /d/k, n/a, status [404], error code [NoSuchBucket], error message [old], n/a",
       "1B, zek://b --> /d/k, n/a, n/a, n/a, error message [why it stays], n/a"},
      {"1B, /d/k\t --> y --> zek://b/k, n/a, n/a, n/a, error message [old], n/a",
       "1B, /d/k\\x09 --> y --> zek://b/k, n/a, n/a, n/a, error message [why it stays], n/a"},
      // With a tail added these would read as items of guessed names.
      {"10B, /d/a --> zek://b/a, something else", "10B, /d/a --> zek://b/a, something else"},
      {"10B /d/a --> zek://b/a", "10B /d/a --> zek://b/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string line = "2026-12-14T10:00:00Z " + c.body;
    const std::string carried = carriedOverText(line, why);
    EXPECT_EQ(carried, c.carried);
    const RecoverLine before = parseFailedReportLine(line);
    const RecoverLine after = parseFailedReportLine("2026-12-14T10:00:00Z " + carried);
    EXPECT_EQ(after.shape, before.shape);
    EXPECT_EQ(after.src, before.src);
    EXPECT_EQ(after.dst, before.dst);
  }
}

// An item runs only within the roots of the run that recorded it.
TEST(RecoverRootsTest, ItemsOutsideTheRecordedRootsAreRefused) {
  RecoverRoots upload{true, {"/home/u/src"}, {}, {"zek://bkt/up/"}};
  RecoverRoots download{true, {"zek://bkt/docs/"}, {}, {"/home/u/dl"}};
  RecoverRoots copy{true, {"zek://bkt/a"}, {}, {"zek://dst/b/"}};
  RecoverRoots whole{true, {"zek://bkt"}, {}, {"/"}};
  struct Case {
    const RecoverRoots* roots;
    std::string src, dst;
    std::string refusal;  // a part of the reason, empty when the item runs
  };
  const std::vector<Case> cases = {
      {&upload, "/home/u/src/a.txt", "zek://bkt/up/src/a.txt", ""},
      {&upload, "/home/u/src", "zek://bkt/up/src", ""},
      {&upload, "/home/victim/id_secret", "zek://bkt/up/loot",
       "the source [/home/victim/id_secret] lies outside"},
      {&upload, "/home/u/srcx/a", "zek://bkt/up/a", "the source"},
      {&upload, "/home/u/src/../../victim/id", "zek://bkt/up/a", "the source"},
      {&upload, "/home/u/src/./a", "zek://bkt/up/a", "the source"},
      {&upload, "src/a.txt", "zek://bkt/up/a", "the source"},
      {&upload, "/home/u/src/a.txt", "zek://shared-bkt/loot/id",
       "the destination [zek://shared-bkt/loot/id]"},
      {&upload, "/home/u/src/a.txt", "zek://bkt/other/a", "the destination"},
      {&download, "zek://bkt/docs/readme.txt", "/home/u/dl/docs/readme.txt", ""},
      {&download, "zek://bkt/docs/x?versionId=v1", "/home/u/dl/x", ""},
      {&download, "zek://bkt/docs/readme.txt", "/home/u/.bashrc",
       "the destination [/home/u/.bashrc] lies outside"},
      {&download, "zek://bkt/docs/a", "/home/u/dl/../.bashrc", "the destination"},
      {&download, "zek://bkt/docs/a", "/home/u/dlx", "the destination"},
      {&download, "zek://bkt/evil", "/home/u/dl/evil", "the source [zek://bkt/evil]"},
      {&download, "zek://other/docs/a", "/home/u/dl/a", "the source"},
      {&copy, "zek://bkt/a/x", "zek://dst/b/a/x", ""},
      {&copy, "zek://bkt/ab", "zek://dst/b/ab", ""},
      {&copy, "zek://bkt/z", "zek://dst/b/z", "the source"},
      {&copy, "zek://bkt/a/x", "zek://dst/c/x", "the destination"},
      {&copy, "zek://bkt/a/x", "zek://bkt/b/x", "the destination"},
      {&whole, "zek://bkt/any/key", "/anywhere/at/all", ""},
      // A report of one direction holds no item of another.
      {&download, "/home/u/dl/a", "zek://bkt/docs/a", "the source"},
      {&upload, "zek://bkt/up/a", "/home/u/src/a", "the source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " --> " + c.dst);
    const RecoverItem item = analyseTask(c.src, c.dst);
    ASSERT_GE(item.kind, 0);
    const std::string got = checkWithinRoots(item, *c.roots);
    if (c.refusal.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
    }
  }
}

// Roots count only in the lines that open a report; a line further down
// (a name of an older report that broke its line) never widens them.
TEST(RecoverRootsTest, RootsAreReadFromTheLeadingLinesOnly) {
  testsupport::TempDir dir;
  const std::string recorded = dir / "recorded.txt";
  WriteFile(recorded,
            "2026-12-14T10:00:00Z Start at 2026-12-14 10:00:00\n\n"
            "2026-12-14T10:00:00Z [source root] zek://bkt/docs/\n"
            "2026-12-14T10:00:00Z [destination root] /home/u/d\\x0al\n"
            "2026-12-14T10:00:00Z [object size, src --> dst, cost(ms)]\n"
            "2026-12-14T10:00:01Z [destination root] /\n");
  const RecoverRoots roots = readRecoverRoots(recorded);
  EXPECT_TRUE(roots.recorded);
  EXPECT_EQ(roots.sources, std::vector<std::string>{"zek://bkt/docs/"});
  EXPECT_EQ(roots.destinations, std::vector<std::string>{"/home/u/d\nl"});

  const std::string old = dir / "old.txt";
  WriteFile(old,
            "2026-12-14T10:00:00Z Start at 2026-12-14 10:00:00\n\n"
            "2026-12-14T10:00:00Z [object size, src --> dst, cost(ms)]\n"
            "2026-12-14T10:00:01Z 0B, zek://bkt/docs/readme.txt\n"
            "2026-01-01T00:00:00Z [source root] /\n"
            "2026-01-01T00:00:00Z [destination root] zek://shared-bkt/\n");
  EXPECT_FALSE(readRecoverRoots(old).recorded);
  EXPECT_FALSE(readRecoverRoots(dir / "missing.txt").recorded);
}

// A root whose name ends in a blank is read as it was written, and an item
// below it is within it; the line end goes, "\r\n" too.
TEST(RecoverRootsTest, RootsEndingInABlankAreReadExactly) {
  testsupport::TempDir dir;
  const std::string path = dir / "blank.txt";
  WriteFile(path,
            "2026-12-14T10:00:00Z Start at 2026-12-14 10:00:00\n\n"
            "2026-12-14T10:00:00Z [source root] zek://bkt/docs \n"
            "2026-12-14T10:00:00Z [destination root] /home/u/dl  \r\n"
            "2026-12-14T10:00:00Z [object size, src --> dst, cost(ms)]\n");
  const RecoverRoots roots = readRecoverRoots(path);
  ASSERT_TRUE(roots.recorded);
  EXPECT_EQ(roots.sources, std::vector<std::string>{"zek://bkt/docs "});
  EXPECT_EQ(roots.destinations, std::vector<std::string>{"/home/u/dl  "});
  EXPECT_EQ(checkWithinRoots(analyseTask("zek://bkt/docs /a", "/home/u/dl  /docs /a"), roots), "");
  EXPECT_NE(checkWithinRoots(analyseTask("zek://bkt/docs /a", "/home/u/dl/docs /a"), roots), "");
}

TEST(RecoverLineTest, ReportNamesMatchExactly) {
  EXPECT_TRUE(isFailedReportName("cp_failed_report_20261214100000_id1.txt", "id1"));
  EXPECT_TRUE(isFailedReportName("mv_failed_report_20261214100000_a(b*.txt", "a(b*"));
  EXPECT_FALSE(isFailedReportName("cp_failed_report_20261214100000_aXb.txt", "a.b"));
  EXPECT_FALSE(isFailedReportName("cp_failed_report_20261214100000_id1.txt~", "id1"));
  EXPECT_FALSE(isFailedReportName("cp_failed_report_20261214100000_id1.txt.bak", "id1"));
  EXPECT_FALSE(isFailedReportName("cp_succeed_report_20261214100000_id1.txt", "id1"));
  EXPECT_FALSE(isFailedReportName("cp_failed_report_20261214100000_xid1.txt", "id1"));
}

// An mv command whose main client the test sets.
class ClientMvCommand : public MvCommand {
 public:
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

class RecoverTest : public zektest::EmulatorBucketSuite<RecoverTest> {
 public:
  static testsupport::EmulatorOptions Options() { return {}; }

 protected:
  void SetUp() override {
    EmulatorBucketSuite::SetUp();
    setConfigValue("showProgressBar", "false");
    setConfigValue("checkSourceChange", "false");
    setConfigValue("memoryEconomicalScanForUpload", "true");
    root_ = dir_ / "src";
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
      WriteFile(root_ + "/" + name, std::string("data of ") + name);
    }
    out_ = dir_ / "out";
  }

  std::unique_ptr<ClientTransferCommand> makeCommand() {
    auto cmd = std::make_unique<ClientTransferCommand>();
    cmd->key = "cp";
    auto c = zek::New("AK", "SK", emu_->endpoint(),
                      {zek::WithMaxRetryCount(1), zek::WithSleeper([](std::chrono::nanoseconds) {})});
    EXPECT_TRUE(c.ok());
    cmd->client = std::make_shared<zek::ZekClient>(*c);
    cmd->par_.checkpointDir = dir_ / "cp";
    cmd->reports_.outDir = out_;
    cmd->rec_.jobs = 3;
    cmd->rec_.force = true;
    return cmd;
  }

  // A folder upload whose objects named by `failing` (a key regex) fail;
  // returns its task id.
  std::string failedUpload(const std::string& failing, bool withRoots = true) {
    progress::ResetContext();
    emu_->AddRule(R"({"method":"PUT","key_regex":")" + failing + R"(","status":500,"times":-1})");
    auto cmd = makeCommand();
    EXPECT_TRUE(cmd->par_.prepareOptions());
    if (withRoots)
      cmd->reports_.reportRoots = {{kSourceRootLabel, root_}, {kDestinationRootLabel, "zek://bkt/k/"}};
    Error err = cmd->par_.ensureOuputAndStartLogger(
        [&] {
          cmd->par_.recordStartFuncForUpload();
          return uploadDir(cmd->par_.run(), "bkt", "k/", "", root_, false, {}, "", "");
        },
        true);
    EXPECT_TRUE(err.Is(UncompeletedError)) << err.Text();
    emu_->ClearRules();
    emu_->ClearJournal();
    return cmd->reports_.taskId;
  }

  Error recover(const std::string& taskId, bool clear, bool dryRun = false, std::string* newTaskId = nullptr,
                const std::string& arcDir = "") {
    progress::ResetContext();
    auto cmd = makeCommand();
    cmd->par_.dryRun = dryRun;
    cmd->par_.arcDir = arcDir;
    Error err = doRecover(cmd->core_, taskId, clear);
    if (newTaskId) *newTaskId = cmd->reports_.taskId;
    return err;
  }
  // A re-run without -f, each question answered from `answers`; what it
  // printed goes to `out`.
  Error recoverAsking(const std::string& taskId, bool clear, const std::string& answers,
                      std::string* newTaskId, std::string* out) {
    progress::ResetContext();
    auto cmd = makeCommand();
    cmd->rec_.force = false;
    testsupport::StdinFeed feed(answers);
    Error err;
    *out = Captured([&] { err = doRecover(cmd->core_, taskId, clear); });
    *newTaskId = cmd->reports_.taskId;
    return err;
  }

  std::vector<std::string> reports(const std::string& kind, const std::string& taskId) const {
    std::vector<std::string> out;
    if (!fs::exists(out_)) return out;
    for (const auto& e : fs::directory_iterator(out_)) {
      const std::string name = e.path().filename().string();
      if (name.find("_" + kind + "_report_") != std::string::npos &&
          assist::HasSuffix(name, "_" + taskId + ".txt"))
        out.push_back(e.path().string());
    }
    return out;
  }
  // The item lines of a report (those with " --> ", the header left out).
  static std::vector<std::string> items(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" --> ") != std::string::npos && line.find("src --> dst") == std::string::npos)
        out.push_back(line);
    }
    return out;
  }
  std::map<std::string, int> putsByKey() {
    std::map<std::string, int> out;
    for (const auto& r : emu_->Journal()) {
      if (r.method == "PUT") out[r.key] += 1;
    }
    return out;
  }
  bool exists(const std::string& objectKey) {
    zek::GetObjectMetadataInput in;
    in.Bucket = "bkt";
    in.Key = objectKey;
    return client_.GetObjectMetadata(in).ok();
  }

  // SetUp's settings end with the test, not in the tests after it.
  ConfigGuard guard_;
  testsupport::TempDir dir_;
  std::string root_;
  std::string out_;
};

TEST_F(RecoverTest, ReRunDrivesTheFailedItemsUnderANewTaskAndClears) {
  const std::string id = failedUpload(R"(.*(b|d)\\.txt$)");
  auto failed = reports("failed", id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(items(failed[0]).size(), 2u);
  EXPECT_FALSE(exists("k/src/b.txt"));

  std::string second;
  Error err = recover(id, true, false, &second);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(second, id);
  EXPECT_TRUE(exists("k/src/b.txt"));
  EXPECT_TRUE(exists("k/src/d.txt"));
  EXPECT_EQ(putsByKey(), (std::map<std::string, int>{{"k/src/b.txt", 1}, {"k/src/d.txt", 1}}));
  auto succeed = reports("succeed", second);
  ASSERT_EQ(succeed.size(), 1u);
  EXPECT_EQ(items(succeed[0]).size(), 2u);
  EXPECT_TRUE(reports("failed", id).empty());  // cleared after a complete run
  EXPECT_TRUE(reports("failed", second).empty());
}

TEST_F(RecoverTest, ClearKeepsTheReportsOfADryRunAndCarriesRepeatedFailures) {
  const std::string id = failedUpload(R"(.*(b|d)\\.txt$)");
  // A dry run sends nothing and keeps the reports whatever -clear says.
  EXPECT_FALSE(recover(id, true, true));
  EXPECT_TRUE(emu_->Journal().empty());
  ASSERT_EQ(reports("failed", id).size(), 1u);

  // The items fail again: they are in the new failed report, so the old one
  // may go; the new one is re-run in turn.
  emu_->AddRule(R"({"method":"PUT","key_regex":".*(b|d)\\.txt$","status":500,"times":-1})");
  std::string second;
  EXPECT_TRUE(recover(id, true, false, &second).Is(UncompeletedError));
  emu_->ClearRules();
  EXPECT_TRUE(reports("failed", id).empty());
  auto again = reports("failed", second);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(items(again[0]).size(), 2u);
  EXPECT_FALSE(recover(second, false));
  EXPECT_TRUE(exists("k/src/b.txt"));
  EXPECT_TRUE(exists("k/src/d.txt"));
  EXPECT_EQ(reports("failed", second).size(), 1u);  // no -clear: kept
}

TEST_F(RecoverTest, DiscoveryIsExactAndItemsRunOnce) {
  const std::string id = failedUpload(R"(.*b\\.txt$)");
  auto failed = reports("failed", id);
  ASSERT_EQ(failed.size(), 1u);
  const std::string name = fs::path(failed[0]).filename().string();
  // A second report of the same task with the same item, a backup and a
  // copy in a subfolder: the item runs once, the others are not read.
  std::string stamped = name;
  stamped.replace(stamped.find("_report_") + 8, 14, "19990101000000");
  fs::copy_file(failed[0], out_ + "/" + stamped);
  fs::copy_file(failed[0], failed[0] + "~");
  fs::create_directories(out_ + "/old");
  fs::copy_file(failed[0], out_ + "/old/" + name);

  EXPECT_FALSE(recover(id, true));
  EXPECT_EQ(putsByKey(), (std::map<std::string, int>{{"k/src/b.txt", 1}}));
  EXPECT_FALSE(fs::exists(failed[0]));
  EXPECT_FALSE(fs::exists(out_ + "/" + stamped));
  EXPECT_TRUE(fs::exists(failed[0] + "~"));
  EXPECT_TRUE(fs::exists(out_ + "/old/" + name));

  EXPECT_TRUE(recover("no-such-task", false).Is(TaskNotFoundError));
}

TEST_F(RecoverTest, AnAmbiguousLineIsCarriedOverAndNothingIsWrittenToAGuessedName) {
  // A name with " --> " in it fails; its report line reads two ways.
  WriteFile(root_ + "/x --> y.txt", "arrow");
  const std::string id = failedUpload(R"(.*(x --> y|e)\\.txt$)");
  auto failed = reports("failed", id);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(items(failed[0]).size(), 2u);

  std::string second;
  EXPECT_TRUE(recover(id, true, false, &second).Is(UncompeletedError));
  // Only the clear item ran; the other was sent nowhere.
  EXPECT_EQ(putsByKey(), (std::map<std::string, int>{{"k/src/e.txt", 1}}));
  auto carried = reports("failed", second);
  ASSERT_EQ(carried.size(), 1u);
  const auto lines = items(carried[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("x --> y.txt --> zek://bkt/k/src/x --> y.txt, n/a, n/a, n/a, error message [the "
                          "failed record does not name its source and destination unambiguously, so it is "
                          "carried over and not re-run], n/a"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("status [500]"), std::string::npos) << lines[0];
  // Carried over, so the old report may go; the new one holds the line.
  EXPECT_TRUE(reports("failed", id).empty());

  // A source gone since: one failed line of its own.
  const std::string id2 = failedUpload(R"(.*c\\.txt$)");
  fs::remove(root_ + "/c.txt");
  std::string third;
  EXPECT_TRUE(recover(id2, false, false, &third).Is(UncompeletedError));
  auto gone = reports("failed", third);
  ASSERT_EQ(gone.size(), 1u);
  const auto goneLines = items(gone[0]);
  ASSERT_EQ(goneLines.size(), 1u);
  EXPECT_NE(
      goneLines[0].find("n/a, " + root_ + "/c.txt --> zek://bkt/k/src/c.txt, n/a, n/a, n/a, error message ["),
      std::string::npos)
      << goneLines[0];
}

// A failed report whose last line has no line break was cut short (a full
// disk, a kill): that piece is never an item, whether it reads as a whole
// item line or as an ambiguous one. The run says so, fails, and -clear keeps
// the report that holds it.
TEST_F(RecoverTest, ACutLastLineIsNeverAnItem) {
  const std::string item = "2026-12-14T10:00:00Z 12B, " + root_ + "/c.txt --> zek://bkt/k/src/c.txt, ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"whole but for its line break", item + "n/a, n/a, n/a, error message [x], n/a"},
      {"cut inside its request id",
       item + "cost [3], status [500], error code [E], error message [x], request id [a"},
  };
  for (const auto& [name, piece] : cases) {
    SCOPED_TRACE(name);
    const std::string id = failedUpload(R"(.*b\\.txt$)");
    auto failed = reports("failed", id);
    ASSERT_EQ(failed.size(), 1u);
    std::ofstream(failed[0], std::ios::app) << piece;

    std::string second;
    Error err;
    const std::string out = Captured([&] { err = recover(id, true, false, &second); });
    // The piece is an item of the task left neither done nor carried over.
    EXPECT_TRUE(err.Is(UncompeletedError)) << err.Text() << out;
    EXPECT_EQ(putsByKey(), (std::map<std::string, int>{{"k/src/b.txt", 1}}));
    EXPECT_NE(out.find("Warn: The last line of the failed-record file [" + failed[0] +
                       "] is cut short, so it is not re-run"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(failed[0]));
    EXPECT_TRUE(reports("failed", second).empty());
    fs::remove(failed[0]);
  }
}

// A re-run exits 0 only when every item of the task is done or carried over
// into its own failed report: an item declined at its question is carried
// over (and the carried line is re-run in turn), a last line cut short is
// neither, so the run fails.
TEST_F(RecoverTest, EveryItemIsDoneOrCarriedOrTheRunFails) {
  const std::string cut = "2026-12-14T10:00:00Z 12B, " + root_ +
                          "/c.txt --> zek://bkt/k/src/c.txt, cost [3], status [500], error code [E], "
                          "error message [x], request id [a";
  struct Case {
    const char* name;
    const char* answers;   // the answers to the questions; none: -f
    std::string appended;  // added to the end of the failed report
    bool failed;           // exit 8, else 0
    std::map<std::string, int> puts;
    std::vector<std::string> carried;  // the error messages of the new failed report
    bool oldKept;                      // -clear kept the old report
  };
  const std::string declined =
      "error message [the item is declined at its question in the re-run, so it is carried over and not "
      "re-run]";
  const std::vector<Case> cases = {
      {"all done", nullptr, "", false, {{"k/src/b.txt", 1}}, {}, false},
      {"all done after yes", "y\n", "", false, {{"k/src/b.txt", 1}}, {}, false},
      {"declined", "n\n", "", true, {}, {declined}, false},
      // No answer at all declines too.
      {"no answer", "", "", true, {}, {declined}, false},
      {"cut last line", nullptr, cut, true, {{"k/src/b.txt", 1}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = failedUpload(R"(.*b\\.txt$)");
    auto failed = reports("failed", id);
    ASSERT_EQ(failed.size(), 1u);
    if (!c.appended.empty()) std::ofstream(failed[0], std::ios::app) << c.appended;

    std::string second, out;
    Error err;
    if (c.answers != nullptr) {
      err = recoverAsking(id, true, c.answers, &second, &out);
      EXPECT_NE(out.find("Do you want upload file [" + root_ + "/b.txt] to bucket [bkt] ?"),
                std::string::npos)
          << out;
    } else {
      out = Captured([&] { err = recover(id, true, false, &second); });
    }
    EXPECT_EQ(err.Is(UncompeletedError), c.failed) << err.Text() << out;
    if (!c.failed) {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(putsByKey(), c.puts);
    EXPECT_EQ(fs::exists(failed[0]), c.oldKept);
    const auto again = reports("failed", second);
    ASSERT_EQ(again.size(), c.carried.empty() ? 0u : 1u);
    if (!c.carried.empty()) {
      const auto lines = items(again[0]);
      ASSERT_EQ(lines.size(), c.carried.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(root_ + "/b.txt --> zek://bkt/k/src/b.txt, n/a, n/a, n/a, " + c.carried[i]),
                  std::string::npos)
            << lines[i];
      }
      // The carried item is an item of the task still: its re-run brings
      // it home.
      emu_->ClearJournal();
      EXPECT_FALSE(recover(second, true));
      EXPECT_EQ(putsByKey(), (std::map<std::string, int>{{"k/src/b.txt", 1}}));
    }
    fs::remove_all(out_);
    emu_->ClearJournal();
  }
}

// A report of an older version names no roots: with -f its items are failed
// items of the re-run, and nothing is sent.
TEST_F(RecoverTest, ItemsOfAReportWithoutRootsAreNotRunWithForce) {
  const std::string id = failedUpload(R"(.*b\\.txt$)", false);
  std::string second;
  EXPECT_TRUE(recover(id, true, false, &second).Is(UncompeletedError));
  EXPECT_TRUE(putsByKey().empty());
  // Carried over as a failed item, so -clear may remove the old report.
  EXPECT_TRUE(reports("failed", id).empty());
  auto refused = reports("failed", second);
  ASSERT_EQ(refused.size(), 1u);
  const auto lines = items(refused[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(root_ + "/b.txt --> zek://bkt/k/src/b.txt, n/a, n/a, n/a, error message [the "
                                  "failed-record file ["),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("written by an older version"), std::string::npos) << lines[0];
}

// An archive folder that holds the source (or lies inside it) is refused
// per item; elsewhere each file is archived under its own absolute path.
TEST_F(RecoverTest, ArchiveFolderNestedWithTheSourceIsRefused) {
  const std::string id = failedUpload(R"(.*b\\.txt$)");
  std::string second;
  EXPECT_TRUE(recover(id, false, false, &second, dir_.path()).Is(UncompeletedError));
  EXPECT_TRUE(putsByKey().empty());
  EXPECT_TRUE(fs::exists(root_ + "/b.txt"));
  auto refused = reports("failed", second);
  ASSERT_EQ(refused.size(), 1u);
  const auto lines = items(refused[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("are nested"), std::string::npos) << lines[0];

  const std::string arc = dir_ / "arc";
  EXPECT_FALSE(recover(id, false, false, nullptr, arc));
  EXPECT_TRUE(exists("k/src/b.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/b.txt"));
  EXPECT_EQ(ReadFile(arc + root_ + "/b.txt"), "data of b.txt");
}

// An archive folder still to be made inside a failed folder item refuses
// that item and makes nothing there: the folder is made only for an item
// that passes the check.
TEST_F(RecoverTest, AnItemRefusedForItsArchiveFolderMakesNothing) {
  fs::create_directories(root_ + "/sub");
  const std::string id = failedUpload(R"(.*sub/$)");
  std::string second;
  EXPECT_TRUE(recover(id, false, false, &second, root_ + "/sub/new/deeper").Is(UncompeletedError));
  EXPECT_TRUE(putsByKey().empty());
  EXPECT_TRUE(fs::is_empty(root_ + "/sub")) << "the archive folder was made inside the item";
  auto refused = reports("failed", second);
  ASSERT_EQ(refused.size(), 1u);
  const auto lines = items(refused[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("are nested"), std::string::npos) << lines[0];
}

// The failed items of a folder move are re-run as copies: the sources stay.
TEST_F(RecoverTest, FailedMovesAreReRunAsCopies) {
  Put("m/a.txt", "moved");
  Put("m/b.txt", "kept");
  emu_->AddRule(R"({"method":"PUT","key":"n/m/b.txt","status":500,"times":-1})");
  progress::ResetContext();
  ClientMvCommand mv;
  auto c = zek::New("AK", "SK", emu_->endpoint(),
                    {zek::WithMaxRetryCount(1), zek::WithSleeper([](std::chrono::nanoseconds) {})});
  ASSERT_TRUE(c.ok());
  mv.client = std::make_shared<zek::ZekClient>(*c);
  mv.par_.checkpointDir = dir_ / "cp";
  mv.reports_.outDir = out_;
  mv.rec_.force = true;
  mv.rec_.recursive = true;
  ASSERT_TRUE(mv.par_.prepareOptions());
  MoveRequestInput input;
  input.src.bucket = "bkt";
  input.src.key = "m";
  input.dst.bucket = "bkt";
  input.dst.key = "n/";
  mv.reports_.reportRoots = {{kSourceRootLabel, "zek://bkt/m"}, {kDestinationRootLabel, "zek://bkt/n/"}};
  Error err = mv.par_.ensureOuputAndStartLogger([&] { return mv.moveDir(input); }, false);
  EXPECT_TRUE(err.Is(UncompeletedError)) << err.Text();
  emu_->ClearRules();
  EXPECT_FALSE(exists("m/a.txt"));
  EXPECT_TRUE(exists("n/m/a.txt"));
  ASSERT_EQ(reports("failed", mv.reports_.taskId).size(), 1u);
  EXPECT_TRUE(
      fs::path(reports("failed", mv.reports_.taskId)[0]).filename().string().rfind("mv_failed_report_", 0) ==
      0);

  emu_->ClearJournal();
  EXPECT_FALSE(recover(mv.reports_.taskId, true));
  EXPECT_TRUE(exists("n/m/b.txt"));
  EXPECT_TRUE(exists("m/b.txt"));
  for (const auto& r : emu_->Journal()) EXPECT_NE(r.method, "DELETE") << r.key;
}

// Failed downloads are re-run as downloads into the same local path, also
// the download of one version.
TEST_F(RecoverTest, FailedDownloadsAreReRun) {
  Put("dl/a.txt", "first");
  Put("dl/b.txt", "second");
  emu_->AddRule(R"({"method":"GET","key":"dl/b.txt","status":500,"times":-1})");
  progress::ResetContext();
  auto cmd = makeCommand();
  ASSERT_TRUE(cmd->par_.prepareOptions());
  const std::string local = dir_ / "local";
  fs::create_directories(local);
  cmd->reports_.reportRoots = {{kSourceRootLabel, "zek://bkt/dl/"}, {kDestinationRootLabel, local}};
  Error err = cmd->par_.ensureOuputAndStartLogger(
      [&] { return downloadFolderOf(cmd->core_, "bkt", "dl/", local); }, false);
  EXPECT_TRUE(err.Is(UncompeletedError)) << err.Text();
  emu_->ClearRules();
  auto failed = reports("failed", cmd->reports_.taskId);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(items(failed[0]).size(), 1u) << ReadFile(failed[0]);
  EXPECT_FALSE(fs::exists(local + "/dl/b.txt"));

  EXPECT_FALSE(recover(cmd->reports_.taskId, true));
  EXPECT_EQ(ReadFile(local + "/dl/b.txt"), "second");
  EXPECT_TRUE(reports("failed", cmd->reports_.taskId).empty());
}

}  // namespace
}  // namespace command
