// Replies into output records and service errors; header parse routines.
#include "zek/convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "zek/model.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::HeaderMap;
using wire::HttpResponse;
using wire::ResponseBody;
namespace {

// Stands in for the network body of a reply and records how it is used, so that a test can tell a
// body that was read and closed by the parser from one that was left alone for the caller.
class FakeBody : public ResponseBody {
 public:
  explicit FakeBody(std::string data, bool failRead = false) : data_(std::move(data)), failRead_(failRead) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    // Counted before the failure check, so a read that fails shows in the count as well.
    reads++;
    if (failRead_) return Error::New("connection reset by peer");
    // Once everything is handed out, data_.size() - pos_ is 0 and so is the result, which is how a
    // reader learns of the end of the body.
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { closed = true; }
  int reads = 0;
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool failRead_;
};

// The body goes in as a shared pointer, so a test that keeps its own copy can still look at closed
// and reads after the parse routine is done with the reply.
HttpResponse Reply(int code, const std::string& status, HeaderMap headers, std::shared_ptr<FakeBody> body) {
  HttpResponse r;
  r.StatusCode = code;
  r.Status = status;
  r.Header = std::move(headers);
  r.Body = body;
  return r;
}

TEST(ConvertTest, CleanHeaderPrefix) {
  // Names come back in lower case and without the x-amz- prefix, while x-zek- names keep theirs. A
  // name that is nothing but the prefix becomes the empty name, and a header without values is
  // dropped, which is why five entries go in and four come out.
  HeaderMap cleaned = cleanHeaderPrefix({{"X-Amz-Request-Id", {"r1"}},
                                         {"x-zek-version", {"3.0"}},
                                         {"x-amz-", {"bare"}},
                                         {"ETag", {"\"e\""}},
                                         {"Empty", {}}});
  EXPECT_EQ(
      cleaned,
      (HeaderMap{{"request-id", {"r1"}}, {"x-zek-version", {"3.0"}}, {"", {"bare"}}, {"etag", {"\"e\""}}}));
}

TEST(ConvertTest, ZekErrorFromReplies) {
  // A HEAD error has no body: status, text and request id only.
  auto body = std::make_shared<FakeBody>("");
  // The header is spelled in mixed case here and in lower case further down; the request id is
  // found either way.
  HttpResponse head = Reply(404, "404 Not Found", {{"X-Amz-Request-Id", {"rid"}}}, body);
  Error err = ParseResponseToZekError(head);
  ASSERT_TRUE(err);
  const ZekError* z = err.As<ZekError>();
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->StatusCode, 404);
  EXPECT_EQ(z->Status, "404 Not Found");
  EXPECT_EQ(z->RequestId, "rid");
  EXPECT_EQ(z->Code, "");
  EXPECT_EQ(err.Text(), "zek: service returned error: Status=404 Not Found, Code=, Message=, RequestId=rid");
  EXPECT_TRUE(body->closed);
  // The same error answers to two types: ZekError with all its fields, and the general service
  // error detail that code outside this namespace can ask for.
  const auto* service = err.As<assist::ServiceErrorDetail>();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->status(), 404);
  EXPECT_EQ(service->requestId(), "rid");

  // An HTML body gives the same error as an empty one.
  HttpResponse html =
      Reply(403, "403 Forbidden", {}, std::make_shared<FakeBody>("<html><body>no</body></html>"));
  // A body that is not an Error document must not hide the service error behind a parse failure:
  // the status survives and Code and Message stay empty.
  const Error htmlErr = ParseResponseToZekError(html);
  z = htmlErr.As<ZekError>();
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->StatusCode, 403);
  EXPECT_EQ(z->Code, "");
  EXPECT_EQ(z->Message, "");

  // An Error document fills the fields; its RequestId counts only without the header.
  const std::string doc =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message><Resource>/b/k</Resource>"
      "<RequestId>doc-id</RequestId><HostId>h</HostId></Error>";
  HttpResponse noHeader = Reply(404, "404 Not Found", {}, std::make_shared<FakeBody>(doc));
  err = ParseResponseToZekError(noHeader);
  z = err.As<ZekError>();
  EXPECT_EQ(z->Code, "NoSuchKey");
  EXPECT_EQ(z->Message, "gone");
  EXPECT_EQ(z->Resource, "/b/k");
  EXPECT_EQ(z->HostId, "h");
  EXPECT_EQ(z->RequestId, "doc-id");
  EXPECT_EQ(err.As<assist::ServiceErrorDetail>()->code(), "NoSuchKey");
  EXPECT_EQ(err.As<assist::ServiceErrorDetail>()->message(), "gone");
  // The same document now competes with a header: hdr-id wins over the doc-id inside the XML.
  HttpResponse withHeader =
      Reply(404, "404 Not Found", {{"x-amz-request-id", {"hdr-id"}}}, std::make_shared<FakeBody>(doc));
  const Error headerErr = ParseResponseToZekError(withHeader);
  ASSERT_NE(headerErr.As<ZekError>(), nullptr);
  EXPECT_EQ(headerErr.As<ZekError>()->RequestId, "hdr-id");
}

TEST(ConvertTest, BaseModelFilledAndBodyClosed) {
  // One reply feeds three sources into the record: the status code, the headers under their
  // cleaned names, and the fields decoded from the XML. The body is used up by the decoding, so
  // the parser has to close it.
  auto body = std::make_shared<FakeBody>("<ListBucketResult><Name>b</Name></ListBucketResult>");
  HttpResponse r =
      Reply(200, "200 OK", {{"x-amz-request-id", {"r"}}, {"X-Amz-Bucket-Region", {"reg"}}}, body);
  ListObjectsOutput out;
  ASSERT_FALSE(ParseResponseToBaseModel(r, out, true));
  EXPECT_EQ(out.StatusCode, 200);
  EXPECT_EQ(out.RequestId, "r");
  EXPECT_EQ(out.Name, "b");
  EXPECT_EQ(out.ResponseHeaders.at("bucket-region").front(), "reg");
  EXPECT_TRUE(body->closed);
}

// A listing with status 200 is no success unless its document decodes. An empty record returned as
// if it were valid would look to the caller like an empty bucket.
TEST(ConvertTest, DocumentRepliesThatDoNotDecodeFail) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"wrong root", "<Error><Code>InternalError</Code></Error>"},
      {"malformed", "<ListBucketResult><Name>b</Name>"},
      {"bad number", "<ListBucketResult><MaxKeys>ten</MaxKeys></ListBucketResult>"},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<FakeBody>(c.body);
    HttpResponse r = Reply(200, "200 OK", {{"x-amz-request-id", {"r"}}}, body);
    // A fresh record for each case, so that nothing decoded from an earlier body can carry over.
    ListObjectsOutput out;
    Error err = ParseResponseToBaseModel(r, out, true);
    ASSERT_TRUE(err) << c.name;
    const ZekError* z = err.As<ZekError>();
    ASSERT_NE(z, nullptr) << c.name;
    // The reply said 200, yet the error carries 0: the failure arose while decoding and is not a
    // status the service reported. The request id is kept so that the call can still be traced.
    EXPECT_EQ(z->StatusCode, 0) << c.name;
    EXPECT_EQ(z->RequestId, "r") << c.name;
    EXPECT_FALSE(z->Message.empty()) << c.name;
    EXPECT_TRUE(body->closed) << c.name;
  }
  // A record without a document accepts an empty body.
  HttpResponse r = Reply(200, "200 OK", {}, std::make_shared<FakeBody>(""));
  PutObjectOutput put;
  EXPECT_FALSE(ParseResponseToBaseModel(r, put, true));
  // A failed read is an error too.
  HttpResponse broken = Reply(200, "200 OK", {}, std::make_shared<FakeBody>("x", true));
  // The text of the failed read becomes the message unchanged, wrapped in a ZekError like the
  // decoding failures above.
  Error err = ParseResponseToBaseModel(broken, put, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<ZekError>()->Message, "connection reset by peer");
}

TEST(ConvertTest, PolicyBodyKeptRawAndObjectBodyHandedOver) {
  // A policy is JSON and not an XML document, so the body text lands in the record as it came; the
  // last argument is false here, unlike in the calls for the other records.
  HttpResponse r = Reply(200, "200 OK", {}, std::make_shared<FakeBody>("{\"Statement\":[]}"));
  GetBucketPolicyOutput policy;
  ASSERT_FALSE(ParseResponseToBaseModel(r, policy, false));
  EXPECT_EQ(policy.Policy, "{\"Statement\":[]}");

  // An object can be large, so its body is passed on as the very same stream: not read, not copied
  // and still open. From here on the caller has to read and close it.
  auto body = std::make_shared<FakeBody>("data");
  HttpResponse get = Reply(200, "200 OK", {{"Content-Length", {"4"}}}, body);
  GetObjectOutput out;
  ASSERT_FALSE(ParseResponseToBaseModel(get, out, true));
  EXPECT_EQ(out.Body.get(), body.get());
  EXPECT_EQ(body->reads, 0);
  EXPECT_FALSE(body->closed);
}

TEST(ConvertTest, ObjectMetadataFromHeaders) {
  // The parse routine looks headers up by their cleaned names, so cleanHeaderPrefix has to run
  // first. Here x-amz-meta-a first becomes meta-a, then the item "a" in Metadata and also a plain
  // "a" among the response headers.
  GetObjectMetadataOutput out;
  out.ResponseHeaders = cleanHeaderPrefix({{"Content-Length", {"12"}},
                                           {"ETag", {"\"e\""}},
                                           {"Last-Modified", {"Mon, 02 Jan 2006 15:04:05 GMT"}},
                                           {"x-amz-storage-class", {"STANDARD_IA"}},
                                           {"x-amz-version-id", {"v"}},
                                           {"x-amz-meta-a", {"1"}},
                                           {"x-amz-meta-etag", {"user"}},
                                           {"Access-Control-Max-Age", {"30"}},
                                           {"x-amz-server-side-encryption", {"aws:kms"}},
                                           {"x-amz-server-side-encryption-aws-kms-key-id", {"kid"}}});
  ParseGetObjectMetadataOutput(out);
  EXPECT_EQ(out.ContentLength, 12);
  EXPECT_EQ(out.ETag, "\"e\"");  // a user item named etag changes only the headers
  // 1136214245 is 2006-01-02 15:04:05 UTC in seconds since the Unix epoch, the same moment as the
  // header text.
  EXPECT_EQ(out.LastModified, assist::TimePoint(std::chrono::seconds(1136214245)));
  EXPECT_EQ(out.StorageClass, "STANDARD_IA");
  EXPECT_EQ(out.VersionId, "v");
  EXPECT_EQ(out.MaxAgeSeconds, 30);
  EXPECT_EQ(out.Metadata, (std::map<std::string, std::string>{{"a", "1"}, {"etag", "user"}}));
  EXPECT_EQ(out.ResponseHeaders.at("a").front(), "1");
  EXPECT_EQ(out.ResponseHeaders.at("etag").front(), "user");
  // rfind with position 0 matches at the start of the name alone, so this checks that no name
  // still carries the meta- prefix.
  for (const auto& [name, values] : out.ResponseHeaders) EXPECT_NE(name.rfind("meta-", 0), 0u) << name;
  // SseHeader points to a base type, and the cast tells which kind of encryption was recognised;
  // aws:kms must give the KMS record with its key id.
  auto* kms = dynamic_cast<SseKmsHeader*>(out.SseHeader.get());
  ASSERT_NE(kms, nullptr);
  EXPECT_EQ(kms->Key, "kid");

  // A length that is missing or unreadable is -1, which keeps 0 free for an object that really is
  // empty; an unreadable max age falls back to 0. Storage classes are matched by exact case:
  // "standard" is dropped while "GLACIER" is kept.
  struct Case {
    HeaderMap headers;
    int64_t length;
    int maxAge;
    std::string storageClass;
  } cases[] = {
      {{}, -1, 0, ""},
      {{{"content-length", {"abc"}}, {"access-control-max-age", {"x"}}}, -1, 0, ""},
      {{{"storage-class", {"standard"}}}, -1, 0, ""},
      {{{"storage-class", {"GLACIER"}}, {"content-length", {"0"}}}, 0, 0, "GLACIER"},
  };
  for (const auto& c : cases) {
    GetObjectMetadataOutput o;
    o.ResponseHeaders = c.headers;
    ParseGetObjectMetadataOutput(o);
    EXPECT_EQ(o.ContentLength, c.length);
    EXPECT_EQ(o.MaxAgeSeconds, c.maxAge);
    EXPECT_EQ(o.StorageClass, c.storageClass);
    EXPECT_EQ(o.LastModified, assist::TimePoint{});
  }
}

// The zone must be an upper-case abbreviation, but it is not applied as an offset: CEST gives the
// same 1136214245 as GMT, not a moment two hours earlier. Lower case, a numeric offset, no zone or
// another date format all leave the time unset.
TEST(ConvertTest, LastModifiedZoneAbbreviations) {
  const assist::TimePoint at(std::chrono::seconds(1136214245));
  struct Case {
    std::string text;
    assist::TimePoint want;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", at},
      {"Mon, 02 Jan 2006 15:04:05 UTC", at},
      {"Mon, 02 Jan 2006 15:04:05 CEST", at},
      {"Mon, 02 Jan 2006 15:04:05 gmt", assist::TimePoint{}},
      {"Mon, 02 Jan 2006 15:04:05 +0000", assist::TimePoint{}},
      {"Mon, 02 Jan 2006 15:04:05", assist::TimePoint{}},
      {"2006-01-02T15:04:05Z", assist::TimePoint{}},
      // Past the range of a time point (a common "never" of servers): unset,
      // never wrapped.
      {"Fri, 31 Dec 9999 23:59:59 GMT", assist::TimePoint{}},
  };
  for (const auto& c : cases) {
    GetObjectMetadataOutput out;
    out.ResponseHeaders = {{"last-modified", {c.text}}};
    ParseGetObjectMetadataOutput(out);
    EXPECT_EQ(out.LastModified, c.want) << c.text;
  }
}

TEST(ConvertTest, OtherHeaderRoutines) {
  // Mode is read as a decimal number. Text such as rwx gives -1, so that a mode of 0 would stay
  // distinguishable from no mode.
  GetAttributeOutput attr;
  attr.ResponseHeaders = {{"mode", {"rwx"}}};
  ParseGetAttributeOutput(attr);
  EXPECT_EQ(attr.Mode, -1);
  attr.ResponseHeaders = {{"mode", {"33188"}}};
  ParseGetAttributeOutput(attr);
  EXPECT_EQ(attr.Mode, 33188);

  GetObjectOutput get;
  // Two traps in one reply: "True" is not the exact text "true" and so marks nothing, and the user
  // item cache-control must not replace the service's own no-cache once its meta- prefix is gone.
  get.ResponseHeaders = {
      {"delete-marker", {"True"}}, {"cache-control", {"no-cache"}}, {"meta-cache-control", {"u"}}};
  ParseGetObjectOutput(get);
  EXPECT_FALSE(get.DeleteMarker);
  EXPECT_EQ(get.CacheControl, "no-cache");
  get.ResponseHeaders = {{"delete-marker", {"true"}}};
  ParseGetObjectOutput(get);
  EXPECT_TRUE(get.DeleteMarker);

  // Both values are matched by exact case, but in different spellings: Enabled and 3az are
  // accepted, enabled and 3AZ are not.
  GetBucketFSStatusOutput fs;
  fs.ResponseHeaders = {{"x-zek-fs-file-interface", {"Enabled"}},
                        {"x-zek-az-redundancy", {"3AZ"}},
                        {"x-default-storage-class", {"STANDARD"}},
                        {"bucket-region", {"r"}},
                        {"x-zek-version", {"3.0"}}};
  ParseGetBucketFSStatusOutput(fs);
  EXPECT_EQ(fs.FSStatus, "Enabled");
  EXPECT_EQ(fs.AvailableZone, "");
  EXPECT_EQ(fs.StorageClass, "STANDARD");
  EXPECT_EQ(fs.Location, "r");
  EXPECT_EQ(fs.ZekVersion, "3.0");
  // The record is used again on purpose: FSStatus held Enabled, so an unrecognised value has to
  // clear the field and not leave the old one standing.
  fs.ResponseHeaders = {{"x-zek-fs-file-interface", {"enabled"}}, {"x-zek-az-redundancy", {"3az"}}};
  ParseGetBucketFSStatusOutput(fs);
  EXPECT_EQ(fs.FSStatus, "");
  EXPECT_EQ(fs.AvailableZone, "3az");

  PutObjectOutput put;
  put.ResponseHeaders = {{"etag", {"\"x\""}},
                         {"version-id", {"v"}},
                         {"server-side-encryption-customer-algorithm", {"AES256"}},
                         {"server-side-encryption-customer-key-md5", {"m"}}};
  ParsePutObjectOutput(put);
  EXPECT_EQ(put.ETag, "\"x\"");
  auto* c = dynamic_cast<SseCHeader*>(put.SseHeader.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Encryption, "AES256");
  EXPECT_EQ(c->KeyMD5, "m");
  // The reply names the algorithm and the MD5 of the customer's key but not the key itself, so Key
  // stays empty.
  EXPECT_EQ(c->Key, "");

  SetObjectMetadataOutput set;
  set.ResponseHeaders = {{"metadata-directive", {"REPLACE"}}, {"content-type", {"a/b"}}, {"meta-x", {"1"}}};
  ParseSetObjectMetadataOutput(set);
  EXPECT_EQ(set.MetadataDirective, "REPLACE");
  EXPECT_EQ(set.ContentType, "a/b");
  EXPECT_EQ(set.Metadata.at("x"), "1");
}

// A body of `size` bytes made as it is read, never held whole.
class GeneratedBody : public ResponseBody {
 public:
  explicit GeneratedBody(size_t size) : left_(size) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, left_);
    std::memset(buffer, 'x', n);
    left_ -= n;
    // Keeps count of the bytes handed out, which shows how far a reader went before it stopped.
    read += n;
    return n;
  }
  void Close() override { closed = true; }
  size_t read = 0;
  bool closed = false;

 private:
  size_t left_;
};

TEST(ConvertTest, ReplyDocumentsAreReadUpToTheBound) {
  // The bound as shipped: a body of exactly that size is read whole, one
  // byte more is refused before it is kept.
  GeneratedBody atBound(wire::kMaxReplyBody);
  auto whole = ReadAll(atBound);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(whole->size(), wire::kMaxReplyBody);
  GeneratedBody beyond(wire::kMaxReplyBody + 1);
  // The second argument names the body in the error text, so that the message tells which reply
  // was too large.
  auto refused = ReadAll(beyond, "the listing");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "the reply body of the listing exceeds 67108864 bytes");
  EXPECT_LE(beyond.read, wire::kMaxReplyBody + 32 * 1024);

  // Decoded records and error documents alike: nothing is parsed, the body
  // is closed, and the failure names the bound.
  wire::SetReplyBodyCapForTesting(1000);
  // An ASSERT that fails returns from the test at once. Resetting the cap in a destructor covers
  // that path too, so the small cap does not leak into later tests.
  struct Restore {
    ~Restore() { wire::SetReplyBodyCapForTesting(0); }
  } restore;
  // Pads the prefix until the whole document has the wanted size. Head and tail take 40 + 28 = 68
  // bytes, so size must be at least 68, or the unsigned subtraction would wrap.
  const auto listingOf = [](size_t size) {
    const std::string head = "<ListBucketResult><Name>b</Name><Prefix>";
    const std::string tail = "</Prefix></ListBucketResult>";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  auto big = std::make_shared<FakeBody>(listingOf(1001));
  HttpResponse r = Reply(200, "200 OK", {{"x-amz-request-id", {"r"}}}, big);
  ListObjectsOutput out;
  Error err = ParseResponseToBaseModel(r, out, true);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<ZekError>(), nullptr);
  EXPECT_EQ(err.As<ZekError>()->Message, "the reply body of a \"200 OK\" reply exceeds 1000 bytes");
  EXPECT_EQ(err.As<ZekError>()->RequestId, "r");
  // The name stands well within the first 1000 bytes, so an empty one shows that no part of the
  // cut-off document was decoded.
  EXPECT_TRUE(out.Name.empty());
  EXPECT_TRUE(big->closed);

  auto bigError = std::make_shared<FakeBody>("<Error><Code>NoSuchKey</Code><Message>" +
                                             std::string(1000, 'm') + "</Message></Error>");
  HttpResponse failed = Reply(404, "404 Not Found", {}, bigError);
  Error serviceErr = ParseResponseToZekError(failed);
  const ZekError* z = serviceErr.As<ZekError>();
  ASSERT_NE(z, nullptr);
  // An error document that is too large still leaves the service error standing: the status stays
  // 404 and Code is empty, as with the HTML body.
  EXPECT_EQ(z->StatusCode, 404);
  EXPECT_TRUE(z->Code.empty());
  EXPECT_TRUE(bigError->closed);

  // A document of the bound's size decodes as ever.
  HttpResponse small = Reply(200, "200 OK", {}, std::make_shared<FakeBody>(listingOf(1000)));
  ListObjectsOutput fine;
  EXPECT_FALSE(ParseResponseToBaseModel(small, fine, true));
  EXPECT_EQ(fine.Name, "b");
  // 1000 bytes less the 68 of markup and name leave a prefix of 932 characters.
  EXPECT_EQ(fine.Prefix.size(), 1000u - 68u);
}

TEST(ConvertTest, ImpossibleContentLengthIsNoLength) {
  // The limit lies far below what an int64 can hold: 53687091200000 is accepted and one more byte
  // gives -1, the same answer as for a negative length. Zero remains a valid length.
  const struct {
    const char* text;
    int64_t length;
  } cases[] = {
      {"-1", -1},
      {"9223372036854775807", -1},
      {"4611686018427387904", -1},
      {"53687091200001", -1},
      {"53687091200000", 53687091200000},
      {"0", 0},
  };
  for (const auto& c : cases) {
    GetObjectMetadataOutput o;
    o.ResponseHeaders = {{"content-length", {c.text}}};
    ParseGetObjectMetadataOutput(o);
    EXPECT_EQ(o.ContentLength, c.length) << c.text;
    // The header routine and the plain parse function have to agree on each text.
    EXPECT_EQ(wire::ParseObjectSize(c.text), c.length) << c.text;
  }
}

}  // namespace
}  // namespace zek
