// The emulator answers as mainstream S3 servers do where they are stricter
// than a lenient mock: listing markers, request dates and clock skew, the
// location reply, header bytes, ListParts, key length, error documents, and
// a journal in arrival order.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/emulator.h"
#include "wire_client.h"

namespace {

using emutest::Call;
using emutest::Client;
using emutest::XmlCount;
using emutest::XmlText;
using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::HttpReply;

// Passing the class to its own base as a template argument puts the static Options() below within
// the base's reach at compile time. The tests here use its emulator as emu_ and its signing client
// as c_.
class EmulatorInteropTest : public emutest::EmulatorSuite<EmulatorInteropTest> {
 public:
  static EmulatorOptions Options() {
    EmulatorOptions options;
    // The multipart test below uploads parts of 1, 2 and 3 bytes, far under the 5 MiB that S3
    // usually asks for.
    options.minPartSize = 1;
    return options;
  }
};

TEST_F(EmulatorInteropTest, ListingV1GivesNextMarkerOnlyWithADelimiter) {
  Bucket("nm-b");
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Put("/nm-b/k" + std::to_string(i), "x").status, 200);
  // The escaped slash makes the key "d/a", which sorts before k0 and folds into the common prefix
  // "d/" when the delimiter is "/".
  ASSERT_EQ(Put("/nm-b/d%2Fa", "x").status, 200);
  struct Case {
    std::string query;
    bool nextMarker, continuationToken;
  } cases[] = {
      {"max-keys=3", false, false},
      {"max-keys=3&prefix=k", false, false},
      {"max-keys=3&delimiter=%2F", true, false},
      {"max-keys=3&list-type=2", false, true},
  };
  // Each query has at least 10 entries to give and a limit of 3, so every reply is truncated. A
  // missing marker can then only come from the rule under test, not from a listing that was
  // complete.
  for (const auto& c : cases) {
    HttpReply r = c_.Do("GET", "/nm-b", c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(XmlText(r.body, "IsTruncated"), "true") << c.query;
    EXPECT_EQ(r.body.find("<NextMarker>") != std::string::npos, c.nextMarker) << c.query;
    EXPECT_EQ(r.body.find("<NextContinuationToken>") != std::string::npos, c.continuationToken) << c.query;
  }
  // Without a delimiter a client pages on from the last key: 10 keys with
  // max-keys 3 come in 4 pages, each key once.
  std::vector<std::string> keys;
  std::string marker;
  int pages = 0;
  // The pages are k0-k2, k3-k5, k6-k8 and k9. The break on the last one skips the increment, so
  // pages ends at 3 and the check below adds 1. The bound of 10 ends the loop if the server
  // ignores the marker and repeats a page.
  for (; pages < 10; ++pages) {
    HttpReply r = c_.Do("GET", "/nm-b", "prefix=k&max-keys=3" + (marker.empty() ? "" : "&marker=" + marker));
    for (size_t i = 0; i < XmlCount(r.body, "Key"); ++i) keys.push_back(XmlText(r.body, "Key", i));
    if (XmlText(r.body, "IsTruncated") != "true") break;
    ASSERT_EQ(r.body.find("<NextMarker>"), std::string::npos);
    // The marker is exclusive: the next page starts after this key, so no key comes twice.
    marker = keys.back();
  }
  EXPECT_EQ(pages + 1, 4);
  EXPECT_EQ(keys.size(), 10u);
  // The count above catches missing keys, while the set catches a repeated key that would make up
  // for a missing one.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 10u);
}

TEST_F(EmulatorInteropTest, RequestDatesCheckedAgainstTheServerClock) {
  Bucket("clk-b");
  ASSERT_EQ(Put("/clk-b/k", "data").status, 200);
  struct Case {
    // Seconds that the server's clock runs ahead of the real one, or behind it when negative. The
    // limit is 900 seconds (900000 ms below), and the cases stay 60 seconds off it on both sides
    // so that the time the test takes cannot tip them over.
    int64_t skew;
    int status;
    std::string code;
  } cases[] = {
      {0, 200, ""},
      {840, 200, ""},
      {-840, 200, ""},
      {960, 403, "RequestTimeTooSkewed"},
      {-960, 403, "RequestTimeTooSkewed"},
  };
  for (const auto& c : cases) {
    emu_->SetClockSkew(c.skew);
    HttpReply r = c_.Do("GET", "/clk-b/k");
    EXPECT_EQ(r.status, c.status) << c.skew;
    // For the accepted cases the body is the object's data, which has no Code element, so the
    // lookup must give the empty string.
    EXPECT_EQ(XmlText(r.body, "Code"), c.code) << c.skew;
    if (!c.code.empty()) {
      EXPECT_EQ(XmlText(r.body, "MaxAllowedSkewMilliseconds"), "900000");
      EXPECT_NE(XmlText(r.body, "RequestTime"), "");
      EXPECT_NE(XmlText(r.body, "ServerTime"), "");
    }
  }
  // Presigned URLs keep their own rule: the expiry against the server clock.
  auto presigned = [&](int64_t expires) {
    std::string e = std::to_string(expires);
    std::string sig;
    // Base64 may hold '+', '/' and '=', which have to be escaped in a query; a bare '+' could be
    // read there as a space. The signed string has the expiry where a request signed by header has
    // its date.
    for (char ch : emutest::HmacB64("SK", "GET\n\n\n" + e + "\n/clk-b/k"))
      sig += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
    return emu_->Raw("GET", "/clk-b/k?AWSAccessKeyId=AK&Expires=" + e + "&Signature=" + sig);
  };
  // With the server at now + 960, a URL that expires at now + 60 is already 900 seconds too old.
  emu_->SetClockSkew(960);
  EXPECT_EQ(XmlText(presigned(time(nullptr) + 60).body, "Message"), "Request has expired");
  // With the server at now - 960, a URL whose expiry passed 60 seconds ago in real time still has
  // 900 seconds left. The same skew got a request signed by header refused above.
  emu_->SetClockSkew(-960);
  EXPECT_EQ(presigned(time(nullptr) - 60).body, "data");
  // The requests below carry real dates, so a skew left in place would get them refused for that
  // and hide what they check.
  emu_->SetClockSkew(0);

  // Dates that do not parse, and the x-amz-date rule on the wire.
  Call bad;
  bad.path = "/clk-b/k";
  // A date in ISO 8601 basic form, not the HTTP form. It also lies far in the past, so
  // RequestTimeTooSkewed here would mean that it had been parsed; AccessDenied shows that it was
  // not.
  bad.headers = {{"x-amz-date", "20240101T000000Z"}};
  HttpReply r = c_.Send(bad);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(XmlText(r.body, "Code"), "AccessDenied");
  Call good;
  good.path = "/clk-b/k";
  good.headers = {{"x-amz-date", emutest::HttpNow()}};
  EXPECT_EQ(c_.Send(good).body, "data");
  // The date copied into the date line as well is not the S3 string to sign.
  std::string date = emutest::HttpNow();
  // When x-amz-date is sent, the date line of the string to sign must be empty and the date stands
  // only among the x-amz- headers. This string fills both places, so its signature must not match.
  std::string sts = "GET\n\n\n" + date + "\nx-amz-date:" + date + "\n/clk-b/k";
  r = emu_->Raw(
      "GET", "/clk-b/k",
      {{"Date", date}, {"x-amz-date", date}, {"Authorization", "AWS AK:" + emutest::HmacB64("SK", sts)}});
  EXPECT_EQ(XmlText(r.body, "Code"), "SignatureDoesNotMatch");
  // The error document gives the server's own string, with four line feeds in a row where the date
  // line is empty.
  EXPECT_EQ(XmlText(r.body, "StringToSign"), "GET\n\n\n\nx-amz-date:" + date + "\n/clk-b/k");
}

TEST(EmulatorClock, SkewGivenAtStartSurvivesReset) {
  EmulatorOptions options;
  options.clockSkew = 3600;
  // This test starts an emulator of its own, because the skew has to be given as a start option.
  Emulator emu(options);
  Client c(emu);
  HttpReply r = c.Do("GET", "/");
  EXPECT_EQ(XmlText(r.body, "Code"), "RequestTimeTooSkewed");
  emu.SetClockSkew(0);
  EXPECT_EQ(c.Do("GET", "/").status, 200);
  // Reset goes back to the skew of the start options, not to zero: 3600 at first, 0 after the call
  // above, 3600 again here.
  emu.Reset();
  EXPECT_EQ(XmlText(c.Do("GET", "/").body, "Code"), "RequestTimeTooSkewed");
}

TEST_F(EmulatorInteropTest, LocationInThePublicShapeAndTheOtherByRule) {
  Bucket("loc-b");
  // Kept whole, since the last request of this test must get the very same bytes once the rules
  // are used up.
  std::string publicShape = c_.Do("GET", "/loc-b", "location", "?location").body;
  EXPECT_NE(
      publicShape.find(
          "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">local</LocationConstraint>"),
      std::string::npos)
      << publicShape;
  EXPECT_EQ(publicShape.find("CreateBucketConfiguration"), std::string::npos);
  emu_->AddRule(
      R"({"method":"GET","bucket":"loc-b","query":"location","location_root":"CreateBucketConfiguration"})");
  HttpReply other = c_.Do("GET", "/loc-b", "location", "?location");
  EXPECT_NE(other.body.find("<CreateBucketConfiguration"), std::string::npos) << other.body;
  EXPECT_EQ(XmlText(other.body, "LocationConstraint"), "local");
  EXPECT_EQ(emu_->Journal().back().fault, "location_root");
  // Any reply body at all, for parsers of other services' replies.
  emu_->AddRule(R"({"query":"location","reply_body":"<Location>elsewhere</Location>"})");
  HttpReply exact = c_.Do("GET", "/loc-b", "location", "?location");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "<Location>elsewhere</Location>");
  EXPECT_EQ(exact.Header("content-type"), "application/xml");
  // Each rule fired once: the public shape is back.
  EXPECT_EQ(c_.Do("GET", "/loc-b", "location", "?location").body, publicShape);
  // Sent through Control, which shows the status of the reply: a root name that the emulator does
  // not offer is refused when the rule is added, not when it would fire.
  EXPECT_EQ(emu_->Control("POST", "rules", R"({"location_root":"Location"})").status, 400);
}

TEST_F(EmulatorInteropTest, HeaderBytesOutsidePrintableAsciiRefused) {
  Bucket("hdr-b");
  // Refused are bytes from 0x80 up, DEL and control bytes, in a value or in a header's name. Tab
  // is the one control byte here that passes.
  struct Case {
    std::string name, value;
    bool refused;
  } cases[] = {
      {"x-amz-meta-a", "gr\xC3\xBC\xC3\x9F", true},  // UTF-8
      {"x-amz-meta-a", "caf\xE9", true},             // Latin-1
      {"x-amz-meta-a", "a\x01z", true},
      {"x-amz-meta-a", "a\x7Fz", true},
      {"Content-Disposition", "attachment; filename=\"\xC3\xA9.txt\"", true},
      {"x-amz-meta-\xC3\xBC", "v", true},
      {"x-amz-meta-a", "gr%C3%BC%C3%9F", false},  // the encoded form
      {"x-amz-meta-a", "a\tz", false},
      {"x-amz-meta-a", "~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case writes a key of its own, so the HEAD after a refusal cannot find an object stored
    // by an earlier case.
    std::string path = "/hdr-b/k" + std::to_string(i++);
    HttpReply r = Put(path, "x", {{c.name, c.value}});
    EXPECT_EQ(r.status, c.refused ? 400 : 200) << c.name << ": " << c.value << "\n" << r.body;
    if (!c.refused) continue;
    EXPECT_EQ(XmlText(r.body, "Code"), "InvalidArgument");
    EXPECT_NE(XmlText(r.body, "ArgumentName"), "");
    EXPECT_EQ(c_.Do("HEAD", path).status, 404) << "stored despite the refusal: " << c.value;
  }
  // k6 belongs to the seventh case, the percent-encoded value. It must come back as sent, not
  // decoded.
  EXPECT_EQ(c_.Do("HEAD", "/hdr-b/k6").Header("x-amz-meta-a"), "gr%C3%BC%C3%9F");
  // Such bytes do not spoil the journal.
  auto journal = emu_->Journal();
  ASSERT_FALSE(journal.empty());
  // Entry 0 is the request that creates the bucket and entry 1 the refused PUT of k0, the first
  // case. Another request before the loop would shift this index.
  EXPECT_EQ(journal[1].status, 400);
  EXPECT_EQ(journal[1].code, "InvalidArgument");
}

TEST_F(EmulatorInteropTest, ListPartsPagesAndRefusesUnknownUploads) {
  Bucket("lp-b");
  ASSERT_EQ(Put("/lp-b/obj", "object bytes").status, 200);
  std::string id = XmlText(c_.Do("POST", "/lp-b/obj", "uploads", "?uploads").body, "UploadId");
  ASSERT_FALSE(id.empty());
  for (int n = 1; n <= 3; ++n) {
    std::string q = "partNumber=" + std::to_string(n) + "&uploadId=" + id;
    // Part n is n bytes long, so the sizes and ETags in the listing tell the parts apart. The
    // whole query is signed here, as partNumber and uploadId both belong to the string to sign.
    ASSERT_EQ(c_.Do("PUT", "/lp-b/obj", q, "?" + q, std::string(n, 'p')).status, 200);
  }
  auto list = [&](const std::string& extra) {
    // Only uploadId goes into the signed sub-resource. The paging parameters are sent but not
    // signed, and adding them there would break the signature.
    return c_.Do("GET", "/lp-b/obj", "uploadId=" + id + extra, "?uploadId=" + id);
  };
  HttpReply first = list("&max-parts=2");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("<ListPartsResult"), std::string::npos);
  EXPECT_EQ(XmlText(first.body, "UploadId"), id);
  EXPECT_EQ(XmlText(first.body, "Key"), "obj");
  EXPECT_EQ(XmlCount(first.body, "Part"), 2u);
  EXPECT_EQ(XmlText(first.body, "PartNumberMarker"), "0");
  // The marker is the number of the last part listed. Given back as part-number-marker=2, it
  // yields part 3 alone.
  EXPECT_EQ(XmlText(first.body, "NextPartNumberMarker"), "2");
  EXPECT_EQ(XmlText(first.body, "MaxParts"), "2");
  EXPECT_EQ(XmlText(first.body, "IsTruncated"), "true");
  EXPECT_EQ(XmlText(first.body, "ETag"), "\"" + emutest::Md5Hex("p") + "\"");
  // The index counts from 0, so this is the second part, whose body was "pp".
  EXPECT_EQ(XmlText(first.body, "Size", 1), "2");
  HttpReply rest = list("&part-number-marker=2");
  EXPECT_EQ(XmlCount(rest.body, "Part"), 1u);
  EXPECT_EQ(XmlText(rest.body, "PartNumber"), "3");
  EXPECT_EQ(XmlText(rest.body, "NextPartNumberMarker"), "3");
  EXPECT_EQ(XmlText(rest.body, "IsTruncated"), "false");
  EXPECT_EQ(XmlText(list("").body, "IsTruncated"), "false");
  EXPECT_EQ(XmlText(list("&max-parts=x").body, "Code"), "InvalidArgument");
  // Unknown uploads, also on a key that exists as an object: never its bytes.
  struct Case {
    std::string path, uploadId;
  } unknown[] = {{"/lp-b/obj", "nope"}, {"/lp-b/other", id}};
  // The second case has a real upload ID under a key it was not started for: an ID counts only
  // together with its own key.
  for (const auto& c : unknown) {
    HttpReply r = c_.Do("GET", c.path, "uploadId=" + c.uploadId, "?uploadId=" + c.uploadId);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(XmlText(r.body, "Code"), "NoSuchUpload") << c.path;
    EXPECT_EQ(XmlText(r.body, "UploadId"), c.uploadId);
    EXPECT_EQ(r.body.find("object bytes"), std::string::npos);
  }
}

TEST_F(EmulatorInteropTest, KeysLongerThan1024BytesRefused) {
  Bucket("long-b");
  std::string accented;
  // Each round adds six characters to the URL but two bytes to the key. The limit applies to the
  // decoded bytes, so 513 characters are refused although they number fewer than 1024.
  for (int i = 0; i < 513; ++i) accented += "%C3%A9";  // 513 characters, 1026 bytes
  struct Case {
    std::string key;
    size_t bytes;
  } cases[] = {{std::string(1024, 'a'), 1024}, {std::string(1025, 'a'), 1025}, {accented, 1026}};
  for (const auto& c : cases) {
    bool refused = c.bytes > 1024;
    // PUT has to come first, as it stores the object that GET then reads for the 1024-byte key.
    // For the longer keys nothing is stored, yet GET must answer 400 and not 404: the length is
    // checked before the lookup.
    for (const std::string method : {"PUT", "GET"}) {
      HttpReply r = method == "PUT" ? Put("/long-b/" + c.key, "x") : c_.Do("GET", "/long-b/" + c.key);
      EXPECT_EQ(r.status, refused ? 400 : 200) << method << " " << c.bytes;
      EXPECT_EQ(XmlText(r.body, "Code"), refused ? "KeyTooLongError" : "") << method << " " << c.bytes;
      if (refused) {
        EXPECT_EQ(XmlText(r.body, "Size"), std::to_string(c.bytes));
        EXPECT_EQ(XmlText(r.body, "MaxSizeAllowed"), "1024");
      }
    }
  }
}

TEST_F(EmulatorInteropTest, ErrorDocumentsNameTheirSubject) {
  Bucket("err-b");
  // This object makes the bucket non-empty for the BucketNotEmpty case, and is the existing key
  // under the unknown upload and version IDs.
  ASSERT_EQ(Put("/err-b/k", "x").status, 200);
  struct Case {
    std::string method, path, query;
    emutest::Headers headers;
    // The value is the decoded name, "no key" for no%20key. For a failed copy it names the source,
    // not the destination in the path.
    std::string code, element, value;
  } cases[] = {
      {"GET", "/err-b/no%20key", "", {}, "NoSuchKey", "Key", "no key"},
      {"HEAD", "/err-b/none", "", {}, "", "", ""},  // HEAD errors have no body
      {"GET", "/no-such-b/k", "", {}, "NoSuchBucket", "BucketName", "no-such-b"},
      {"GET", "/no-such-b", "", {}, "NoSuchBucket", "BucketName", "no-such-b"},
      {"DELETE", "/err-b", "", {}, "BucketNotEmpty", "BucketName", "err-b"},
      {"PUT", "/err-b", "", {}, "BucketAlreadyOwnedByYou", "BucketName", "err-b"},
      {"GET", "/err-b", "policy", {}, "NoSuchBucketPolicy", "BucketName", "err-b"},
      {"DELETE", "/err-b/k", "uploadId=nope", {}, "NoSuchUpload", "UploadId", "nope"},
      {"GET", "/err-b/k", "versionId=v9", {}, "NoSuchVersion", "VersionId", "v9"},
      {"PUT",
       "/err-b/c",
       "",
       {{"x-amz-copy-source", "/err-b/missing%20src"}},
       "NoSuchKey",
       "Key",
       "missing src"},
      {"PUT", "/err-b/c", "", {{"x-amz-copy-source", "/gone-b/k"}}, "NoSuchBucket", "BucketName", "gone-b"},
  };
  for (const auto& c : cases) {
    std::string sub = c.query.empty() ? "" : "?" + c.query;
    // The query doubles as the signed sub-resource, which works because policy, uploadId and
    // versionId are all part of the string to sign.
    HttpReply r = c_.Do(c.method, c.path, c.query, sub, "", c.headers);
    std::string what = c.method + " " + c.path + sub;
    EXPECT_GE(r.status, 400) << what;
    EXPECT_EQ(XmlText(r.body, "Code"), c.code) << what;
    if (!c.element.empty()) {
      EXPECT_EQ(XmlText(r.body, c.element), c.value) << what << "\n" << r.body;
      EXPECT_EQ(XmlText(r.body, "RequestId"), r.Header("x-amz-request-id")) << what;
    }
  }
}

TEST_F(EmulatorInteropTest, BatchDeleteReadsKeysAsAnXmlReaderDoes) {
  Bucket("cr-b");
  for (const char* k : {"cr%0Dkey", "lf%0Akey", "tab%09key"})
    ASSERT_EQ(Put(std::string("/cr-b/") + k, "x").status, 200);
  // Listings show a carriage return as a character reference.
  EXPECT_NE(c_.Do("GET", "/cr-b").body.find("<Key>cr&#13;key</Key>"), std::string::npos);
  auto remove = [&](const std::string& key) {
    std::string doc = "<Delete><Object><Key>" + key + "</Key></Object></Delete>";
    // Content-MD5 is computed over the exact document, so each call needs its own.
    HttpReply r = c_.Do("POST", "/cr-b", "delete", "?delete", doc, {{"Content-MD5", emutest::Md5B64(doc)}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(XmlCount(r.body, "Deleted"), 1u) << r.body;
  };
  // A raw carriage return reads as a line feed: reported deleted, still there.
  remove("cr\rkey");
  // The document asked for "cr\nkey", which does not exist. Deleting a missing key counts as a
  // success, so only this HEAD shows that the stored key was not touched.
  EXPECT_EQ(c_.Do("HEAD", "/cr-b/cr%0Dkey").status, 200);
  remove("cr&#13;key");
  remove("lf&#10;key");
  remove("tab&#9;key");
  // An empty listing proves that all three character references were read as the exact bytes of
  // the stored keys.
  EXPECT_EQ(XmlCount(c_.Do("GET", "/cr-b").body, "Contents"), 0u);
}

TEST_F(EmulatorInteropTest, JournalNumbersRequestsOnArrival) {
  Bucket("jn-b");
  ASSERT_EQ(Put("/jn-b/slow", "s").status, 200);
  ASSERT_EQ(Put("/jn-b/fast", "f").status, 200);
  // The slow request arrives first and is answered last: it stays first.
  // Each wait below is for the rule to meet its request, that is, for it to arrive.
  emu_->ClearJournal();
  int64_t rule = emu_->AddRule(R"({"method":"GET","key":"slow","delay_ms":400})");
  std::thread slow([&] { EXPECT_EQ(c_.Do("GET", "/jn-b/slow").body, "s"); });
  // This wait fixes the order of arrival before the fast request is sent. It is an EXPECT because
  // an ASSERT would return with the thread still joinable, and destroying such a std::thread ends
  // the whole program.
  EXPECT_TRUE(emu_->WaitRuleSeen(rule, 500)) << "the request did not arrive";
  EXPECT_EQ(c_.Do("GET", "/jn-b/fast").body, "f");
  // The journal is read only after the join, when both requests have been answered.
  slow.join();
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].key, "slow");
  EXPECT_EQ(journal[1].key, "fast");
  EXPECT_LT(journal[0].seq, journal[1].seq);
  // A request that has arrived is in the journal once it is read, even while
  // its body is still coming in.
  emu_->ClearJournal();
  rule = emu_->AddRule(R"({"method":"PUT","key":"stalled","stall_after":2,"stall_ms":400})");
  std::thread put([&] { EXPECT_EQ(Put("/jn-b/stalled", "0123456789").status, 200); });
  EXPECT_TRUE(emu_->WaitRuleSeen(rule, 500)) << "the request did not arrive";
  // Taken before the join on purpose, so that the request may still be stalled after 2 of its 10
  // bytes.
  journal = emu_->Journal();
  put.join();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].key, "stalled");
  // The entry must report the whole body, not just the 2 bytes that came before the stall.
  EXPECT_EQ(journal[0].bytesIn, 10);
}

}  // namespace
