// The emulator over the wire: addressing, signatures, every operation's
// main path and errors, range reads, multipart checks, fault rules, journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/sandbox.h"
#include "wire_client.h"

namespace {

using emutest::Call;
using emutest::Client;
using emutest::XmlCount;
using emutest::XmlText;
using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::HttpReply;

// Checks an emulator over real connections by comparing statuses, headers, XML error codes and
// bodies with what an S3 client expects, and by reading back its journal. The fixture tests send
// signed requests through c_ and unsigned ones through emu_, and they keep to bucket names of
// their own so that one test's objects cannot disturb another's counts. Fault tests add a rule
// just before the request it is meant to hit. The EmulatorStart and EmulatorStore tests build
// their own Emulator, because they need other options, a process to kill or a second server on
// copied data.
class EmulatorTest : public emutest::EmulatorSuite<EmulatorTest> {
 public:
  // Also called by CompletionJoinsManyOddParts for its second server, which must accept the same
  // keys as the first to answer the same signed request.
  static EmulatorOptions Options() {
    EmulatorOptions options;
    options.credentials = {{"AK", "SK"}, {"AK2", "SK2"}};
    // Low enough that the multipart tests can stay on both sides of the limit with parts of 2000
    // and 500 bytes instead of megabytes.
    options.minPartSize = 1024;
    return options;
  }
};

// Goes through the ways a request can identify itself: a signed header, an unsigned request and a
// signature in the query. All of them read the same object, so the differences in the replies come
// from the credentials and the ACL alone.
TEST_F(EmulatorTest, SignaturesAndAnonymousRequests) {
  Bucket("sig-b");
  ASSERT_EQ(Put("/sig-b/k", "data").status, 200);
  EXPECT_EQ(c_.Do("GET", "/sig-b/k").body, "data");
  // Wrong secret: 403 with the usual error document and the expected string.
  Client wrong(*emu_, "AK", "nope");
  HttpReply r = wrong.Do("GET", "/sig-b/k");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(XmlText(r.body, "Code"), "SignatureDoesNotMatch");
  EXPECT_NE(XmlText(r.body, "RequestId"), "");
  // The id is given twice, in the header and in the error document, and both must name the same
  // request.
  EXPECT_EQ(r.Header("x-amz-request-id"), XmlText(r.body, "RequestId"));
  EXPECT_EQ(r.Header("content-type"), "application/xml");
  // The second key works as well; an unknown one does not.
  EXPECT_EQ(Client(*emu_, "AK2", "SK2").Do("GET", "/sig-b/k").status, 200);
  EXPECT_EQ(XmlText(Client(*emu_, "AK3", "SK").Do("GET", "/sig-b/k").body, "Code"), "InvalidAccessKeyId");
  // Anonymous: refused unless the ACL is public.
  EXPECT_EQ(XmlText(emu_->Raw("GET", "/sig-b/k").body, "Code"), "AccessDenied");
  // The query on the wire and the part of it that is signed are passed separately: signature v2
  // covers sub-resources such as ?acl but leaves out ordinary parameters such as prefix or
  // max-keys.
  ASSERT_EQ(c_.Do("PUT", "/sig-b/k", "acl", "?acl", "", {{"x-amz-acl", "public-read"}}).status, 200);
  EXPECT_EQ(emu_->Raw("GET", "/sig-b/k").body, "data");
  // Presigned URL, expiry form.
  std::string expires = std::to_string(time(nullptr) + 60);
  // In the query form the expiry time takes the place of the date in the string to sign. The two
  // empty lines before it are Content-MD5 and Content-Type, which this request does not send.
  std::string sig = emutest::HmacB64("SK", "GET\n\n\n" + expires + "\n/sig-b/k");
  std::string esc;
  // Base64 can contain "+", "/" and "=", which have meanings of their own in a URL. An unescaped
  // "+" in a query may be read as a blank and would spoil the signature.
  for (char ch : sig) esc += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
  EXPECT_EQ(emu_->Raw("GET", "/sig-b/k?AWSAccessKeyId=AK&Expires=" + expires + "&Signature=" + esc).status,
            200);
  // The same URL with one character put before the signature, so that the signature is the only
  // reason for the refusal.
  EXPECT_EQ(emu_->Raw("GET", "/sig-b/k?AWSAccessKeyId=AK&Expires=" + expires + "&Signature=x" + esc).status,
            403);
}

// Stores an object by path style and reads it by virtual host, which shows that both forms reach
// the same bucket and key.
TEST_F(EmulatorTest, VirtualHostAndEscapedKeys) {
  Bucket("vh-b");
  // Path style: "/" of the key arrives as %2F, a blank as %20.
  ASSERT_EQ(Put("/vh-b/dir%2Fa%20b%2Bc.txt", "x").status, 200);
  Call call;
  call.path = "/dir%2Fa%20b%2Bc.txt";
  // The bucket is named only in the host here, and the path holds nothing but the key. The
  // signature must still cover the bucket, or the request would be refused.
  call.host = "vh-b.localhost";
  HttpReply r = c_.Send(call);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "x");
  call.path = "/";
  call.query = "prefix=dir%2F";
  r = c_.Send(call);
  // The listing gives the key decoded: %2F, %20 and %2B of the upload come back as "/", a blank
  // and "+".
  EXPECT_EQ(XmlText(r.body, "Key"), "dir/a b+c.txt");
  // The journal must name the bucket although the path of the last request was just "/".
  EXPECT_EQ(emu_->Journal().back().bucket, "vh-b");
}

// Follows one bucket from creation to removal. The attributes given as headers at creation must
// come back from HEAD, and the last listing shows that the deletion took effect.
TEST_F(EmulatorTest, BucketLifecycleAndHeaders) {
  Bucket("life-b", {{"x-default-storage-class", "STANDARD_IA"},
                    {"x-zek-az-redundancy", "3az"},
                    {"x-zek-fs-file-interface", "Enabled"},
                    {"x-amz-acl", "private"}});
  HttpReply head = c_.Do("HEAD", "/life-b");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("x-default-storage-class"), "STANDARD_IA");
  EXPECT_EQ(head.Header("x-zek-az-redundancy"), "3az");
  EXPECT_EQ(head.Header("x-zek-fs-file-interface"), "Enabled");
  EXPECT_EQ(head.Header("x-zek-version"), "3.0");
  EXPECT_EQ(head.Header("x-amz-bucket-region"), "local");
  // One refused bucket request with its expected status and error code. The first case depends on
  // life-b having been created above with the same key pair, hence "owned by you".
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  } cases[] = {
      {"PUT", "/life-b", 409, "BucketAlreadyOwnedByYou"},
      {"PUT", "/Bad_Name", 400, "InvalidBucketName"},
      {"GET", "/no-such-b", 404, "NoSuchBucket"},
      {"DELETE", "/no-such-b", 404, "NoSuchBucket"},
  };
  for (const auto& c : cases) {
    HttpReply r = c_.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(XmlText(r.body, "Code"), c.code) << c.method << " " << c.path;
  }
  HttpReply missing = c_.Do("HEAD", "/no-such-b");
  EXPECT_EQ(missing.status, 404);
  // A reply to HEAD has no body, so the error code cannot be read from it and the status has to be
  // enough.
  EXPECT_EQ(missing.body, "");
  ASSERT_EQ(Put("/life-b/k", "x").status, 200);
  // The order matters from here on: the bucket is refused while it holds k, and the same request
  // succeeds with 204 once k is deleted.
  EXPECT_EQ(XmlText(c_.Do("DELETE", "/life-b").body, "Code"), "BucketNotEmpty");
  EXPECT_EQ(c_.Do("DELETE", "/life-b/k").status, 204);
  EXPECT_EQ(c_.Do("DELETE", "/life-b").status, 204);
  HttpReply list = c_.Do("GET", "/", "", "", "", {{"x-amz-location", "true"}});
  EXPECT_EQ(list.body.find("<Name>life-b</Name>"), std::string::npos);
}

// Sends one object with a full set of headers and checks that they are kept, then tries uploads
// and reads that must be refused or answered without a body.
TEST_F(EmulatorTest, PutGetHeadWithMetadata) {
  Bucket("obj-b");
  std::string data = "hello, world";
  HttpReply put = Put("/obj-b/a.txt", data,
                      {{"Content-Type", "text/plain"},
                       {"x-amz-meta-color", "red"},
                       {"Cache-Control", "no-cache"},
                       {"x-amz-storage-class", "STANDARD_IA"},
                       {"x-amz-website-redirect-location", "/x"},
                       {"Content-MD5", emutest::Md5B64(data)}});
  ASSERT_EQ(put.status, 200) << put.body;
  // For an object stored with a single PUT the ETag is the MD5 of its content in hex, with the
  // quotes being part of the value.
  EXPECT_EQ(put.Header("etag"), "\"" + emutest::Md5Hex(data) + "\"");
  // HEAD must answer with the same headers as GET, including the full content length of 12, while
  // its body stays empty.
  for (const std::string method : {"GET", "HEAD"}) {
    HttpReply r = c_.Do(method, "/obj-b/a.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, method == "GET" ? data : "");
    EXPECT_EQ(r.Header("content-length"), std::to_string(data.size()));
    EXPECT_EQ(r.Header("content-type"), "text/plain");
    EXPECT_EQ(r.Header("x-amz-meta-color"), "red");
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    EXPECT_EQ(r.Header("x-amz-storage-class"), "STANDARD_IA");
    EXPECT_EQ(r.Header("x-amz-website-redirect-location"), "/x");
    EXPECT_EQ(r.Header("etag"), put.Header("etag"));
    EXPECT_TRUE(r.Header("last-modified").ends_with(" GMT"));
  }
  // A wrong Content-MD5 is refused and stores nothing.
  EXPECT_EQ(XmlText(Put("/obj-b/b.txt", data, {{"Content-MD5", emutest::Md5B64("other")}}).body, "Code"),
            "BadDigest");
  EXPECT_EQ(XmlText(c_.Do("GET", "/obj-b/b.txt").body, "Code"), "NoSuchKey");
  EXPECT_EQ(c_.Do("HEAD", "/obj-b/b.txt").body, "");
  // Response overrides and conditions.
  EXPECT_EQ(c_.Do("GET", "/obj-b/a.txt", "response-content-type=app%2Fx", "?response-content-type=app/x")
                .Header("content-type"),
            "app/x");
  // The two conditions fail in different ways: a matching If-None-Match means the client's copy is
  // still good (304), whereas an If-Match that does not match is a failed precondition (412).
  EXPECT_EQ(c_.Do("GET", "/obj-b/a.txt", "", "", "", {{"If-None-Match", put.Header("etag")}}).status, 304);
  EXPECT_EQ(c_.Do("GET", "/obj-b/a.txt", "", "", "", {{"If-Match", "\"0000\""}}).status, 412);
  // Folder objects and an empty object.
  ASSERT_EQ(Put("/obj-b/dir%2F", "").status, 200);
  EXPECT_EQ(c_.Do("GET", "/obj-b/dir%2F").Header("content-length"), "0");
}

TEST_F(EmulatorTest, RangeReads) {
  Bucket("range-b");
  std::string data = "0123456789";
  ASSERT_EQ(Put("/range-b/k", data).status, 200);
  // A Range header with the expected reply for a ten-byte object, whose last offset is 9. "-3"
  // means the last three bytes, 7 to 9, and an end of 100 is cut to 9. Several ranges or a
  // reversed one are ignored, and the whole object comes with 200. A start of 10 lies just past
  // the end and gives 416.
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},    {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},   {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, data, ""},           {"bytes=5-2", 200, data, ""},
      {"bytes=10-", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    HttpReply r = c_.Do("GET", "/range-b/k", "", "", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416)
      EXPECT_EQ(r.body, c.body) << c.range;
    else
      EXPECT_EQ(XmlText(r.body, "Code"), "InvalidRange");
    // Expected to be empty for the 200 replies. For 416 it carries only the size, which lets a
    // client correct its range.
    EXPECT_EQ(r.Header("content-range"), c.contentRange) << c.range;
  }
}

// Lists six keys with "/" as the delimiter, first in one go and then two entries at a time. Both
// ways must come to the same five entries.
TEST_F(EmulatorTest, ListingPagesWithDelimiterAndMarkers) {
  Bucket("list-b");
  for (const char* k : {"a/1", "a/2", "b", "c/x/1", "d", "e"})
    ASSERT_EQ(Put(std::string("/list-b/") + k, "x").status, 200);
  HttpReply r = c_.Do("GET", "/list-b", "delimiter=%2F");
  // The keys b, d and e contain no delimiter and are listed as they are. a/1 and a/2 fold into the
  // prefix "a/", and c/x/1 folds into "c/" at its first slash.
  EXPECT_EQ(XmlCount(r.body, "Contents"), 3u);
  EXPECT_EQ(XmlCount(r.body, "CommonPrefixes"), 2u);
  EXPECT_EQ(r.Header("x-amz-bucket-region"), "local");
  // Paging with max-keys follows NextMarker through keys and prefixes.
  std::vector<std::string> seen;
  std::string marker;
  // Five entries at two per page need three pages. The bound of ten ends the loop if the marker
  // should fail to move forward.
  for (int page = 0; page < 10; ++page) {
    r = c_.Do("GET", "/list-b", "delimiter=%2F&max-keys=2" + (marker.empty() ? "" : "&marker=" + marker));
    // Keys and prefixes are collected one kind after the other, which loses their common order
    // within a page. That is why seen is sorted before it is compared.
    for (size_t i = 0; i < XmlCount(r.body, "Key"); ++i) seen.push_back(XmlText(r.body, "Key", i));
    for (size_t i = 0; i < XmlCount(r.body, "CommonPrefixes"); ++i)
      seen.push_back(XmlText(XmlText(r.body, "CommonPrefixes", i), "Prefix"));
    if (XmlText(r.body, "IsTruncated") != "true") break;
    marker = XmlText(r.body, "NextMarker");
    // An empty marker on a truncated page would send the next request back to the start of the
    // listing.
    ASSERT_FALSE(marker.empty());
    for (auto& ch : marker)
      if (ch == '/') marker = marker.substr(0, marker.size() - 1) + "%2F";
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b", "c/", "d", "e"}));
  EXPECT_EQ(XmlCount(c_.Do("GET", "/list-b", "prefix=a%2F").body, "Contents"), 2u);
  EXPECT_EQ(XmlText(c_.Do("GET", "/list-b", "max-keys=x").body, "Code"), "InvalidArgument");
}

// Copies between keys of one bucket and checks what travels along: the content, the metadata
// unless it is replaced, and an ETag that is reported in the reply's document.
TEST_F(EmulatorTest, CopyObject) {
  Bucket("copy-b");
  ASSERT_EQ(
      Put("/copy-b/dir%2Fa%20b.txt", "payload", {{"x-amz-meta-m", "1"}, {"Content-Type", "text/x"}}).status,
      200);
  // Differs from the key above only in having "+" where that one has a blank, so mixing up the two
  // would copy the wrong body and show up at once.
  ASSERT_EQ(Put("/copy-b/dir%2Fa%2Bb.txt", "plus", {}).status, 200);
  // The copy source is percent-encoded: "+" is a plus sign, never a blank.
  HttpReply plus = Put("/copy-b/c0", "", {{"x-amz-copy-source", "/copy-b/dir%2Fa+b.txt"}});
  ASSERT_EQ(plus.status, 200) << plus.body;
  EXPECT_EQ(c_.Do("GET", "/copy-b/c0").body, "plus");
  HttpReply r = Put("/copy-b/c1", "", {{"x-amz-copy-source", "/copy-b/dir%2Fa%20b.txt"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(XmlText(r.body, "ETag"), "\"" + emutest::Md5Hex("payload") + "\"");
  HttpReply got = c_.Do("GET", "/copy-b/c1");
  EXPECT_EQ(got.body, "payload");
  EXPECT_EQ(got.Header("x-amz-meta-m"), "1");
  // The source is given without its leading slash this time, which must work too. REPLACE drops
  // the metadata of the source, so m is gone and only n is left.
  r = Put(
      "/copy-b/c2", "",
      {{"x-amz-copy-source", "copy-b/c1"}, {"x-amz-metadata-directive", "REPLACE"}, {"x-amz-meta-n", "2"}});
  ASSERT_EQ(r.status, 200);
  got = c_.Do("HEAD", "/copy-b/c2");
  EXPECT_EQ(got.Header("x-amz-meta-m"), "");
  EXPECT_EQ(got.Header("x-amz-meta-n"), "2");
  // Copying an object onto itself without changing anything is refused.
  EXPECT_EQ(XmlText(Put("/copy-b/c1", "", {{"x-amz-copy-source", "/copy-b/c1"}}).body, "Code"),
            "InvalidRequest");
  EXPECT_EQ(XmlText(Put("/copy-b/c3", "", {{"x-amz-copy-source", "/copy-b/none"}}).body, "Code"),
            "NoSuchKey");
}

// Uses one upload id for each scenario, since a successful completion or an abort ends an upload
// and makes its id useless. The lambdas wrap the four requests' query strings, which have to be
// the same on the wire and in the signature.
TEST_F(EmulatorTest, MultipartUploadAndItsChecks) {
  Bucket("mpu-b");
  // Returns the new upload id. It checks with EXPECT because ASSERT returns without a value, which
  // a lambda that returns a string cannot do.
  auto initiate = [&](const std::string& key) {
    HttpReply r = c_.Do("POST", "/mpu-b/" + key, "uploads", "?uploads", "", {{"Content-Type", "video/x"}});
    EXPECT_EQ(r.status, 200);
    return XmlText(r.body, "UploadId");
  };
  auto part = [&](const std::string& key, const std::string& id, int n, const std::string& data) {
    return c_.Do("PUT", "/mpu-b/" + key, "partNumber=" + std::to_string(n) + "&uploadId=" + id,
                 "?partNumber=" + std::to_string(n) + "&uploadId=" + id, data);
  };
  auto complete = [&](const std::string& key, const std::string& id, const std::string& doc) {
    return c_.Do("POST", "/mpu-b/" + key, "uploadId=" + id, "?uploadId=" + id, doc);
  };
  // Writes the parts in the order given and with the ETags given, without checking them, so that
  // callers can build documents that must be refused.
  auto doc = [](std::vector<std::pair<int, std::string>> parts) {
    std::string d = "<CompleteMultipartUpload>";
    for (auto& [n, e] : parts)
      d += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + e + "</ETag></Part>";
    return d + "</CompleteMultipartUpload>";
  };
  // p1 is above the minimum part size of 1024 and p2 is below it, so p2 is acceptable only as a
  // last part.
  std::string p1(2000, 'a'), p2(500, 'b');
  std::string id = initiate("big");
  ASSERT_FALSE(id.empty());
  std::string e1 = part("big", id, 1, p1).Header("etag"), e2 = part("big", id, 2, p2).Header("etag");
  EXPECT_EQ(e1, "\"" + emutest::Md5Hex(p1) + "\"");
  EXPECT_NE(emu_->Uploads().find(id), std::string::npos);
  HttpReply list = c_.Do("GET", "/mpu-b", "uploads", "?uploads");
  EXPECT_EQ(XmlText(list.body, "UploadId"), id);
  // Refusals leave the upload in place.
  EXPECT_EQ(XmlText(complete("big", id, doc({{1, "\"ffff\""}, {2, e2}})).body, "Code"), "InvalidPart");
  // Here both parts and their ETags are right, and only the descending order is wrong.
  EXPECT_EQ(XmlText(complete("big", id, doc({{2, e2}, {1, e1}})).body, "Code"), "InvalidPartOrder");
  // Part 3 was not uploaded. Lending it the ETag of part 1 does not help.
  EXPECT_EQ(XmlText(complete("big", id, doc({{2, e2}, {3, e1}})).body, "Code"), "InvalidPart");
  EXPECT_EQ(XmlText(complete("big", id, "<nope").body, "Code"), "MalformedXML");
  // Parts below the minimum size (1024 here) may only come last.
  EXPECT_EQ(XmlText(complete("big", id, doc({{2, e2}})).body, "Code"), "");
  std::string smallId = initiate("small");
  // Completing with no document at all is an error, not a completion with all parts.
  HttpReply small = complete("small", smallId, "");
  EXPECT_EQ(small.status, 400);
  std::string id2 = initiate("tiny");
  std::string t1 = part("tiny", id2, 1, p2).Header("etag"), t2 = part("tiny", id2, 2, p2).Header("etag");
  // Both parts have 500 bytes. The second may be small because it is last, so the first one causes
  // the refusal.
  EXPECT_EQ(XmlText(complete("tiny", id2, doc({{1, t1}, {2, t2}})).body, "Code"), "EntityTooSmall");
  // The earlier complete with only part 2 succeeded; do a full one on a new upload.
  std::string id3 = initiate("full");
  std::string f1 = part("full", id3, 1, p1).Header("etag"), f2 = part("full", id3, 2, p2).Header("etag");
  HttpReply done = complete("full", id3, doc({{1, f1}, {2, f2}}));
  ASSERT_EQ(done.status, 200) << done.body;
  std::string raw = "";
  // Works out the ETag of a multipart object independently. The 32 hex digits between the quotes
  // are turned into 16 raw bytes, two digits at a time, so "ab" becomes the byte 0xab. The MD5 is
  // taken over the 32 bytes of both digests together, and "-2" gives the number of parts.
  for (const auto& e : {f1, f2}) {
    std::string hex = e.substr(1, 32);
    for (size_t i = 0; i < 32; i += 2)
      raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(XmlText(done.body, "ETag"), "\"" + emutest::Md5Hex(raw) + "-2\"");
  HttpReply got = c_.Do("GET", "/mpu-b/full");
  EXPECT_EQ(got.body, p1 + p2);
  EXPECT_EQ(got.Header("content-type"), "video/x");
  // The upload ended with its completion, so the same id is unknown from then on.
  EXPECT_EQ(XmlText(complete("full", id3, doc({{1, f1}})).body, "Code"), "NoSuchUpload");
  // Upload part copy with a range, then abort.
  std::string id4 = initiate("copy");
  // Both ends of a range count, so 1990-2009 is 20 bytes. The source has 2000 times "a" before the
  // "b"s, which makes bytes 1990 to 1999 ten "a"s and 2000 to 2009 ten "b"s.
  HttpReply cp =
      c_.Do("PUT", "/mpu-b/copy", "partNumber=1&uploadId=" + id4, "?partNumber=1&uploadId=" + id4, "",
            {{"x-amz-copy-source", "/mpu-b/full"}, {"x-amz-copy-source-range", "bytes=1990-2009"}});
  ASSERT_EQ(cp.status, 200) << cp.body;
  EXPECT_EQ(XmlText(cp.body, "ETag"),
            "\"" + emutest::Md5Hex(std::string(10, 'a') + std::string(10, 'b')) + "\"");
  EXPECT_EQ(c_.Do("DELETE", "/mpu-b/copy", "uploadId=" + id4, "?uploadId=" + id4).status, 204);
  // After the abort the id must be unknown to a second abort as well as to a further part.
  EXPECT_EQ(XmlText(c_.Do("DELETE", "/mpu-b/copy", "uploadId=" + id4, "?uploadId=" + id4).body, "Code"),
            "NoSuchUpload");
  EXPECT_EQ(XmlText(part("copy", id4, 2, "x").body, "Code"), "NoSuchUpload");
}

// An object of many parts, of sizes that are neither page nor buffer
// multiples, some skipped at completion: every byte lands where the chosen
// parts put it, for whole and ranged reads, copies and a restart; deleting
// it removes every file of its data.
TEST_F(EmulatorTest, CompletionJoinsManyOddParts) {
  Bucket("join-b");
  HttpReply init = c_.Do("POST", "/join-b/k", "uploads", "?uploads");
  const std::string id = XmlText(init.body, "UploadId");
  ASSERT_FALSE(id.empty());
  // Apart from the last one, all sizes are at least 1024, the fixture's minimum. The single byte
  // at the end is allowed only because it is the last part.
  const std::vector<size_t> sizes = {(4u << 20) + 4097, 1025, (9u << 20) + 3, 4096, 5000, 8191,
                                     (4u << 20) - 1,    1024, 70001,          3000, 1};
  std::vector<std::string> data;
  std::vector<std::pair<int, std::string>> chosen;
  std::string expect;
  // A fixed seed for a simple shift-and-xor generator: the same bytes in each run, yet without a
  // short pattern that would hide parts being swapped or shifted.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string d(sizes[i], '\0');
    for (auto& ch : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    const int n = static_cast<int>(i + 1);
    HttpReply r = c_.Do("PUT", "/join-b/k", "partNumber=" + std::to_string(n) + "&uploadId=" + id,
                        "?partNumber=" + std::to_string(n) + "&uploadId=" + id, d);
    ASSERT_EQ(r.status, 200) << r.body;
    // Parts 3 and 8 are uploaded but not named at completion. The numbers in the document
    // therefore have gaps, which is allowed as long as they rise.
    if (n == 3 || n == 8) continue;  // left out of the object
    chosen.emplace_back(n, r.Header("etag"));
    expect += d;
  }
  std::string doc = "<CompleteMultipartUpload>";
  for (auto& [n, e] : chosen)
    doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + e + "</ETag></Part>";
  doc += "</CompleteMultipartUpload>";
  HttpReply done = c_.Do("POST", "/join-b/k", "uploadId=" + id, "?uploadId=" + id, doc);
  ASSERT_EQ(done.status, 200) << done.body;
  // The opening quote and 32 hex digits take 33 characters. Nine of the eleven parts are chosen,
  // so what remains is -9 and the closing quote.
  EXPECT_EQ(XmlText(done.body, "ETag").substr(33), "-" + std::to_string(chosen.size()) + "\"");
  HttpReply got = c_.Do("GET", "/join-b/k");
  ASSERT_EQ(got.body.size(), expect.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes. The
  // size was asserted before, as the ranges below are cut from expect.
  EXPECT_TRUE(got.body == expect);

  // The parts keep their own files: ranges within one, across several and at
  // the ends read the bytes of the whole.
  const size_t first = sizes[0], second = first + sizes[1];
  // Pairs of first and last byte, both included. They take in the joint between parts 1 and 2, all
  // of part 2 with ten bytes before it, nearly the whole object, and its first and last byte. The
  // last pair asks for 4097 bytes from the start of part 4, which has 4096, so it reaches one byte
  // into part 5.
  const std::pair<size_t, size_t> ranges[] = {{0, 0},
                                              {first - 1, first},
                                              {first - 10, second + 10},
                                              {1, expect.size() - 2},
                                              {expect.size() - 1, expect.size() - 1},
                                              {second, second + 4096}};
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(std::to_string(from) + "-" + std::to_string(to));
    HttpReply part = c_.Do("GET", "/join-b/k", "", "", "",
                           {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == expect.substr(from, to - from + 1));
  }
  // A copy of the object, and a part copied from a range across its parts.
  ASSERT_EQ(Put("/join-b/copy", "", {{"x-amz-copy-source", "/join-b/k"}}).status, 200);
  EXPECT_TRUE(c_.Do("GET", "/join-b/copy").body == expect);
  const std::string id2 = XmlText(c_.Do("POST", "/join-b/k2", "uploads", "?uploads").body, "UploadId");
  HttpReply copied = c_.Do(
      "PUT", "/join-b/k2", "partNumber=1&uploadId=" + id2, "?partNumber=1&uploadId=" + id2, "",
      {{"x-amz-copy-source", "/join-b/k"},
       {"x-amz-copy-source-range", "bytes=" + std::to_string(first - 5) + "-" + std::to_string(second + 5)}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  // The range has 5 bytes before part 2, the 1025 bytes of part 2, and 6 after it because the end
  // is included: sizes[1] + 11, or 1036 bytes.
  EXPECT_EQ(XmlText(copied.body, "ETag"),
            "\"" + emutest::Md5Hex(expect.substr(first - 5, sizes[1] + 11)) + "\"");
  EXPECT_EQ(c_.Do("DELETE", "/join-b/k2", "uploadId=" + id2, "?uploadId=" + id2).status, 204);

  // A server started on a copy of the data folder serves the same bytes.
  testsupport::TempDir saved;
  // The target does not exist yet, so cp makes it the copy itself instead of putting the folder
  // inside it. No request is running at this point, so the files do not change during the copy.
  ASSERT_EQ(testsupport::Shell("cp -a " + emu_->dataDir() + " " + saved.path() + "/data"), 0);
  {
    // The block ends the second server before the files are counted. It works on its own copy, so
    // it does not touch the folder of emu_.
    EmulatorOptions again = Options();
    again.extraArgs = {"--data", saved.path() + "/data"};
    Emulator second(again);
    EXPECT_TRUE(Client(second, "AK", "SK").Do("GET", "/join-b/k").body == expect);
  }
  // Deleting the object and its copy leaves none of their data files behind.
  auto dataFiles = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(emu_->dataDir() + "/objects"))
      n += e.path().extension() == ".data";
    return n;
  };
  const size_t before = dataFiles();
  EXPECT_EQ(c_.Do("DELETE", "/join-b/k").status, 204);
  EXPECT_EQ(c_.Do("DELETE", "/join-b/copy").status, 204);
  // The copy has data files of its own, one per part like the original. With nine chosen parts, 18
  // files must disappear.
  EXPECT_EQ(before - dataFiles(), 2 * chosen.size());
}

// Sends the same document without a digest, with a wrong one and with the right one, so the digest
// alone decides between refusal and deletion.
TEST_F(EmulatorTest, BatchDeleteNeedsContentMd5) {
  Bucket("del-b");
  for (const char* k : {"a", "b"}) ASSERT_EQ(Put(std::string("/del-b/") + k, "x").status, 200);
  std::string doc =
      "<Delete><Object><Key>a</Key></Object><Object><Key>b</Key></Object><Object><Key>zz</Key></Object></"
      "Delete>";
  EXPECT_EQ(XmlText(c_.Do("POST", "/del-b", "delete", "?delete", doc).body, "Code"), "InvalidRequest");
  EXPECT_EQ(
      XmlText(c_.Do("POST", "/del-b", "delete", "?delete", doc, {{"Content-MD5", emutest::Md5B64("x")}}).body,
              "Code"),
      "BadDigest");
  HttpReply r = c_.Do("POST", "/del-b", "delete", "?delete", doc, {{"Content-MD5", emutest::Md5B64(doc)}});
  ASSERT_EQ(r.status, 200);
  // zz was never stored and is still reported as deleted, because deleting a missing key counts as
  // success. Hence 3 and not 2.
  EXPECT_EQ(XmlCount(r.body, "Deleted"), 3u);
  EXPECT_EQ(XmlCount(c_.Do("GET", "/del-b").body, "Contents"), 0u);
}

// Builds up a history of two versions and a delete marker for one key, pages through it, and then
// removes the marker to uncover the newest version again.
TEST_F(EmulatorTest, VersioningAndDeleteMarkers) {
  Bucket("ver-b");
  std::string cfg = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
  ASSERT_EQ(c_.Do("PUT", "/ver-b", "versioning", "?versioning", cfg).status, 200);
  EXPECT_EQ(XmlText(c_.Do("GET", "/ver-b", "versioning", "?versioning").body, "Status"), "Enabled");
  std::string v1 = Put("/ver-b/k", "one").Header("x-amz-version-id");
  std::string v2 = Put("/ver-b/k", "two").Header("x-amz-version-id");
  ASSERT_FALSE(v1.empty());
  ASSERT_NE(v1, v2);
  // Without a version id nothing is erased: a delete marker becomes the latest entry. A plain GET
  // then gives 404, while v1 can still be read by its id.
  HttpReply del = c_.Do("DELETE", "/ver-b/k");
  EXPECT_EQ(del.Header("x-amz-delete-marker"), "true");
  HttpReply gone = c_.Do("GET", "/ver-b/k");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("x-amz-delete-marker"), "true");
  EXPECT_EQ(c_.Do("GET", "/ver-b/k", "versionId=" + v1, "?versionId=" + v1).body, "one");
  HttpReply versions = c_.Do("GET", "/ver-b", "versions", "?versions");
  EXPECT_EQ(XmlCount(versions.body, "Version"), 2u);
  EXPECT_EQ(XmlCount(versions.body, "DeleteMarker"), 1u);
  EXPECT_EQ(XmlText(XmlText(versions.body, "DeleteMarker"), "IsLatest"), "true");
  // Paging through versions with the two markers.
  HttpReply page = c_.Do("GET", "/ver-b", "versions&max-keys=2", "?versions");
  EXPECT_EQ(XmlText(page.body, "IsTruncated"), "true");
  std::string next = XmlText(page.body, "NextVersionIdMarker");
  // Continues after the last entry of the first page. Of the three entries one is left, and it
  // must be the oldest, v1.
  HttpReply rest = c_.Do("GET", "/ver-b", "versions&key-marker=k&version-id-marker=" + next, "?versions");
  EXPECT_EQ(XmlCount(rest.body, "Version") + XmlCount(rest.body, "DeleteMarker"), 1u);
  EXPECT_EQ(XmlText(rest.body, "VersionId"), v1);
  // Removing the marker brings the object back.
  std::string marker = del.Header("x-amz-version-id");
  // Naming the marker's own version id removes the marker itself instead of adding another one.
  EXPECT_EQ(c_.Do("DELETE", "/ver-b/k", "versionId=" + marker, "?versionId=" + marker).status, 204);
  EXPECT_EQ(c_.Do("GET", "/ver-b/k").body, "two");
}

// Goes through the settings kept beside a bucket. Where a setting has a value before it is first
// written, or a special error for its absence, that is checked before the write.
TEST_F(EmulatorTest, BucketSubresources) {
  Bucket("sub-b", {{"x-amz-acl", "public-read"}});
  EXPECT_NE(c_.Do("GET", "/sub-b", "acl", "?acl").body.find("AllUsers"), std::string::npos);
  EXPECT_EQ(XmlText(c_.Do("GET", "/sub-b", "policy", "?policy").body, "Code"), "NoSuchBucketPolicy");
  // The newline at the end shows that the policy is returned byte for byte and not parsed and
  // written anew.
  std::string policy = "{\"Version\":\"2008-10-17\"}\n";
  EXPECT_EQ(c_.Do("PUT", "/sub-b", "policy", "?policy", policy).status, 204);
  EXPECT_EQ(c_.Do("GET", "/sub-b", "policy", "?policy").body, policy);
  EXPECT_EQ(c_.Do("DELETE", "/sub-b", "policy", "?policy").status, 204);
  EXPECT_EQ(XmlText(c_.Do("GET", "/sub-b", "quota", "?quota").body, "StorageQuota"), "0");
  EXPECT_NE(c_.Do("GET", "/sub-b", "location", "?location").body.find(">local</LocationConstraint>"),
            std::string::npos);
  ASSERT_EQ(Put("/sub-b/x", "12345").status, 200);
  HttpReply info = c_.Do("GET", "/sub-b", "storageinfo", "?storageinfo");
  // The only object in the bucket is x with its five bytes, so the totals can be given exactly.
  EXPECT_EQ(XmlText(info.body, "Size"), "5");
  EXPECT_EQ(XmlText(info.body, "ObjectNumber"), "1");
  std::string sp = "<StoragePolicy><DefaultStorageClass>GLACIER</DefaultStorageClass></StoragePolicy>";
  EXPECT_EQ(c_.Do("PUT", "/sub-b", "storagePolicy", "?storagePolicy", sp).status, 200);
  EXPECT_EQ(XmlText(c_.Do("GET", "/sub-b", "storagePolicy", "?storagePolicy").body, "DefaultStorageClass"),
            "GLACIER");
  // An encryption rule needs its algorithm.
  EXPECT_EQ(XmlText(c_.Do("GET", "/sub-b", "encryption", "?encryption").body, "Code"),
            "ServerSideEncryptionConfigurationNotFoundError");
  // Three ways to be wrong: a rule without an algorithm, well-formed XML with another root
  // element, and text that is not XML. All must give the same error.
  for (const std::string& bad :
       {std::string("<ServerSideEncryptionConfiguration><Rule/></ServerSideEncryptionConfiguration>"),
        std::string("<Other/>"), std::string("not xml")}) {
    HttpReply r = c_.Do("PUT", "/sub-b", "encryption", "?encryption", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(XmlText(r.body, "Code"), "MalformedXML") << bad;
  }
  std::string enc =
      "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>kms"
      "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>";
  EXPECT_EQ(c_.Do("PUT", "/sub-b", "encryption", "?encryption", enc).status, 200);
  EXPECT_EQ(XmlText(c_.Do("GET", "/sub-b", "encryption", "?encryption").body, "SSEAlgorithm"), "kms");
}

// Covers operations that change an object without sending its content again. The objects cold and
// warm differ in storage class, which decides whether a restore is possible.
TEST_F(EmulatorTest, ObjectAttributesRestoreAndRename) {
  Bucket("attr-b");
  ASSERT_EQ(Put("/attr-b/cold", "x", {{"x-amz-storage-class", "GLACIER"}, {"x-amz-meta-a", "1"}}).status,
            200);
  std::string restore =
      "<RestoreRequest><Days>3</Days><GlacierJobParameters><Tier>Expedited</Tier></GlacierJobParameters></"
      "RestoreRequest>";
  // The first request starts the restore and is answered with 202. The same request again finds
  // the object already restored and gets 200.
  EXPECT_EQ(c_.Do("POST", "/attr-b/cold", "restore", "?restore", restore).status, 202);
  EXPECT_EQ(c_.Do("POST", "/attr-b/cold", "restore", "?restore", restore).status, 200);
  EXPECT_NE(c_.Do("HEAD", "/attr-b/cold").Header("x-amz-restore"), "");
  ASSERT_EQ(Put("/attr-b/warm", "x").status, 200);
  // warm was stored without a storage class of its own, so there is nothing to restore.
  EXPECT_EQ(XmlText(c_.Do("POST", "/attr-b/warm", "restore", "?restore", restore).body, "Code"),
            "InvalidObjectState");
  // Metadata change, REPLACE_NEW keeps what is not named.
  HttpReply meta =
      c_.Do("PUT", "/attr-b/cold", "metadata", "?metadata", "",
            {{"x-amz-metadata-directive", "REPLACE_NEW"}, {"x-amz-meta-b", "2"}, {"Content-Type", "text/y"}});
  ASSERT_EQ(meta.status, 200) << meta.body;
  // a was set at the upload and is not named in this request, so it must survive next to the new
  // b.
  EXPECT_EQ(meta.Header("x-amz-meta-a"), "1");
  EXPECT_EQ(meta.Header("x-amz-meta-b"), "2");
  EXPECT_EQ(c_.Do("HEAD", "/attr-b/cold").Header("content-type"), "text/y");
  // Object ACL as a document.
  std::string acl = c_.Do("GET", "/attr-b/cold", "acl", "?acl").body;
  EXPECT_NE(acl.find("FULL_CONTROL"), std::string::npos);
  // The document just read is sent back unchanged, so what the server writes must also be
  // something it accepts.
  EXPECT_EQ(c_.Do("PUT", "/attr-b/cold", "acl", "?acl", acl).status, 200);
  // Rename only in buckets with the file interface.
  EXPECT_EQ(XmlText(c_.Do("POST", "/attr-b/warm", "rename&name=w2", "?name=w2&rename").body, "Code"),
            "InvalidRequest");
  Bucket("fs-b", {{"x-zek-fs-file-interface", "Enabled"}});
  for (const char* k : {"d%2F", "d%2Fa", "d%2Fs%2Fb"})
    ASSERT_EQ(Put(std::string("/fs-b/") + k, "x").status, 200);
  // Renaming a folder takes along the keys below it: d/, d/a and d/s/b become e/, e/a and e/s/b.
  // The number of keys stays at 3, and the last in key order, at index 2, is e/s/b.
  EXPECT_EQ(c_.Do("POST", "/fs-b/d%2F", "rename&name=e%2F", "?name=e/&rename").status, 204);
  HttpReply list = c_.Do("GET", "/fs-b");
  EXPECT_EQ(XmlCount(list.body, "Contents"), 3u);
  EXPECT_EQ(XmlText(list.body, "Key", 2), "e/s/b");
  EXPECT_EQ(c_.Do("HEAD", "/fs-b/e%2Fa").Header("x-amz-mode"), "33188");
  // The instance-metadata resource is open to anyone.
  HttpReply key = emu_->Raw("GET", "/openstack/latest/securitykey");
  EXPECT_NE(key.body.find("\"access\":\"AK\""), std::string::npos);
  EXPECT_NE(key.body.find("expires_at"), std::string::npos);
}

// Counts requests against rules one by one, so the order and number of the requests between the
// AddRule calls are part of the test.
TEST_F(EmulatorTest, FaultRulesFireTheSetNumberOfTimes) {
  Bucket("fault-b");
  ASSERT_EQ(Put("/fault-b/k", "0123456789").status, 200);
  // With "times" at 2 the rule answers the first two GETs and is then used up, so the third one
  // reaches the object.
  emu_->AddRule(R"({"method":"GET","bucket":"fault-b","key":"k","status":503,"code":"SlowDown","times":2})");
  EXPECT_EQ(XmlText(c_.Do("GET", "/fault-b/k").body, "Code"), "SlowDown");
  EXPECT_EQ(c_.Do("GET", "/fault-b/k").status, 503);
  EXPECT_EQ(c_.Do("GET", "/fault-b/k").status, 200);
  // From the second matching request on, once.
  emu_->AddRule(R"({"method":"HEAD","key":"k","attempt":2,"status":500})");
  EXPECT_EQ(c_.Do("HEAD", "/fault-b/k").status, 200);
  EXPECT_EQ(c_.Do("HEAD", "/fault-b/k").status, 500);
  EXPECT_EQ(c_.Do("HEAD", "/fault-b/k").status, 200);
  auto journal = emu_->Journal();
  int faults = 0;
  for (const auto& r : journal) faults += r.fault == "status";
  // Two from the SlowDown rule and one from the HEAD rule. Requests that a rule let through carry
  // no such mark.
  EXPECT_EQ(faults, 3);
}

// Adds one rule at a time and uses it up with the next matching request. A leftover rule would hit
// a later step, since nearly all of them work on the same key.
TEST_F(EmulatorTest, FaultActionsOnTheWire) {
  Bucket("wire-b");
  std::string data(100000, 'z');
  ASSERT_EQ(Put("/wire-b/k", data).status, 200);
  emu_->AddRule(R"({"key":"k","reset_after":1000})");
  // The connection breaks in the middle of the body, and the client must report both the reset and
  // the 1000 bytes it had received by then.
  HttpReply reset = c_.Do("GET", "/wire-b/k");
  EXPECT_TRUE(reset.reset);
  EXPECT_EQ(reset.body.size(), 1000u);
  emu_->AddRule(R"({"key":"k","short_body":10})");
  HttpReply shortBody = c_.Do("GET", "/wire-b/k");
  // The header still promises the full length although only 10 bytes follow, which is how a client
  // can notice the loss.
  EXPECT_EQ(shortBody.Header("content-length"), "100000");
  EXPECT_EQ(shortBody.body.size(), 10u);
  emu_->AddRule(R"({"key":"k","ignore_range":true})");
  // One byte is asked for and the whole object comes with 200, as from a server that does not know
  // ranges. A client must look at the status before it uses the body.
  HttpReply whole = c_.Do("GET", "/wire-b/k", "", "", "", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), data.size());
  emu_->AddRule(R"({"key":"k","stall_after":5,"stall_ms":50,"delay_ms":10})");
  // Delay and stall cost time only. The body must still arrive complete.
  EXPECT_EQ(c_.Do("GET", "/wire-b/k").body, data);
  emu_->AddRule(R"({"method":"GET","key":"k","redirect":"http://127.0.0.1:1","redirect_status":302})");
  HttpReply redirect = c_.Do("GET", "/wire-b/k");
  EXPECT_EQ(redirect.status, 302);
  // The rule gives only the new base address, and the server appends the path of the request to
  // it. The client here does not follow the redirect, so nothing has to listen there.
  EXPECT_EQ(redirect.Header("location"), "http://127.0.0.1:1/wire-b/k");
  emu_->AddRule(R"({"method":"PUT","key":"up","reset_after":100})");
  EXPECT_TRUE(Put("/wire-b/up", data).reset);
  // The upload broke off after 100 of 100000 bytes. No part of it may show up as an object.
  EXPECT_EQ(c_.Do("HEAD", "/wire-b/up").status, 404);
  // Initiating an upload sends the query "uploads", which does not contain "uploadId", so that
  // request passes and the rule waits for the completion.
  emu_->AddRule(R"({"method":"POST","query":"uploadId","error_in_200":"InternalError"})");
  std::string id = XmlText(c_.Do("POST", "/wire-b/m", "uploads", "?uploads").body, "UploadId");
  HttpReply in200 =
      c_.Do("POST", "/wire-b/m", "uploadId=" + id, "?uploadId=" + id, "<CompleteMultipartUpload/>");
  // The status says success while the body is an error document, so a client that checks only the
  // status would miss the failure.
  EXPECT_EQ(in200.status, 200);
  EXPECT_EQ(XmlText(in200.body, "Code"), "InternalError");
  // Listings: truncated without NextMarker.
  ASSERT_EQ(Put("/wire-b/k2", "x").status, 200);
  emu_->AddRule(R"({"method":"GET","bucket":"wire-b","key":"","truncate_listing":1})");
  HttpReply page = c_.Do("GET", "/wire-b");
  EXPECT_EQ(XmlText(page.body, "IsTruncated"), "true");
  // The bucket holds k and k2 at this point. The cut after one entry therefore leaves out a real
  // key, and the client has to work out the next marker from the last key it saw.
  EXPECT_EQ(XmlCount(page.body, "Contents"), 1u);
  EXPECT_EQ(page.body.find("NextMarker"), std::string::npos);
  // A rule with an unknown field is refused, so a misspelled name does not turn into a rule that
  // silently does nothing.
  EXPECT_EQ(emu_->Control("POST", "rules", R"({"bogus":1})").status, 400);
}

// Sends a request with a chunked body and a token, reads the object back, and compares the journal
// with what is known to have been sent.
TEST_F(EmulatorTest, JournalRecordsWhatWasSent) {
  Bucket("jr-b");
  // Drops the entry for creating the bucket, so that the journal holds exactly the two requests
  // below and the indexes 0 and 1 are certain.
  emu_->ClearJournal();
  Call call;
  call.method = "PUT";
  call.path = "/jr-b/c";
  call.headers = {{"Transfer-Encoding", "chunked"}, {"x-amz-security-token", "tok"}};
  // The body is already framed by hand: a chunk of 5 bytes, then the closing chunk of length 0.
  // The journal must count the 5 bytes of content, not the 15 that were sent.
  call.body = "5\r\nhello\r\n0\r\n\r\n";
  ASSERT_EQ(c_.Send(call).status, 200);
  EXPECT_EQ(c_.Do("GET", "/jr-b/c").body, "hello");
  auto journal = emu_->Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_TRUE(journal[0].chunked);
  EXPECT_EQ(journal[0].bytesIn, 5);
  EXPECT_EQ(journal[0].Header("x-amz-security-token"), "tok");
  EXPECT_EQ(journal[0].auth, "header");
  EXPECT_EQ(journal[0].accessKey, "AK");
  EXPECT_EQ(journal[1].target, "/jr-b/c");
  EXPECT_EQ(journal[1].bytesOut, 5);
  EXPECT_FALSE(journal[1].HasHeader("expect"));
}

// First checks that an address open to other machines is refused at start, then uses curl as an
// independent TLS client. A start rule and the journal tell failures in HTTP apart from failures
// in the handshake.
TEST(EmulatorStart, RefusesNonLoopbackAndServesTls) {
  testsupport::TempDir dir;
  std::string bin = ZEKEMU_BIN;
  EXPECT_NE(testsupport::Shell(bin + " --listen 0.0.0.0:0 --data " + dir.path() + " --cred a:b 2>/dev/null"),
            0);
  EmulatorOptions options;
  options.tls = true;
  options.rulesJson = R"([{"method":"GET","status":418,"code":"Teapot","times":1}])";
  Emulator emu(options);
  EXPECT_EQ(emu.endpoint().rfind("https://127.0.0.1:", 0), 0u);
  std::string url = emu.endpoint() + "/";
  // The rule given at start answers the first request.
  EXPECT_EQ(testsupport::Shell("curl -sf --cacert " + emu.caFile() + " " + url + " >/dev/null"), 22);
  // Verified against the generated CA: anonymous listing is refused (403), not a TLS failure.
  std::string code = "curl -s -o /dev/null -w '%{http_code}' --cacert " + emu.caFile() + " " + url + " > " +
                     dir.path() + "/code";
  testsupport::Shell(code);
  EXPECT_EQ(testsupport::ReadFile(dir.path() + "/code"), "403");
  // Without the CA the handshake fails.
  EXPECT_NE(testsupport::Shell("curl -s -o /dev/null " + url), 0);
  // The third curl gave up during the handshake and sent no request, so only the first two are
  // recorded.
  EXPECT_EQ(emu.Journal().size(), 2u);
}

// A test program that crashes or is killed leaves no emulator behind, and
// one whose starting thread has ended keeps it: the emulator lives by a pipe
// that only the starting process holds.
TEST(EmulatorStart, EndsWithTheProgramThatStartedIt) {
  int report[2];
  // Closed on exec, so the emulator program does not inherit the writing end. If it did, the read
  // below would not see the end of the pipe when the child dies early.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(report[0]);
    // Started on a thread that ends at once, as a test's threads may.
    Emulator* emu = nullptr;
    std::thread([&emu] { emu = new Emulator(); }).join();  // never ends: the process is killed
    const int said[2] = {emu->pid(), emu->Control("GET", "health").status};
    // Leaves with _exit so that the forked copy does not run the exit handlers of the test program
    // it was copied from.
    if (::write(report[1], said, sizeof said) != static_cast<ssize_t>(sizeof said)) ::_exit(1);
    // Stays alive without doing anything, so that the emulator's end can only follow from the
    // kill.
    for (;;) ::pause();
  }
  ::close(report[1]);
  // These values stay in place if nothing arrives, and a pid of -1 keeps the code below from
  // opening a handle for it.
  int said[2] = {-1, 0};
  // The parent has closed its own writing end by now, so if the child dies before it reports, the
  // read returns 0 instead of waiting forever.
  const ssize_t got = ::read(report[0], said, sizeof said);
  ::close(report[0]);
  const int emulator = said[0];
  // Taken while the starter still lives. The emulator is a grandchild, so waitpid cannot wait for
  // it, and a handle keeps meaning this one process even if its pid is used again later.
  const int watch = emulator > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, emulator, 0)) : -1;
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  // Checked only after the starter has been killed and collected, because a failed ASSERT leaves
  // the test at once and would leave the child waiting.
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof said));
  ASSERT_GE(watch, 0) << "pidfd_open: " << std::strerror(errno);
  EXPECT_EQ(said[1], 200) << "the emulator did not serve after its starting thread ended";
  struct pollfd ended = {watch, POLLIN, 0};
  // The handle becomes readable when the process ends, so this returns as soon as that happens and
  // waits 10 seconds at most.
  const int rc = ::poll(&ended, 1, 10000);
  EXPECT_EQ(rc, 1) << "the emulator outlived its starter by 10 s";
  // If the wait ran out, the emulator is ended here so that the failed test does not leave it
  // running.
  if (rc != 1) ::kill(emulator, SIGKILL);
  ::close(watch);
}

// Uploads write their metadata files after the index lock is let go, yet in
// the order of the changes: a server started again on a copy of the data
// folder serves exactly what the first one served last, however the
// uploads and deletions of the same keys interleaved.
TEST(EmulatorStore, ConcurrentChangesSurviveARestartInOrder) {
  testsupport::TempDir saved;
  std::map<std::string, std::string> last;  // key -> body, or "" when gone
  {
    EmulatorOptions options;
    options.allowAnonymous = true;
    options.extraArgs = {"--bucket", "bkt"};
    Emulator first(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&first, t] {
        for (int i = 0; i < 40; ++i) {
          // t * 100 + i is different for each upload, as i stays below 40: thread 3 at step 7
          // writes body-307. An outdated body can thus be told from the last one.
          first.Raw("PUT", "/bkt/k" + std::to_string(i % 5), {}, "body-" + std::to_string(t * 100 + i));
          // Happens at steps 6, 13, 20, 27 and 34 of each thread. Adding t spreads the deletions,
          // so that they hit keys other threads are writing.
          if (i % 7 == 6) first.Raw("DELETE", "/bkt/k" + std::to_string((i + t) % 5));
        }
      });
    }
    // All changes must be finished before the state is read, or last would describe a moment that
    // the copied folder does not.
    for (auto& th : threads) th.join();
    for (int k = 0; k < 5; ++k) {
      HttpReply r = first.Raw("GET", "/bkt/k" + std::to_string(k));
      // An empty string can stand for a deleted key because no upload here has an empty body.
      last[std::string("k").append(std::to_string(k))] = r.status == 200 ? r.body : "";
    }
    // Copied while the first server is still running, so the files must already be complete
    // without the help of an orderly shutdown.
    ASSERT_EQ(testsupport::Shell("cp -a " + first.dataDir() + " " + saved.path() + "/data"), 0);
  }
  EmulatorOptions again;
  again.allowAnonymous = true;
  again.extraArgs = {"--data", saved.path() + "/data"};  // the later --data is the one taken
  Emulator second(again);
  const std::string listing = second.Raw("GET", "/bkt?max-keys=1000").body;
  for (const auto& [key, body] : last) {
    HttpReply r = second.Raw("GET", "/bkt/" + key);
    EXPECT_EQ(r.status == 200 ? r.body : "", body) << key;
    // The tags on both sides make the match exact, so that k1 could not be found inside a longer
    // key.
    const std::string entry = "<Key>" + key + "</Key>";
    size_t listed = 0;
    // Counts the matches instead of looking for one, so a key that is listed twice after the
    // restart fails the test just like a missing one.
    for (size_t at = listing.find(entry); at != std::string::npos; at = listing.find(entry, at + 1)) ++listed;
    EXPECT_EQ(listed, body.empty() ? 0u : 1u) << key << "\n" << listing;
  }
}

}  // namespace
