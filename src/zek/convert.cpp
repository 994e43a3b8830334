// Replies into output records or service errors; output fields from headers.
#include "zek/convert.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "wire/consts.h"
#include "wire/log.h"
#include "zek/model.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::Body;
using wire::HeaderMap;
using wire::HttpResponse;
using wire::IOutput;

namespace {

// A strict decimal integer; false when the text is not one or does not fit.
bool parseDecimal(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  // On failure out keeps what the caller put there, so a preset default survives bad text:
  // ParseGetAttributeOutput starts from -1 and parseCorsHeader from 0.
  const assist::ParsedInt64 parsed = assist::ParseInt64InRange(text, min, max);
  if (parsed.ok()) out = parsed.value;
  return parsed.ok();
}

// An absent header gives back keep, so a value already in the record stands; a header with an
// unknown value clears it instead. The match is exact: "STANDARD_IA" is returned as it is, while
// "standard" gives "".
StorageClassType storageClassOf(const HeaderMap& headers, const std::string& name,
                                const StorageClassType& keep) {
  const std::string* v = wire::FirstHeader(headers, name);
  if (v == nullptr) return keep;
  if (*v == StorageClassStandard || *v == StorageClassWarm || *v == StorageClassCold) return *v;
  return "";
}

// The customer-key headers are looked at first, so a reply with both kinds gives an SseCHeader.
// With neither, the record gets its own settings object back.
std::shared_ptr<ISseHeader> sseOf(const HeaderMap& headers, std::shared_ptr<ISseHeader> keep) {
  if (const std::string* alg = wire::FirstHeader(headers, "server-side-encryption-customer-algorithm")) {
    auto c = std::make_shared<SseCHeader>();
    c->Encryption = *alg;
    // The reply gives only the MD5 of the key, so Key stays empty in this record and GetKey
    // returns "".
    wire::CopyHeader(headers, "server-side-encryption-customer-key-md5", c->KeyMD5);
    return c;
  }
  if (const std::string* enc = wire::FirstHeader(headers, "server-side-encryption")) {
    auto k = std::make_shared<SseKmsHeader>();
    k->Encryption = *enc;
    wire::CopyHeader(headers, "server-side-encryption-aws-kms-key-id", k->Key);
    return k;
  }
  return keep;
}

// Moves every "meta-" header to its bare name and into `metadata`.
void moveMetadata(HeaderMap& headers, std::map<std::string, std::string>& metadata) {
  metadata.clear();
  // The names are collected first because the second loop erases and inserts entries; doing that
  // while walking the same map could invalidate the iterator or visit a moved entry again.
  std::vector<std::string> names;
  for (const auto& [name, values] : headers) {
    if (assist::HasPrefix(name, "meta-")) names.push_back(name);
  }
  for (const auto& name : names) {
    // A copy, since erase destroys the entry and a reference to its values would dangle.
    // "meta-color: red" becomes "color: red" in headers and color=red in metadata; a header
    // already named "color" is overwritten. Of several values, headers keeps them all and metadata
    // the first.
    auto values = headers[name];
    std::string bare = name.substr(5);
    headers.erase(name);
    headers[bare] = values;
    metadata[bare] = values.empty() ? "" : values.front();
  }
}

// "Mon, 02 Jan 2006 15:04:05 GMT" with any zone abbreviation: servers write
// "UTC" as well as "GMT". An abbreviation carries no offset here, so the
// time is read as UTC.
bool parseLastModified(const std::string& text, int64_t* unixSeconds) {
  const size_t blank = text.rfind(' ');
  // "Mon, " takes 5 characters, "02 Jan 2006 " 12 and the time 8, so the blank before the zone
  // must be at index 25. A one-digit day puts it at 24 and the text is refused.
  if (blank == std::string::npos || blank != 25) return false;
  const std::string zone = text.substr(blank + 1);
  // Three to five capitals pass, such as "UTC" or "CEST". "+0100" has a fitting length but fails
  // on its first character, so a numeric offset is refused rather than read as UTC.
  if (zone.size() < 3 || zone.size() > 5) return false;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return false;
  }
  return wire::ParseRfc1123(text.substr(0, blank) + " GMT", unixSeconds);
}

}  // namespace

// The header parse routines look names up in this form: "X-Amz-Version-Id" is found as
// "version-id" and "ETag" as "etag". A name without values is dropped. Two names that reduce to
// one key, such as "x-amz-expires" and "Expires", are not merged: the one visited later replaces
// the other.
HeaderMap cleanHeaderPrefix(const HeaderMap& header) {
  HeaderMap cleaned;
  for (const auto& [name, values] : header) {
    if (values.empty()) continue;
    std::string lower = assist::ToLower(name);
    if (assist::HasPrefix(lower, "x-amz-")) lower = lower.substr(6);
    cleaned[lower] = values;
  }
  return cleaned;
}

Error ParseResponseToBaseModel(HttpResponse& resp, IOutput& out, bool xmlResult) {
  HeaderMap cleaned = cleanHeaderPrefix(resp.Header);
  Error err;
  // The answer of setReadCloser decides who closes the stream. True means the record now holds it,
  // so nothing may be read or closed here. A record that declines it, or a reply without a body,
  // goes through ReadReplyBody.
  if (!(resp.Body && out.setReadCloser(resp.Body))) {
    Result<std::string> body = ReadReplyBody(resp);
    // Closed before the read result is looked at, so a failed read closes the stream as well.
    if (resp.Body) resp.Body->Close();
    Error failure;
    if (!body.ok()) {
      failure = body.error();
    } else {
      if (!body->empty()) wire::DoLog(wire::LEVEL_DEBUG, "Get http response body: %s", *body);
      // Every record sees the body, an empty one included: a record whose
      // result is a document refuses a missing document.
      failure = out.decodeBody(*body, xmlResult);
      if (failure && xmlResult) wire::DoLog(wire::LEVEL_ERROR, "Unmarshal error: %v", failure);
    }
    if (failure) {
      auto zerr = std::make_shared<ZekError>();
      zerr->ResponseHeaders = cleaned;
      wire::CopyHeader(cleaned, "request-id", zerr->RequestId);
      zerr->Message = failure.Text();
      err = Error(zerr);
    }
  }
  // Reached after a body failure too: out then still has the real status and headers, while the
  // returned ZekError is a separate record.
  out.StatusCode = resp.StatusCode;
  out.ResponseHeaders = cleaned;
  wire::CopyHeader(cleaned, "request-id", out.RequestId);
  if (wire::isInfoLogEnabled()) {
    std::vector<std::string> ids;
    if (const std::string* v = wire::FirstHeader(cleaned, "request-id")) ids.push_back(*v);
    if (const std::string* v = wire::FirstHeader(cleaned, "id-2")) ids.push_back(*v);
    if (!ids.empty()) wire::DoLog(wire::LEVEL_INFO, "Request Ids: %s", assist::Join(ids, ", "));
  }
  return err;
}

// The ZekError serves as the output record here, so its status code, headers and request id are
// filled on the same path as those of a successful reply.
Error ParseResponseToZekError(HttpResponse& resp) {
  auto zerr = std::make_shared<ZekError>();
  // A body that does not decode is logged but does not replace the result: the caller must learn
  // of the failed call, and zerr already has the status code and headers.
  if (Error err = ParseResponseToBaseModel(resp, *zerr, true)) {
    wire::DoLog(wire::LEVEL_WARN, "Failed to parse response to BaseModel(ZekError) with reason: %v", err);
  }
  zerr->Status = resp.Status;
  return Error(zerr);
}

// Status is the reply's status text, not StatusCode. The record that ParseResponseToBaseModel
// makes for a read or decode failure sets neither Status nor Code, so its text begins "Status=,
// Code=, Message=" and the reason follows.
std::string ZekError::Error() const {
  return assist::Sprintf("zek: service returned error: Status=%s, Code=%s, Message=%s, RequestId=%s", Status,
                         Code, Message, RequestId);
}

Body ConvertRequestToIoReader(const std::string& document) {
  if (wire::isDebugLogEnabled()) wire::DoLog(wire::LEVEL_DEBUG, "Do http request with data: %s", document);
  return Body::Text(document);
}

// The digest is taken over the same text that the body sends, so the document must be final before
// this call.
std::pair<Body, std::string> ConvertRequestToIoReaderV2(const std::string& document) {
  return {ConvertRequestToIoReader(document), wire::Base64Md5(document)};
}

// ---------------------------------------------------------------------------
// Header parse routines.

CorsHeaders parseCorsHeader(const HeaderMap& cleaned) {
  CorsHeaders cors;
  wire::CopyHeader(cleaned, "access-control-allow-origin", cors.AllowOrigin);
  wire::CopyHeader(cleaned, "access-control-allow-headers", cors.AllowHeader);
  wire::CopyHeader(cleaned, "access-control-allow-methods", cors.AllowMethod);
  wire::CopyHeader(cleaned, "access-control-expose-headers", cors.ExposeHeader);
  int64_t age = 0;
  if (const std::string* v = wire::FirstHeader(cleaned, "access-control-max-age")) {
    // The int bounds make the cast below lossless. "3600" gives 3600; "abc" gives 0, as does
    // "3000000000" where int has 32 bits.
    if (!parseDecimal(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), age)) age = 0;
  }
  cors.MaxAgeSeconds = static_cast<int>(age);
  return cors;
}

// The CORS answer of a HEAD reply: each field only when its header came.
template <class Output>
void copyCorsHeaders(const HeaderMap& h, Output& output) {
  CorsHeaders cors = parseCorsHeader(h);
  if (wire::FirstHeader(h, "access-control-allow-origin")) output.AllowOrigin = cors.AllowOrigin;
  if (wire::FirstHeader(h, "access-control-allow-headers")) output.AllowHeader = cors.AllowHeader;
  if (wire::FirstHeader(h, "access-control-allow-methods")) output.AllowMethod = cors.AllowMethod;
  if (wire::FirstHeader(h, "access-control-expose-headers")) output.ExposeHeader = cors.ExposeHeader;
  // Set without a check of the header: 0 stands for an absent or malformed max-age.
  output.MaxAgeSeconds = cors.MaxAgeSeconds;
}

void ParseGetObjectMetadataOutput(GetObjectMetadataOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  wire::CopyHeader(h, "version-id", output.VersionId);
  wire::CopyHeader(h, "website-redirect-location", output.WebsiteRedirectLocation);
  wire::CopyHeader(h, "expiration", output.Expiration);
  wire::CopyHeader(h, "restore", output.Restore);
  output.StorageClass = storageClassOf(h, "storage-class", output.StorageClass);
  wire::CopyHeader(h, "etag", output.ETag);
  wire::CopyHeader(h, "content-type", output.ContentType);
  HttpHeader& content = output.ContentHeaders;
  wire::CopyHeader(h, "cache-control", content.CacheControl);
  wire::CopyHeader(h, "content-disposition", content.ContentDisposition);
  wire::CopyHeader(h, "content-encoding", content.ContentEncoding);
  wire::CopyHeader(h, "content-language", content.ContentLanguage);
  wire::CopyHeader(h, "expires", content.Expires);
  // Has to come after the content-type read above, because it copies the field and not the header.
  content.ContentType = output.ContentType;
  copyCorsHeaders(h, output);
  output.SseHeader = sseOf(h, output.SseHeader);
  if (const std::string* v = wire::FirstHeader(h, "last-modified")) {
    int64_t secs = 0;
    // A date that does not parse or does not fit leaves LastModified alone; in a fresh record that
    // is the epoch, which counts as unset.
    if (parseLastModified(*v, &secs) && assist::FitsTimePoint(secs)) {
      output.LastModified = assist::TimePoint(std::chrono::seconds(secs));
    }
  }
  // A length that no object can have counts as none.
  const std::string* cl = wire::FirstHeader(h, "content-length");
  // An absent header gives -1 rather than 0, which keeps it apart from the length of an empty
  // object.
  output.ContentLength = cl == nullptr ? -1 : wire::ParseObjectSize(*cl);
  // Has to be the last step, since it rewrites the headers read above: "meta-etag" becomes "etag"
  // and, if moved earlier, would be taken for the ETag of the object.
  moveMetadata(h, output.Metadata);
}

void ParseGetAttributeOutput(GetAttributeOutput& output) {
  // The mode is read before the metadata headers move.
  int64_t mode = -1;
  // A user entry "meta-mode" is moved onto "mode" by the base routine and would then pass for this
  // header. Absent, malformed or beyond the range of int gives -1.
  const std::string* v = wire::FirstHeader(output.ResponseHeaders, "mode");
  if (v == nullptr ||
      !parseDecimal(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), mode)) {
    mode = -1;
  }
  ParseGetObjectMetadataOutput(output);
  output.Mode = static_cast<int>(mode);
}

void ParseGetObjectOutput(GetObjectOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  // Own fields first: the metadata move may shadow any of these names.
  if (const std::string* v = wire::FirstHeader(h, "delete-marker")) output.DeleteMarker = *v == "true";
  wire::CopyHeader(h, "cache-control", output.CacheControl);
  wire::CopyHeader(h, "content-disposition", output.ContentDisposition);
  wire::CopyHeader(h, "content-encoding", output.ContentEncoding);
  wire::CopyHeader(h, "content-language", output.ContentLanguage);
  wire::CopyHeader(h, "expires", output.Expires);
  ParseGetObjectMetadataOutput(output);
}

void ParseSetObjectMetadataOutput(SetObjectMetadataOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  output.StorageClass = storageClassOf(h, "storage-class", output.StorageClass);
  wire::CopyHeader(h, "metadata-directive", output.MetadataDirective);
  wire::CopyHeader(h, "cache-control", output.CacheControl);
  wire::CopyHeader(h, "content-disposition", output.ContentDisposition);
  wire::CopyHeader(h, "content-encoding", output.ContentEncoding);
  wire::CopyHeader(h, "content-language", output.ContentLanguage);
  wire::CopyHeader(h, "content-type", output.ContentType);
  wire::CopyHeader(h, "expires", output.Expires);
  wire::CopyHeader(h, "website-redirect-location", output.WebsiteRedirectLocation);
  // Last for the same reason as in ParseGetObjectMetadataOutput: a moved "meta-expires" would
  // otherwise be read as Expires.
  moveMetadata(h, output.Metadata);
}

void ParseGetBucketMetadataOutput(GetBucketMetadataOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  // Names like this one keep their "x-", because cleanHeaderPrefix strips only "x-amz-".
  output.StorageClass = storageClassOf(h, "x-default-storage-class", output.StorageClass);
  wire::CopyHeader(h, "bucket-region", output.Location);
  wire::CopyHeader(h, "x-zek-version", output.ZekVersion);
  copyCorsHeaders(h, output);
  if (const std::string* v = wire::FirstHeader(h, "x-zek-az-redundancy")) {
    // Only "3az" is kept; another value empties the field, and an absent header leaves it as it
    // was.
    output.AvailableZone = *v == AvailableZoneMultiAz ? *v : "";
  }
}

void ParseGetBucketFSStatusOutput(GetBucketFSStatusOutput& output) {
  ParseGetBucketMetadataOutput(output);
  if (const std::string* v = wire::FirstHeader(output.ResponseHeaders, "x-zek-fs-file-interface")) {
    // Exact match again: "Enabled" and "Disabled" pass, "enabled" gives "".
    output.FSStatus = (*v == FSStatusEnabled || *v == FSStatusDisabled) ? *v : "";
  }
}

void ParsePutObjectOutput(PutObjectOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  wire::CopyHeader(h, "version-id", output.VersionId);
  output.SseHeader = sseOf(h, output.SseHeader);
  output.StorageClass = storageClassOf(h, "storage-class", output.StorageClass);
  wire::CopyHeader(h, "etag", output.ETag);
}

// ETag and LastModified are not read from headers here; CopyObjectOutput has its own decodeBody
// for the result document.
void ParseCopyObjectOutput(CopyObjectOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  wire::CopyHeader(h, "version-id", output.VersionId);
  output.SseHeader = sseOf(h, output.SseHeader);
  wire::CopyHeader(h, "copy-source-version-id", output.CopySourceVersionId);
}

void ParseInitiateMultipartUploadOutput(InitiateMultipartUploadOutput& output) {
  output.SseHeader = sseOf(output.ResponseHeaders, output.SseHeader);
}

// The ETag comes from the header, as UploadPartOutput has no decodeBody of its own. PartNumber is
// not set here.
void ParseUploadPartOutput(UploadPartOutput& output) {
  output.SseHeader = sseOf(output.ResponseHeaders, output.SseHeader);
  wire::CopyHeader(output.ResponseHeaders, "etag", output.ETag);
}

void ParseCompleteMultipartUploadOutput(CompleteMultipartUploadOutput& output) {
  output.SseHeader = sseOf(output.ResponseHeaders, output.SseHeader);
  wire::CopyHeader(output.ResponseHeaders, "version-id", output.VersionId);
}

void ParseCopyPartOutput(CopyPartOutput& output) {
  output.SseHeader = sseOf(output.ResponseHeaders, output.SseHeader);
}

}  // namespace zek
