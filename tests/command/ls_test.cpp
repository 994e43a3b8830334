// The v3 line's twins of the base helpers, and the ls variant of the v2
// client line (initLs) run in-process against the emulator: the screens that
// differ between the lines, the older texts and the v2 records.
#include "command/ls.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "command/base_v3.h"
#include "command/features/features.h"
#include "emulator_suite.h"
#include "support/emulator.h"
#include "support/sandbox.h"
#include "test_util.h"
#include "zek/model.h"
#include "zekv3/model.h"

namespace command {

using engine::ErrorInfo;

using assist::Error;
using assist::InvalidArgsError;
using assist::UncompeletedError;
namespace {

// Wraps a zekv3::ZekError, the type the helpers ending in New recognise. The fixed request id RID
// lets a test compare a whole printed line.
Error v3Error(int status, const std::string& code, const std::string& message) {
  auto e = std::make_shared<zekv3::ZekError>();
  e->StatusCode = status;
  e->Code = code;
  e->Message = message;
  e->RequestId = "RID";
  return Error(e);
}

// The same fields in the v2 line's zek::ZekError. Its own id, RID2, tells the two kinds apart when
// a test mixes them.
Error v2Error(int status, const std::string& code, const std::string& message) {
  auto e = std::make_shared<zek::ZekError>();
  e->StatusCode = status;
  e->Code = code;
  e->Message = message;
  e->RequestId = "RID2";
  return Error(e);
}

TEST(BaseV3Test, ErrorsOfTheV3LineOnly) {
  struct Case {
    Error err;
    std::string printed;
  };
  // The words AMAZON and aws are cut out of a message but the blanks around them stay, so "see aws
  // docs" becomes "see  docs" with two blanks. SkipError and an empty Error print nothing at all.
  const std::vector<Case> cases = {
      {v3Error(403, "AccessDenied", "Denied by AMAZON, see aws docs"),
       "Error: Status [403], error code [AccessDenied], error message [Denied by , see  docs], request id "
       "[RID]\n"},
      // The v2 line's error is not this line's: only its text is printed.
      {v2Error(404, "NoSuchKey", "gone"), "Error: " + v2Error(404, "NoSuchKey", "gone").Text() + "\n"},
      {Error::New("plain"), "Error: plain\n"},
      {engine::SkipError, ""},
      {Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Captured([&] { printErrorNew(c.err); }), c.printed);

  // The wrapper holds an empty error, so the message falls back to a fixed text while the request
  // id still comes from the wrapper.
  ErrorInfo info = getErrorInfoNew(Error(std::make_shared<engine::ErrorWrapper>(Error(), "W1")));
  EXPECT_EQ(info.message, "Unknown error");
  EXPECT_EQ(info.requestId, "W1");
  info = getErrorInfoNew(v3Error(500, "InternalError", "m"));
  EXPECT_EQ(info.status, 500);
  EXPECT_EQ(info.code, "InternalError");
  // The error carries 500, but it is of the v2 type, so the v3 helper leaves the status at 0.
  EXPECT_EQ(getErrorInfoNew(v2Error(500, "X", "m")).status, 0);

  std::string line;
  // One call checks two results: the request id it returns, inside the lambda, and the line it
  // prints, outside. The message "amz" is removed whole, which leaves empty brackets.
  EXPECT_EQ(Captured([&] {
              EXPECT_EQ(logErrorNew(v3Error(401, "C", "amz"), assist::Level::INFO, "Failed"), "RID");
            }),
            "Failed, status [401], error code [C], error message [], request id [RID]\n");
}

TEST(BaseV3Test, StorageClassWordsAndValues) {
  // The map back to words also takes STANDARD_IA and GLACIER. An empty or unknown value such as
  // DEEP falls back to standard.
  const std::vector<std::pair<std::string, std::string>> back = {
      {"STANDARD", "standard"}, {"WARM", "warm"}, {"COLD", "cold"},    {"STANDARD_IA", "warm"},
      {"GLACIER", "cold"},      {"", "standard"}, {"DEEP", "standard"}};
  for (const auto& [value, word] : back) EXPECT_EQ(transStorageClassTypeNew(value), word) << value;
  // The v2 line knows neither WARM nor COLD.
  EXPECT_EQ(transStorageClassType("WARM"), "standard");

  TypeCheck warm;
  EXPECT_EQ(Captured([&] { warm = getStorageClassTypeNew("warm"); }), "");
  EXPECT_TRUE(warm.ok);
  EXPECT_EQ(warm.value, "WARM");
  TypeCheck capital;
  // The words are matched by case: "Warm" is refused with the list of possible values, where
  // "warm" above passed silently.
  EXPECT_EQ(Captured([&] { capital = getStorageClassTypeNew("Warm"); }),
            "Error: Invalid sc [Warm], possible values are:[standard|warm|cold]\n");
  EXPECT_FALSE(capital.ok);
  // An empty word passes the check; only a wrong one is refused.
  EXPECT_TRUE(getStorageClassTypeNew("").ok);
  EXPECT_EQ(transFSStatusTypeNew("Enabled"), "enabled");
  EXPECT_EQ(transFSStatusTypeNew(""), "disabled");
}

TEST(BaseV3Test, ListingSummaryTexts) {
  // Keeps the changed setting inside this test. With humanReadableFormat off, the size is expected
  // as a plain byte count, 3B.
  ConfigGuard guard;
  setConfigValue("humanReadableFormat", "false");
  zek::Content c;
  c.Key = "k";
  c.Size = 3;
  // The summary speaks of the bucket when the prefix is empty and of "prefix [p]" when one is
  // given. The two calls with the marker m1 differ only in the line's wording, "Next marker is:"
  // against the older "Next marker:".
  EXPECT_EQ(Captured([&] { printListObjectsResultNew({}, {c}, true, false, "", "b", "", "", ""); }),
            "Object list:\nzek://b/k\n\nTotal size of bucket is: 3B\nFolder number: 0\nFile number: 1\n");
  EXPECT_EQ(
      Captured([&] { printListObjectsResultNew({"f/"}, {}, true, false, "", "b", "p", "", ""); }),
      "Folder list:\nzek://b/f/\n\nTotal size of prefix [p] is: 0B\nFolder number: 1\nFile number: 0\n");
  EXPECT_EQ(Captured([&] { printListObjectsResultNew({}, {}, false, false, "", "b", "p", "m1", ""); }),
            "Next marker is: m1\nFolder number: 0\nFile number: 0\n");
  EXPECT_EQ(Captured([&] { printListObjectsResult({}, {}, false, false, "", "b", "p", "m1", ""); }),
            "Next marker: m1\nFolder number: 0\nFile number: 0\n");
}

TEST(LsOptionsTest, OptionsTheFeatureTableSwitchesOff) {
  // The order matters: initLsNew must run between the change of the shared table and its reset.
  // The command keeps the options it was built with, so parse still refuses -failed after the
  // defaults are back, and the reset keeps the change from later tests.
  command::SetDefaultFeatureMap();
  command::FeatureTable().Features["ls"].ParamConstrains = std::vector<std::string>{"failed", "sc"};
  command::FeatureTable().GlobalFeatures["payer"].Enabled = false;
  auto cmd = initLsNew();
  command::SetDefaultFeatureMap();
  Error err;
  const std::string out = Captured([&] { err = cmd->parse({"-failed"}); });
  EXPECT_TRUE(err.Is(InvalidArgsError));
  EXPECT_NE(out.find("Error: flag provided but not defined: -failed\n"), std::string::npos) << out;
  // The error line also ends in "-failed" and a line break, but with one blank before it. The two
  // leading blanks make the search hit a help entry only.
  EXPECT_EQ(out.find("  -failed\n"), std::string::npos) << "no help entry for a switched-off option";
  EXPECT_EQ(out.find("  -sc\n"), std::string::npos);
  EXPECT_EQ(out.find("-payer"), std::string::npos);
  EXPECT_NE(out.find("  zektool ls [-s] [-limit=1] [-j=1] [-config=xxx]"), std::string::npos) << out;
  // An option left on still has its entry, so the missing ones above are not just the result of a
  // help text that was never printed.
  EXPECT_NE(out.find("  -j\n"), std::string::npos);
}

// ---- The v2-line variant against the emulator --------------------------------------

std::string AfterHint(const std::string& out) {
  // A command's output opens with a hint that starts with a CR and ends at the first empty line;
  // the text after it is returned. Any other opening gets the mark "<no hint>", so the comparison
  // fails and shows the full output.
  const size_t end = out.find("\n\n");
  if (end == std::string::npos || (end > 0 && out[0] != '\r')) return "<no hint>" + out;
  return out.substr(end + 2);
}

class LsV2Test : public EmulatorSuite {
 protected:
  std::string extraSettings() const override { return "humanReadableFormat=true\n"; }
  // Each run builds a new command, so options parsed in one run cannot leak into the next.
  std::pair<Error, std::string> Ls(std::vector<std::string> args) { return Run(initLs(), std::move(args)); }
  static void Put(const std::string& path, const std::string& body = "") {
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_EQ(emu_->Raw("PUT", path, {}, body).status, 200) << path;
  }
};

TEST_F(LsV2Test, ScreensOfTheOlderLine) {
  Put("/lsb");
  Put("/lsb/a.txt", "hello");
  Put("/lsb/dir/", "");
  Put("/lsb/dir/b.txt", "x");
  // The limit of 2 takes a.txt and dir/ in key order. The last of them, dir/, becomes the marker,
  // and dir/b.txt is left for a next page.
  auto [err, out] = Ls({"zek://lsb", "-s", "-limit=2"});
  EXPECT_FALSE(err) << out;
  EXPECT_EQ(AfterHint(out),
            "Folder list:\nzek://lsb/dir/\n\nObject list:\nzek://lsb/a.txt\n\n"
            "Next marker: dir/\nFolder number: 1\nFile number: 1\n");
  std::tie(err, out) = Ls({"zek://lsb/dir/", "-s"});
  EXPECT_EQ(AfterHint(out),
            "Folder list:\nzek://lsb/dir/\n\nObject list:\nzek://lsb/dir/b.txt\n\n"
            "Total size of prefix [dir/]: 1B\nFolder number: 1\nFile number: 1\n");

  ASSERT_EQ(emu_->Raw("PUT", "/lsb?versioning", {},
                      "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
                .status,
            200);
  // Versioning is on by now, so the first a.txt stays as an older version: "hello" and "again" are
  // 5 bytes each, the 10B below.
  Put("/lsb/a.txt", "again");
  std::tie(err, out) = Ls({"zek://lsb/a", "-v", "-s", "-bf=raw"});
  EXPECT_FALSE(err);
  EXPECT_EQ(AfterHint(out),
            "Versioning Object list:\nzek://lsb/a.txt\nzek://lsb/a.txt\n\n"
            "Total size of prefix [a]: 10B\nFolder number: 0\nVersion file number: 2\n"
            "Delete marker number: 0\n");

  auto init = emu_->Raw("POST", "/lsb/up?uploads");
  std::smatch m;
  // The match points into init.body, so init has to outlive m. Two entries mean the whole match
  // and the id; without a match m is empty and the assertion stops the test.
  std::regex_search(init.body, m, std::regex("<UploadId>([^<]+)</UploadId>"));
  ASSERT_EQ(m.size(), 2u);
  std::tie(err, out) = Ls({"zek://lsb", "-m", "-s"});
  EXPECT_EQ(AfterHint(out),
            "Upload list:\nzek://lsb/up " + m[1].str() + "\n\nFolder number: 0\nUpload number: 1\n");

  // Only current objects count: 5 bytes of a.txt, 0 of dir/ and 1 of dir/b.txt make 6B. The older
  // version of a.txt and the open upload add nothing.
  std::tie(err, out) = Ls({"zek://lsb", "-du"});
  EXPECT_EQ(AfterHint(out),
            "Remove the -du parameter to view more information\n[DU] Total bucket size: 6B\n");
}

TEST_F(LsV2Test, AFailedPagePrintsTheOlderLinesError) {
  Put("/lsb");
  // The empty key aims the rule at the request for the bucket itself, which is the listing.
  emu_->AddRule(
      R"({"method":"GET","bucket":"lsb","key":"","status":403,"code":"AccessDenied","message":"aws no"})");
  auto [err, out] = Ls({"zek://lsb"});
  EXPECT_TRUE(err.Is(UncompeletedError));
  // A search from position 0 that must return 0 is a test of the beginning only. The text stops
  // before the request id, whose value the test does not know.
  EXPECT_TRUE(AfterHint(out).rfind(
                  "Error: Status [403], error code [AccessDenied], error message [ no], request id [", 0) ==
              0)
      << out;
}

}  // namespace
}  // namespace command
