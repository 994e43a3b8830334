// The ls command run as a user runs it, against the emulator, on both
// addressing and signing styles: an IPv4 endpoint (path style, S3 V2
// signature) and a host name under ".localhost" (virtual-host style, the
// service's native signature). Each case compares whole screens.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "e2e_support.h"
#include "support/emulator.h"
#include "support/sandbox.h"

namespace {

using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

using e2e::Style;

// A value left-aligned in a column of `width` characters (code points).
std::string Col(const std::string& value, size_t width) {
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "caf\xc3\xa9" is 5
  // bytes but 4 columns wide. A value as wide as the column or wider comes back unchanged, neither
  // cut nor followed by a space: a quoted ETag of 34 characters simply overruns a column of 20.
  size_t points = 0;
  for (unsigned char c : value) points += (c & 0xC0) != 0x80;
  return points >= width ? value : value + std::string(width - points, ' ');
}

// The screen after the busy hint: the hint rewrites one line ("\r...", or
// nothing when the listing ended before its first draw) and ends with an
// empty line.
std::string AfterHint(const std::string& out) {
  // The first empty line ends the hint, so "\n\nObject list:" (end is 0) and "\r...\n\nObject
  // list:" both give "Object list:". On a malformed start the text is returned with a tag in
  // front, so the caller's comparison fails and shows the whole output.
  const size_t end = out.find("\n\n");
  if (end == std::string::npos) return "<hint not ended>" + out;
  // Without this check a screen that has no hint would lose everything up to its own first empty
  // line, and the mismatch would be hard to read.
  if (end > 0 && out[0] != '\r') return "<no hint>" + out;
  return out.substr(end + 2);
}

// Times of the listing replaced by a stand-in of the same width.
std::string NoTimes(const std::string& text) {
  // The replacement has the 20 characters of a time such as 2024-01-01T00:00:00Z, so the padding
  // printed by the tool still lines up with Col(T, 30), which adds 10 spaces.
  static const std::regex kIso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
  return std::regex_replace(text, kIso, "TTTT-TT-TTTTT:TT:TTZ");
}
// Must stay equal to the replacement text in NoTimes: the expected rows are built from it and
// compared with the replaced output.
const std::string T = "TTTT-TT-TTTTT:TT:TTZ";

// Lines joined, each ending with a line break.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The double quotes belong to the ETag as it is printed, which makes each of these 34 characters
// wide: they overrun the 20 wide column of the table and get 11 spaces in the 45 wide one of
// -format=default.
const std::string kHelloEtag = "\"5d41402abc4b2a76b9719d911017c592\"";  // "hello"
const std::string kXEtag = "\"9dd4e461268c8034f5c8564e155c67a6\"";      // "x"
const std::string kEmptyEtag = "\"d41d8cd98f00b204e9800998ecf8427e\"";  // ""

// Runs every case once for each Style. Buckets and objects are made through unsigned raw requests
// to the emulator, then the tool runs in the sandbox with signed ones, and the two kinds are told
// apart in the journal by their auth value.
class LsTest : public testing::TestWithParam<Style> {
 protected:
  // One emulator serves all the cases of the suite, in both styles, so whatever a case leaves in
  // it lasts until the Reset in SetUp.
  static void SetUpTestSuite() {
    EmulatorOptions options;
    options.allowAnonymous = true;  // the layout is made with unsigned requests
    // The service's own host name is "zek.localhost" alone: a request to it
    // (the bucket listing) is not one to a bucket "zek" under "localhost".
    options.extraArgs = {"--host-base", "zek.localhost"};
    emu_ = new Emulator(options);
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  // The tool writes its own default configuration first, and only then can the file be read and
  // changed. Lines whose name is not handled below are kept as the tool wrote them. The loop
  // replaces lines but adds none, so a setting has to be in the default file to take effect here.
  void SetUp() override {
    emu_->Reset(true);
    box_.Zektool({"version"});  // writes the default configuration
    std::string text;
    for (const auto& line : assist::Split(testsupport::ReadFile(box_.path(".zektoolconfig")), "\n")) {
      if (line.empty()) continue;
      const std::string name = line.substr(0, line.find('='));
      if (name == "endpoint") {
        text += "endpoint=" + endpoint() + "\n";
      } else if (name == "ak") {
        text += "ak=AK\n";
      } else if (name == "sk") {
        // The pair only has to make the tool sign its requests; the layout's requests carry no
        // signature, and ExpectAddressing relies on that difference.
        text += "sk=SK\n";
      } else if (name == "maxRetryCount") {
        // With no retries a refused request is sent once, so a reply set by a rule ends the run at
        // once and the journal holds one entry for each page asked for.
        text += "maxRetryCount=0\n";
      } else if (name == "showStartTime") {
        text += "showStartTime=false\n";
      } else {
        text += line + "\n";
      }
    }
    testsupport::WriteFile(box_.path(".zektoolconfig"), text);
  }

  // The host name has to match the --host-base given to the emulator: bucket "lsb" is then
  // addressed as lsb.zek.localhost. The port is known only once the emulator runs, so the address
  // is put together for each case.
  std::string endpoint() const {
    return GetParam().hostName ? "http://zek.localhost:" + std::to_string(emu_->port()) : emu_->endpoint();
  }
  // The name every request of the run went to: a bucket in the host name
  // (virtual-host style) or in the path.
  void ExpectAddressing(const std::string& bucket) {
    // Looks only at what the journal holds, so call it after the runs and before any ClearJournal.
    for (const auto& r : emu_->Journal()) {
      if (r.bucket != bucket || r.auth != "header") continue;  // the layout's requests are unsigned
      if (GetParam().hostName) {
        EXPECT_TRUE(assist::HasPrefix(r.host, bucket + ".zek.localhost")) << r.host;
        EXPECT_TRUE(assist::HasPrefix(r.Header("authorization"), "ZEK ")) << r.Header("authorization");
      } else {
        EXPECT_TRUE(assist::HasPrefix(r.target, "/" + bucket)) << r.target;
        // The space after "AWS" matters: it accepts the V2 form "AWS key:signature" and refuses a
        // V4 header, which starts with "AWS4-HMAC-SHA256".
        EXPECT_TRUE(assist::HasPrefix(r.Header("authorization"), "AWS ")) << r.Header("authorization");
      }
    }
  }

  // ASSERT_EQ returns from this helper only, not from the test that calls it, and it needs a
  // function returning void. Put and Initiate return a value and therefore use EXPECT_EQ.
  static void Bucket(const std::string& name) { ASSERT_EQ(emu_->Raw("PUT", "/" + name).status, 200); }
  // The key is escaped for the request target, so that "p%41" or a key with a line break is stored
  // byte for byte. The result is the version id from the reply header, which matters to the cases
  // that turn versioning on.
  static std::string Put(const std::string& bucket, const std::string& key, const std::string& data) {
    auto r = emu_->Raw("PUT", "/" + bucket + "/" + e2e::EscapeKey(key), {}, data);
    EXPECT_EQ(r.status, 200) << key << r.body;
    return r.Header("x-amz-version-id");
  }
  // Starts a multipart upload and leaves it open, with no part sent, so that it shows up in an
  // upload listing. The id is cut out of the XML reply; with no match the result is empty and the
  // expected screens built from it will not fit.
  static std::string Initiate(const std::string& bucket, const std::string& key) {
    auto r = emu_->Raw("POST", "/" + bucket + "/" + e2e::EscapeKey(key) + "?uploads");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    std::regex_search(r.body, m, std::regex("<UploadId>([^<]+)</UploadId>"));
    return m.size() > 1 ? m[1].str() : "";
  }
  // The usual bucket: two objects and a folder object.
  static void Layout() {
    Bucket("lsb");
    // The sizes give the totals of the screens: 5 + 0 + 1 = 6B for the bucket and 0 + 1 = 1B under
    // dir/. The key ending in "/" counts as a folder, which leaves two files.
    Put("lsb", "a.txt", "hello");
    Put("lsb", "dir/", "");
    Put("lsb", "dir/b.txt", "x");
  }

  RunResult Ls(std::vector<std::string> args) {
    args.insert(args.begin(), "ls");
    return box_.Zektool(args);
  }

  static Emulator* emu_;
  // GoogleTest builds a new fixture object for each test, so every case has a sandbox and a
  // configuration of its own, unlike the shared emulator.
  Sandbox box_;
};

Emulator* LsTest::emu_ = nullptr;

// One listing form per row: the arguments and the screen after the hint.
struct Screen {
  const char* name;
  std::vector<std::string> args;
  std::string expected;
};

// The rows share one layout, which works because listing changes nothing. The addressing check
// comes last and so covers the signed requests of all the rows.
TEST_P(LsTest, ObjectListingScreens) {
  Layout();
  // The last column is padded too, so trailing spaces are part of the expected screen. Widths here
  // and in the rows below have to change together.
  const std::string objectHeader =
      Col("key", 50) + Col("LastModified", 30) + Col("Size", 10) + Col("StorageClass", 20) + Col("ETag", 20);
  const std::string formatHeader =
      Col("LastModified", 25) + Col("Size", 20) + Col("StorageClass", 15) + Col("ETag", 45) + Col("Key", 20);
  // The limit counts folders and files alike, in key order a.txt, dir/, dir/b.txt. With -limit=2
  // the first two are taken, giving one file, one folder and the marker dir/, and no total is
  // printed because the listing is partial. From -marker=dir/ only dir/b.txt is left, 1B. With
  // -limit=3 the limit falls exactly on the last key, so the screen is that of a full listing: a
  // total and no next marker.
  const std::vector<Screen> screens = {
      {"short",
       {"zek://lsb", "-s"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", "zek://lsb/a.txt", "zek://lsb/dir/b.txt",
              "", "Total size of bucket is: 6B", "Folder number: 1", "File number: 2"})},
      {"table",
       {"zek://lsb"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", objectHeader,
              Col("zek://lsb/a.txt", 50) + Col(T, 30) + Col("5B", 10) + Col("standard", 20) +
                  Col(kHelloEtag, 20),
              "",
              Col("zek://lsb/dir/b.txt", 50) + Col(T, 30) + Col("1B", 10) + Col("standard", 20) +
                  Col(kXEtag, 20),
              "", "Total size of bucket is: 6B", "Folder number: 1", "File number: 2"})},
      {"format",
       {"zek://lsb/dir/", "-format=default", "-bf=raw"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", formatHeader,
              Col(T, 25) + Col("1B", 20) + Col("standard", 15) + Col(kXEtag, 45) +
                  Col("zek://lsb/dir/b.txt", 20),
              "", "Total size of prefix [dir/] is: 1B", "Folder number: 1", "File number: 1"})},
      {"dir without a trailing slash",
       {"zek://lsb/dir", "-d", "-s"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", "zek://lsb/dir/b.txt", "",
              "Folder number: 1", "File number: 1"})},
      {"dir at the top",
       {"zek://lsb", "-d", "-s"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", "zek://lsb/a.txt", "", "Folder number: 1",
              "File number: 1"})},
      {"du of the bucket",
       {"zek://lsb", "-du"},
       Lines({"Remove the -du parameter to view more information", "[DU] Total bucket size: 6B"})},
      {"du of a prefix",
       {"zek://lsb/dir", "-du", "-bf=raw"},
       Lines({"Remove the -du parameter to view more information", "[DU] Total prefix [dir] size: 1B"})},
      // No delimiter: the page names no next marker, the listing goes on
      // after its last key.
      {"limit",
       {"zek://lsb", "-s", "-limit=2"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", "zek://lsb/a.txt", "",
              "Next marker is: dir/", "Folder number: 1", "File number: 1"})},
      {"marker",
       {"zek://lsb", "-s", "-limit=2", "-marker=dir/"},
       Lines({"Object list:", "zek://lsb/dir/b.txt", "", "Total size of bucket is: 1B", "Folder number: 0",
              "File number: 1"})},
      {"limit that ends with the bucket",
       {"zek://lsb", "-s", "-limit=3"},
       Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", "zek://lsb/a.txt", "zek://lsb/dir/b.txt",
              "", "Total size of bucket is: 6B", "Folder number: 1", "File number: 2"})},
      {"empty prefix",
       {"zek://lsb/none/"},
       Lines({"Total size of prefix [none/] is: 0B", "Folder number: 0", "File number: 0"})},
  };
  // Plain EXPECT checks let the remaining rows run after a mismatch, and the row's name in the
  // message tells which one failed.
  for (const auto& s : screens) {
    RunResult r = Ls(s.args);
    EXPECT_EQ(r.exitCode, 0) << s.name << "\n" << r.out << r.err;
    EXPECT_EQ(NoTimes(AfterHint(r.out)), s.expected) << s.name;
  }
  ExpectAddressing("lsb");
}

// The rule cuts the first two replies to two keys and then runs out, so five keys come as k0 k1,
// k2 k3 and k4. That makes three requests, the later two carrying marker=k1 and marker=k3.
TEST_P(LsTest, PagesFollowTheLimitAndTheLastKey) {
  Bucket("pages");
  for (int i = 0; i < 5; ++i) Put("pages", assist::Sprintf("k%d", i), "x");
  // Drops the five uploads from the journal, so that the request count below is that of the tool's
  // run alone.
  emu_->ClearJournal();
  // Pages of two: each names no next marker, so the next one starts after
  // its last key.
  emu_->AddRule(R"({"method":"GET","bucket":"pages","key":"","truncate_listing":2,"times":2})");
  RunResult r = Ls({"zek://pages", "-s", "-limit=0"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(AfterHint(r.out), Lines({"Object list:", "zek://pages/k0", "zek://pages/k1", "zek://pages/k2",
                                     "zek://pages/k3", "zek://pages/k4", "", "Total size of bucket is: 5B",
                                     "Folder number: 0", "File number: 5"}));
  std::vector<std::string> targets;
  for (const auto& j : emu_->Journal()) targets.push_back(j.target);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].find("marker="), std::string::npos) << targets[0];
  EXPECT_NE(targets[1].find("marker=k1"), std::string::npos) << targets[1];
  EXPECT_NE(targets[2].find("marker=k3"), std::string::npos) << targets[2];
  // For objects -limit=0 means no limit, and the tool then leaves the page size to the service.
  // BucketScreens shows that the same value lists nothing when buckets are listed.
  for (const auto& t : targets) EXPECT_EQ(t.find("max-keys"), std::string::npos) << t;
}

// The bucket is empty, so the first reply ends the listing and exactly one request is expected.
// Its max-keys shows that a limit of 1500 is capped at 1000 for a page.
TEST_P(LsTest, LimitAsksForPagesOfAThousandAndTheRest) {
  Bucket("big");
  emu_->ClearJournal();
  RunResult r = Ls({"zek://big", "-limit=1500"});
  EXPECT_EQ(r.exitCode, 0);
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_NE(journal[0].target.find("max-keys=1000"), std::string::npos) << journal[0].target;
  // A huge limit asks for one page of a thousand and allocates nothing for
  // the rest.
  emu_->ClearJournal();
  // The value is the largest signed 64-bit integer, so any arithmetic that adds to the limit would
  // overflow.
  r = Ls({"zek://big", "-s", "-limit=9223372036854775807"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(AfterHint(r.out), Lines({"Total size of bucket is: 0B", "Folder number: 0", "File number: 0"}));
}

TEST_P(LsTest, DuSumsTheWholePrefixOrSaysItIsPartial) {
  Bucket("dub");
  for (int i = 0; i < 5; ++i) Put("dub", assist::Sprintf("k%d", i), "abc");
  // The default limit does not cut a -du sum.
  emu_->AddRule(R"({"method":"GET","bucket":"dub","key":"","truncate_listing":2,"times":2})");
  // Five objects of 3 bytes arrive in pages of 2, 2 and 1 keys, and the sum must span all of them:
  // 15B.
  RunResult whole = Ls({"zek://dub", "-du"});
  EXPECT_EQ(whole.exitCode, 0);
  EXPECT_EQ(AfterHint(whole.out),
            Lines({"Remove the -du parameter to view more information", "[DU] Total bucket size: 15B"}));
  // The earlier rule was used up by the two cut pages of the first run. This one cuts a single
  // page to k0 and k1, so the sum stops at 2 x 3 = 6B and the warning names k1 as the place to go
  // on from.
  emu_->AddRule(R"({"method":"GET","bucket":"dub","key":"","truncate_listing":2,"times":1})");
  RunResult part = Ls({"zek://dub", "-du", "-limit=2"});
  EXPECT_EQ(part.exitCode, 0);
  EXPECT_EQ(AfterHint(part.out),
            Lines({"Remove the -du parameter to view more information", "[DU] Total bucket size: 6B",
                   "Warn: The size covers only the first 2 entries (-limit), the listing goes on after "
                   "marker [k1]"}));
}

TEST_P(LsTest, KeysListExactlyAsStored) {
  Bucket("odd");
  // Each key breaks under a different mistake: "p%41" turns into "pA" if it is decoded once too
  // often, "x+y" into "x y" if a plus is read as a space, and the tab and the line break would
  // spoil the layout of the screen if printed raw.
  const std::vector<std::string> keys = {"a b",       "caf\xc3\xa9", "p%41", "x+y",
                                         "tab\there", "line\nbreak", "z/"};
  // Every object holds one byte, "z/" included, yet the total expected below is 6B for seven keys:
  // the size of a folder object is not added.
  for (const auto& k : keys) Put("odd", k, "1");
  RunResult r = Ls({"zek://odd", "-s"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Control bytes are escaped on the console, as in the report files.
  EXPECT_EQ(AfterHint(r.out), Lines({"Folder list:", "zek://odd/z/", "", "Object list:", "zek://odd/a b",
                                     "zek://odd/caf\xc3\xa9", "zek://odd/line\\x0abreak", "zek://odd/p%41",
                                     "zek://odd/tab\\x09here", "zek://odd/x+y", "",
                                     "Total size of bucket is: 6B", "Folder number: 1", "File number: 6"}));
  // In the table, a URL that holds a character outside printable ASCII goes
  // on a line of its own.
  RunResult table = Ls({"zek://odd/caf"});
  // The URL has only 14 characters and would fit the column of 50, so it is the accented letter
  // alone that moves it to its own line. The prefix "caf" keeps the other odd keys out of this
  // table.
  EXPECT_EQ(NoTimes(AfterHint(table.out)),
            Lines({"Object list:",
                   Col("key", 50) + Col("LastModified", 30) + Col("Size", 10) + Col("StorageClass", 20) +
                       Col("ETag", 20),
                   "zek://odd/caf\xc3\xa9",
                   Col("", 50) + Col(T, 30) + Col("1B", 10) + Col("standard", 20) +
                       Col("\"c4ca4238a0b923820dcc509a6f75849b\"", 20),
                   "", "Total size of prefix [caf] is: 1B", "Folder number: 0", "File number: 1"}));
}

TEST_P(LsTest, VersionScreens) {
  Bucket("verb");
  ASSERT_EQ(emu_->Raw("PUT", "/verb?versioning", {},
                      "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
                .status,
            200);
  // The order of these requests fixes the order on the screens, which is newest first: delete
  // marker, then "x", then "hello". The ids are chosen by the emulator, so the expected text is
  // built from the replies.
  const std::string v1 = Put("verb", "k", "hello");
  const std::string v2 = Put("verb", "k", "x");
  // Deleting without a version id in a versioned bucket removes nothing: it adds a delete marker,
  // whose own id comes back in the header.
  auto del = emu_->Raw("DELETE", "/verb/k");
  const std::string dm = del.Header("x-amz-version-id");
  ASSERT_FALSE(v1.empty());
  ASSERT_FALSE(dm.empty());

  RunResult shortForm = Ls({"zek://verb", "-v", "-s"});
  EXPECT_EQ(shortForm.exitCode, 0);
  // Both versions count towards the size, 5 + 1 = 6B, although the newest entry of the key is a
  // delete marker. The marker itself has no size and is counted apart.
  EXPECT_EQ(AfterHint(shortForm.out),
            Lines({"Versioning Object list:", "zek://verb/k", "zek://verb/k", "",
                   "DeleteMarker list:", "zek://verb/k", "", "Total size of bucket: 6B", "Folder number: 0",
                   "Versioning file number: 2", "DeleteMarker number: 1"}));

  RunResult table = Ls({"zek://verb", "-v"});
  EXPECT_EQ(
      NoTimes(AfterHint(table.out)),
      Lines(
          {"Versioning Object list:",
           Col("Key", 30) + Col("VersionId", 40) + Col("LastModified", 30) + Col("Size", 10) +
               Col("StorageClass", 20) + Col("ETag", 20),
           "zek://verb/k",
           Col("", 30) + Col(v2, 40) + Col(T, 30) + Col("1B", 10) + Col("standard", 20) + Col(kXEtag, 20), "",
           "zek://verb/k",
           Col("", 30) + Col(v1, 40) + Col(T, 30) + Col("5B", 10) + Col("standard", 20) + Col(kHelloEtag, 20),
           "", "DeleteMarker list:",
           Col("Key", 30) + Col("VersionId", 40) + Col("LastModified", 30) + Col("StorageClass", 20),
           "zek://verb/k", Col("", 30) + Col(dm, 40) + Col(T, 30) + Col("standard", 20), "",
           "Total size of bucket: 6B", "Folder number: 0", "Versioning file number: 2",
           "DeleteMarker number: 1"}));

  // The newest entry of a key comes first: the delete marker, then the
  // versions; the limit ends the listing with both next markers.
  RunResult format = Ls({"zek://verb", "-v", "-format=default", "-limit=2"});
  EXPECT_EQ(NoTimes(AfterHint(format.out)),
            Lines({"Versioning Object list:",
                   Col("LastModified", 25) + Col("Size", 20) + Col("StorageClass", 15) + Col("ETag", 45) +
                       Col("VersionId", 35) + Col("Key", 20),
                   Col(T, 25) + Col("1B", 20) + Col("standard", 15) + Col(kXEtag, 45) + Col(v2, 35) +
                       Col("zek://verb/k", 20),
                   "", "DeleteMarker list:",
                   Col("LastModified", 25) + Col("StorageClass", 15) + Col("VersionId", 35) + Col("Key", 20),
                   Col(T, 25) + Col("standard", 15) + Col(dm, 35) + Col("zek://verb/k", 20), "",
                   "Next key marker: k", "Next version id marker: " + v2, "Folder number: 0",
                   "Versioning file number: 1", "DeleteMarker number: 1"}));
  // Both markers are needed to resume inside one key. Listing goes on after version v2 of k, so
  // only the oldest version, 5B, is left.
  RunResult rest = Ls({"zek://verb", "-v", "-s", "-marker=k", "-versionIdMarker=" + v2});
  EXPECT_EQ(AfterHint(rest.out),
            Lines({"Versioning Object list:", "zek://verb/k", "", "Total size of bucket: 5B",
                   "Folder number: 0", "Versioning file number: 1", "DeleteMarker number: 0"}));
}

TEST_P(LsTest, UploadScreens) {
  Layout();
  const std::string u1 = Initiate("lsb", "up/one");
  const std::string u2 = Initiate("lsb", "up/two");
  const std::string longKey = "up/" + std::string(50, 'l');
  const std::string u3 = Initiate("lsb", longKey);
  // An upload whose key ends in "/" is listed as a folder without its id, which is why the result
  // is not kept. Uploads sort by key, not by start: folder/, lll..., one, two.
  Initiate("lsb", "up/folder/");
  const std::string header =
      Col("Key", 50) + Col("Initiated", 30) + Col("StorageClass", 20) + Col("UploadId", 20);

  RunResult m = Ls({"zek://lsb/up/", "-m"});
  EXPECT_EQ(m.exitCode, 0) << m.out;
  EXPECT_EQ(NoTimes(AfterHint(m.out)),
            Lines({"Folder list:", "zek://lsb/up/folder/", "", "Upload list:", header, "zek://lsb/" + longKey,
                   Col("", 50) + Col(T, 30) + Col("standard", 20) + Col(u3, 20), "",
                   Col("zek://lsb/up/one", 50) + Col(T, 30) + Col("standard", 20) + Col(u1, 20), "",
                   Col("zek://lsb/up/two", 50) + Col(T, 30) + Col("standard", 20) + Col(u2, 20), "",
                   "Folder number: 1", "Upload number: 3"}));

  // -v has no effect on an upload listing.
  RunResult withVersions = Ls({"zek://lsb/up/", "-m", "-v"});
  EXPECT_EQ(AfterHint(withVersions.out), AfterHint(m.out));

  // The folder uses up one of the two entries, so only one upload is shown, and the listing stops
  // with a key marker and an upload id marker that belong together.
  RunResult limited = Ls({"zek://lsb/up/", "-m", "-s", "-limit=2"});
  EXPECT_EQ(AfterHint(limited.out),
            Lines({"Folder list:", "zek://lsb/up/folder/", "",
                   "Upload list:", "zek://lsb/" + longKey + " " + u3, "", "Next keyMarker: " + longKey,
                   "Next uploadIdMarker: " + u3, "Folder number: 1", "Upload number: 1"}));

  RunResult next = Ls({"zek://lsb/up/", "-m", "-s", "-marker=" + longKey, "-uploadIdMarker=" + u3});
  EXPECT_EQ(AfterHint(next.out), Lines({"Upload list:", "zek://lsb/up/one " + u1, "zek://lsb/up/two " + u2,
                                        "", "Folder number: 0", "Upload number: 2"}));

  // The prefix need not end at a slash: "up/t" picks out up/two alone.
  RunResult formatted = Ls({"zek://lsb/up/t", "-m", "-format=default"});
  EXPECT_EQ(NoTimes(AfterHint(formatted.out)),
            Lines({"Upload list:",
                   Col("Initiated", 25) + Col("StorageClass", 15) + Col("UploadId", 40) + Col("Key", 50),
                   Col(T, 25) + Col("standard", 15) + Col(u2, 40) + Col("zek://lsb/up/two", 50), "",
                   "Folder number: 0", "Upload number: 1"}));

  // -a: the objects, an empty line, then the uploads, each with its hint.
  RunResult both = Ls({"zek://lsb/dir/", "-a", "-s"});
  EXPECT_EQ(both.exitCode, 0);
  const std::string afterObjects = AfterHint(both.out);
  // The last empty element is the line between the two listings. It has to be part of this text,
  // so that what follows starts exactly at the second hint.
  const std::string objects =
      Lines({"Folder list:", "zek://lsb/dir/", "", "Object list:", "zek://lsb/dir/b.txt", "",
             "Total size of prefix [dir/] is: 1B", "Folder number: 1", "File number: 1", ""});
  // Has to be an ASSERT: the substr below throws if the output is shorter than the expected object
  // part.
  ASSERT_TRUE(assist::HasPrefix(afterObjects, objects)) << afterObjects;
  EXPECT_EQ(AfterHint(afterObjects.substr(objects.size())), Lines({"Folder number: 0", "Upload number: 0"}));
}

TEST_P(LsTest, RefusedArgumentsAndFailedRequests) {
  Layout();
  struct Refusal {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Refusal> refusals = {
      {{"-format=json"}, "Error: Invalid format [json], possible values are:[default]\n"},
      {{"zek://lsb", "-format=json"}, "Error: Invalid format [json], possible values are:[default]\n"},
      {{"zek://lsb", "-bf=kb"}, "Error: Invalid bf [kb], possible values are:[human-readable|raw]\n"},
      {{"zek://lsb", "-payer=owner"}, "Error: Invalid payer [owner], possible values are:[requester]\n"},
      {{"zek://"}, "Error: cloud_url [zek://] is not in well format\n"},
      {{"zek://A_b"}, "Error: bucket [A_b] in cloud_url [zek://A_b] is not in well format\n"},
  };
  // The output is compared without AfterHint, since a refused argument ends the run before any
  // hint is drawn. Exit code 3 stands for such refusals, 8 for requests that failed.
  for (const auto& c : refusals) {
    RunResult r = Ls(c.args);
    EXPECT_EQ(r.exitCode, 3) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // Only the first line of the help and the closing error are compared, so the help text between
  // them can change freely.
  RunResult badOption = Ls({"zek://lsb", "-x"});
  EXPECT_EQ(badOption.exitCode, 3);
  EXPECT_TRUE(
      assist::HasPrefix(badOption.out, "Summary:\n  list buckets or objects/multipart uploads in a bucket\n"))
      << badOption.out;
  EXPECT_TRUE(assist::HasSuffix(badOption.out, "Error: flag provided but not defined: -x\n"))
      << badOption.out;

  RunResult extra = Ls({"zek://lsb", "zek://other"});
  EXPECT_EQ(extra.exitCode, 3);
  EXPECT_TRUE(assist::HasPrefix(extra.out, "Summary:\n")) << extra.out;
  EXPECT_TRUE(
      assist::HasSuffix(extra.out, "Error: Invalid args \"[zek://other]\", please refer to help doc\n"))
      << extra.out;

  // A refusal on the second page: nothing listed is printed, the run is
  // uncompleted, the message is cleaned.
  emu_->AddRule(R"({"method":"GET","bucket":"lsb","key":"","truncate_listing":1,"times":1})");
  // The query condition makes this rule match only a request with a marker, that is the second
  // page. The first page, cut to one key by the rule above, succeeds and forces that second
  // request.
  emu_->AddRule(
      R"({"method":"GET","bucket":"lsb","key":"","query":"marker","status":403,"code":"AccessDenied","message":"Denied by AmazonS3 aws"})");
  RunResult failed = Ls({"zek://lsb", "-limit=0"});

  EXPECT_EQ(failed.exitCode, 8);
  const std::string screen = AfterHint(failed.out);
  // The message is expected with "AmazonS3" turned into "S3" and "aws" dropped. The space before
  // "aws" stays, hence "S3 ]".
  EXPECT_TRUE(assist::HasPrefix(
      screen, "Error: Status [403], error code [AccessDenied], error message [Denied by S3 ], request id ["))
      << screen;
  // A single line break means the error is the whole screen; a key listed from the first page
  // would add lines.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 1) << screen;

  // With -a, a failed first listing ends the run before the uploads.
  emu_->ClearJournal();
  RunResult firstFails = Ls({"zek://nosuchbucket", "-a"});
  EXPECT_EQ(firstFails.exitCode, 8);
  EXPECT_TRUE(assist::HasPrefix(AfterHint(firstFails.out), "Error: Status [404], error code [NoSuchBucket]"));
  for (const auto& j : emu_->Journal()) EXPECT_EQ(j.target.find("uploads"), std::string::npos) << j.target;

  RunResult missing = Ls({"zek://nosuchbucket", "-m"});
  EXPECT_EQ(missing.exitCode, 8);
  EXPECT_TRUE(assist::HasPrefix(AfterHint(missing.out), "Error: Status [404], error code [NoSuchBucket]"))
      << missing.out;
}

// The header name follows the signing style: the native one uses the x-zek- prefix, the S3 one
// x-amz-.
TEST_P(LsTest, RequesterPaysTravelsWithEveryPage) {
  Layout();
  // The layout's requests do not carry the header and would fail the check below if they stayed in
  // the journal.
  emu_->ClearJournal();
  RunResult r = Ls({"zek://lsb", "-payer=requester", "-v"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string header = GetParam().hostName ? "x-zek-request-payer" : "x-amz-request-payer";
  auto journal = emu_->Journal();
  // Keeps the loop below from passing without having checked a single request.
  ASSERT_FALSE(journal.empty());
  for (const auto& j : journal) EXPECT_EQ(j.Header(header), "requester") << j.target;
}

TEST_P(LsTest, BucketScreens) {
  Bucket("b-one");
  Bucket("b-with-a-long-name-x");
  RunResult shortForm = Ls({"-s"});
  EXPECT_EQ(shortForm.exitCode, 0) << shortForm.out;
  EXPECT_EQ(shortForm.out, Lines({"zek://b-one", "zek://b-with-a-long-name-x", "Bucket number: 2"}));

  RunResult table = Ls({"-limit=-1", "-du"});
  EXPECT_EQ(
      NoTimes(table.out),
      Lines({Col("Bucket", 25) + Col("CreationDate", 25) + Col("Location", 15) + Col("BucketType", 15),
             Col("zek://b-one", 25) + Col(T, 25) + Col("local", 15) + Col("OBJECT", 15), "",
             "zek://b-with-a-long-name-x", Col("", 25) + Col(T, 25) + Col("local", 15) + Col("OBJECT", 15),
             "", "Bucket number: 2", "The -du parameter is ignored when list buckets"}));

  RunResult format = Ls({"-format=default", "-limit=1"});
  EXPECT_EQ(NoTimes(format.out),
            Lines({Col("CreationDate", 25) + Col("Location", 20) + Col("BucketType", 15) + Col("Bucket", 25),
                   Col(T, 25) + Col("local", 20) + Col("OBJECT", 15) + Col("zek://b-one", 25), "",
                   "Bucket number: 1"}));

  // With -sc the output starts with a busy hint, which the other bucket listings do not have, so
  // AfterHint is needed here. The added StorageClass column comes with a Bucket column of 20
  // instead of 25.
  RunResult sc = Ls({"-sc", "-format=default", "-limit=1"});
  EXPECT_EQ(sc.exitCode, 0);
  EXPECT_EQ(
      NoTimes(AfterHint(sc.out)),
      Lines({Col("CreationDate", 25) + Col("Location", 20) + Col("BucketType", 15) + Col("StorageClass", 15) +
                 Col("Bucket", 20),
             Col(T, 25) + Col("local", 20) + Col("OBJECT", 15) + Col("standard", 15) + Col("zek://b-one", 20),
             "", "Bucket number: 1"}));

  // For buckets a limit of 0 means none at all: the answer is printed without a request, and this
  // line is spelled "Bucket Number", not "Bucket number" as elsewhere.
  emu_->ClearJournal();
  RunResult none = Ls({"-limit=0"});
  EXPECT_EQ(none.out, "Bucket Number: 0\n");
  EXPECT_TRUE(emu_->Journal().empty());
}

TEST_P(LsTest, FailedReports) {
  const std::string dir = box_.path("out");
  ASSERT_EQ(testsupport::Shell("mkdir -p '" + dir + "/sub'"), 0);
  // The position in the list is the minute of the modification time set below. All names carry the
  // same time stamp, so only the file's own time can decide which report is newer. Of the five,
  // t1, t3 and t5 qualify, and -limit=2 leaves t3 and t5.
  const std::vector<std::string> files = {
      "cp_failed_report_20240101000000_t1.txt", "mv_failed_report_20240101000000_t2.txt",
      "sync_failed_report_20240101000000_t3.txt", "cp_succeed_report_20240101000000_t4.txt",
      "cp_failed_report_20240101000000_t5.txt"};
  int minute = 0;
  for (const auto& f : files) {
    testsupport::WriteFile(dir + "/" + f, "");
    // The half second shows that fractions are printed. The minute is a single digit after a fixed
    // 0, which holds for up to ten files.
    ASSERT_EQ(testsupport::Shell("touch -d '2024-01-01 00:0" + std::to_string(minute++) + ":00.5 UTC' '" +
                                 dir + "/" + f + "'"),
              0);
  }
  testsupport::RunOptions tz;
  // The ModTime column is printed in the local time zone, so the zone is fixed to get the same
  // screen on every machine.
  tz.env["TZ"] = "UTC";
  RunResult r = box_.Zektool({"ls", "-failed", "-o=" + dir, "-limit=2"}, tz);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The two newest reports of cp and sync, the older first; folders and the
  // reports of other kinds and commands are passed over.
  EXPECT_EQ(r.out, Lines({Col("FileName", 80) + Col("ModTime", 40) + Col("TaskId", 40),
                          Col(files[2], 80) + Col("2024-01-01 00:02:00.5 +0000 UTC", 40) + Col("t3", 40), "",
                          Col(files[4], 80) + Col("2024-01-01 00:04:00.5 +0000 UTC", 40) + Col("t5", 40), "",
                          "Get 2 last modified failed report files.", ""}));
  // A folder without reports is a normal result with a count of 0, while a folder that cannot be
  // opened is an error with exit code 255.
  RunResult empty = box_.Zektool({"ls", "-failed", "-o=" + dir + "/sub"});
  EXPECT_EQ(empty.out, "Get 0 last modified failed report files.\n\n");
  RunResult missing = box_.Zektool({"ls", "-failed", "-o=" + dir + "/nosuch"});
  EXPECT_EQ(missing.exitCode, 255);
  EXPECT_EQ(missing.out, "Error: open " + dir + "/nosuch failed\n");
}

INSTANTIATE_TEST_SUITE_P(Styles, LsTest, testing::Values(Style{"Ipv4Path", false}, Style{"HostNative", true}),
                         [](const testing::TestParamInfo<Style>& info) {
                           // GoogleTest puts this name into the test's own name, so it must be
                           // unique and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
