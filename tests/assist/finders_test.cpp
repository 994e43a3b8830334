/*
 * Checks line reading, the search for file names in a tree and the search for matching lines in a
 * file. Line reading runs on an in-memory source that returns small pieces, so line ends and
 * buffer ends meet in many ways, while the searches use real temporary files. CompileRegexp
 * returns a result that holds a pointer, hence the double dereference where a pattern is passed
 * on.
 */
#include "assist/finders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assist/files.h"
#include "assist/wildcard.h"
#include "support/sandbox.h"

namespace assist {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Hands out at most `chunk` bytes per read, then optionally fails.
class ChunkReader : public ByteReader {
 public:
  // `chunk` must be at least 1, because a read of zero bytes stands for the end of the input.
  ChunkReader(std::string text, size_t chunk, Error failAtEnd = Error())
      : text_(std::move(text)), chunk_(chunk), fail_(std::move(failAtEnd)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // The failure comes after all text was handed out, so it can strike while the line reader
    // still holds an unfinished line. Without a failure this point returns 0.
    if (pos_ == text_.size() && fail_) return fail_;
    // For "a\nb\n" with a chunk of 3 and a large enough buffer, the reads return 3, 1 and then 0
    // bytes.
    const size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  Error fail_;
};

// Reads until ReadLine fails and passes that error out, since the normal end and a real failure
// both arrive as errors. One LineReader serves the whole loop, because it may already hold bytes
// beyond the current line that a new one would lose.
std::vector<std::string> AllLines(ByteReader& source, size_t bufferSize, Error* last) {
  LineReader reader(source, bufferSize);
  std::vector<std::string> lines;
  for (;;) {
    auto line = ReadLine(reader);
    if (!line.ok()) {
      *last = line.error();
      return lines;
    }
    lines.push_back(*line);
  }
}

TEST(ReadLineTest, LinesOfAnyLengthAndEnds) {
  const std::string longLine(10000, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {longLine + "\n" + longLine, {longLine, longLine}},
      {"\n\n", {"", ""}},
      {"x\r", {"x\r"}},  // a carriage return alone is no line end
      {"", {}},
  };
  // A chunk of 1 splits "\r\n" across two reads, and a buffer of 2 is far shorter than the long
  // line, so a line has to be joined from many pieces. The result must be the same for all nine
  // size pairs.
  for (size_t chunk : {1, 3, 4096}) {
    for (size_t bufferSize : {2, 16, 4096}) {
      for (const auto& c : cases) {
        ChunkReader source(c.text, chunk);
        Error last;
        EXPECT_EQ(AllLines(source, bufferSize, &last), c.want) << chunk << "/" << bufferSize;
        EXPECT_TRUE(last.Is(EOFError));
      }
    }
  }
}

TEST(ReadLineTest, ReadErrorDropsThePartialLine) {
  const Error broken = Error::New("broken pipe");
  // The reads give "done", "\npar" and "tial", then the error. The seven bytes of "partial" were
  // received, but without a line end or a normal end of input they are not returned as a line.
  ChunkReader source("done\npartial", 4, broken);
  Error last;
  EXPECT_EQ(AllLines(source, 8, &last), std::vector<std::string>{"done"});
  EXPECT_TRUE(last.Is(broken));
}

TEST(FindFilesV2Test, WalksSortedAndMatches) {
  TempDir dir;
  const std::string root = dir / "task";
  for (const char* d : {"task", "task/sub", "task/sub/failed_report_dir"}) ::mkdir((dir / d).c_str(), 0755);
  WriteFile(root + "/sub/zz_failed_report_2.txt", "");
  WriteFile(root + "/sub/failed_report_1.txt", "");
  WriteFile(root + "/succeed_report.txt", "");
  ASSERT_EQ(::symlink("sub", (root + "/failed_report_link").c_str()), 0);  // a link counts as a file
  auto re = CompileRegexp("failed_report_");
  ASSERT_TRUE(re.ok());
  auto found = FindFilesV2(root + "//", **re);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  // The pattern may match anywhere in the name, as zz_failed_report_2.txt shows. The folder
  // failed_report_dir matches too but is left out. The link is listed without being entered,
  // otherwise the files in sub would appear a second time below it.
  const std::vector<std::string> want = {root + "/failed_report_link", root + "/sub/failed_report_1.txt",
                                         root + "/sub/zz_failed_report_2.txt"};
  EXPECT_EQ(*found, want);

  auto missing = FindFilesV2(dir / "nothing", **re);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(FindFilesV2Test, RootFileIsTestedWithItsOwnText) {
  TempDir dir;
  WriteFile(dir / "failed_report_x", "");
  auto re = CompileRegexp("failed");
  // A root that is a file is tested itself instead of counting as an empty tree.
  auto found = FindFilesV2(dir / "failed_report_x", **re);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::vector<std::string>{dir / "failed_report_x"});
}

TEST(FindMatchesTest, TrimmedLinesWithGroups) {
  TempDir dir;
  // Lines are trimmed before matching, which lets ^ find key1 behind two blanks and turns "key2, "
  // into "key2,". The last line has no line end and must still be seen.
  WriteFile(dir / "r.txt", "  key1, value1  \n\n   \t\nnoise\r\nkey2, \nkey3,value3");
  auto re = CompileRegexp(R"(^(key\d+),\s*(\w*)(x)?)");
  std::vector<std::vector<std::string>> got;
  std::atomic<int32_t> stop{0};
  ASSERT_FALSE(FindMatches(
      dir / "r.txt", **re, [&](const std::vector<std::string>& m) { got.push_back(m); }, stop));
  // The first entry is the whole match, followed by one per group. The optional group that took no
  // part is kept as empty text, so positions stay fixed and each row has four entries.
  const std::vector<std::vector<std::string>> want = {{"key1, value1", "key1", "value1", ""},
                                                      {"key2,", "key2", "", ""},
                                                      {"key3,value3", "key3", "value3", ""}};
  EXPECT_EQ(got, want);
}

TEST(FindMatchesTest, StopFlagAndOpenError) {
  TempDir dir;
  WriteFile(dir / "r.txt", "a\nb\nc\n");
  auto re = CompileRegexp(".");
  std::atomic<int32_t> stop{1};
  int calls = 0;
  ASSERT_FALSE(FindMatches(
      dir / "r.txt", **re, [&](const std::vector<std::string>&) { ++calls; }, stop));
  EXPECT_EQ(calls, 0);
  stop = 0;
  // The comparison is stored in the flag: 0 after the first line and 1 after the second.
  ASSERT_FALSE(FindMatches(
      dir / "r.txt", **re, [&](const std::vector<std::string>&) { stop = ++calls == 2; }, stop));
  EXPECT_EQ(calls, 2);  // stopped before the third line
  // The flag is still 1 here, so the error shows that the file is opened before the flag can end
  // the search.
  EXPECT_TRUE(IsNotExist(FindMatches(
      dir / "none", **re, [](const std::vector<std::string>&) {}, stop)));
}

TEST(ReadContentLineByFileUrlTest, TrimmedNonEmptyLines) {
  TempDir dir;
  WriteFile(dir / "list", " zek://b/one \n\n\t\r\nzek://b/two\r\n");
  auto lines = ReadContentLineByFileUrl(dir / "list");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"zek://b/one", "zek://b/two"}));
  EXPECT_TRUE(IsNotExist(ReadContentLineByFileUrl(dir / "none").error()));
  ::mkdir((dir / "folder").c_str(), 0755);
  auto folder = ReadContentLineByFileUrl(dir / "folder");  // opens, then the read fails: an empty list
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->empty());
}

}  // namespace
}  // namespace assist
