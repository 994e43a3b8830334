// An object replaced (same size, new ETag) while it is downloaded. A server
// that honours If-Match refuses the later requests (412); one that ignores it
// answers them with the new object's bytes and ETag. Either way the download
// fails as a changed source, keeps no file made of both versions, and a later
// run fetches the new object whole instead of resuming into the old parts.
#include <time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "assist/digest.h"
#include "assist/gofmt.h"
#include "e2e/transfer_e2e.h"

namespace e2e {
namespace {

class ReplacedSourceTest : public TransferE2E {
 protected:
  void SetUp() override { writeConfig({{"showStartTime", "false"}, {"showProgressBar", "false"}}); }

  // Parts of this size, on both endpoints' minimum, cut the objects of the
  // cross-endpoint cases.
  static constexpr size_t kPart = 64 * 1024;
  // Takes `far` as the second endpoint (-crr), and lets this one accept
  // parts of kPart.
  void useSecondEndpoint(const Emulator& far) {
    writeConfig({{"showStartTime", "false"},
                 {"showProgressBar", "false"},
                 {"akCrr", "FARAK"},
                 {"skCrr", "FARSK"},
                 {"endpointCrr", far.endpoint()}});
    emu_.SetMinPartSize(kPart);
  }

  std::string checkpoints() const { return box_.path(".zektool_checkpoint/download"); }
  // GETs of `key` the journal saw since it was cleared.
  int getsOf(const std::string& key) {
    int n = 0;
    for (const auto& r : emu_.Journal()) n += r.method == "GET" && r.key == key ? 1 : 0;
    return n;
  }
  // From its `firstNewGet`th GET on, `emu` answers for `key` with the object
  // "<key>.new" (same size, new ETag), If-Match honoured or ignored; no other
  // rule, and an empty journal.
  static void replaceFrom(Emulator& emu, const std::string& key, int firstNewGet, bool ignoresIfMatch) {
    emu.ClearRules();
    nlohmann::json replaced = {{"method", "GET"},
                               {"key", key},
                               {"attempt", firstNewGet},
                               {"times", -1},
                               {"serve_key", key + ".new"}};
    if (ignoresIfMatch) replaced["ignore_if_match"] = true;
    emu.AddRule(replaced.dump());
    emu.ClearJournal();
  }
};

TEST_F(ReplacedSourceTest, AnObjectReplacedMidDownloadFailsItAndMixesNothing) {
  struct Case {
    const char* name;
    std::string key;
    size_t size;
    std::vector<std::string> options;
    int firstNewGet;  // the GET from which on the server answers with the new object
    bool url;         // the download command of the object's plain URL, else cp
    std::string message;
    int getsAfter;  // GETs of a run that fetches the object whole
  };
  const std::vector<Case> cases = {
      {"parts side by side",
       "parts.bin",
       6 * 64 * 1024,
       {"-threshold=100KB", "-ps=64KB", "-p=4"},
       4,
       false,
       "Source object [parts.bin] in the bucket [bkt] changed",
       6},
      {"sub-ranges of one part",
       "sub.bin",
       4 << 20,
       {"-threshold=1MB", "-ps=8MB", "-p=4"},
       3,
       false,
       "Source object [sub.bin] in the bucket [bkt] changed",
       4},
      {"one request",
       "one.bin",
       64 * 1024,
       {},
       1,
       false,
       "Source object [one.bin] in the bucket [bkt] changed",
       1},
      // The attribute GET is the first; the parts follow.
      {"a URL in parts",
       "url.bin",
       6 * 64 * 1024,
       {"-threshold=100KB", "-ps=64KB", "-p=4"},
       4,
       true,
       "Source object [bkt/url.bin] changed",
       7},
  };
  for (const Case& c : cases) {
    const std::string oldBytes = pattern(c.size, 'a');
    const std::string newBytes = pattern(c.size, 'A');
    const std::string dest = local(c.key);
    std::vector<std::string> args = {c.url ? "download" : "cp",
                                     c.url ? emu_.endpoint() + "/bkt/" + c.key : "zek://bkt/" + c.key, dest};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (!c.url) args.push_back("-f");

    // The same replacement, seen by a server that honours If-Match and by
    // one that ignores it: the same failure.
    for (const bool ignoresIfMatch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ignoresIfMatch ? ", If-Match ignored" : ", If-Match honoured"));
      put("bkt", c.key, oldBytes);
      put("bkt", c.key + ".new", newBytes);
      writeLocal(c.key, "the good old file");
      replaceFrom(emu_, c.key, c.firstNewGet, ignoresIfMatch);

      RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 6) << r.out;
      EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
      EXPECT_FALSE(Contains(r.out, "successfully")) << r.out;
      // The new object was met, and no request was sent again for it.
      int newGets = 0;
      for (const auto& rec : emu_.Journal()) newGets += rec.method == "GET" && rec.fault == "serve_key";
      EXPECT_GE(newGets, 1);
      EXPECT_LE(getsOf(c.key), c.getsAfter);
      EXPECT_EQ(ReadFile(dest), "the good old file");
      EXPECT_TRUE(filesEndingWith(local(""), ".zek.temp").empty())
          << testing::PrintToString(filesEndingWith(local(""), ".zek.temp"));
      EXPECT_TRUE(filesEndingWith(checkpoints(), ".txt").empty())
          << testing::PrintToString(filesEndingWith(checkpoints(), ".txt"));
    }

    // The key now holds the new object for real: a later run fetches it
    // whole, nothing of the old one is taken up.
    SCOPED_TRACE(c.name);
    put("bkt", c.key, newBytes);
    emu_.ClearRules();
    emu_.ClearJournal();
    RunResult again = zek(args);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_TRUE(ReadFile(dest) == newBytes);
    EXPECT_EQ(getsOf(c.key), c.getsAfter);
    EXPECT_TRUE(filesEndingWith(local(""), ".zek.temp").empty());
    EXPECT_TRUE(filesEndingWith(checkpoints(), "").empty());
  }
}

// The same replacement met by a copy from a second endpoint (-crr): the
// source's bytes stream into the destination, so a reply of the new object
// would end up in the copy beside those of the old one. The copy fails as a
// changed source, leaves no object or open upload in the destination and no
// checkpoint, and a later run copies the new object whole.
TEST_F(ReplacedSourceTest, AnObjectReplacedMidCrossEndpointCopyFailsItAndMixesNothing) {
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  useSecondEndpoint(far);
  struct Case {
    const char* name;
    std::string key;
    size_t size;
    std::vector<std::string> options;
    int firstNewGet;  // the source GET from which on the server answers with the new object
    int gets;         // source GETs of a run that copies the object whole
  };
  const std::vector<Case> cases = {
      {"one request", "one.bin", kPart, {}, 1, 1},
      {"parts side by side", "parts.bin", 6 * kPart, {"-threshold=100KB", "-ps=64KB", "-p=4"}, 4, 6},
  };
  const auto sourceGets = [&far](const std::string& key, bool replacedOnly) {
    int n = 0;
    for (const auto& r : far.Journal()) {
      n += r.method == "GET" && r.key == key && (!replacedOnly || r.fault == "serve_key") ? 1 : 0;
    }
    return n;
  };
  for (const Case& c : cases) {
    const std::string oldBytes = pattern(c.size, 'a');
    const std::string newBytes = pattern(c.size, 'A');
    std::vector<std::string> args = {"cp", "zek://far/" + c.key, "zek://dst/" + c.key, "-crr"};
    args.insert(args.end(), c.options.begin(), c.options.end());

    for (const bool ignoresIfMatch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ignoresIfMatch ? ", If-Match ignored" : ", If-Match honoured"));
      put("far", c.key, oldBytes, &far);
      put("far", c.key + ".new", newBytes, &far);
      replaceFrom(far, c.key, c.firstNewGet, ignoresIfMatch);

      RunResult r = zek(args);
      EXPECT_EQ(r.exitCode, 6) << r.out;
      EXPECT_TRUE(Contains(r.out, "Source object [" + c.key + "] in the bucket [far] changed")) << r.out;
      EXPECT_FALSE(Contains(r.out, "successfully")) << r.out;
      // The new object was met, and nothing was read again after it.
      EXPECT_GE(sourceGets(c.key, true), 1);
      EXPECT_LE(sourceGets(c.key, false), c.gets);
      EXPECT_EQ(status("dst", c.key), 404);
      EXPECT_FALSE(Contains(emu_.Uploads(), c.key)) << emu_.Uploads();
      EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), "").empty())
          << testing::PrintToString(filesEndingWith(box_.path(".zektool_checkpoint"), ""));
    }

    // The key now holds the new object for real: a later run copies it
    // whole, no part of the old one is taken up.
    SCOPED_TRACE(c.name);
    put("far", c.key, newBytes, &far);
    far.ClearRules();
    far.ClearJournal();
    RunResult again = zek(args);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_TRUE(get("dst", c.key) == newBytes);
    EXPECT_EQ(sourceGets(c.key, false), c.gets);
    EXPECT_FALSE(Contains(emu_.Uploads(), c.key)) << emu_.Uploads();
    EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), "").empty());
  }
}

// A server that names no version of an object in some of its answers (no
// ETag in its ranged replies, its listing or its HEAD) and ignores If-Match,
// with the object replaced by another of the same size after a few GETs. A
// read in parts is held to the object the first thing that named it: the
// plan's ETag, else the first reply's (sent as If-Match from then on), and a
// reply without a tag to its Last-Modified second and size. The item fails
// as a changed source and leaves no file or object made of both versions;
// where nothing carries a tag and nothing changed, it goes through.
TEST_F(ReplacedSourceTest, APartReadIsHeldToOneObjectWhereATagIsMissing) {
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  useSecondEndpoint(far);
  // A second the objects of the test were not written in: the replacement's.
  const std::string kReplacedAt = "Sat, 01 Jan 2000 00:00:00 GMT";
  // How the object is read: its size and the options that cut it.
  struct Shape {
    size_t size;
    std::vector<std::string> options;
  };
  const Shape side{6 * kPart, {"-threshold=100KB", "-ps=64KB", "-p=4"}};
  // One stream: the first reply is the first GET's.
  const Shape oneStream{6 * kPart, {"-threshold=100KB", "-ps=64KB", "-p=1"}};
  const Shape subRanges{4 << 20, {"-threshold=1MB", "-ps=8MB", "-p=4"}};
  enum class Form { Object, Folder, CrossEndpoint };
  struct Case {
    const char* name;
    Form form;
    const Shape* shape;
    std::vector<std::string> untagged;  // answers without a version: "GET", "HEAD", "LIST"
    std::vector<std::string> omit;      // what they leave out
    int firstNewGet;                    // the GET from which on the new object is served; 0: never
    bool ignoresIfMatch;
    bool sendsFirstTag;  // the GETs after the first ask for the old object's ETag (If-Match)
  };
  const std::vector<std::string> tag = {"ETag"};
  const std::vector<std::string> tagAndTime = {"ETag", "Last-Modified"};
  const std::vector<Case> cases = {
      {"ranged replies without a tag", Form::Object, &side, {"GET"}, tag, 4, true, false},
      {"sub-ranges without a tag", Form::Object, &subRanges, {"GET"}, tag, 3, true, false},
      {"a listing without tags", Form::Folder, &oneStream, {"LIST"}, tag, 4, true, true},
      {"a listing without tags, If-Match honoured", Form::Folder, &oneStream, {"LIST"}, tag, 4, false, true},
      {"a HEAD without a tag", Form::Object, &oneStream, {"HEAD"}, tag, 4, true, true},
      {"a HEAD without a tag, in parallel", Form::Object, &side, {"HEAD"}, tag, 4, true, false},
      {"a copy of ranged replies without a tag", Form::CrossEndpoint, &side, {"GET"}, tag, 4, true, false},
      {"a copy of a HEAD without a tag", Form::CrossEndpoint, &oneStream, {"HEAD"}, tag, 4, true, true},
      {"no tag anywhere, unchanged", Form::Object, &side, {"HEAD", "GET"}, tag, 0, true, false},
      {"no tag nor time, unchanged", Form::Object, &side, {"HEAD", "GET"}, tagAndTime, 0, true, false},
      {"no tag in a listing or reply, unchanged", Form::Folder, &side, {"LIST", "GET"}, tag, 0, true, false},
      {"no tag for a copy, unchanged", Form::CrossEndpoint, &side, {"HEAD", "GET"}, tag, 0, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool crr = c.form == Form::CrossEndpoint;
    Emulator& source = crr ? far : emu_;
    const std::string bucket = crr ? "far" : "bkt";
    // A folder of its own, which the new object stays out of.
    const std::string folder = assist::Sprintf("p%d/", i);
    const std::string key = folder + "obj.bin";
    const std::string newKey = "new/" + key;
    const std::string oldBytes = pattern(c.shape->size, 'a');
    const std::string newBytes = pattern(c.shape->size, 'A');
    put(bucket, key, oldBytes, &source);
    put(bucket, newKey, newBytes, &source);
    const std::string localName = "obj" + std::to_string(i);
    writeLocal(localName, "the good old file");

    source.ClearRules();
    if (c.firstNewGet > 0) {
      nlohmann::json replaced = {
          {"method", "GET"}, {"key", key}, {"attempt", c.firstNewGet}, {"times", -1}, {"serve_key", newKey}};
      if (c.ignoresIfMatch) replaced["ignore_if_match"] = true;
      if (std::find(c.untagged.begin(), c.untagged.end(), "GET") != c.untagged.end()) {
        replaced["omit"] = c.omit;
        replaced["headers"] = {{"Last-Modified", kReplacedAt}};
      }
      source.AddRule(replaced.dump());
    }
    for (const std::string& what : c.untagged) {
      nlohmann::json rule = {{"method", what == "LIST" ? "GET" : what},
                             {"key", what == "LIST" ? "" : key},
                             {"times", -1},
                             {"omit", c.omit}};
      source.AddRule(rule.dump());
    }
    source.ClearJournal();
    std::filesystem::remove_all(box_.path(".zektool_output"));

    std::vector<std::string> args;
    std::string target = local(localName);
    if (c.form == Form::Object) {
      args = {"cp", "zek://bkt/" + key, target, "-f"};
    } else if (c.form == Form::Folder) {
      args = {"cp", "zek://bkt/" + folder, local("dir"), "-r", "-f"};
      target = local("dir/" + key);
    } else {
      args = {"cp", "zek://far/" + key, "zek://dst/" + key, "-crr"};
    }
    args.insert(args.end(), c.shape->options.begin(), c.shape->options.end());
    RunResult r = zek(args);
    // A folder run ends with failed items as such.
    EXPECT_EQ(r.exitCode, c.firstNewGet == 0 ? 0 : c.form == Form::Folder ? 8 : 6) << r.out;

    // The answers were as the case says.
    int untagged = 0;
    int replaced = 0;
    for (const auto& rec : source.Journal()) {
      untagged += rec.fault == "omit";
      replaced += rec.method == "GET" && rec.fault == "serve_key";
    }
    EXPECT_GE(untagged, 1);
    EXPECT_EQ(replaced > 0, c.firstNewGet > 0);

    if (c.firstNewGet == 0) {
      if (crr) {
        EXPECT_TRUE(get("dst", key) == oldBytes);
      } else {
        EXPECT_TRUE(ReadFile(target) == oldBytes);
      }
    } else {
      // A folder run gives the item's error in its failed report.
      const std::string said = c.form == Form::Folder ? reportText("failed") : r.out;
      EXPECT_TRUE(Contains(said, "Source object [" + key + "] in the bucket [" + bucket + "] changed"))
          << said;
      EXPECT_FALSE(Contains(r.out, "successfully")) << r.out;
      EXPECT_TRUE(reports("succeed").empty() || !Contains(reportText("succeed"), key));
      if (crr) {
        EXPECT_EQ(status("dst", key), 404);
        EXPECT_FALSE(Contains(emu_.Uploads(), key)) << emu_.Uploads();
      } else if (c.form == Form::Object) {
        EXPECT_EQ(ReadFile(target), "the good old file");
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    }
    if (c.sendsFirstTag) {
      // The first reply fixed the object: every later GET asks for its tag.
      const std::string oldTag = assist::Sprintf("\"%s\"", assist::HexMd5(oldBytes));
      int gets = 0;
      for (const auto& rec : source.Journal()) {
        if (rec.method != "GET" || rec.key != key) continue;
        if (++gets == 1) continue;
        EXPECT_EQ(rec.Header("if-match"), oldTag) << "GET " << gets;
      }
      EXPECT_GE(gets, c.firstNewGet);
    }
    EXPECT_TRUE(filesEndingWith(local(""), ".zek.temp").empty())
        << testing::PrintToString(filesEndingWith(local(""), ".zek.temp"));
    EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt").empty())
        << testing::PrintToString(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt"));
  }
}

// A server that ignores If-Match replaces the object (same size, same
// Last-Modified second) after three GETs, and from then on its replies carry
// no ETag, or neither ETag nor Last-Modified. A reply without the tag that
// earlier replies of the same read carried proves nothing: it is asked for
// once more and, still without it, the item fails as a changed source with
// nothing of both versions kept.
TEST_F(ReplacedSourceTest, RepliesThatStopCarryingTheTagProveNothing) {
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  useSecondEndpoint(far);
  const std::vector<std::string> parts = {"-threshold=100KB", "-ps=64KB", "-p=4"};
  const struct {
    const char* name;
    bool crr;
    std::vector<std::string> omit;
  } cases[] = {
      {"download, no ETag", false, {"ETag"}},
      {"download, neither ETag nor Last-Modified", false, {"ETag", "Last-Modified"}},
      {"cross-endpoint copy, no ETag", true, {"ETag"}},
      {"cross-endpoint copy, neither ETag nor Last-Modified", true, {"ETag", "Last-Modified"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator& source = c.crr ? far : emu_;
    const std::string bucket = c.crr ? "far" : "bkt";
    const std::string key = "untagged" + std::to_string(++n) + ".bin";
    const std::string oldBytes = pattern(4 * kPart, 'a');
    const std::string newBytes = pattern(4 * kPart, 'A');
    put(bucket, key, oldBytes, &source);
    put(bucket, key + ".new", newBytes, &source);
    const std::string modified = source.Raw("HEAD", objectTarget(bucket, key)).Header("last-modified");
    ASSERT_FALSE(modified.empty());
    source.ClearRules();
    nlohmann::json replaced = {{"method", "GET"},
                               {"key", key},
                               {"attempt", 4},
                               {"times", -1},
                               {"serve_key", key + ".new"},
                               {"ignore_if_match", true},
                               {"omit", c.omit}};
    // Where the time is left in, it is the old object's second.
    if (c.omit.size() == 1) replaced["headers"] = {{"Last-Modified", modified}};
    source.AddRule(replaced.dump());
    source.ClearJournal();
    const std::string dest = local(key);
    writeLocal(key, "the good old file");

    std::vector<std::string> args = {"cp", "zek://" + bucket + "/" + key, c.crr ? "zek://dst/" + key : dest};
    if (c.crr) args.push_back("-crr");
    if (!c.crr) args.push_back("-f");
    args.insert(args.end(), parts.begin(), parts.end());
    RunResult r = zek(args);
    EXPECT_EQ(r.exitCode, 6) << r.out;
    EXPECT_TRUE(Contains(r.out, "Source object [" + key + "] in the bucket [" + bucket + "] changed"))
        << r.out;
    int replacedGets = 0;
    for (const auto& rec : source.Journal()) replacedGets += rec.method == "GET" && rec.fault == "serve_key";
    EXPECT_GE(replacedGets, 1);
    if (c.crr) {
      EXPECT_EQ(status("dst", key), 404);
      EXPECT_FALSE(Contains(emu_.Uploads(), key)) << emu_.Uploads();
    } else {
      EXPECT_EQ(ReadFile(dest), "the good old file");
    }
    EXPECT_TRUE(filesEndingWith(local(""), ".zek.temp").empty());
    EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt").empty());
  }
}

// A download in parts cut after two of its four parts, its object then
// replaced by one of the same size in the same second (or, where the HEAD
// names no time, in another second). The checkpoint keeps the tag and time the
// first replies fixed, and the resumed run is held to them: with If-Match
// honoured or ignored it fails as a changed source and never makes a file
// of both versions. A checkpoint that names no tag (as earlier versions
// wrote it for a plan without one) starts the object again.
TEST_F(ReplacedSourceTest, AResumeIsHeldToWhatTheFirstRepliesFixed) {
  writeConfig({{"showStartTime", "false"}, {"showProgressBar", "false"}, {"maxRetryCount", "0"}});
  const std::vector<std::string> parts = {"-threshold=100KB", "-ps=64KB", "-p=1"};
  const std::vector<std::string> tag = {"ETag"};
  const std::vector<std::string> tagAndTime = {"ETag", "Last-Modified"};
  const struct {
    const char* name;
    bool folder;
    std::vector<std::string> planOmits;  // of the HEAD, or of the listing in a folder run
    bool ignoresIfMatch;
    bool otherSecond;      // the replacement's Last-Modified is another second than the old one's
    bool olderCheckpoint;  // the checkpoint loses what the replies fixed before the resume
  } cases[] = {
      {"a HEAD without a tag, If-Match ignored", false, tag, true, false, false},
      {"a HEAD without a tag, If-Match honoured", false, tag, false, false, false},
      {"a HEAD without a tag or time, replaced in another second", false, tagAndTime, true, true, false},
      {"a listing without tags", true, tag, true, false, false},
      {"a listing without tags, If-Match honoured", true, tag, false, false, false},
      {"a checkpoint naming no tag", false, tag, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = assist::Sprintf("r%d/", ++n);
    const std::string key = folder + "obj.bin";
    const std::string newKey = "new/" + key;
    const std::string oldBytes = pattern(4 * kPart, 'a');
    const std::string newBytes = pattern(4 * kPart, 'A');
    put("bkt", key, oldBytes);
    put("bkt", newKey, newBytes);
    const std::string modified = emu_.Raw("HEAD", objectTarget("bkt", key)).Header("last-modified");
    ASSERT_FALSE(modified.empty());
    std::vector<std::string> args;
    std::string target;
    if (c.folder) {
      args = {"cp", "zek://bkt/" + folder, local("dir" + std::to_string(n)), "-r", "-f"};
      target = local("dir" + std::to_string(n) + "/" + key);
    } else {
      target = local("obj" + std::to_string(n));
      args = {"cp", "zek://bkt/" + key, target, "-f"};
    }
    args.insert(args.end(), parts.begin(), parts.end());
    const nlohmann::json plan =
        c.folder ? nlohmann::json{{"method", "GET"}, {"key", ""}, {"times", -1}, {"omit", c.planOmits}}
                 : nlohmann::json{{"method", "HEAD"}, {"key", key}, {"times", -1}, {"omit", c.planOmits}};

    // Cut: the third GET and every later one fail, two parts are done.
    emu_.ClearRules();
    emu_.AddRule(plan.dump());
    emu_.AddRule(nlohmann::json({{"method", "GET"},
                                 {"key", key},
                                 {"attempt", 3},
                                 {"times", -1},
                                 {"status", 500},
                                 {"code", "InternalError"}})
                     .dump());
    RunResult cut = zek(args);
    ASSERT_NE(cut.exitCode, 0) << cut.out;
    const std::vector<std::string> kept = filesEndingWith(checkpoints(), ".txt");
    ASSERT_EQ(kept.size(), 1u);
    const std::string cpPath = checkpoints() + "/" + kept[0];
    const std::string oldTag = assist::Sprintf("\"%s\"", assist::HexMd5(oldBytes));
    std::string checkpoint = ReadFile(cpPath);
    EXPECT_TRUE(Contains(checkpoint, "<RepliedInfo>")) << checkpoint;
    EXPECT_TRUE(Contains(checkpoint, assist::HexMd5(oldBytes))) << checkpoint;
    if (c.olderCheckpoint) {
      const size_t from = checkpoint.find("<RepliedInfo>");
      const size_t to = checkpoint.find("</RepliedInfo>");
      ASSERT_NE(to, std::string::npos);
      checkpoint.erase(from, to + std::string("</RepliedInfo>").size() - from);
      testsupport::WriteFile(cpPath, checkpoint);
    }

    // Replaced: the key answers with the new object's bytes and tag, in the
    // old object's second unless the case says otherwise.
    // (A second the objects of the test were not written in.)
    const std::string replacedAt = c.otherSecond ? "Sat, 01 Jan 2000 01:00:00 GMT" : modified;
    emu_.ClearRules();
    nlohmann::json head = plan;
    if (!c.folder) {
      head["serve_key"] = newKey;
      if (c.planOmits.size() == 1) head["headers"] = {{"Last-Modified", replacedAt}};
    }
    emu_.AddRule(head.dump());
    nlohmann::json gets = {{"method", "GET"},
                           {"key", key},
                           {"times", -1},
                           {"serve_key", newKey},
                           {"headers", {{"Last-Modified", replacedAt}}}};
    if (c.ignoresIfMatch) gets["ignore_if_match"] = true;
    emu_.AddRule(gets.dump());
    emu_.ClearJournal();
    std::filesystem::remove_all(box_.path(".zektool_output"));
    RunResult resumed = zek(args);
    if (c.olderCheckpoint) {
      // Nothing held the parts to one object: the new one comes whole.
      EXPECT_EQ(resumed.exitCode, 0) << resumed.out;
      EXPECT_TRUE(ReadFile(target) == newBytes);
    } else {
      EXPECT_EQ(resumed.exitCode, c.folder ? 8 : 6) << resumed.out;
      const std::string said = c.folder ? reportText("failed") : resumed.out;
      EXPECT_TRUE(Contains(said, "Source object [" + key + "] in the bucket [bkt] changed")) << said;
      EXPECT_FALSE(std::filesystem::exists(target));
      // The resumed GETs asked for the tag the first replies fixed.
      int gets = 0;
      for (const auto& rec : emu_.Journal()) {
        if (rec.method != "GET" || rec.key != key) continue;
        ++gets;
        EXPECT_EQ(rec.Header("if-match"), oldTag);
      }
      EXPECT_GE(gets, 1);
    }
    EXPECT_TRUE(filesEndingWith(local(""), ".zek.temp").empty())
        << testing::PrintToString(filesEndingWith(local(""), ".zek.temp"));
    EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt").empty());
  }
}

// A server that keeps times to the millisecond and rounds them in its
// replies: the listing names 00:00:00.999, the replies without a tag the
// next second. The folder download goes through, with or without a tag in
// the listing; replies an hour later still fail it as a changed source.
TEST_F(ReplacedSourceTest, AListingsMillisecondsMayRoundUpInTheReplies) {
  const std::vector<std::string> parts = {"-threshold=100KB", "-ps=64KB", "-p=4"};
  const struct {
    const char* name;
    bool listedTag;
    const char* replied;
    bool ok;
  } cases[] = {
      {"a tag in the listing, the next second in the replies", true, "Thu, 01 Jan 2026 00:00:01 GMT", true},
      {"no tag in the listing, the next second in the replies", false, "Thu, 01 Jan 2026 00:00:01 GMT", true},
      {"a tag in the listing, replies an hour later", true, "Thu, 01 Jan 2026 01:00:01 GMT", false},
      {"no tag in the listing, replies an hour later", false, "Thu, 01 Jan 2026 01:00:01 GMT", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = assist::Sprintf("m%d/", ++n);
    const std::string key = folder + "obj.bin";
    const std::string bytes = pattern(4 * kPart, 'm');
    put("bkt", key, bytes);
    emu_.ClearRules();
    nlohmann::json listing = {
        {"method", "GET"}, {"key", ""}, {"times", -1}, {"listed_last_modified", "2026-01-01T00:00:00.999Z"}};
    if (!c.listedTag) listing["omit"] = {"ETag"};
    emu_.AddRule(listing.dump());
    emu_.AddRule(nlohmann::json({{"method", "GET"},
                                 {"key", key},
                                 {"times", -1},
                                 {"omit", {"ETag"}},
                                 {"headers", {{"Last-Modified", c.replied}}}})
                     .dump());
    std::filesystem::remove_all(box_.path(".zektool_output"));
    const std::string dir = local("round" + std::to_string(n));
    std::vector<std::string> args = {"cp", "zek://bkt/" + folder, dir, "-r", "-f"};
    args.insert(args.end(), parts.begin(), parts.end());
    RunResult r = zek(args);
    if (c.ok) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(ReadFile(dir + "/" + key) == bytes);
    } else {
      EXPECT_EQ(r.exitCode, 8) << r.out;
      EXPECT_TRUE(Contains(reportText("failed"), "Source object [" + key + "] in the bucket [bkt] changed"))
          << reportText("failed");
      EXPECT_FALSE(std::filesystem::exists(dir + "/" + key));
    }
  }
}

// A server that lists times to the millisecond and rounds them up in its
// HTTP dates, with checkSourceChange set: the HEAD after each object (or
// part) carries the second after the listing's, which is the same object.
// Every road of a folder goes through: downloads and copies, whole and in
// parts, from a second endpoint too. A listing an hour older than the
// object (it was replaced since) still fails each as a changed source.
TEST_F(ReplacedSourceTest, CheckSourceChangeAdmitsTheSecondAListingRoundsUpTo) {
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  writeConfig({{"showStartTime", "false"},
               {"showProgressBar", "false"},
               {"checkSourceChange", "true"},
               {"akCrr", "FARAK"},
               {"skCrr", "FARSK"},
               {"endpointCrr", far.endpoint()}});
  emu_.SetMinPartSize(kPart);
  far.SetMinPartSize(kPart);
  const std::vector<std::string> parts = {"-threshold=100KB", "-ps=64KB", "-p=4"};
  enum class Form { Download, Copy, CrossEndpoint };
  const struct {
    const char* name;
    Form form;
    bool inParts;
  } roads[] = {
      {"download", Form::Download, false},
      {"download in parts", Form::Download, true},
      {"copy", Form::Copy, false},
      {"copy in parts", Form::Copy, true},
      {"-crr copy", Form::CrossEndpoint, false},
      {"-crr copy in parts", Form::CrossEndpoint, true},
  };
  // The listing's time lies this many seconds before the object's second,
  // at .500: 1 is the server's rounding, 3601 an object replaced since.
  const struct {
    int64_t secondsBefore;
    bool same;
  } listings[] = {{1, true}, {3601, false}};
  int n = 0;
  for (const auto& road : roads) {
    for (const auto& listing : listings) {
      SCOPED_TRACE(std::string(road.name) + (listing.same ? ", rounded up" : ", replaced an hour later"));
      const bool crr = road.form == Form::CrossEndpoint;
      Emulator& source = crr ? far : emu_;
      const std::string bucket = crr ? "far" : "bkt";
      std::string folder = "s";
      folder += std::to_string(++n);
      folder += "/";
      const std::string key = folder + "obj.bin";
      const std::string bytes = pattern(road.inParts ? 4 * kPart : 1000, 's');
      put(bucket, key, bytes, &source);
      const std::string modified = source.Raw("HEAD", objectTarget(bucket, key)).Header("last-modified");
      std::tm tm{};
      ASSERT_NE(strptime(modified.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << modified;
      const time_t listed = timegm(&tm) - listing.secondsBefore;
      std::tm listedTm{};
      gmtime_r(&listed, &listedTm);
      char listedText[40];
      ASSERT_GT(strftime(listedText, sizeof listedText, "%Y-%m-%dT%H:%M:%S.500Z", &listedTm), 0u);
      source.ClearRules();
      source.AddRule(
          nlohmann::json(
              {{"method", "GET"}, {"key", ""}, {"times", -1}, {"listed_last_modified", listedText}})
              .dump());
      source.ClearJournal();
      std::filesystem::remove_all(box_.path(".zektool_output"));

      std::vector<std::string> args;
      std::string dir = local("d");
      dir += std::to_string(n);
      if (road.form == Form::Download) {
        args = {"cp", "zek://bkt/" + folder, dir, "-r", "-f"};
      } else {
        args = {"cp", "zek://" + bucket + "/" + folder, "zek://dst/" + folder, "-r", "-f"};
        if (crr) args.push_back("-crr");
      }
      if (road.inParts) args.insert(args.end(), parts.begin(), parts.end());
      RunResult r = zek(args);

      // The source was asked whether it changed.
      int heads = 0;
      for (const auto& rec : source.Journal()) heads += rec.method == "HEAD" && rec.key == key;
      EXPECT_GE(heads, 1);
      const bool toBucket = road.form != Form::Download;
      // The copy goes below the destination prefix by the listed key.
      const std::string copied = folder + key;
      if (listing.same) {
        EXPECT_EQ(r.exitCode, 0) << r.out << reportText("failed");
        EXPECT_TRUE((toBucket ? get("dst", copied) : ReadFile(dir + "/" + key)) == bytes);
      } else {
        EXPECT_EQ(r.exitCode, 8) << r.out;
        EXPECT_TRUE(Contains(reportText("failed"),
                             "Source object [" + key + "] in the bucket [" + bucket + "] changed"))
            << reportText("failed");
        if (toBucket) {
          // A copy in one request is checked once it is made; one in parts
          // before it is completed.
          if (road.inParts) {
            EXPECT_EQ(status("dst", copied), 404);
          }
          EXPECT_FALSE(Contains(emu_.Uploads(), copied)) << emu_.Uploads();
        } else {
          EXPECT_FALSE(std::filesystem::exists(dir + "/" + key));
        }
      }
      EXPECT_TRUE(filesEndingWith(box_.path(".zektool_checkpoint"), ".txt").empty());
    }
  }
}

// A server that names versions by weak tags and compares If-Match strongly
// (a weak tag never matches there): the weak tag of a HEAD or a listing is
// never sent as If-Match, yet still compared, so an object replaced behind
// a server that ignores If-Match still fails the read.
TEST_F(ReplacedSourceTest, AWeakTagIsComparedButNeverSent) {
  Emulator far(WithBuckets({"far"}, {{"FARAK", "FARSK"}}));
  useSecondEndpoint(far);
  const std::vector<std::string> parts = {"-threshold=100KB", "-ps=64KB", "-p=4"};
  enum class Form { Object, Folder, CrossEndpoint, ServerCopy };
  const struct {
    const char* name;
    Form form;
    bool inParts;
    bool replaced;  // from the second GET on, another object (with another weak tag), If-Match ignored
  } cases[] = {
      {"one request", Form::Object, false, false},
      {"in parts", Form::Object, true, false},
      {"a folder in parts", Form::Folder, true, false},
      {"a copy in one request", Form::CrossEndpoint, false, false},
      {"a copy in parts", Form::CrossEndpoint, true, false},
      {"a copy by the server in parts", Form::ServerCopy, true, false},
      {"in parts, replaced", Form::Object, true, true},
      {"a copy in parts, replaced", Form::CrossEndpoint, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool crr = c.form == Form::CrossEndpoint;
    Emulator& source = crr ? far : emu_;
    const std::string bucket = crr ? "far" : "bkt";
    const std::string folder = assist::Sprintf("w%d/", ++n);
    const std::string key = folder + "obj.bin";
    const std::string bytes = pattern(4 * kPart, 'w');
    source.ClearRules();
    put(bucket, key, bytes, &source);
    put(bucket, "new/" + key, pattern(4 * kPart, 'W'), &source);
    if (c.replaced) {
      source.AddRule(nlohmann::json({{"method", "GET"},
                                     {"key", key},
                                     {"attempt", 2},
                                     {"times", -1},
                                     {"serve_key", "new/" + key},
                                     {"ignore_if_match", true},
                                     {"weak_etag", true}})
                         .dump());
    }
    source.AddRule(nlohmann::json({{"times", -1}, {"weak_etag", true}}).dump());
    source.ClearJournal();
    std::filesystem::remove_all(box_.path(".zektool_output"));
    std::vector<std::string> args;
    std::string target = local("weak" + std::to_string(n));
    if (c.form == Form::Object) {
      args = {"cp", "zek://bkt/" + key, target, "-f"};
    } else if (c.form == Form::Folder) {
      args = {"cp", "zek://bkt/" + folder, target, "-r", "-f"};
      target += "/" + key;
    } else if (crr) {
      args = {"cp", "zek://far/" + key, "zek://dst/" + key, "-crr"};
    } else {
      args = {"cp", "zek://bkt/" + key, "zek://dst/" + key};
    }
    if (c.inParts) args.insert(args.end(), parts.begin(), parts.end());
    RunResult r = zek(args);
    if (c.replaced) {
      EXPECT_EQ(r.exitCode, 6) << r.out;
      EXPECT_TRUE(Contains(r.out, "Source object [" + key + "] in the bucket [" + bucket + "] changed"))
          << r.out;
      if (crr) {
        EXPECT_EQ(status("dst", key), 404);
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      const bool toBucket = crr || c.form == Form::ServerCopy;
      EXPECT_TRUE((toBucket ? get("dst", key) : ReadFile(target)) == bytes);
    }
    int reads = 0;
    for (const auto& rec : source.Journal()) {
      for (const auto& [name, value] : rec.headers) {
        EXPECT_FALSE(name.ends_with("if-match")) << name << ": " << value;
      }
      reads += (rec.method == "GET" && rec.key == key) || rec.HasHeader("x-amz-copy-source") ||
               rec.HasHeader("x-zek-copy-source");
    }
    EXPECT_GE(reads, 1);
  }
}

}  // namespace
}  // namespace e2e
