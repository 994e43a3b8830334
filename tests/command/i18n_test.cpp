/*
 * Checks the message catalogues and printers that supply the tool's help texts. An English text
 * serves as key under a language tag, and a PrinterWrapper made for a tag turns the key into the
 * text to show, or gives the key back when that tag has no entry. Printf hands the text and a line
 * feed to the output sink, or to standard output when no sink is set. Catalogues, current tag and
 * sink are shared by the whole process, so the fixture sets up texts and tag before a test and
 * resets sink and tag after it.
 */
#include "command/i18n/i18n.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace command {
namespace {

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetI18nStrings();
    SetCurrentTag(kTagEnglish);
  }
  void TearDown() override {
    // The sinks set in these tests hold a pointer to the fixture or a reference to a local
    // variable, so none may stay installed for the next test.
    SetOutputSink(nullptr);
    SetCurrentTag(kTagEnglish);
  }

  // Captures every write of Printf as one element.
  void CaptureWrites() {
    // Clearing first lets one test call this several times and compare the writes of each Printf
    // on their own.
    writes_.clear();
    SetOutputSink([this](const char* data, size_t size) {
      writes_.emplace_back(data, size);
      // Returning the full size reports a complete write. A sink that returns -1 makes Printf
      // return 0, as a test below shows.
      return static_cast<ssize_t>(size);
    });
  }

  std::vector<std::string> writes_;
};

// The English texts are the keys themselves; the Chinese catalogue holds the
// help texts (their content is checked below) and building the catalogues
// again overwrites the same entries instead of adding to them.
TEST_F(I18nTest, ChineseCatalogueIsRebuiltInPlaceAndEnglishNeedsNone) {
  // The size is remembered, not written down as a number, so adding translations does not break
  // the test.
  const size_t chinese = CatalogueSize(kTagChinese);
  EXPECT_GT(chinese, 0u);
  EXPECT_EQ(CatalogueSize(kTagEnglish), 0u);
  SetI18nStrings();
  EXPECT_EQ(CatalogueSize(kTagChinese), chinese);
  EXPECT_EQ(CatalogueSize(kTagEnglish), 0u);
}

TEST_F(I18nTest, SampleKeysOfEveryGroupArePresent) {
  // The keys must match the catalogue byte for byte, odd spellings included: "the prefx to list
  // objects" is found here, while a test below expects "the prefix to list objects" to be unknown.
  const char* keys[] = {
      // common
      "You can use \"zektool help command\" to view the specific help of each command",
      "Syntax:",
      "the path to the custom config file when running this command",
      // abort
      "the ID of the multipart upload to be aborted",
      "force mode, the progress will not be suspended while a multipart upload is to be aborted",
      // chattri
      "the ACL that can be specified for a bucket or objects, possible values are "
      "[private|public-read|public-read-write] for a bucket or "
      "[private|public-read|public-read-write|bucket-owner-full-control] for objects",
      "Bucket or object ACL, in XML format",
      "the version ID of the object to be made change upon",
      // clear
      "delete the part records of all multipart copy jobs",
      // config
      "access key ID",
      "security key ID",
      "security token",
      "update the configuration file for crr",
      // help
      "view command help information",
      // ls
      "list buckets or objects/multipart uploads in a bucket",
      "the bytes format in results when listing objects or listing versions of objects, possible values are "
      "[human-readable|raw]",
      // mb
      "create a bucket that supports POSIX",
      "the AZ of the bucket, possible values are [multi-az]",
      // restore
      "retention period of each restored object, in days. the range is [1, 30] and the default value is 1",
      "option for restoring objects, possible values are [standard|expedited]",
      // rm
      "batch delete versions of objects and the delete markers by prefix",
      // stat
      "the bytes format in results when stat bucket or stat object, possible values are [human-readable|raw]",
      // cp
      "conduct a dry run",
      "the including pattern, the excluding pattern and the time range pattern will task effect on folders",
      "the folder will not be uploaded as a object",
      "multi-source upload mode. Possible values are [1|2]. 1 indicates the source URL is a list of file "
      "names "
      "separated by commas.2 indicates the source URL is a list file",
      "delete the failure result files after the task is resumed",
      // mv
      "the maximum number of movement jobs, the default value can be set in the config file",
      "the to be moved objects whose names match this pattern will be excluded",
      // sync
      "the output dir, used to record the synchronization results",
      // version
      "show the version of this tool",
      // mkdir
      "create folder(s) in a specified bucket or in the local file system",
      // sign
      "the expiration time of the generated download url(s), in seconds, the default value is 300",
      // share-ls
      "the access code",
      "the prefx to list objects",
      "the marker to list objects",
      // share-cp
      "batch downloads objects by prefix",
      // create-share
      "the download url to which the result is generated",
      // cat
      "view the content of a text object in a bucket",
      // hash
      "caculate the md5 or crc64 hash code of a local file",
      "the encryption algorithm type, possible values are [md5|crc64], the default value is md5",
      // download
      "download an object directly using the specified resource url",
      // bucketpolicy
      "the operation you want to do,possible values are [get, put, delete]",
      "the policy json file which you want to get or put, only support when method is get or put",
      // update
      "force mode",
      "the max retry times when enter an error,default value is 3, possible values are [1,10]",
  };
  for (const char* key : keys) {
    std::string text;
    // LookupMessage is asked directly because it reports a missing key. Sprintf would return the
    // key itself and hide the gap.
    EXPECT_TRUE(LookupMessage(kTagChinese, key, &text)) << key;
    EXPECT_FALSE(text.empty()) << key;
    // A text equal to its key would be an entry that was added but still holds the English
    // wording.
    EXPECT_NE(text, key) << key;
  }
}

TEST_F(I18nTest, FixedChineseTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {"Usage:", "用法："},
      {"Basic commands:", "基本命令："},
      {"Other commands:", "辅助命令："},
      {"Options:", "选项："},
      {"Summary:", "摘要："},
      {"Syntax:", "语法："},
      {"Syntax 1:", "语法一："},
      {"Syntax 2:", "语法二："},
      {"Syntax 3:", "语法三："},
      {"Syntax 4:", "语法四："},
      {"Syntax 5:", "语法五："},
      {"Syntax 6:", "语法六："},
      {"Syntax 7:", "语法七："},
      {"Syntax 8:", "语法八："},
      {"Syntax 9:", "语法九："},
      {"Syntax 10:", "语法十："},
      {"endpoint", "配置文件中的endpoint/endpointCrr"},
      {"access key ID", "配置文件中的ak/akCrr"},
      {"security key ID", "配置文件中的sk/skCrr"},
      {"security token", "配置文件中的token/tokenCrr"},
      {"force to generate the record files", "操作单个对象时生成结果清单文件"},
      {"archive log files to local file system or ZEK", "将日志文件归档到本地，或归档到指定的桶"},
      {"request payer,possible values are [requester]", "请求者付费,支持的值: [requester]"},
  };
  PrinterWrapper zh(kTagChinese);
  // A missing entry comes back as its English key, so it fails this comparison too.
  for (const auto& [key, text] : rows) EXPECT_EQ(zh.Sprintf(key), text) << key;
}

TEST_F(I18nTest, ChineseTextsKeepLatinNamesInBrackets) {
  PrinterWrapper zh(kTagChinese);
  // The bracketed values are what a user has to type, so they must survive translation. The
  // wording around them may change without breaking this test.
  EXPECT_NE(zh.Sprintf("the default storage class of the bucket, possible values are [standard|warm|cold]")
                .find("[standard|warm|cold]"),
            std::string::npos);
  EXPECT_NE(zh.Sprintf("You can use \"zektool help command\" to view the specific help of each command")
                .find("zektool help command"),
            std::string::npos);
}

TEST_F(I18nTest, EnglishPrinterReturnsKeysUnchanged) {
  PrinterWrapper en(kTagEnglish);
  // The English catalogue has no entries, so known keys, an unknown text and the empty text must
  // all come back as they went in.
  for (const char* key : {"Usage:", "endpoint", "force mode", "not in any catalogue", ""}) {
    EXPECT_EQ(en.Sprintf(key), key);
  }
}

TEST_F(I18nTest, ChinesePrinterFallsBackToEnglish) {
  PrinterWrapper zh(kTagChinese);
  // Unknown texts, including corrected spellings and different letter case of known keys.
  for (const char* key : {"no such help text", "calculate the md5 or crc64 hash code of a local file",
                          "the prefix to list objects", "options:", "Usage: ", "Syntax 11:"}) {
    // Lookup does not trim or fold case: "options:" differs from "Options:" in one letter and
    // "Usage: " has a trailing space. The numbered syntax headings tested above end at 10, so 11
    // falls back as well.
    EXPECT_EQ(zh.Sprintf(key), key);
  }
}

TEST_F(I18nTest, SprintfUsesChosenTextAsFormat) {
  // The translation swaps the order of the arguments, so a caller has to pass them in the order of
  // the chosen text, not of the key: "a", 3 for "%s: %d", but 3, "b" for the English "%d files in
  // %s". The made-up tag keeps the entry out of the catalogues whose sizes are tested above.
  setStringWithoutErr("x-test", "%d files in %s", "%s: %d");
  EXPECT_EQ(PrinterWrapper("x-test").Sprintf("%d files in %s", "a", 3), "a: 3");
  EXPECT_EQ(PrinterWrapper(kTagEnglish).Sprintf("%d files in %s", 3, "b"), "3 files in b");
  // Without arguments the text is not treated as a format.
  EXPECT_EQ(PrinterWrapper(kTagEnglish).Sprintf("100%% done"), "100%% done");
}

TEST_F(I18nTest, SetCurrentLanguageSelectsChineseOnlyForExactText) {
  const std::pair<const char*, const char*> rows[] = {
      {"chinese", "用法："}, {"Chinese", "Usage:"}, {"CHINESE", "Usage:"},  {"english", "Usage:"},
      {"", "Usage:"},        {"chinse", "Usage:"},  {" chinese", "Usage:"}, {"zh", "Usage:"},
  };
  for (const auto& [language, usage] : rows) {
    // Each row starts from Chinese, so a row that expects English shows that the call really
    // switched back and did not just leave the tag as it was.
    SetCurrentLanguage("chinese");
    SetCurrentLanguage(language);
    EXPECT_EQ(GetCurrentPrinter().Sprintf("Usage:"), usage) << "language '" << language << "'";
    EXPECT_EQ(GetCurrentTag(), std::string(language) == "chinese" ? kTagChinese : kTagEnglish);
  }
}

TEST_F(I18nTest, UnknownTagFallsBackToEnglishPrinter) {
  SetCurrentTag("fr");
  // The printer carries the tag it really uses, English, and not the unknown one that was set.
  EXPECT_EQ(GetCurrentPrinter().tag(), kTagEnglish);
  EXPECT_EQ(GetCurrentPrinter().Sprintf("Options:"), "Options:");
}

TEST_F(I18nTest, PrintfWritesTextThenLineFeedSeparately) {
  CaptureWrites();
  // The result counts the text without its line feed: "Options:" is 8 bytes, though 9 are written.
  EXPECT_EQ(PrinterWrapper(kTagEnglish).Printf("Options:"), 8u);
  EXPECT_EQ(writes_, (std::vector<std::string>{"Options:", "\n"}));

  CaptureWrites();
  SetCurrentLanguage("chinese");
  // The count is in bytes, not characters: these three characters take 3 bytes each in UTF-8, so
  // the result is 9.
  EXPECT_EQ(GetCurrentPrinter().Printf("Options:"), std::string("选项：").size());
  EXPECT_EQ(writes_, (std::vector<std::string>{"选项：", "\n"}));

  CaptureWrites();
  // Chinese is still the current language here, so this covers the fallback to the key within
  // Printf.
  EXPECT_EQ(GetCurrentPrinter().Printf("not translated"), 14u);
  EXPECT_EQ(writes_, (std::vector<std::string>{"not translated", "\n"}));
}

TEST_F(I18nTest, PrintfReportsFailedWriteAsZero) {
  int calls = 0;
  SetOutputSink([&calls](const char*, size_t) -> ssize_t {
    ++calls;
    return -1;
  });
  // The sink's -1 must not reach the unsigned result, where it would look like a huge size.
  EXPECT_EQ(PrinterWrapper(kTagEnglish).Printf("Options:"), 0u);
  // The line feed is attempted even though writing the text has failed, which makes two calls.
  EXPECT_EQ(calls, 2);
}

TEST_F(I18nTest, PrintfWritesToStandardOutputByDefault) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Flushing now sends text already buffered to the real output. Left in the buffer, it could end
  // up in the pipe and spoil the comparison.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  // The result is kept and checked after standard output is back, so that a failure message does
  // not go into the pipe. The nine bytes fit into the pipe's buffer, so writing before anything
  // reads does not block.
  size_t n = PrinterWrapper(kTagEnglish).Printf("Summary:");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The read loop ends when no write end is left open. The dup2 above closed the copy on standard
  // output and this closes the other; with either still open, read would wait forever.
  close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(out, "Summary:\n");
}

TEST_F(I18nTest, CurrentPrinterIsSafeAcrossThreads) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread switches the tag in about a third of its rounds, to Chinese when i is odd.
        // Thread 0 sets English at i = 0, Chinese at 3 and English at 6, and the other threads are
        // shifted against it.
        if ((i + t) % 3 == 0) SetCurrentTag(i % 2 ? kTagChinese : kTagEnglish);
        // Tag and text are both asked of one copy of the printer. Other threads may change the
        // current tag in between, so two calls of GetCurrentPrinter could give two languages.
        PrinterWrapper p = GetCurrentPrinter();
        std::string usage = p.Sprintf("Usage:");
        bool ok =
            (p.tag() == kTagEnglish && usage == "Usage:") || (p.tag() == kTagChinese && usage == "用法：");
        if (!ok) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace command
