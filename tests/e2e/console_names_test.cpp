// The terminal is a reader too: a key written by another writer of the
// bucket, and the error texts of a hostile server, reach the console with
// their control bytes escaped ("\xHH", as in the report files), so they can
// neither clear the screen, retitle the window nor fake a line. Printable
// UTF-8 stays as it is, and the body cat prints is the user's data. A byte
// that is no part of a valid UTF-8 sequence (a lone 0x9b is CSI on 8-bit
// terminals) is escaped the same way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "assist/base64.h"
#include "transfer_e2e.h"

namespace e2e {
namespace {

// ESC sequences that retitle the window and clear the screen, a bell, and a
// CR and an LF that would start fake lines.
const std::string kKey = "p/a\x1b]0;PWNED\x07\x1b[2J\rDownload successfully\nFAKE line";
const std::string kShownKey = "p/a\\x1b]0;PWNED\\x07\\x1b[2J\\x0dDownload successfully\\x0aFAKE line";
// A short key with a tab: in the ls table it goes on a line of its own, as
// its escaped form would not fit the column.
const std::string kTabKey = "p/t\tb";
const std::string kChineseKey = "p/\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d";  // 中文名

// An error reply whose code, message and request id carry the same bytes
// (as character references, so that the XML parser keeps CR as it is).
const std::string kHostileReply =
    "<Error><Code>Bad&#27;[2JCode</Code><Message>m&#7;&#27;]0;PWNED&#7;&#13;Upload successfully&#10;FAKE "
    "line</Message><RequestId>rid&#27;[1m</RequestId></Error>";
const std::string kShownCode = "error code [Bad\\x1b[2JCode]";
const std::string kShownMessage =
    "error message [m\\x07\\x1b]0;PWNED\\x07\\x0dUpload successfully\\x0aFAKE line]";

class ConsoleNamesTest : public TransferE2E {
 protected:
  void putEscaped(const std::string& objectKey, const std::string& content) {
    auto reply = emu_.Raw("PUT", "/bkt/" + EscapeKey(objectKey), {}, content);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void failWithHostileReply(const std::string& method) {
    emu_.AddRule(R"({"method":")" + method + R"(","bucket":"bkt","status":400,"times":-1,"reply_body":")" +
                 kHostileReply + R"("})");
  }
};

TEST_F(ConsoleNamesTest, KeysAndServerTextsAreEscapedOnTheConsole) {
  writeLocal("up.txt", "up");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* failingMethod;  // a request answered with the hostile error, or none
    int exitCode;
    std::vector<std::string> shown;
  };
  const std::string url = "zek://bkt/" + kKey;
  const std::string shownUrl = "zek://bkt/" + kShownKey;
  const std::vector<Case> cases = {
      {"ls",
       {"ls", "zek://bkt/p/"},
       nullptr,
       0,
       {"\n" + shownUrl + "\n", "\nzek://bkt/" + kChineseKey + "\n", "\nzek://bkt/p/t\\x09b\n"}},
      {"ls short", {"ls", "zek://bkt/p/", "-s"}, nullptr, 0, {shownUrl, "zek://bkt/" + kChineseKey}},
      {"stat", {"stat", url}, nullptr, 0, {"Key:\n  " + shownUrl + "\n"}},
      {"stat chinese",
       {"stat", "zek://bkt/" + kChineseKey},
       nullptr,
       0,
       {"  zek://bkt/" + kChineseKey + "\n"}},
      {"cp download",
       {"cp", url, local("down.txt"), "-f"},
       nullptr,
       0,
       {"Download successfully, ", shownUrl}},
      {"cp upload fails",
       {"cp", local("up.txt"), url, "-f"},
       "PUT",
       6,
       {"Upload failed, ", shownUrl, kShownCode, kShownMessage}},
      {"mv", {"mv", url, "zek://dst/moved", "-f"}, nullptr, 0, {"Move successfully, ", shownUrl}},
      {"cat error", {"cat", url}, "GET", 6, {"Error: Status [400], " + kShownCode, kShownMessage}},
      {"rm",
       {"rm", url, "-f"},
       nullptr,
       0,
       {"Delete object [" + kShownKey + "] in the bucket [bkt] successfully"}},
      // Without -f each key is asked for.
      {"rm -r",
       {"rm", "zek://bkt/p/", "-r"},
       nullptr,
       0,
       {"Do you want delete object [" + kShownKey + "] ?",
        "Do you want delete object [" + kChineseKey + "] ?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearRules();
    putEscaped(kKey, "hostile");
    putEscaped(kChineseKey, "chinese");
    putEscaped(kTabKey, "tab");
    if (c.failingMethod != nullptr) failWithHostileReply(c.failingMethod);

    RunResult r = zekWithInput(c.args, "y\ny\ny\ny\n");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.shown) EXPECT_TRUE(Contains(r.out, text)) << text << "\n---\n" << r.out;
    // The tool's own busy hint redraws its line with CR: only the CR and LF
    // of the key and of the server's texts are looked for.
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find_first_of("\x1b\x07"), std::string::npos) << *stream;
      for (const char* raw : {"\rDownload successfully", "\rUpload successfully", "\nFAKE line"})
        EXPECT_FALSE(Contains(*stream, raw)) << *stream;
    }
  }
  EXPECT_EQ(ReadFile(local("down.txt")), "hostile");
}

// A server may name keys and hand texts that are no UTF-8: a lone 0x9b
// (CSI on the Linux console and 8-bit terminals, here before "2J", which
// clears the screen), an overlong "/" and a sequence cut short. Each such
// byte reaches the console as "\xHH"; a valid 8-bit control keeps its form
// (both bytes escaped on a line, a JSON escape in a policy).
TEST_F(ConsoleNamesTest, BytesThatAreNoUtf8AreEscapedOnTheConsole) {
  const std::string stray =
      "\x9b"
      "2J\xc0\xaf\xe4\xb8";
  const std::string strayShown = "\\x9b2J\\xc0\\xaf\\xe4\\xb8";
  // The listing of "p/" as the emulator gives it, with the one key renamed.
  putEscaped("p/stray", "x");
  const std::string listing = emu_.Raw("GET", "/bkt?prefix=p%2F").body;
  std::string hostile = listing;
  const size_t at = hostile.find("<Key>p/stray</Key>");
  ASSERT_NE(at, std::string::npos) << listing;
  hostile.replace(at, 18, "<Key>p/" + stray + "</Key>");
  const std::string policy = "{\"Statement\":[{\"Sid\":\"a" + stray + "\xc2\x9b\"}]}";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    nlohmann::json rule;  // the reply a hostile server gives, or none
    int exitCode;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"ls",
       {"ls", "zek://bkt/p/"},
       {{"method", "GET"},
        {"bucket", "bkt"},
        {"key", ""},
        {"query", "prefix"},
        {"times", 1},
        {"reply_body_base64", assist::Base64Encode(hostile)}},
       0,
       "\nzek://bkt/p/" + strayShown + "\n"},
      {"bucketpolicy get",
       {"bucketpolicy", "zek://bkt", "-method=get"},
       {{"method", "GET"},
        {"bucket", "bkt"},
        {"key", ""},
        {"query", "policy"},
        {"times", 1},
        {"content_type", "application/json"},
        {"reply_body_base64", assist::Base64Encode(policy)}},
       0,
       "\"Sid\": \"a" + strayShown + "\\u009b\""},
      // The key comes from the command line: the question escapes it, and
      // the answer "n" sends nothing.
      {"rm question",
       {"rm", "zek://bkt/p/" + stray},
       nullptr,
       0,
       "Do you want delete object [p/" + strayShown + "] in the bucket [bkt]?"},
      // A transfer line: the server refuses the key, the line names it.
      {"cp download",
       {"cp", "zek://bkt/p/" + stray, local("stray.txt"), "-f"},
       nullptr,
       6,
       "Download failed, zek://bkt/p/" + strayShown + " --> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_.ClearRules();
    if (!c.rule.is_null()) emu_.AddRule(c.rule.dump());
    RunResult r = zekWithInput(c.args, "n\n");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.shown)) << c.shown << "\n---\n" << r.out;
    for (const std::string* stream : {&r.out, &r.err}) {
      for (const char raw : {'\x9b', '\xc0', '\xaf', '\xe4', '\xb8'})
        EXPECT_EQ(stream->find(raw), std::string::npos) << *stream;
    }
  }
  EXPECT_EQ(get("bkt", "p/stray"), "x");
}

}  // namespace
}  // namespace e2e
