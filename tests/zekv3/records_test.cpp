// Serialisation of the v3 line's input records and parsing of its replies,
// without a service.
#include <gtest/gtest.h>

#include <memory>

#include "wire/consts.h"
#include "zekv3/client.h"

namespace {

using wire::Body;
using wire::HeaderMap;
using wire::ParamMap;

// Holds the three things a serialisation fills in. A fresh one is made for each call, so a count
// of zero or a whole-map comparison can't be upset by an earlier call.
struct Serialised {
  ParamMap params;
  HeaderMap headers;
  Body body;
};

// Runs the serialisation in one header style: native true gives the x-zek- family, false the S3
// one. The check is an EXPECT because the ASSERT macros can't be used in a function that returns a
// value, so after a failure the test goes on with whatever was filled in.
Serialised Trans(const zekv3::ISerializable& input, bool native) {
  Serialised s;
  EXPECT_TRUE(input.trans(native, s.params, s.headers, s.body).ok());
  return s;
}

// Gives the first value of a header. A missing name and a name with an empty value list both give
// "<absent>", while a header that is present with an empty string gives "", so the two cases can
// be told apart.
std::string first(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? "<absent>" : it->second[0];
}

TEST(ZekV3Records, CreateBucketHeadersAndLocation) {
  zekv3::CreateBucketInput in;
  in.Bucket = "b";
  in.ACL = "private";
  in.StorageClass = "WARM";
  in.Holvid = "h1";
  in.AvailableZone = "3az";
  in.GrantReadId = "r";
  in.GrantReadDeliveredId = "rd";
  in.IsFSFileInterface = true;
  // The two leading spaces and the trailing "\r\n " are trimmed before escaping, which leaves
  // a<b>& to be escaped.
  in.Location = "  a<b>&\r\n ";
  const Serialised native = Trans(in, true);
  EXPECT_EQ(first(native.headers, "x-zek-acl"), "private");
  EXPECT_EQ(first(native.headers, "x-zek-storage-class"), "WARM");
  EXPECT_EQ(first(native.headers, "x-zek-holvid"), "h1");
  EXPECT_EQ(first(native.headers, "x-zek-az-redundancy"), "3az");
  EXPECT_EQ(first(native.headers, "x-zek-grant-read"), "r");
  EXPECT_EQ(first(native.headers, "x-zek-grant-read-delivered"), "rd");
  EXPECT_EQ(first(native.headers, "x-zek-fs-file-interface"), "Enabled");
  // The location is trimmed and escaped, line breaks as references.
  EXPECT_EQ(native.body.data,
            "<CreateBucketConfiguration><Location>a&lt;b&gt;&amp;</Location></CreateBucketConfiguration>");

  // A tab inside the text survives the trimming and becomes the reference &#9;. The S3 style also
  // names the element LocationConstraint instead of Location.
  in.Location = "west\tzone";
  const Serialised s3 = Trans(in, false);
  EXPECT_EQ(first(s3.headers, "x-amz-acl"), "private");
  // The S3 style translates the class name, here WARM to STANDARD_IA, and sends it under a header
  // of neither family. The native header must then be missing, or the reply would carry two
  // classes in two vocabularies.
  EXPECT_EQ(first(s3.headers, "x-default-storage-class"), "STANDARD_IA");
  EXPECT_EQ(s3.headers.count("x-zek-storage-class"), 0u);
  EXPECT_EQ(first(s3.headers, "x-amz-grant-read"), "r");
  // These two headers keep the x-zek- prefix even in the S3 style, unlike the ACL and grant-read
  // headers above.
  EXPECT_EQ(first(s3.headers, "x-zek-grant-read-delivered"), "rd");
  EXPECT_EQ(first(s3.headers, "x-zek-fs-file-interface"), "Enabled");
  EXPECT_EQ(s3.body.data,
            "<CreateBucketConfiguration><LocationConstraint>west&#9;zone</LocationConstraint>"
            "</CreateBucketConfiguration>");
  in.StorageClass = "COLD";
  EXPECT_EQ(first(Trans(in, false).headers, "x-default-storage-class"), "GLACIER");
  // A location of spaces trims to nothing, and then no body is made at all, not a document with an
  // empty element.
  in.Location = "   ";
  EXPECT_EQ(Trans(in, true).body.kind, Body::Kind::kNone);
}

TEST(ZekV3Records, DeleteObjectsDocument) {
  zekv3::DeleteObjectsInput in;
  in.Bucket = "b";
  // The first object has an empty version, so its entry has no VersionId element. The second shows
  // that keys and versions are both escaped.
  in.Objects = {{"a&b", ""}, {"k", "v<1>"}};
  const Serialised s = Trans(in, true);
  const std::string want =
      "<Delete><Object><Key>a&amp;b</Key></Object><Object><Key>k</Key><VersionId>v&lt;1&gt;</VersionId>"
      "</Object></Delete>";
  EXPECT_EQ(s.body.data, want);
  // The digest covers the document exactly as sent, after escaping, so it is computed here from
  // the expected text.
  EXPECT_EQ(first(s.headers, "Content-MD5"), wire::Base64Md5(want));
  EXPECT_EQ(s.params.count("delete"), 1u);

  in.Quiet = true;
  // The upper-case spelling still switches on key encoding, and it is written to the document
  // unchanged. The key "a&b c\n" becomes a%26b+c%0A: & gives %26, the space gives + and the line
  // feed gives %0A, which leaves nothing for XML escaping to do.
  in.EncodingType = "URL";
  in.Objects = {{"a&b c\n", ""}};
  EXPECT_EQ(
      Trans(in, false).body.data,
      "<Delete><Quiet>true</Quiet><EncodingType>URL</EncodingType><Object><Key>a%26b+c%0A</Key></Object>"
      "</Delete>");
}

TEST(ZekV3Records, RestoreDocuments) {
  zekv3::RestoreObjectInput in;
  in.Bucket = "b";
  in.Key = "k";
  in.Days = 3;
  // The native style leaves this tier out of the document without reporting an error, so only the
  // days remain. Expedited, tried next, is written.
  in.Tier = "Bulk";
  EXPECT_EQ(Trans(in, true).body.data, "<RestoreRequest><Days>3</Days></RestoreRequest>");
  in.Tier = "Expedited";
  in.VersionId = "v1";
  const Serialised native = Trans(in, true);
  EXPECT_EQ(native.body.data,
            "<RestoreRequest><Days>3</Days><RestoreJob><Tier>Expedited</Tier></RestoreJob></RestoreRequest>");
  // The whole map is compared, so a stray parameter would fail the test too. The version travels
  // in the query and not in the document.
  EXPECT_EQ(native.params, (ParamMap{{"restore", ""}, {"versionId", "v1"}}));
  EXPECT_EQ(
      Trans(in, false).body.data,
      "<RestoreRequest><Days>3</Days><GlacierJobParameters><Tier>Expedited</Tier></GlacierJobParameters>"
      "</RestoreRequest>");
  // With no tier the enclosing GlacierJobParameters element goes as well, so no empty wrapper is
  // sent.
  in.Tier = "";
  EXPECT_EQ(Trans(in, false).body.data, "<RestoreRequest><Days>3</Days></RestoreRequest>");
}

TEST(ZekV3Records, EncryptionDocumentAndListings) {
  zekv3::SetBucketEncryptionInput enc;
  enc.SSEAlgorithm = "kms";
  enc.ProjectID = "p&1";
  EXPECT_EQ(Trans(enc, true).body.data,
            "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>kms"
            "</SSEAlgorithm><ProjectID>p&amp;1</ProjectID></ApplyServerSideEncryptionByDefault></Rule>"
            "</ServerSideEncryptionConfiguration>");

  zekv3::ListVersionsInput versions;
  versions.Prefix = "p";
  // Zero counts as not set: the map compared below has no max-keys entry. The upload listing
  // further down sends its limit of 5.
  versions.MaxKeys = 0;
  // The origin is sent as a header, trimmed to "o", and doesn't show up among the parameters.
  versions.Origin = "  o ";
  versions.KeyMarker = "k";
  const Serialised v = Trans(versions, true);
  EXPECT_EQ(v.params, (ParamMap{{"prefix", "p"}, {"versions", ""}, {"key-marker", "k"}}));
  EXPECT_EQ(first(v.headers, "Origin"), "o");
  zekv3::ListMultipartUploadsInput uploads;
  uploads.MaxUploads = 5;
  uploads.EncodingType = "url";
  EXPECT_EQ(Trans(uploads, false).params,
            (ParamMap{{"uploads", ""}, {"max-uploads", "5"}, {"encoding-type", "url"}}));
}

TEST(ZekV3Records, GetObjectRangesAndConditions) {
  zekv3::GetObjectInput in;
  in.Key = "k";
  // Both ends of a range are inclusive, so 0 to 0 is a valid request for the first byte alone and
  // must not be taken for an unset range.
  in.RangeStart = 0;
  in.RangeEnd = 0;
  EXPECT_EQ(first(Trans(in, true).headers, "Range"), "bytes=0-0");
  in.RangeEnd = 9;
  EXPECT_EQ(first(Trans(in, true).headers, "Range"), "bytes=0-9");
  // An end before the start drops the Range header while the serialisation still succeeds, so the
  // request asks for the whole object.
  in.RangeStart = 5;
  in.RangeEnd = 4;
  EXPECT_EQ(Trans(in, true).headers.count("Range"), 0u);
  in.RangeStart = -1;
  // This many seconds after the start of 1970 is the date expected below; the reply test further
  // down parses the same date back to the same number.
  in.IfModifiedSince = assist::TimePoint(std::chrono::seconds(784111777));
  in.ResponseContentType = "text/plain";
  auto c = std::make_shared<zek::SseCHeader>();
  // Only the key is set here. The algorithm is filled in as AES256, and the digest is expected
  // over the text "key", so the stored value is decoded from Base64 before it is hashed.
  c->Key = "a2V5";
  in.SseHeader = c;
  const Serialised s = Trans(in, true);
  EXPECT_EQ(first(s.headers, "If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(s.params.at("response-content-type"), "text/plain");
  EXPECT_EQ(first(s.headers, "x-zek-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(first(s.headers, "x-zek-server-side-encryption-customer-key"), "a2V5");
  EXPECT_EQ(first(s.headers, "x-zek-server-side-encryption-customer-key-MD5"), wire::Base64Md5("key"));
  // With no encryption named, the default depends on the isZek flag alone.
  zekv3::SseKmsHeader kms;
  EXPECT_EQ(kms.GetEncryption(), "aws:kms");
  kms.isZek = true;
  EXPECT_EQ(kms.GetEncryption(), "kms");
}

TEST(ZekV3Records, HeaderOptions) {
  HeaderMap h;
  EXPECT_TRUE(zekv3::WithReqPaymentHeader("requester")(h, true).ok());
  EXPECT_EQ(first(h, "x-zek-request-payer"), "requester");
  // The same map is used again, so afterwards it holds the header under both prefixes. The flag
  // passed to the option picks the prefix at the time of the call.
  EXPECT_TRUE(zekv3::WithReqPaymentHeader("requester")(h, false).ok());
  EXPECT_EQ(first(h, "x-amz-request-payer"), "requester");
  HeaderMap empty;
  // A value of spaces counts as empty. The error names the header without a prefix, and the map
  // stays untouched.
  auto err = zekv3::setHeaderPrefix("request-payer", "  ")(empty, true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "set header request-payer with empty value");
  EXPECT_TRUE(empty.empty());
}

// A reply body over a text.
class TextBody : public wire::ResponseBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  // Copies at most size bytes from the current position and moves on. Once the text is used up it
  // returns 0, which tells the reader that the body has ended. For 5 bytes and a buffer of 3 the
  // calls return 3, 2 and 0.
  assist::Result<size_t> Read(char* buffer, size_t size) override {
    // The position never passes the end of the text, so this unsigned subtraction can't wrap
    // around.
    const size_t n = std::min(size, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Builds a reply whose body can be read once, as its position only moves forward. That is why each
// parse below gets a reply of its own. The status text is the full "404 Not Found" form, which the
// error text repeats.
wire::HttpResponse Reply(int status, std::string statusText, HeaderMap headers, std::string body) {
  wire::HttpResponse r;
  r.StatusCode = status;
  r.Status = std::move(statusText);
  r.Header = std::move(headers);
  r.Body = std::make_shared<TextBody>(std::move(body));
  return r;
}

TEST(ZekV3Replies, ErrorDocuments) {
  // The three keys are spelled in different styles, yet all of them reach the error's fields. The
  // status code is not in the document and comes from the reply.
  const std::string json = R"({"Code":"NoSuchThing","message":"gone","request_id":"R1"})";
  auto r = Reply(404, "404 Not Found", {{"Content-Type", {"application/json"}}}, json);
  auto err = zekv3::ParseResponseToZekError(r, true);
  const auto* e = err.As<zekv3::ZekError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "NoSuchThing");
  EXPECT_EQ(e->Message, "gone");
  EXPECT_EQ(e->RequestId, "R1");
  EXPECT_EQ(e->StatusCode, 404);
  EXPECT_EQ(
      err.Text(),
      "zek: service returned error: Status=404 Not Found, Code=NoSuchThing, Message=gone, RequestId=R1");

  // With a charset parameter the body is read as XML: nothing decodes.
  auto charset = Reply(400, "400 Bad Request", {{"Content-Type", {"application/json; charset=utf-8"}}}, json);
  auto err2 = zekv3::ParseResponseToZekError(charset, true);
  EXPECT_EQ(err2.As<zekv3::ZekError>()->Code, "");
  // The status code is set even though nothing in the body could be decoded, so a caller can still
  // rely on it.
  EXPECT_EQ(err2.As<zekv3::ZekError>()->StatusCode, 400);

  // The request id header of either family wins over the document's.
  auto xml = Reply(403, "403 Forbidden", {{"x-amz-request-id", {"HDR"}}},
                   "<Error><Code>AccessDenied</Code><Message>m</Message><RequestId>DOC</RequestId></Error>");
  auto err3 = zekv3::ParseResponseToZekError(xml, false);
  EXPECT_EQ(err3.As<zekv3::ZekError>()->Code, "AccessDenied");
  EXPECT_EQ(err3.As<zekv3::ZekError>()->RequestId, "HDR");
  // The v3 error is a type of its own: asking for the v2 error type gives null, so code that
  // handles both lines has to test for each.
  EXPECT_EQ(err3.As<zek::ZekError>(), nullptr);
}

TEST(ZekV3Replies, HeaderBorneFields) {
  zekv3::GetBucketMetadataOutput bucket;
  // The parser looks fields up by names without the family prefix, so cleaning has to come first.
  // Two storage classes are offered: x-default-storage-class wins, and its STANDARD_IA is
  // translated back to WARM.
  bucket.ResponseHeaders = zekv3::cleanHeaderPrefix({{"x-default-storage-class", {"STANDARD_IA"}},
                                                     {"X-Zek-Storage-Class", {"COLD"}},
                                                     {"x-zek-bucket-location", {"loc"}},
                                                     {"x-zek-az-redundancy", {"3az"}},
                                                     {"Access-Control-Max-Age", {"x"}},
                                                     {"x-zek-fs-file-interface", {"enabled"}}});
  zekv3::ParseGetBucketMetadataOutput(bucket);
  EXPECT_EQ(bucket.StorageClass, "WARM");
  EXPECT_EQ(bucket.Location, "loc");
  EXPECT_EQ(bucket.AZRedundancy, "3az");
  // A maximum age that is no number gives 0 and not an error.
  EXPECT_EQ(bucket.MaxAgeSeconds, 0);
  // The lower-case "enabled" is not accepted and leaves the status empty. Only when the header is
  // missing, as in the next case, does it read "Disabled".
  EXPECT_EQ(bucket.FSStatus, "");
  zekv3::GetBucketMetadataOutput plain;
  zekv3::ParseGetBucketMetadataOutput(plain);
  EXPECT_EQ(plain.FSStatus, "Disabled");

  zekv3::GetObjectOutput object;
  object.ResponseHeaders = zekv3::cleanHeaderPrefix({{"x-zek-meta-md5chksum", {"abc", "def"}},
                                                     {"x-amz-storage-class", {"GLACIER"}},
                                                     {"Content-Length", {"12"}},
                                                     {"Last-Modified", {"Sun, 06 Nov 1994 08:49:37 GMT"}},
                                                     {"x-zek-delete-marker", {"true"}},
                                                     {"x-zek-object-type", {"Appendable"}}});
  zekv3::ParseGetObjectOutput(object);
  // Metadata keeps the first value only. The response headers keep both, moved from the name with
  // "meta-" to the bare one, so the old entry must be gone.
  EXPECT_EQ(object.Metadata.at("md5chksum"), "abc");
  EXPECT_EQ(object.ResponseHeaders.at("md5chksum"), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(object.ResponseHeaders.count("meta-md5chksum"), 0u);
  EXPECT_EQ(object.StorageClass, "COLD");
  EXPECT_EQ(object.ContentLength, 12);
  EXPECT_EQ(object.LastModified, assist::TimePoint(std::chrono::seconds(784111777)));
  EXPECT_TRUE(object.DeleteMarker);
  EXPECT_EQ(object.ObjectType, "Appendable");

  // A time past the range of a time point stays unset.
  zekv3::GetObjectOutput never;
  never.ResponseHeaders = zekv3::cleanHeaderPrefix({{"Last-Modified", {"Fri, 31 Dec 9999 23:59:59 GMT"}}});
  zekv3::ParseGetObjectOutput(never);
  EXPECT_EQ(never.LastModified, assist::TimePoint{});
}

TEST(ZekV3Replies, UrlEncodedListings) {
  // Builds a listing with one key. The key is put into the XML as it stands, so it must not
  // contain markup characters.
  auto reply = [](const std::string& encoding, const std::string& key) {
    return Reply(200, "200 OK", {{"x-zek-bucket-region", {"r1"}}},
                 "<ListBucketResult><Name>b</Name><EncodingType>" + encoding +
                     "</EncodingType><Contents><Key>" + key + "</Key></Contents></ListBucketResult>");
  };
  zekv3::ListObjectsOutput out;
  auto ok = reply("url", "a+b%2Fc");
  ASSERT_TRUE(zekv3::ParseResponseToBaseModel(ok, out, true).ok());
  // Parsing leaves the key as received, and this second step undoes the URL encoding: + becomes a
  // space and %2F a slash.
  ASSERT_TRUE(zekv3::decodeListObjectsOutput(out).ok());
  EXPECT_EQ(out.Contents.at(0).Key, "a b/c");
  zekv3::ListObjectsOutput bad;
  auto badReply = reply("url", "a%zz");
  // The document is well-formed, so parsing succeeds. The bad escape %zz only comes to light in
  // the decoding step.
  ASSERT_TRUE(zekv3::ParseResponseToBaseModel(badReply, bad, true).ok());
  EXPECT_FALSE(zekv3::decodeListObjectsOutput(bad).ok());
  // An escape cut short is an error and is not passed through as text.
  EXPECT_FALSE(zekv3::QueryUnescape("%4").ok());
  // %41 gives A, %2b gives a plus sign and the bare + a space. Hex digits may be lower-case, and a
  // plus that came from an escape is not turned into a space afterwards.
  EXPECT_EQ(*zekv3::QueryUnescape("%41%2b+"), "A+ ");
  // A reply that is no XML fails the decoding.
  zekv3::ListObjectsOutput broken;
  auto brokenReply = Reply(200, "200 OK", {}, "<ListBucketResult><Name>");
  EXPECT_FALSE(zekv3::ParseResponseToBaseModel(brokenReply, broken, true).ok());
}

}  // namespace
