// Serialisation of the request records: query parameters, headers, body.
#include <algorithm>
#include <string>

#include "assist/base64.h"
#include "assist/digest.h"
#include "assist/strings.h"
#include "assist/timeutil.h"
#include "wire/consts.h"
#include "zek/convert.h"
#include "zek/model.h"

namespace zek {

using assist::Error;
using wire::Body;
using wire::HeaderMap;
using wire::ParamMap;

namespace {

constexpr char kPayerHeader[] = "x-amz-request-payer";

// Assigning a one-element list replaces whatever the name held, so when two steps of one request
// set the same header, the later one wins.
void setHeader(HeaderMap& headers, const std::string& name, const std::string& value) {
  headers[name] = {value};
}

// An empty value means "not given": the header is left out altogether rather than sent empty.
void setIfNotEmpty(HeaderMap& headers, const std::string& name, const std::string& value) {
  if (!value.empty()) setHeader(headers, name, value);
}

// Sub-resource markers such as "acl" or "uploads" have an empty value on purpose, so they are
// written to the map directly; this helper would drop them.
void setParamIfNotEmpty(ParamMap& params, const std::string& name, const std::string& value) {
  if (!value.empty()) params[name] = value;
}

void setPayer(HeaderMap& headers, const std::string& payer) {
  setIfNotEmpty(headers, kPayerHeader, payer);
}

// A default-constructed time stands for "not set", so that one instant can't be sent as a
// condition.
bool isSet(assist::TimePoint t) {
  return t != assist::TimePoint{};
}

std::string httpDate(assist::TimePoint t) {
  return wire::FormatUtcToRfc1123(t);
}

void setTimeIfSet(HeaderMap& headers, const std::string& name, assist::TimePoint t) {
  if (isSet(t)) setHeader(headers, name, httpDate(t));
}

// "bytes=s-e" for an inclusive range; nothing unless 0 <= s <= e.
void setRange(HeaderMap& headers, const std::string& name, int64_t start, int64_t end) {
  // Both ends count: 0 and 499 give "bytes=0-499", which is 500 bytes, and 0 and 0 still ask for
  // the first byte. A caller that wants no range needs a negative start or an end below the start;
  // such a pair is left out without an error.
  if (start >= 0 && start <= end) {
    setHeader(headers, name, "bytes=" + std::to_string(start) + "-" + std::to_string(end));
  }
}

// The source of a copy, percent-encoded with "%20" for a space: servers
// read a "+" there as itself and would copy another key.
std::string copySource(const std::string& bucket, const std::string& key, const std::string& versionId) {
  // The bucket name goes in unescaped and only the key is encoded. For bucket "b" and key "x y+z"
  // the escaping yields "x+y%2Bz", and the loop turns that into "b/x%20y%2Bz". Replacing every "+"
  // is right only because a literal plus was already written as "%2B".
  std::string value = bucket + "/";
  for (char c : wire::UrlEncode(key, false)) {
    if (c == '+') {
      value += "%20";  // the query escaping writes a space as "+" and a "+" as "%2B"
    } else {
      value += c;
    }
  }
  // Added after the key was escaped, so that this "?" stays a separator and is not encoded as part
  // of the key.
  if (!versionId.empty()) value += "?versionId=" + versionId;
  return value;
}

// The cast gives null both for a missing setting and for one of another kind, such as
// SseKmsHeader, so only a customer key produces headers here. They describe how to read the
// source; the target's own encryption goes through setSseHeader under other names.
void setCopySourceSse(HeaderMap& headers, const std::shared_ptr<ISseHeader>& sse) {
  auto* c = dynamic_cast<const SseCHeader*>(sse.get());
  if (c == nullptr) return;
  setHeader(headers, "x-amz-copy-source-server-side-encryption-customer-algorithm", c->GetEncryption());
  setHeader(headers, "x-amz-copy-source-server-side-encryption-customer-key", c->Key);
  setHeader(headers, "x-amz-copy-source-server-side-encryption-customer-key-MD5", c->GetKeyMD5());
}

// The six content headers that are set, under lower-case names or as
// usually written.
void setContentHeaders(HeaderMap& headers, const HttpHeader& content, bool lowerCase) {
  // The table holds pointers into `content`, so no value is copied; they are used only within this
  // call, while the record is alive.
  const std::pair<const char*, const std::string*> fields[] = {
      {"Cache-Control", &content.CacheControl},       {"Content-Disposition", &content.ContentDisposition},
      {"Content-Encoding", &content.ContentEncoding}, {"Content-Language", &content.ContentLanguage},
      {"Content-Type", &content.ContentType},         {"Expires", &content.Expires}};
  for (const auto& [name, value] : fields) {
    setIfNotEmpty(headers, lowerCase ? assist::ToLower(name) : std::string(name), *value);
  }
}

// Keys are normalised first, so two of them can end up as one header: "a" and "x-amz-meta-a" both
// become "x-amz-meta-a". The map is walked in key order, so the value of "x-amz-meta-a" is the one
// kept.
void setMetadata(HeaderMap& headers, const std::map<std::string, std::string>& metadata) {
  for (const auto& [key, value] : metadata) setHeader(headers, metadataHeaderName(key), value);
}

// An ACL: the canned one as a header, else the policy as a document.
void setAcl(ParamMap& params, HeaderMap& headers, Body& body, const AclType& acl,
            const AccessControlPolicy& policy, const std::string& payer) {
  // The empty value only names the sub-resource; it is needed whether the ACL then travels as a
  // header or as a document.
  params["acl"] = "";
  setPayer(headers, payer);
  // A canned ACL takes precedence: the policy is then ignored and the body is left as it was.
  if (!acl.empty()) {
    setHeader(headers, "x-amz-acl", acl);
  } else {
    body = Body::Text(ConvertAclToXml(policy, false).first);
  }
}

// Expects a location that is already trimmed and not blank; CreateBucketInput::trans checks both
// before it calls this.
std::string createBucketDocument(const std::string& location) {
  return "<CreateBucketConfiguration><LocationConstraint>" + wire::XmlTranscoding(location) +
         "</LocationConstraint></CreateBucketConfiguration>";
}

}  // namespace

// ---------------------------------------------------------------------------
// Encryption settings.

std::string SseCHeader::GetEncryption() const {
  return Encryption.empty() ? "AES256" : Encryption;
}

// A digest given by the caller is used as it is, without comparing it with Key. Otherwise Key is
// taken as base64 text and the MD5 is computed over the decoded bytes, not over the text. A Key
// that doesn't decode gives an empty string instead of an error, as there is no way to report one
// from here.
std::string SseCHeader::GetKeyMD5() const {
  if (!KeyMD5.empty()) return KeyMD5;
  auto decoded = assist::Base64Decode(Key);
  if (!decoded.ok()) return "";
  return assist::Base64Encode(assist::Md5(*decoded));
}

std::string SseKmsHeader::GetEncryption() const {
  return Encryption.empty() ? "aws:kms" : Encryption;
}

// Writes the headers for whichever kind of setting `sse` points to; a null pointer writes none.
// With `customerKeyOnly` a KMS setting is passed over: reads and part requests
// (GetObjectMetadataInput, UploadPartInput, CopyPartInput) ask for that, while requests that
// create an object go through ObjectOperationInput and send either kind.
void setSseHeader(HeaderMap& headers, const std::shared_ptr<ISseHeader>& sse, bool customerKeyOnly) {
  if (!sse) return;
  if (auto* c = dynamic_cast<const SseCHeader*>(sse.get())) {
    setHeader(headers, "x-amz-server-side-encryption-customer-algorithm", c->GetEncryption());
    setHeader(headers, "x-amz-server-side-encryption-customer-key", c->Key);
    setHeader(headers, "x-amz-server-side-encryption-customer-key-MD5", c->GetKeyMD5());
    return;
  }
  if (auto* k = dynamic_cast<const SseKmsHeader*>(sse.get())) {
    if (customerKeyOnly) return;
    setHeader(headers, "x-amz-server-side-encryption", k->GetEncryption());
    setHeader(headers, "x-amz-server-side-encryption-aws-kms-key-id", k->Key);
  }
}

// ---------------------------------------------------------------------------
// Helpers.

std::string metadataHeaderName(const std::string& key) {
  // Trimming comes first because the length and prefix tests, and the header name itself, must not
  // see outer spaces.
  std::string trimmed = assist::TrimSpace(key);
  static const std::string kPrefix = "x-amz-meta-";
  // The prefix has 11 characters, so a name of 10 or fewer can't carry it and gets it added: "
  // color " becomes "x-amz-meta-color". A name that already starts with it is returned unchanged,
  // so applying this function twice does no harm.
  if (trimmed.size() <= 10 || !assist::HasPrefix(trimmed, kPrefix)) return kPrefix + trimmed;
  return trimmed;
}

// Sorts a flat map into the six content headers and the remaining metadata. Names are compared
// exactly, case included: "Content-Type" fills the header field, while "content-type" stays in the
// rest under its own name.
std::pair<HttpHeader, std::map<std::string, std::string>> GetHttpHeader(
    const std::map<std::string, std::string>& metadata) {
  HttpHeader header;
  std::map<std::string, std::string> rest;
  for (const auto& [name, value] : metadata) {
    if (name == "Cache-Control") {
      header.CacheControl = value;
    } else if (name == "Content-Disposition") {
      header.ContentDisposition = value;
    } else if (name == "Content-Encoding") {
      header.ContentEncoding = value;
    } else if (name == "Content-Language") {
      header.ContentLanguage = value;
    } else if (name == "Expires") {
      header.Expires = value;
    } else if (name == "Content-Type") {
      header.ContentType = value;
    } else {
      rest[name] = value;
    }
  }
  return {header, rest};
}

// ---------------------------------------------------------------------------
// Service and bucket family.

Error DefaultSerializable::trans(ParamMap& p, HeaderMap& h, Body& b) const {
  // Assigns whole maps and the body, so anything the caller had put there before is lost. The
  // other trans methods add to what they are given.
  p = params;
  h = headers;
  b = data;
  return Error();
}

// Builds a request that has only a sub-resource and option headers. Empty options are skipped. The
// options need a parameter map to write to, but they get a scratch one that is thrown away, so
// only their headers take effect. A refused option is not reported to the caller: it shows only in
// the missing headers.
DefaultSerializable newSubResourceSerial(const std::string& subResource,
                                         const std::vector<extensionOptions>& options) {
  DefaultSerializable serial;
  ParamMap scratch;
  for (const auto& option : options) {
    if (!option) continue;
    if (Error err = option(serial.headers, scratch)) {
      // A refused option removes every option header; later options are
      // not applied to the dropped map.
      serial.headers.clear();
      break;
    }
  }
  // Set outside the loop, so the sub-resource is still named when an option was refused.
  if (!subResource.empty()) serial.params[subResource] = "";
  return serial;
}

// Only a wish for locations is sent; false leaves the header out instead of sending "false".
Error ListBucketsInput::trans(ParamMap&, HeaderMap& headers, Body&) const {
  if (QueryLocation) setHeader(headers, "x-amz-location", "true");
  return Error();
}

Error CreateBucketInput::trans(ParamMap&, HeaderMap& headers, Body& body) const {
  setIfNotEmpty(headers, "x-amz-acl", ACL);
  setIfNotEmpty(headers, "x-default-storage-class", StorageClass);
  setIfNotEmpty(headers, "x-zek-az-redundancy", AvailableZone);
  // A location of nothing but spaces counts as none, and the request then goes without a body.
  std::string location = assist::TrimSpace(Location);
  if (!location.empty()) body = ConvertRequestToIoReader(createBucketDocument(location));
  return Error();
}

// The same request as for a plain bucket plus one header, so a change to CreateBucketInput::trans
// also applies here.
Error NewBucketInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = CreateBucketInput::trans(params, headers, body)) return err;
  setHeader(headers, "x-zek-fs-file-interface", "Enabled");
  return Error();
}

Error SetBucketStoragePolicyInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  params["storagePolicy"] = "";
  setPayer(headers, RequestPayer);
  // The document is sent even when StorageClass is empty; its element is then empty too.
  body =
      ConvertRequestToIoReader("<StoragePolicy><DefaultStorageClass>" + wire::XmlTranscoding(StorageClass) +
                               "</DefaultStorageClass></StoragePolicy>");
  return Error();
}

Error SetBucketAclInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  // The record itself is passed as the policy, so its own grants form the document when ACL is
  // empty.
  setAcl(params, headers, body, ACL, *this, RequestPayer);
  return Error();
}

Error SetBucketPolicyInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  params["policy"] = "";
  setPayer(headers, RequestPayer);
  // The policy text goes out exactly as the caller wrote it, with no escaping and no check.
  body = Body::Text(Policy);
  return Error();
}

Error GetBucketMetadataInput::trans(ParamMap&, HeaderMap& headers, Body&) const {
  setIfNotEmpty(headers, "Origin", assist::TrimSpace(Origin));
  setIfNotEmpty(headers, "Access-Control-Request-Headers", assist::TrimSpace(RequestHeader));
  setPayer(headers, RequestPayer);
  return Error();
}

// The part that object and version listings share. It sets no payer header; both derived methods
// do that themselves. A MaxKeys of 0 or less is left out, which leaves the page size to the
// server.
Error ListObjsInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  setParamIfNotEmpty(params, "prefix", Prefix);
  setParamIfNotEmpty(params, "delimiter", Delimiter);
  if (MaxKeys > 0) params["max-keys"] = std::to_string(MaxKeys);
  setIfNotEmpty(headers, "Origin", assist::TrimSpace(Origin));
  setIfNotEmpty(headers, "Access-Control-Request-Headers", assist::TrimSpace(RequestHeader));
  return Error();
}

Error ListObjectsInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ListObjsInput::trans(params, headers, body)) return err;
  // ObjectsPaging::Set in pager.h writes this field between pages. It is empty on a walk from the
  // start, and the parameter is then absent.
  setParamIfNotEmpty(params, "marker", Marker);
  setPayer(headers, RequestPayer);
  return Error();
}

Error ListVersionsInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ListObjsInput::trans(params, headers, body)) return err;
  params["versions"] = "";
  // The two markers travel as a pair that VersionsPaging updates together. When a page ended on a
  // common prefix the second half is empty, so only the key marker is sent and the walk goes on
  // after that prefix.
  setParamIfNotEmpty(params, "key-marker", KeyMarker);
  setParamIfNotEmpty(params, "version-id-marker", VersionIdMarker);
  setPayer(headers, RequestPayer);
  return Error();
}

// Doesn't build on ListObjsInput: the page size has another name here, "max-uploads", and there
// are no Origin headers. As with versions, UploadsPaging moves both markers together.
Error ListMultipartUploadsInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["uploads"] = "";
  setParamIfNotEmpty(params, "prefix", Prefix);
  if (MaxUploads > 0) params["max-uploads"] = std::to_string(MaxUploads);
  setParamIfNotEmpty(params, "delimiter", Delimiter);
  setParamIfNotEmpty(params, "key-marker", KeyMarker);
  setParamIfNotEmpty(params, "upload-id-marker", UploadIdMarker);
  setPayer(headers, RequestPayer);
  return Error();
}

// ---------------------------------------------------------------------------
// Objects and multipart uploads.

Error ObjectOperationInput::trans(ParamMap&, HeaderMap& headers, Body&) const {
  setIfNotEmpty(headers, "x-amz-acl", ACL);
  setIfNotEmpty(headers, "x-amz-storage-class", StorageClass);
  setIfNotEmpty(headers, "x-amz-website-redirect-location", WebsiteRedirectLocation);
  setSseHeader(headers, SseHeader, false);
  setMetadata(headers, Metadata);
  setPayer(headers, RequestPayer);
  return Error();
}

Error PutObjectBasicInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ObjectOperationInput::trans(params, headers, body)) return err;
  setIfNotEmpty(headers, "Content-MD5", ContentMD5);
  // A length of 0 or less is treated as unknown and no header is written, so an empty object isn't
  // announced here.
  if (ContentLength > 0) setHeader(headers, "Content-Length", std::to_string(ContentLength));
  setContentHeaders(headers, *this, false);
  return Error();
}

// The parameter type is spelled wire::Body because inside this class plain Body names the data
// member, which is copied to the output below.
Error PutObjectInput::trans(ParamMap& params, HeaderMap& headers, wire::Body& body) const {
  if (Error err = PutObjectBasicInput::trans(params, headers, body)) return err;
  body = Body;
  return Error();
}

Error CopyObjectInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ObjectOperationInput::trans(params, headers, body)) return err;
  setHeader(headers, "x-amz-copy-source", copySource(CopySourceBucket, CopySourceKey, CopySourceVersionId));
  setIfNotEmpty(headers, "x-amz-copy-source-if-match", CopySourceIfMatch);
  setIfNotEmpty(headers, "x-amz-copy-source-if-none-match", CopySourceIfNoneMatch);
  setTimeIfSet(headers, "x-amz-copy-source-if-unmodified-since", CopySourceIfUnmodifiedSince);
  setTimeIfSet(headers, "x-amz-copy-source-if-modified-since", CopySourceIfModifiedSince);
  // A copy can involve two customer keys: SseHeader, written by ObjectOperationInput::trans,
  // encrypts the target, and this one opens the source.
  setCopySourceSse(headers, SourceSseHeader);
  // Content headers go along only when the directive asks for replacement; otherwise those set in
  // the record are silently left out. The entries of Metadata don't depend on this, since
  // ObjectOperationInput::trans has already written them.
  if (MetadataDirective == ReplaceMetadata) setContentHeaders(headers, *this, true);
  setIfNotEmpty(headers, "x-amz-metadata-directive", MetadataDirective);
  return Error();
}

Error GetObjectMetadataInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  setParamIfNotEmpty(params, "versionId", VersionId);
  setIfNotEmpty(headers, "Origin", Origin);
  setIfNotEmpty(headers, "Access-Control-Request-Headers", RequestHeader);
  // Reading needs headers only for a customer key, which the server must be given again; for a KMS
  // setting nothing is sent.
  setSseHeader(headers, SseHeader, true);
  setPayer(headers, RequestPayer);
  return Error();
}

Error GetObjectInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = GetObjectMetadataInput::trans(params, headers, body)) return err;
  transOptions(params, headers);
  return Error();
}

// Conditions and the range travel as headers, while image processing and the "response-" overrides
// travel as query parameters. Unset times and an invalid range are left out without an error.
void GetObjectOptions::transOptions(ParamMap& params, HeaderMap& headers) const {
  setIfNotEmpty(headers, "If-Match", IfMatch);
  setIfNotEmpty(headers, "If-None-Match", IfNoneMatch);
  setTimeIfSet(headers, "If-Unmodified-Since", IfUnmodifiedSince);
  setTimeIfSet(headers, "If-Modified-Since", IfModifiedSince);
  setRange(headers, "Range", RangeStart, RangeEnd);
  setParamIfNotEmpty(params, "x-image-process", ImageProcess);
  setParamIfNotEmpty(params, "response-cache-control", ResponseCacheControl);
  setParamIfNotEmpty(params, "response-content-disposition", ResponseContentDisposition);
  setParamIfNotEmpty(params, "response-content-encoding", ResponseContentEncoding);
  setParamIfNotEmpty(params, "response-content-language", ResponseContentLanguage);
  setParamIfNotEmpty(params, "response-content-type", ResponseContentType);
  setParamIfNotEmpty(params, "response-expires", ResponseExpires);
}

Error SetObjectMetadataInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["metadata"] = "";
  setParamIfNotEmpty(params, "versionId", VersionId);
  setIfNotEmpty(headers, "x-amz-metadata-directive", MetadataDirective);
  setIfNotEmpty(headers, "x-amz-website-redirect-location", WebsiteRedirectLocation);
  setIfNotEmpty(headers, "x-amz-storage-class", StorageClass);
  setMetadata(headers, Metadata);
  setPayer(headers, RequestPayer);
  // Unlike a copy, this sends the content headers that are set whatever MetadataDirective says.
  setContentHeaders(headers, *this, false);
  return Error();
}

Error SetObjectAclInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  // As for a bucket, a canned ACL wins over the grants of the record; the version below is added
  // in either case.
  setAcl(params, headers, body, ACL, *this, RequestPayer);
  setParamIfNotEmpty(params, "versionId", VersionId);
  return Error();
}

Error GetObjectAclInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["acl"] = "";
  setParamIfNotEmpty(params, "versionId", VersionId);
  setPayer(headers, RequestPayer);
  return Error();
}

Error DeleteObjectInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  // Without a version id the request names the object by its key alone.
  setParamIfNotEmpty(params, "versionId", VersionId);
  setPayer(headers, RequestPayer);
  return Error();
}

// Builds the list of objects as one document. An empty Objects still gives "<Delete></Delete>" and
// no error, so a caller that wants no request must check for that beforehand.
Error DeleteObjectsInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  params["delete"] = "";
  std::string doc = "<Delete>";
  if (Quiet) doc += "<Quiet>true</Quiet>";
  for (const auto& object : Objects) {
    doc += "<Object><Key>" + wire::XmlTranscoding(object.Key) + "</Key>";
    // An entry without a version gets no VersionId element at all, so versioned and plain entries
    // can be mixed in one request.
    if (!object.VersionId.empty())
      doc += "<VersionId>" + wire::XmlTranscoding(object.VersionId) + "</VersionId>";
    doc += "</Object>";
  }
  doc += "</Delete>";
  // The digest belongs to exactly this text, so the document must be complete here; anything added
  // to the body later would no longer match Content-MD5.
  auto [reader, md5] = ConvertRequestToIoReaderV2(doc);
  body = reader;
  setHeader(headers, "Content-MD5", md5);
  setPayer(headers, RequestPayer);
  return Error();
}

Error RestoreObjectInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  params["restore"] = "";
  setParamIfNotEmpty(params, "versionId", VersionId);
  // Days is written unchecked, so 0 or a negative number reaches the server as it is.
  std::string doc = "<RestoreRequest><Days>" + std::to_string(Days) + "</Days>";
  if (!Tier.empty())
    doc += "<GlacierJobParameters><Tier>" + wire::XmlTranscoding(Tier) + "</Tier></GlacierJobParameters>";
  doc += "</RestoreRequest>";
  body = ConvertRequestToIoReader(doc);
  setPayer(headers, RequestPayer);
  return Error();
}

Error RenameFileInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["rename"] = "";
  // Set directly, not through setParamIfNotEmpty, so the parameter is present even when the new
  // key is empty.
  params["name"] = NewObjectKey;
  setPayer(headers, RequestPayer);
  return Error();
}

// Storage class, metadata, ACL and content headers belong to the whole object and are sent here,
// at the start; UploadPartInput sends none of them with the parts.
Error InitiateMultipartUploadInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ObjectOperationInput::trans(params, headers, body)) return err;
  setContentHeaders(headers, *this, false);
  params["uploads"] = "";
  return Error();
}

Error UploadPartInput::trans(ParamMap& params, HeaderMap& headers, wire::Body& body) const {
  // Number and upload id identify the part and are sent unconditionally, with no range check on
  // the number.
  params["partNumber"] = std::to_string(PartNumber);
  params["uploadId"] = UploadId;
  // A customer key has to accompany each part, while a KMS setting is given only when the upload
  // is started.
  setSseHeader(headers, SseHeader, true);
  if (PartSize > 0) setHeader(headers, "Content-Length", std::to_string(PartSize));
  setPayer(headers, RequestPayer);
  body = Body;
  return Error();
}

Error CompleteMultipartUploadInput::trans(ParamMap& params, HeaderMap& headers, Body& body) const {
  params["uploadId"] = UploadId;
  setPayer(headers, RequestPayer);
  // The parts go in ascending order of their numbers, whatever the record's.
  CompleteMultipartUploadInput sorted = *this;
  // Works on a copy because the method is const and the caller's list keeps its order. Parts 3, 1,
  // 2 go out as 1, 2, 3; two entries with the same number are both kept, in the order they were
  // given.
  std::stable_sort(sorted.Parts.begin(), sorted.Parts.end(),
                   [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
  body = Body::Text(ConvertCompleteMultipartUploadInputToXml(sorted, false).first);
  return Error();
}

Error AbortMultipartUploadInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["uploadId"] = UploadId;
  setPayer(headers, RequestPayer);
  return Error();
}

Error CopyPartInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["uploadId"] = UploadId;
  params["partNumber"] = std::to_string(PartNumber);
  setHeader(headers, "x-amz-copy-source", copySource(CopySourceBucket, CopySourceKey, CopySourceVersionId));
  setIfNotEmpty(headers, "x-amz-copy-source-if-match", CopySourceIfMatch);
  // Both ends are included: a first part of 5 MiB has start 0 and end 5242879. With an invalid
  // pair the header is missing and the request names the source object without a range.
  setRange(headers, "x-amz-copy-source-range", CopySourceRangeStart, CopySourceRangeEnd);
  // The key for the target part and the key for the source are independent; either can be set
  // without the other.
  setSseHeader(headers, SseHeader, true);
  setCopySourceSse(headers, SourceSseHeader);
  setPayer(headers, RequestPayer);
  return Error();
}

Error ListPartsInput::trans(ParamMap& params, HeaderMap& headers, Body&) const {
  params["uploadId"] = UploadId;
  if (MaxParts > 0) params["max-parts"] = std::to_string(MaxParts);
  // Part numbers start at 1, so a marker of 0 means the beginning of the list and is left out.
  if (PartNumberMarker > 0) params["part-number-marker"] = std::to_string(PartNumberMarker);
  setPayer(headers, RequestPayer);
  return Error();
}

}  // namespace zek
