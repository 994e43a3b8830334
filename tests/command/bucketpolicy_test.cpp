// The re-indentation of bucket policies: token text and member order kept,
// layout replaced, anything but one JSON value refused; and the command on
// the v2 client line run in-process against the emulator.
#include "command/bucketpolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "emulator_suite.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"

namespace command {

using assist::Error;
namespace {

TEST(IndentJsonTest, LaysOutValidTexts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"{}", "{}"},
      {" [ ] \n", "[]"},
      {"{\"b\":1,\"a\":[]}", "{\n    \"b\": 1,\n    \"a\": []\n}"},
      {"[1,{\"k\":{}},null,true,false]",
       "[\n    1,\n    {\n        \"k\": {}\n    },\n    null,\n    true,\n    false\n]"},
      // Numbers and escapes as written; blanks inside strings kept.
      {"{\"n\" :\t-0.5E+10 , \"s\":\"a \\u00e9\\\"\\/ b\"}",
       "{\n    \"n\": -0.5E+10,\n    \"s\": \"a \\u00e9\\\"\\/ b\"\n}"},
      {"\"text\"", "\"text\""},
      {"\r\n42\r\n", "42"},
  };
  for (const auto& c : cases) {
    auto r = indentJson(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(IndentJsonTest, RefusesInvalidTexts) {
  for (const std::string in :
       {"", "   ", "{", "{\"a\":1,}", "[1,]", "{a:1}", "{\"a\" 1}", "[01]", "[1.]", "[-]", "[1e]", "tru",
        "\"open", "\"bad \\x\"", "\"ctl \x01\"", "{} {}", "[1] x", "\"\\u12g4\"", "NaN"}) {
    EXPECT_FALSE(indentJson(in).ok()) << in;
  }
  // Deep nesting is refused, not a stack overflow.
  EXPECT_FALSE(indentJson(std::string(100000, '[') + std::string(100000, ']')).ok());
}

// The console's form of a policy: DEL and the 8-bit controls become JSON
// escapes, so nothing a terminal acts on is printed and the text is still
// the same JSON value; every other byte is as stored.
TEST(JsonForConsoleTest, WritesDelAndEightBitControlsAsEscapes) {
  struct Case {
    std::string policy;
    std::string shown;  // indented
  };
  std::vector<Case> cases = {
      {"{\"a\":\"x\x7fy\"}", "{\n    \"a\": \"x\\u007fy\"\n}"},
      {"{\"k\x7f\":[\"\xc2\x9b"
       "31m\"]}",
       "{\n    \"k\\u007f\": [\n        \"\\u009b31m\"\n    ]\n}"},
      // An ordinary letter and U+00A0 next to the range stay as they are.
      {"\"caf\xc3\xa9 \xe4\xb8\xad \xc2\xa0 \xc2\xbf\"", "\"caf\xc3\xa9 \xe4\xb8\xad \xc2\xa0 \xc2\xbf\""},
      // Escapes the policy holds already are kept as written.
      {"[\"\\u001b[2J\\n\\r\\u0007\\u009b\\\\\"]", "[\n    \"\\u001b[2J\\n\\r\\u0007\\u009b\\\\\"\n]"},
  };
  // U+0080..U+009F, each on its own.
  for (int c = 0x80; c <= 0x9f; ++c) {
    static constexpr char kHex[] = "0123456789abcdef";
    cases.push_back({std::string("\"") + '\xc2' + static_cast<char>(c) + "\"",
                     std::string("\"\\u00") + kHex[c >> 4] + kHex[c & 0xf] + "\""});
  }
  for (const Case& c : cases) {
    auto indented = indentJson(c.policy);
    ASSERT_TRUE(indented.ok()) << c.policy;
    const std::string shown = jsonForConsole(*indented);
    EXPECT_EQ(shown, c.shown) << c.policy;
    EXPECT_EQ(shown.find('\x7f'), std::string::npos) << shown;
    for (size_t i = 0; i + 1 < shown.size(); ++i) {
      const auto next = static_cast<unsigned char>(shown[i + 1]);
      EXPECT_FALSE(shown[i] == '\xc2' && next >= 0x80 && next <= 0x9f) << shown;
    }
    // The same JSON value as the stored text.
    EXPECT_EQ(nlohmann::json::parse(shown), nlohmann::json::parse(c.policy)) << c.policy;
  }
}

}  // namespace
}  // namespace command

// ---- The v2 client line, in-process against the emulator -----------------

namespace command {
namespace {

class BucketPolicyV2Test : public EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    ASSERT_EQ(emu_->Raw("PUT", "/pol").status, 200);
  }
  std::pair<Error, std::string> Run(std::vector<std::string> args) {
    return EmulatorSuite::Run(initBucketPolicyCommand(), std::move(args));
  }
};

TEST_F(BucketPolicyV2Test, RoundTripAndErrorsOfTheOlderLine) {
  testsupport::WriteFile(dir_ / "p.json", "{\"a\":[1,2]}");
  auto [err, out] = Run({"zek://pol", "-method=put", "-localfile=" + (dir_ / "p.json")});
  EXPECT_FALSE(err) << out;
  EXPECT_NE(out.find("Put bucketPolicy succeed, requestId is ["), std::string::npos) << out;
  EXPECT_EQ(emu_->Raw("GET", "/pol?policy").body, "{\"a\":[1,2]}");

  std::tie(err, out) = Run({"zek://pol", "-method=get", "-localfile=" + (dir_ / "out.json")});
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.json"), "{\n    \"a\": [\n        1,\n        2\n    ]\n}");

  std::tie(err, out) = Run({"zek://pol", "-method=delete"});
  EXPECT_FALSE(err) << out;
  std::tie(err, out) = Run({"zek://pol", "-method=get"});
  EXPECT_TRUE(err);
  EXPECT_NE(out.find("Error: Status [404], error code [NoSuchBucketPolicy]"), std::string::npos) << out;

  ASSERT_EQ(emu_->Raw("PUT", "/pol?policy", {}, "not json").status / 100, 2);
  std::tie(err, out) = Run({"zek://pol", "-method=get"});
  EXPECT_TRUE(err);
  EXPECT_EQ(out.find("succeed"), std::string::npos) << out;
}

// DEL and U+009B reach the console as JSON escapes; a file gets the policy's
// characters as stored.
TEST_F(BucketPolicyV2Test, ControlsArePrintedAsEscapesAndWrittenAsStored) {
  ASSERT_EQ(emu_->Raw("PUT", "/pol?policy", {},
                      "{\"a\":\"x\x7f\xc2\x9b"
                      "2J\"}")
                    .status /
                100,
            2);
  auto [err, out] = Run({"zek://pol", "-method=get"});
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(out.find("{\n    \"a\": \"x\\u007f\\u009b2J\"\n}\n Get bucketPolicy succeed"), 0u) << out;
  std::tie(err, out) = Run({"zek://pol", "-method=get", "-localfile=" + (dir_ / "out.json")});
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.json"),
            "{\n    \"a\": \"x\x7f\xc2\x9b"
            "2J\"\n}");
}

}  // namespace
}  // namespace command
