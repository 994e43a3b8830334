// Serialisation of the request records into parameters, headers and body.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assist/base64.h"
#include "assist/digest.h"
#include "zek/model.h"

namespace zek {

using assist::Error;
using wire::Body;
using wire::HeaderMap;
using wire::IInput;
using wire::ParamMap;
namespace {

// Checks how request records become query parameters, headers and a body. Serialize runs a
// record's trans and gathers what it wrote into a Wire, and the tests compare that with the
// expected text. header tells a missing header from one sent empty: the first gives no value, the
// second an empty string, and several checks depend on the difference. It also reports a header
// that does not have exactly one value. Tests often fill a few more fields of the same record and
// serialise it again.
struct Wire {
  ParamMap params;
  HeaderMap headers;
  Body body;
  Error err;
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    EXPECT_EQ(it->second.size(), 1u) << name;
    return it->second.front();
  }
};

// Each call starts from empty maps and a fresh body, so a record can be changed and serialised
// again with nothing left over.
Wire Serialize(const IInput& input) {
  Wire w;
  w.err = input.trans(w.params, w.headers, w.body);
  return w;
}

// A key is trimmed, then kept if it starts with the full lower-case prefix and prefixed otherwise.
// The comparison minds case, which is why X-Amz-Meta-Big ends up with two prefixes.
TEST(TransTest, MetadataHeaderNames) {
  struct Case {
    std::string key, header;
  } cases[] = {
      {"color", "x-amz-meta-color"},
      {"  x-amz-meta-size ", "x-amz-meta-size"},
      {"x-amz-meta-", "x-amz-meta-"},           // 11 characters: taken as it is
      {"x-amz-meta", "x-amz-meta-x-amz-meta"},  // 10 characters: prefixed
      {"X-Amz-Meta-Big", "x-amz-meta-X-Amz-Meta-Big"},
  };
  for (const auto& c : cases) EXPECT_EQ(metadataHeaderName(c.key), c.header) << c.key;

  PutObjectInput put;
  put.Metadata = {{"color", "red"}, {" x-amz-meta-size ", " 10 "}};
  Wire w = Serialize(put);
  EXPECT_EQ(w.header("x-amz-meta-color"), "red");
  EXPECT_EQ(w.header("x-amz-meta-size"), " 10 ");  // values unchanged
}

// A range is sent only when 0 <= start <= end. Both ends are inclusive, so 0-99 asks for 100
// bytes. A reversed pair such as 100 and 50, or a start of -1, sends no header.
TEST(TransTest, RangeHeaders) {
  struct Case {
    int64_t start, end;
    std::optional<std::string> range;
  } cases[] = {
      {-1, -1, std::nullopt},  // a fresh record: the whole object
      {0, 0, "bytes=0-0"},     // one byte is a range like any other
      {7, 7, "bytes=7-7"},    {0, 99, "bytes=0-99"}, {100, 50, std::nullopt}, {-1, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    GetObjectInput get;
    get.RangeStart = c.start;
    get.RangeEnd = c.end;
    EXPECT_EQ(Serialize(get).header("Range"), c.range) << c.start << "-" << c.end;

    // Copying a part follows the same rule under another header name.
    CopyPartInput part;
    part.CopySourceRangeStart = c.start;
    part.CopySourceRangeEnd = c.end;
    EXPECT_EQ(Serialize(part).header("x-amz-copy-source-range"), c.range) << c.start << "-" << c.end;
  }
  // The fields must start at -1: a default of zero would read as the range 0-0 and fetch one byte.
  GetObjectInput fresh;
  EXPECT_FALSE(Serialize(fresh).header("Range"));
}

TEST(TransTest, CopySourceEscaping) {
  CopyObjectInput copy;
  copy.CopySourceBucket = "src";
  copy.CopySourceKey = "dir/a b+c.txt";
  // The key is escaped as one piece, so its own slash becomes %2F and only the slash after the
  // bucket stays plain. The space becomes %20, not a plus.
  EXPECT_EQ(Serialize(copy).header("x-amz-copy-source"), "src/dir%2Fa%20b%2Bc.txt");
  copy.CopySourceVersionId = "v1";
  EXPECT_EQ(Serialize(copy).header("x-amz-copy-source"), "src/dir%2Fa%20b%2Bc.txt?versionId=v1");

  CopyPartInput part;
  part.CopySourceBucket = "b";
  part.CopySourceKey = "x~y_z.- +";
  part.PartNumber = 3;
  part.UploadId = "u";
  Wire w = Serialize(part);
  // Tilde, underscore, dot and hyphen stay as they are.
  EXPECT_EQ(w.header("x-amz-copy-source"), "b/x~y_z.-%20%2B");
  EXPECT_EQ(w.params, (ParamMap{{"partNumber", "3"}, {"uploadId", "u"}}));
}

TEST(TransTest, CopyObjectContentHeadersOnlyOnReplace) {
  // REPLACE_NEW goes out as the directive, yet the content headers stay behind: they need exactly
  // REPLACE. An empty directive is left out.
  for (const std::string directive : {"REPLACE_NEW", "COPY", "", "REPLACE"}) {
    CopyObjectInput copy;
    copy.CopySourceBucket = "b";
    // GCC 12 at -O3 gives a false -Wrestrict for this plain assignment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    copy.CopySourceKey = "k";
#pragma GCC diagnostic pop
    copy.MetadataDirective = directive;
    copy.ContentType = "text/plain";
    copy.CacheControl = "no-cache";
    Wire w = Serialize(copy);
    bool replace = directive == "REPLACE";
    EXPECT_EQ(w.header("content-type").has_value(), replace) << directive;
    EXPECT_EQ(w.header("cache-control").has_value(), replace) << directive;
    EXPECT_EQ(w.header("x-amz-metadata-directive").has_value(), !directive.empty()) << directive;
  }
}

TEST(TransTest, PayerHeaderAtEveryLevel) {
  // The outermost non-empty payer wins; a payer set at any level is sent.
  PutObjectInput put;
  // Each level of the record has its own RequestPayer, and an outer one hides those inside, so the
  // level is named. The inner values stay set: by the third check all three are filled.
  put.ObjectOperationInput::RequestPayer = "inner";
  EXPECT_EQ(Serialize(put).header("x-amz-request-payer"), "inner");
  put.PutObjectBasicInput::RequestPayer = "middle";
  EXPECT_EQ(Serialize(put).header("x-amz-request-payer"), "middle");
  put.PutObjectInput::RequestPayer = "requester";
  EXPECT_EQ(Serialize(put).header("x-amz-request-payer"), "requester");

  DropFileInput drop;
  drop.DropFileInput::RequestPayer = "requester";
  EXPECT_EQ(Serialize(drop).header("x-amz-request-payer"), "requester");

  ListObjectsInput list;
  EXPECT_FALSE(Serialize(list).header("x-amz-request-payer"));
  list.RequestPayer = "requester";
  EXPECT_EQ(Serialize(list).header("x-amz-request-payer"), "requester");
}

TEST(TransTest, SseHeaders) {
  // AES-256 takes a key of 32 bytes.
  std::string key = std::string(32, 'k');
  auto c = std::make_shared<SseCHeader>();
  // The record holds the key in Base64. The MD5 header is taken over the 32 raw bytes, not over
  // this text.
  c->Key = assist::Base64Encode(key);
  GetObjectMetadataInput head;
  head.SseHeader = c;
  Wire w = Serialize(head);
  // No Encryption was set, so AES256 is filled in.
  EXPECT_EQ(w.header("x-amz-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(w.header("x-amz-server-side-encryption-customer-key"), c->Key);
  EXPECT_EQ(w.header("x-amz-server-side-encryption-customer-key-MD5"),
            assist::Base64Encode(assist::Md5(key)));

  // The record shares the header object, so this changes what head sends. A key that cannot be
  // decoded leaves the MD5 header present but empty.
  c->Key = "not base64!";
  EXPECT_EQ(Serialize(head).header("x-amz-server-side-encryption-customer-key-MD5"), "");

  auto kms = std::make_shared<SseKmsHeader>();
  kms->Key = "kid";
  head.SseHeader = kms;  // a read sends nothing for a key-management key
  EXPECT_TRUE(Serialize(head).headers.empty());

  PutObjectInput put;
  put.SseHeader = kms;
  w = Serialize(put);
  EXPECT_EQ(w.header("x-amz-server-side-encryption"), "aws:kms");
  EXPECT_EQ(w.header("x-amz-server-side-encryption-aws-kms-key-id"), "kid");

  CopyObjectInput copy;
  copy.CopySourceBucket = "b";
  copy.CopySourceKey = "k";
  auto src = std::make_shared<SseCHeader>();
  // Values that are set win over the derived ones: X goes out instead of AES256, and m instead of
  // a computed digest. The key is unset and its header goes out empty.
  src->Encryption = "X";
  src->KeyMD5 = "m";
  copy.SourceSseHeader = src;
  w = Serialize(copy);
  EXPECT_EQ(w.header("x-amz-copy-source-server-side-encryption-customer-algorithm"), "X");
  EXPECT_EQ(w.header("x-amz-copy-source-server-side-encryption-customer-key"), "");
  EXPECT_EQ(w.header("x-amz-copy-source-server-side-encryption-customer-key-MD5"), "m");
  // A key-management source adds no customer-key headers.
  copy.SourceSseHeader = kms;
  EXPECT_FALSE(Serialize(copy).header("x-amz-copy-source-server-side-encryption-customer-algorithm"));
}

TEST(TransTest, StorageClassAndAclHeaders) {
  CreateBucketInput create;
  create.ACL = AclPublicRead;
  create.StorageClass = StorageClassWarm;
  create.AvailableZone = AvailableZoneMultiAz;
  Wire w = Serialize(create);
  EXPECT_EQ(w.header("x-amz-acl"), "public-read");
  EXPECT_EQ(w.header("x-default-storage-class"), "STANDARD_IA");
  EXPECT_EQ(w.header("x-zek-az-redundancy"), "3az");
  // Without a location there is no document to send.
  EXPECT_EQ(w.body.kind, Body::Kind::kNone);
  EXPECT_FALSE(w.header("x-zek-fs-file-interface"));

  NewBucketInput fs;
  fs.Location = " region-a ";
  w = Serialize(fs);
  // This record asks for the file interface by itself; no field was set for it.
  EXPECT_EQ(w.header("x-zek-fs-file-interface"), "Enabled");
  EXPECT_EQ(w.body.data,
            "<CreateBucketConfiguration><LocationConstraint>region-a</LocationConstraint></"
            "CreateBucketConfiguration>");
  // Trimmed to nothing, the location counts as unset, so no empty element is sent.
  fs.Location = "   ";
  EXPECT_EQ(Serialize(fs).body.kind, Body::Kind::kNone);

  PutObjectInput put;
  put.StorageClass = StorageClassCold;
  put.ACL = AclBucketOwnerFullControl;
  put.ContentType = "text/plain";
  put.CacheControl = "no-cache";
  put.ContentDisposition = "inline";
  put.ContentEncoding = "gzip";
  put.ContentLanguage = "de";
  put.Expires = "0";
  put.ContentLength = 5;
  put.ContentMD5 = "md5";
  w = Serialize(put);
  // Storage classes go out under the service's names: cold is GLACIER here, and warm is
  // STANDARD_IA above. The header also differs, as a bucket uses x-default-storage-class.
  EXPECT_EQ(w.header("x-amz-storage-class"), "GLACIER");
  EXPECT_EQ(w.header("x-amz-acl"), "bucket-owner-full-control");
  EXPECT_EQ(w.header("Content-Length"), "5");
  EXPECT_EQ(w.header("Content-MD5"), "md5");
  // Every content header of the record goes with the object.
  const std::pair<const char*, const char*> contentHeaders[] = {
      {"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}, {"Content-Disposition", "inline"},
      {"Content-Encoding", "gzip"},   {"Content-Language", "de"},    {"Expires", "0"}};
  for (const auto& [name, value] : contentHeaders) EXPECT_EQ(w.header(name), value) << name;

  SetBucketAclInput acl;
  acl.ACL = AclPrivate;
  acl.Grants.push_back(Grant{});
  w = Serialize(acl);
  EXPECT_EQ(w.header("x-amz-acl"), "private");
  // A canned ACL wins over the grants: one is present, yet no document is written.
  EXPECT_EQ(w.body.kind, Body::Kind::kNone);
  // A sub-resource travels as a parameter with an empty value.
  EXPECT_EQ(w.params, (ParamMap{{"acl", ""}}));
  acl.ACL.clear();
  acl.Owner.ID = "o";
  // rfind with position 0 can match only at the start, so this tests the beginning of the
  // document.
  EXPECT_EQ(Serialize(acl).body.data.rfind("<AccessControlPolicy><Owner><ID>o</ID></Owner>", 0), 0u);

  SetBucketStoragePolicyInput policy;
  policy.StorageClass = StorageClassWarm;
  w = Serialize(policy);
  EXPECT_EQ(w.params, (ParamMap{{"storagePolicy", ""}}));
  EXPECT_EQ(w.body.data,
            "<StoragePolicy><DefaultStorageClass>STANDARD_IA</DefaultStorageClass></StoragePolicy>");
}

TEST(TransTest, ListingParameters) {
  ListObjectsInput list;
  Wire w = Serialize(list);
  // Fields not set send nothing, which leaves the choice to the service.
  EXPECT_TRUE(w.params.empty());
  EXPECT_TRUE(w.headers.empty());
  list.MaxKeys = 1000;
  list.Marker = "m";
  list.Prefix = "p/";
  list.Delimiter = "/";
  EXPECT_EQ(Serialize(list).params,
            (ParamMap{{"max-keys", "1000"}, {"marker", "m"}, {"prefix", "p/"}, {"delimiter", "/"}}));

  ListVersionsInput versions;
  // The versions parameter is sent even with nothing set; it is what tells this request from a
  // plain listing.
  EXPECT_EQ(Serialize(versions).params, (ParamMap{{"versions", ""}}));
  versions.KeyMarker = "k";
  versions.VersionIdMarker = "v";
  EXPECT_EQ(Serialize(versions).params,
            (ParamMap{{"versions", ""}, {"key-marker", "k"}, {"version-id-marker", "v"}}));

  ListMultipartUploadsInput uploads;
  uploads.MaxUploads = 5;
  uploads.UploadIdMarker = "u";
  EXPECT_EQ(Serialize(uploads).params,
            (ParamMap{{"uploads", ""}, {"max-uploads", "5"}, {"upload-id-marker", "u"}}));

  GetBucketMetadataInput meta;
  // Spaces alone count as unset after trimming, so Origin is left out.
  meta.Origin = "  ";
  meta.RequestHeader = " h ";
  w = Serialize(meta);
  EXPECT_FALSE(w.header("Origin"));
  EXPECT_EQ(w.header("Access-Control-Request-Headers"), "h");

  GetObjectMetadataInput head;  // object records do not trim
  head.Origin = " o ";
  EXPECT_EQ(Serialize(head).header("Origin"), " o ");

  ListBucketsInput buckets;
  EXPECT_TRUE(Serialize(buckets).headers.empty());
  buckets.QueryLocation = true;
  EXPECT_EQ(Serialize(buckets).header("x-amz-location"), "true");
}

TEST(TransTest, ObjectRequestDocuments) {
  DeleteObjectsInput del;
  // An empty version id leaves its element out, and the ampersand is escaped.
  del.Objects = {{"a&b", ""}, {"c", "v1"}};
  Wire w = Serialize(del);
  const std::string doc =
      "<Delete><Object><Key>a&amp;b</Key></Object><Object><Key>c</Key><VersionId>v1</VersionId></Object></"
      "Delete>";
  EXPECT_EQ(w.body.data, doc);
  // The digest covers the escaped document, byte for byte as sent.
  EXPECT_EQ(w.header("Content-MD5"), assist::Base64Encode(assist::Md5(doc)));
  EXPECT_EQ(w.params, (ParamMap{{"delete", ""}}));
  del.Quiet = true;
  EXPECT_EQ(Serialize(del).body.data.rfind("<Delete><Quiet>true</Quiet><Object>", 0), 0u);

  RestoreObjectInput restore;
  // Days is written even at zero, while an unset tier leaves out the whole GlacierJobParameters
  // element.
  EXPECT_EQ(Serialize(restore).body.data, "<RestoreRequest><Days>0</Days></RestoreRequest>");
  restore.Days = 3;
  restore.Tier = RestoreTierExpedited;
  restore.VersionId = "v";
  w = Serialize(restore);
  EXPECT_EQ(
      w.body.data,
      "<RestoreRequest><Days>3</Days><GlacierJobParameters><Tier>Expedited</Tier></GlacierJobParameters>"
      "</RestoreRequest>");
  EXPECT_EQ(w.params, (ParamMap{{"restore", ""}, {"versionId", "v"}}));

  RenameFileInput rename;
  // An unset name is still sent, as an empty parameter.
  EXPECT_EQ(Serialize(rename).params, (ParamMap{{"rename", ""}, {"name", ""}}));

  InitiateMultipartUploadInput init;
  init.CacheControl = "no-cache";
  init.ContentDisposition = "inline";
  init.ContentEncoding = "gzip";
  init.ContentLanguage = "de";
  init.Expires = "0";
  init.ContentType = "image/png";
  w = Serialize(init);
  const std::pair<const char*, const char*> initHeaders[] = {
      {"Content-Type", "image/png"}, {"Cache-Control", "no-cache"}, {"Content-Disposition", "inline"},
      {"Content-Encoding", "gzip"},  {"Content-Language", "de"},    {"Expires", "0"}};
  for (const auto& [name, value] : initHeaders) EXPECT_EQ(w.header(name), value) << name;
  EXPECT_EQ(w.params, (ParamMap{{"uploads", ""}}));

  UploadPartInput part;
  part.PartNumber = 2;
  part.UploadId = "u";
  part.PartSize = 10;
  part.ContentMD5 = "not sent";
  w = Serialize(part);
  // PartSize supplies the content length of a part.
  EXPECT_EQ(w.header("Content-Length"), "10");
  EXPECT_FALSE(w.header("Content-MD5"));

  SetObjectMetadataInput meta;
  meta.ContentType = "a/b";
  meta.MetadataDirective = ReplaceMetadata;
  meta.Metadata = {{"k", "v"}};
  w = Serialize(meta);
  EXPECT_EQ(w.params, (ParamMap{{"metadata", ""}}));
  EXPECT_EQ(w.header("Content-Type"), "a/b");
  EXPECT_EQ(w.header("x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(w.header("x-amz-meta-k"), "v");
}

TEST(TransTest, GetObjectConditionsAndOverrides) {
  GetObjectInput get;
  EXPECT_TRUE(Serialize(get).headers.empty());  // zero times send no condition
  // This is 15:04:05 UTC on 2 January 2006. The condition goes as a header, while the response
  // override, image process and version id go as parameters.
  get.IfModifiedSince = assist::TimePoint(std::chrono::seconds(1136214245));
  get.ResponseContentType = "text/x";
  get.ImageProcess = "resize";
  get.VersionId = "v";
  Wire w = Serialize(get);
  EXPECT_EQ(w.header("If-Modified-Since"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(
      w.params,
      (ParamMap{{"response-content-type", "text/x"}, {"x-image-process", "resize"}, {"versionId", "v"}}));
}

TEST(TransTest, SubResourceSerial) {
  extensionOptions payer = [](HeaderMap& h, ParamMap&) {
    h["x-amz-request-payer"] = {"requester"};
    return Error();
  };
  extensionOptions refuses = [](HeaderMap&, ParamMap&) { return Error::New("set header with empty value"); };
  DefaultSerializable ok = newSubResourceSerial("quota", {payer});
  Wire w = Serialize(ok);
  EXPECT_EQ(w.params, (ParamMap{{"quota", ""}}));
  EXPECT_EQ(w.header("x-amz-request-payer"), "requester");

  // A refusal undoes the options as a whole: the header set by the first one is gone too. The
  // sub-resource parameter stays.
  DefaultSerializable refused = newSubResourceSerial("acl", {payer, refuses, payer});
  w = Serialize(refused);
  EXPECT_EQ(w.params, (ParamMap{{"acl", ""}}));
  EXPECT_TRUE(w.headers.empty());

  // An empty name must not add a parameter with an empty key.
  DefaultSerializable none = newSubResourceSerial("", {});
  EXPECT_TRUE(Serialize(none).params.empty());
}

TEST(TransTest, GetHttpHeaderSplit) {
  // Names are matched exactly: Content-Type is taken into the record, while content-type stays
  // with the rest.
  std::map<std::string, std::string> in = {{"Content-Type", "a/b"},    {"content-type", "c/d"},
                                           {"Cache-Control", "x"},     {"Expires", "e"},
                                           {"Content-Language", "de"}, {"owner", "me"}};
  auto [header, rest] = GetHttpHeader(in);
  EXPECT_EQ(header.ContentType, "a/b");
  EXPECT_EQ(header.CacheControl, "x");
  EXPECT_EQ(header.Expires, "e");
  EXPECT_EQ(header.ContentLanguage, "de");
  EXPECT_EQ(rest, (std::map<std::string, std::string>{{"content-type", "c/d"}, {"owner", "me"}}));
  // The split works on a copy; the caller's map keeps its six entries.
  EXPECT_EQ(in.size(), 6u);

  auto [emptyHeader, emptyRest] = GetHttpHeader({});
  EXPECT_TRUE(emptyHeader.ContentType.empty());
  EXPECT_TRUE(emptyRest.empty());
}

}  // namespace
}  // namespace zek
