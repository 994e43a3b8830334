// Conditional reads of the emulator: If-Match, If-None-Match and the two
// date conditions on GET (whole and ranged) and HEAD, evaluated before the
// range and in the order public servers use.
#include <gtest/gtest.h>

#include "support/emulator.h"
#include "wire_client.h"

namespace {

using testsupport::EmulatorOptions;
using testsupport::HttpReply;

class ConditionsTest : public emutest::EmulatorSuite<ConditionsTest> {
 public:
  static EmulatorOptions Options() { return {}; }
};

TEST_F(ConditionsTest, ConditionsOnGetAndHead) {
  Bucket("cond-b");
  HttpReply put = Put("/cond-b/k", "0123456789");
  ASSERT_EQ(put.status, 200);
  const std::string etag = put.Header("etag");
  const std::string modified = c_.Do("HEAD", "/cond-b/k").Header("last-modified");
  ASSERT_FALSE(modified.empty());
  const std::string before = "Mon, 01 Jan 2001 00:00:00 GMT";
  const std::string after = "Fri, 01 Jan 2100 00:00:00 GMT";
  struct Case {
    const char* name;
    emutest::Headers headers;
    int status;  // of GET and HEAD alike
  };
  const Case cases[] = {
      {"if-match equal", {{"If-Match", etag}}, 200},
      {"if-match unquoted", {{"If-Match", etag.substr(1, etag.size() - 2)}}, 200},
      {"if-match in a list", {{"If-Match", "\"aaaa\", " + etag}}, 200},
      {"if-match star", {{"If-Match", "*"}}, 200},
      {"if-match other", {{"If-Match", "\"0123456789abcdef0123456789abcdef\""}}, 412},
      // If-Match compares strongly: a weak tag never matches (RFC 9110).
      {"if-match weak", {{"If-Match", "W/" + etag}}, 412},
      {"if-none-match equal", {{"If-None-Match", etag}}, 304},
      {"if-none-match other", {{"If-None-Match", "\"aaaa\""}}, 200},
      {"if-unmodified-since before", {{"If-Unmodified-Since", before}}, 412},
      {"if-unmodified-since after", {{"If-Unmodified-Since", after}}, 200},
      {"if-modified-since after", {{"If-Modified-Since", after}}, 304},
      {"if-modified-since before", {{"If-Modified-Since", before}}, 200},
      // A true If-Match outweighs a false If-Unmodified-Since, a false
      // If-None-Match a true If-Modified-Since.
      {"if-match beats unmodified-since", {{"If-Match", etag}, {"If-Unmodified-Since", before}}, 200},
      {"if-none-match beats modified-since",
       {{"If-None-Match", "\"aaaa\""}, {"If-Modified-Since", after}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply get = c_.Do("GET", "/cond-b/k", "", "", "", c.headers);
    EXPECT_EQ(get.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(get.body, "0123456789");
    } else if (c.status == 412) {
      EXPECT_EQ(emutest::XmlText(get.body, "Code"), "PreconditionFailed");
    } else {
      EXPECT_EQ(get.Header("etag"), etag);
    }
    EXPECT_EQ(c_.Do("HEAD", "/cond-b/k", "", "", "", c.headers).status, c.status);
    // A ranged read is checked before its range.
    emutest::Headers ranged = c.headers;
    ranged.push_back({"Range", "bytes=2-4"});
    HttpReply part = c_.Do("GET", "/cond-b/k", "", "", "", ranged);
    EXPECT_EQ(part.status, c.status == 200 ? 206 : c.status);
    if (c.status == 200) {
      EXPECT_EQ(part.body, "234");
    }
  }
  // An object replaced since: the old ETag no longer matches.
  ASSERT_EQ(Put("/cond-b/k", "new content").status, 200);
  EXPECT_EQ(c_.Do("GET", "/cond-b/k", "", "", "", {{"If-Match", etag}, {"Range", "bytes=0-1"}}).status, 412);
}

// The rules that make a server without conditional reads whose object is
// replaced between requests: serve_key answers with another object in its
// place (its bytes and its ETag, so If-Match fails there), ignore_if_match
// serves whatever If-Match says, and with both the old tag gets the new
// bytes. Requests no rule matches are served as before.
TEST_F(ConditionsTest, RulesForAServerThatIgnoresIfMatch) {
  Bucket("cond-r");
  const std::string oldTag = Put("/cond-r/k", "old bytes!").Header("etag");
  const std::string newTag = Put("/cond-r/k.new", "new bytes!").Header("etag");
  ASSERT_NE(oldTag, newTag);
  const emutest::Headers guarded = {{"If-Match", oldTag}, {"Range", "bytes=0-2"}};
  const emutest::Headers stale = {{"If-Match", "\"0123456789abcdef0123456789abcdef\""}};
  struct Case {
    const char* name;
    const char* rule;
    emutest::Headers headers;
    int status;
    std::string body, etag, fault;
  };
  const Case cases[] = {
      {"stand-in checks If-Match against itself", R"({"method":"GET","key":"k","serve_key":"k.new"})",
       guarded, 412, "", "", "serve_key"},
      {"stand-in without a condition",
       R"({"method":"GET","key":"k","serve_key":"k.new"})",
       {},
       200,
       "new bytes!",
       newTag,
       "serve_key"},
      {"If-Match ignored", R"({"method":"GET","key":"k","ignore_if_match":true})", stale, 200, "old bytes!",
       oldTag, "ignore_if_match"},
      {"both: the old tag gets the new bytes",
       R"({"method":"GET","key":"k","serve_key":"k.new","ignore_if_match":true})", guarded, 206, "new",
       newTag, "serve_key"},
      {"no rule", "", stale, 412, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->ClearRules();
    emu_->ClearJournal();
    if (*c.rule) emu_->AddRule(c.rule);
    HttpReply get = c_.Do("GET", "/cond-r/k", "", "", "", c.headers);
    EXPECT_EQ(get.status, c.status) << get.body;
    if (c.status < 300) {
      EXPECT_EQ(get.body, c.body);
      EXPECT_EQ(get.Header("etag"), c.etag);
    }
    auto journal = emu_->Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].fault, c.fault);
  }
  // The key itself never changed.
  emu_->ClearRules();
  EXPECT_EQ(c_.Do("GET", "/cond-r/k").body, "old bytes!");
}

// A server that names no version of an object: omit leaves the ETag or the
// Last-Modified out of a GET or HEAD reply and out of every listing entry;
// the rest of the reply is as before. Only those two names are accepted.
TEST_F(ConditionsTest, OmitLeavesTheVersionOutOfRepliesAndListings) {
  Bucket("cond-o");
  ASSERT_EQ(Put("/cond-o/k", "0123456789").status, 200);
  const struct {
    const char* name;
    const char* rule;
    bool etag, modified;  // what is left in
  } cases[] = {
      {"no rule", "", true, true},
      {"tag", R"({"omit":["ETag"],"times":-1})", false, true},
      {"time", R"({"omit":["last-modified"],"times":-1})", true, false},
      {"both", R"({"omit":["ETag","Last-Modified"],"times":-1})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->ClearRules();
    if (*c.rule) emu_->AddRule(c.rule);
    for (const char* method : {"GET", "HEAD"}) {
      HttpReply reply = c_.Do(method, "/cond-o/k", "", "", "", {{"Range", "bytes=2-4"}});
      EXPECT_EQ(reply.status, 206) << method;
      EXPECT_EQ(reply.Header("content-range"), "bytes 2-4/10") << method;
      EXPECT_EQ(!reply.Header("etag").empty(), c.etag) << method;
      EXPECT_EQ(!reply.Header("last-modified").empty(), c.modified) << method;
    }
    HttpReply listing = c_.Do("GET", "/cond-o/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("<Key>k</Key>"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find("<Size>10</Size>"), std::string::npos) << listing.body;
    EXPECT_EQ(listing.body.find("<ETag>") != std::string::npos, c.etag) << listing.body;
    EXPECT_EQ(listing.body.find("<LastModified>") != std::string::npos, c.modified) << listing.body;
  }
  emu_->ClearRules();
  EXPECT_THROW(emu_->AddRule(R"({"omit":["Content-Length"]})"), std::runtime_error);
}

// A server that names versions by weak tags (weak_etag) or keeps times to
// the millisecond in its listings (listed_last_modified).
TEST_F(ConditionsTest, WeakTagsAndListedTimes) {
  Bucket("cond-w");
  HttpReply put = Put("/cond-w/k", "0123456789");
  ASSERT_EQ(put.status, 200);
  const std::string etag = put.Header("etag");
  emu_->AddRule(R"({"weak_etag":true,"listed_last_modified":"2026-01-01T00:00:00.999Z","times":-1})");
  for (const char* method : {"GET", "HEAD"}) {
    HttpReply reply = c_.Do(method, "/cond-w/k");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.Header("etag"), "W/" + etag) << method;
  }
  HttpReply listing = c_.Do("GET", "/cond-w/");
  EXPECT_NE(listing.body.find("<ETag>W/" + etag + "</ETag>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("<LastModified>2026-01-01T00:00:00.999Z</LastModified>"), std::string::npos)
      << listing.body;
  // The weak tag it gives is no If-Match that holds.
  EXPECT_EQ(c_.Do("GET", "/cond-w/k", "", "", "", {{"If-Match", "W/" + etag}}).status, 412);
  emu_->ClearRules();
  EXPECT_THROW(emu_->AddRule(R"({"listed_last_modified":"yesterday"})"), std::runtime_error);
}

}  // namespace
