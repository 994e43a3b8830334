// Console lines escape the names and server texts filled into them, and only
// those: the line ends of a format and texts printed without values stay.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command/base_v3.h"
#include "command/listing.h"
#include "engine/console.h"
#include "test_util.h"
#include "zek/model.h"
#include "zekv3/model.h"

namespace command {

using engine::consoleSprintf;

using assist::Error;
namespace {

const std::string kHostile = "a\x1b]0;T\x07\x1b[2J\rb\nc\t\x7f";
const std::string kShown = "a\\x1b]0;T\\x07\\x1b[2J\\x0db\\x0ac\\x09\\x7f";

TEST(ConsoleTextTest, ValuesAreEscapedTheFormatIsNot) {
  struct Case {
    const char* name;
    std::string filled;
    std::string want;
  };
  const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9";
  const std::vector<Case> cases = {
      {"control bytes", consoleSprintf("\n[%s]\n", kHostile), "\n[" + kShown + "]\n"},
      {"printable UTF-8 stays", consoleSprintf("[%s]", chinese), "[" + chinese + "]"},
      // U+009B opens a control sequence on some terminals; U+00A0 is printable.
      {"8-bit controls",
       consoleSprintf("[%s]",
                      "a\xc2\x9b"
                      "2J\xc2\xa0"
                      "z\xc2"),
       "[a\\xc2\\x9b2J\xc2\xa0"
       "z\\xc2]"},
      // Backslashes stay: a text escaped by its producer keeps its form.
      {"backslashes", consoleSprintf("%s", "k\\x1b\\n\\"), "k\\x1b\\n\\"},
      {"errors", consoleSprintf("Error: %s", Error::New("bad\nline")), "Error: bad\\x0aline"},
      {"lists", consoleSprintf("%v", std::vector<std::string>{"a\rb", "c"}), "[a\\x0db c]"},
      {"numbers and padding", consoleSprintf("%-4s|%d", "a\x1b", 7), "a\\x1b|7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filled, c.want) << c.name;

  // A line built beforehand: the line ends it starts with are its layout.
  EXPECT_EQ(engine::consoleLineText("\n\nUpload failed, " + kHostile), "\n\nUpload failed, " + kShown);
  EXPECT_EQ(engine::consoleLineText(kHostile), kShown);
  EXPECT_EQ(engine::consoleLineText("\n"), "\n");
}

// Bytes that are no part of a valid UTF-8 sequence are "\xHH", one escape a
// byte, in console text and in a JSON text on the console alike; valid UTF-8
// keeps its form (the 8-bit controls their escapes).
TEST(ConsoleTextTest, BytesThatAreNoUtf8AreEscaped) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // escapeConsoleText
    std::string json;  // escapeConsoleJson
  };
  const std::vector<Case> cases = {
      {"lone CSI",
       "a\x9b"
       "2J",
       "a\\x9b2J", "a\\x9b2J"},
      {"lone C1 bounds", "\x80|\x9f", "\\x80|\\x9f", "\\x80|\\x9f"},
      {"lone continuation and high bytes", "\xa0\xbf\xfe\xff", "\\xa0\\xbf\\xfe\\xff",
       "\\xa0\\xbf\\xfe\\xff"},
      {"valid 8-bit control",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J", "\\u009b2J"},
      {"valid two, three and four bytes", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut at the end", "a\xe4\xb8", "a\\xe4\\xb8", "a\\xe4\\xb8"},
      {"cut by a plain byte",
       "\xe4\xb8"
       "a\xc2",
       "\\xe4\\xb8a\\xc2", "\\xe4\\xb8a\\xc2"},
      {"cut by a control", "\xc2\x1b[", "\\xc2\\x1b[", "\\xc2\x1b["},
      {"stray byte between characters", "\xc3\xa9\x9b\xc3\xa9", "\xc3\xa9\\x9b\xc3\xa9",
       "\xc3\xa9\\x9b\xc3\xa9"},
      // The layout of a JSON text stays; DEL is a JSON escape there.
      {"controls", "\n  \x7f", "\\x0a  \\x7f", "\n  \\u007f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::escapeConsoleText(c.bytes), c.text) << c.name;
    EXPECT_EQ(engine::escapeConsoleJson(c.bytes), c.json) << c.name;
  }
  // Every path of a value onto the console takes the same escapes.
  const std::string lone =
      "k\x9b"
      "2J";
  EXPECT_EQ(consoleSprintf("[%s]", lone), "[k\\x9b2J]");
  EXPECT_EQ(engine::Question("delete [%s] ?", lone).text(), "delete [k\\x9b2J] ?");
  EXPECT_EQ(engine::consoleLineText("\nDownload failed, " + lone), "\nDownload failed, k\\x9b2J");
  EXPECT_EQ(Captured([&] {
              ConsoleBuffer out;
              out.line("zek://b/%s", lone);
            }),
            "zek://b/k\\x9b2J\n");
}

TEST(ConsoleTextTest, PrintedLines) {
  EXPECT_EQ(Captured([] { printf("Key: %s", kHostile); }), "Key: " + kShown + "\n");
  // Without values the text is printed as it is (help pages, several lines).
  EXPECT_EQ(Captured([] { printf(std::string_view("one\ntwo %s")); }), "one\ntwo %s\n");
  EXPECT_EQ(Captured([] {
              ConsoleBuffer out;
              out.line("zek://%s/%s", "b", kHostile);
              out.line("plain\ttext");
            }),
            "zek://b/" + kShown + "\nplain\ttext\n");
}

TEST(ConsoleTextTest, ServiceErrorsOfBothLines) {
  auto v2 = std::make_shared<zek::ZekError>();
  v2->StatusCode = 400;
  v2->Code = "C\x1b[2J";
  v2->Message = "m\r\nUpload successfully";
  v2->RequestId = "r\x07";
  auto v3 = std::make_shared<zekv3::ZekError>();
  v3->StatusCode = 400;
  v3->Code = v2->Code;
  v3->Message = v2->Message;
  v3->RequestId = v2->RequestId;
  const std::string shown =
      "Status [400], error code [C\\x1b[2J], error message [m\\x0d\\x0aUpload successfully], request id "
      "[r\\x07]";

  EXPECT_EQ(Captured([&] { printError(Error(v2)); }), "Error: " + shown + "\n");
  EXPECT_EQ(Captured([&] { printErrorNew(Error(v3)); }), "Error: " + shown + "\n");
  const std::string failed = "\nDownload failed, zek://b/" + kHostile + " --> /tmp/x, cost [3]";
  const std::string failedShown = "\nDownload failed, zek://b/" + kShown + " --> /tmp/x, cost [3]";
  EXPECT_EQ(Captured([&] { logError(Error(v2), assist::Level::INFO, failed); }),
            failedShown + ", s" + shown.substr(1) + "\n");
  EXPECT_EQ(Captured([&] { logErrorNew(Error(v3), assist::Level::INFO, failed); }),
            failedShown + ", s" + shown.substr(1) + "\n");
  EXPECT_EQ(Captured([&] { logError(Error::New("e\x1b"), assist::Level::INFO, failed); }),
            failedShown + ", error [e\\x1b]\n");
}

}  // namespace
}  // namespace command
