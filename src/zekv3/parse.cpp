// Replies of the v3 line: output records, header-borne fields, the service
// error and the URL decoding of listed names.
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <vector>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "wire/consts.h"
#include "wire/reply.h"
#include "zekv3/log.h"
#include "zekv3/model.h"

namespace zekv3 {

using assist::Error;
using assist::Result;
using wire::HeaderMap;
using wire::HttpResponse;
using wire::IOutput;
using wire::LEVEL_ERROR;
using wire::LEVEL_WARN;
using zek::FSStatusDisabled;
using zek::FSStatusEnabled;
using zek::StorageClassType;

namespace {

// Returns a pointer rather than a copy, and the callers below test it for null to tell a missing
// header from an empty one.
const std::string* header(const HeaderMap& headers, const std::string& name) {
  return wire::FirstHeader(headers, name);
}

void copyHeader(const HeaderMap& headers, const std::string& name, std::string& out) {
  wire::CopyHeader(headers, name, out);
}

// Yields 0 when the header is missing, is not a number or lies outside int64, so callers cannot
// tell these cases from a real 0.
int64_t decimalHeader(const HeaderMap& headers, const std::string& name) {
  const std::string* v = header(headers, name);
  if (!v) return 0;
  const assist::ParsedInt64 parsed = assist::ParseInt64InRange(*v, INT64_MIN, INT64_MAX);
  return parsed.ok() ? parsed.value : 0;
}

// Serves both the bucket and the object metadata records, which share these five field names. The
// header names match the keys that cleanHeaderPrefix writes, so the map has to come from there.
template <class Output>
void corsHeaders(const HeaderMap& h, Output& out) {
  copyHeader(h, "access-control-allow-origin", out.AllowOrigin);
  copyHeader(h, "access-control-allow-headers", out.AllowHeader);
  out.MaxAgeSeconds = decimalHeader(h, "access-control-max-age");
  copyHeader(h, "access-control-allow-methods", out.AllowMethod);
  copyHeader(h, "access-control-expose-headers", out.ExposeHeader);
}

// The text of the document root's EncodingType child (the decoding of the
// record itself has checked the root).
Error encodingTypeOf(const std::string& body, std::string& out) {
  // This is a second parse of a body the record has already accepted, so a failure to load is no
  // error here and leaves out as it was. If the element occurs twice, the later text stays.
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return Error();
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node c : root.children()) {
    std::string_view name = c.name();
    // A namespace prefix is cut off before the comparison: in "s3:EncodingType" the colon is at 2
    // and substr(3) leaves "EncodingType".
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == "EncodingType") out = c.text().get();
  }
  return Error();
}

// Decodes in place. On a bad escape the field keeps its old text and the error goes back to the
// caller.
Error decodeField(std::string& field) {
  auto decoded = QueryUnescape(field);
  if (!decoded.ok()) return decoded.error();
  field = *decoded;
  return Error();
}

// The finish functions report decoding failures through here. Since decode stops at its first bad
// field, the output can hold a mix of decoded and still encoded names after an error.
template <class Output>
Error decodeOrLog(Output& output, const char* record, Error (*decode)(Output&)) {
  if (Error err = decode(output)) {
    DoLog(LEVEL_ERROR, "Failed to get %s with error: %v.", record, err.Text());
    return err;
  }
  return Error();
}

}  // namespace

// Undoes URL query encoding: '+' becomes a blank and "%2F" becomes 2 * 16 + 15 = 47, the slash. A
// literal plus must therefore arrive as "%2B". The resulting bytes are not checked, so they need
// not be valid UTF-8.
Result<std::string> QueryUnescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The length test stands first so that neither digit is read past the end: for "%4" at i =
      // 0, 0 + 2 >= 2 already refuses it. The error quotes at most three characters, starting at
      // the percent sign.
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
        const std::string bad = text.substr(i, std::min<size_t>(3, text.size() - i));
        return Error::New("invalid URL escape " + assist::Quote(bad));
      }
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Together with the loop's own increment this passes over the percent sign and both digits.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Brings both header families to one set of bare lower-case names, so that the parsers can look up
// "request-id" for "X-Amz-Request-Id" and "x-zek-request-id" alike. Other names are just put in
// lower case, and entries without values are dropped.
HeaderMap cleanHeaderPrefix(const HeaderMap& header) {
  HeaderMap cleaned;
  for (const auto& [name, values] : header) {
    if (values.empty()) continue;
    std::string lower = assist::ToLower(name);
    // Both prefixes are six characters long, so one substr serves for either.
    if (assist::HasPrefix(lower, "x-amz-") || assist::HasPrefix(lower, "x-zek-")) lower = lower.substr(6);
    // The native form wins when both families name the same header.
    if (cleaned.count(lower) && assist::HasPrefix(assist::ToLower(name), "x-amz-")) continue;
    // An x-zek- entry met later overwrites the x-amz- one here, so between the two families the
    // result does not depend on the order of the map.
    cleaned[lower] = values;
  }
  return cleaned;
}

// The match is exact, case included. "STANDARD_IA" and "GLACIER" lead to the warm and cold
// classes, and a name not listed gives the empty class instead of an error.
StorageClassType ParseStringToStorageClassType(const std::string& value) {
  if (value == "STANDARD") return StorageClassStandard;
  if (value == "WARM" || value == "STANDARD_IA") return StorageClassWarm;
  if (value == "COLD" || value == "GLACIER") return StorageClassCold;
  return "";
}

// First step for a reply, before the header parsers. If the output accepts the body as a stream,
// it is left unread and open; otherwise it is read whole, closed and handed to decodeBody.
Error ParseResponseToBaseModel(HttpResponse& resp, IOutput& out, bool xmlResult) {
  Error failure;
  // A null body is not offered to setReadCloser. It takes the read branch, where Close is skipped
  // for it.
  if (!(resp.Body && out.setReadCloser(resp.Body))) {
    Result<std::string> body = wire::ReadReplyBody(resp);
    if (resp.Body) resp.Body->Close();
    if (!body.ok()) {
      failure = body.error();
    } else {
      failure = out.decodeBody(*body, xmlResult);
      if (failure) DoLog(LEVEL_ERROR, "Unmarshal error: %v", failure.Text());
    }
  }
  // These are set after a failure as well, so the caller still has the status, headers and request
  // id beside the error.
  out.StatusCode = resp.StatusCode;
  out.ResponseHeaders = cleanHeaderPrefix(resp.Header);
  // Copied after decodeBody, so a request id in the headers replaces the one a ZekError took from
  // its document.
  copyHeader(out.ResponseHeaders, "request-id", out.RequestId);
  return failure;
}

std::string ZekError::Error() const {
  return assist::Sprintf("zek: service returned error: Status=%s, Code=%s, Message=%s, RequestId=%s", Status,
                         Code, Message, RequestId);
}

// The json flag must be set beforehand, as it picks the format. A blank body counts as success and
// leaves the fields as they were; the reply to a HEAD request, for one, has no body.
assist::Error ZekError::decodeBody(const std::string& body, bool) {
  if (assist::TrimSpace(body).empty()) return assist::Error();
  if (json) {
    // The false argument turns exceptions off: bad text gives a discarded value, which the next
    // line tests.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return assist::Error::New("invalid JSON error document");
    for (const auto& [name, value] : doc.items()) {
      // Values of other types are passed over, so a numeric "code" leaves Code unset; reading a
      // number as a string would throw.
      if (!value.is_string()) continue;
      const std::string lower = assist::ToLower(name);
      const std::string text = value.get<std::string>();
      if (lower == "code") Code = text;
      if (lower == "message") Message = text;
      if (lower == "request_id" || lower == "requestid") RequestId = text;
      if (lower == "resource") Resource = text;
      if (lower == "hostid") HostId = text;
    }
    return assist::Error();
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return assist::Error::New("XML syntax error");
  pugi::xml_node root = doc.document_element();
  // Some other document, such as an HTML page from a proxy, is refused here instead of passing as
  // a service error with empty fields.
  if (std::string_view(root.name()) != "Error") {
    return assist::Error::New(std::string("expected element type <Error> but have <") + root.name() + ">");
  }
  // For a missing child pugixml gives an empty node whose text is "", so no test for presence is
  // needed.
  Code = root.child("Code").text().get();
  Message = root.child("Message").text().get();
  RequestId = root.child("RequestId").text().get();
  Resource = root.child("Resource").text().get();
  HostId = root.child("HostId").text().get();
  return assist::Error();
}

// Turns a failed reply into an error whose detail is a ZekError. The caller gets it even if the
// body cannot be decoded: that failure is just logged.
Error ParseResponseToZekError(HttpResponse& resp, bool native) {
  (void)native;
  auto err = std::make_shared<ZekError>();
  const std::string* type = nullptr;
  // Searches the raw headers, lowering each name itself, because ResponseHeaders is not filled
  // until ParseResponseToBaseModel has run.
  for (const auto& [name, values] : resp.Header) {
    if (assist::ToLower(name) == "content-type" && !values.empty()) type = &values.front();
  }
  // Has to come before the call below, in which decodeBody reads the flag.
  err->json = type && *type == "application/json";
  if (Error failure = zekv3::ParseResponseToBaseModel(resp, *err, true)) {
    DoLog(LEVEL_WARN, "Parse response to BaseModel with error: %v", failure.Text());
  }
  err->Status = resp.Status;
  return Error(err);
}

void ParseGetBucketMetadataOutput(GetBucketMetadataOutput& output) {
  const HeaderMap& h = output.ResponseHeaders;
  corsHeaders(h, output);
  // This name keeps its "x-" because cleanHeaderPrefix cuts off just the two family prefixes. It
  // takes precedence over "storage-class" when both are present.
  if (const std::string* sc = header(h, "x-default-storage-class")) {
    output.StorageClass = ParseStringToStorageClassType(*sc);
  } else if (const std::string* sc2 = header(h, "storage-class")) {
    output.StorageClass = ParseStringToStorageClassType(*sc2);
  }
  copyHeader(h, "version", output.Version);
  // The region header wins; the older-style location is read when there is no region.
  if (!header(h, "bucket-region")) {
    copyHeader(h, "bucket-location", output.Location);
  } else {
    copyHeader(h, "bucket-region", output.Location);
  }
  copyHeader(h, "holvid", output.Holvid);
  copyHeader(h, "az-redundancy", output.AZRedundancy);
  // There are three outcomes: a missing header means disabled, the two known values are kept, and
  // a value that is neither gives an empty status.
  if (const std::string* fs = header(h, "fs-file-interface")) {
    output.FSStatus = *fs == FSStatusEnabled    ? FSStatusEnabled
                      : *fs == FSStatusDisabled ? FSStatusDisabled
                                                : "";
  } else {
    output.FSStatus = FSStatusDisabled;
  }
}

// Needs a changeable map, since the user metadata entries are renamed in ResponseHeaders itself at
// the end.
void ParseGetObjectMetadataOutput(GetObjectMetadataOutput& output) {
  HeaderMap& h = output.ResponseHeaders;
  corsHeaders(h, output);
  copyHeader(h, "version-id", output.VersionId);
  copyHeader(h, "website-redirect-location", output.WebsiteRedirectLocation);
  copyHeader(h, "expiration", output.Expiration);
  copyHeader(h, "restore", output.Restore);
  copyHeader(h, "object-type", output.ObjectType);
  copyHeader(h, "next-append-position", output.NextAppendPosition);
  if (const std::string* sc = header(h, "storage-class"))
    output.StorageClass = ParseStringToStorageClassType(*sc);
  copyHeader(h, "etag", output.ETag);
  copyHeader(h, "content-type", output.ContentType);
  // The dynamic type of SseHeader tells the caller which encryption applies. The customer key
  // header is tested first, and with neither header SseHeader stays as it was.
  if (const std::string* alg = header(h, "server-side-encryption-customer-algorithm")) {
    auto c = std::make_shared<zek::SseCHeader>();
    c->Encryption = *alg;
    copyHeader(h, "server-side-encryption-customer-key-md5", c->KeyMD5);
    output.SseHeader = c;
  } else if (const std::string* enc = header(h, "server-side-encryption")) {
    auto k = std::make_shared<SseKmsHeader>();
    k->Encryption = *enc;
    // Two spellings of the key id are accepted; the one with "aws" in it is preferred.
    if (const std::string* id = header(h, "server-side-encryption-aws-kms-key-id")) {
      k->Key = *id;
    } else {
      copyHeader(h, "server-side-encryption-kms-key-id", k->Key);
    }
    output.SseHeader = k;
  }
  if (const std::string* lm = header(h, "last-modified")) {
    int64_t seconds = 0;
    // A date that cannot be parsed, or whose seconds do not fit a TimePoint, leaves LastModified
    // as it was.
    if (wire::ParseRfc1123(*lm, &seconds) && assist::FitsTimePoint(seconds))
      output.LastModified = assist::TimePoint(std::chrono::seconds(seconds));
  }
  // A length that no object can have is taken as unknown (-1).
  if (const std::string* cl = header(h, "content-length")) {
    output.ContentLength = wire::ParseObjectSize(*cl);
  } else {
    // A missing length is 0, unlike the -1 of an unusable one.
    output.ContentLength = 0;
  }
  output.Metadata.clear();
  // The names are gathered first because the second loop erases and inserts in h, which would
  // upset an iteration over the same map.
  std::vector<std::string> names;
  for (const auto& [name, values] : h) {
    if (assist::HasPrefix(name, "meta-")) names.push_back(name);
  }
  // "x-amz-meta-color: red" is "meta-color" in the cleaned map; substr(5) leaves "color", which
  // goes into both h and Metadata with "red". This follows the reads above because a bare name can
  // replace a standard entry, as "meta-etag" would replace "etag".
  for (const auto& name : names) {
    auto values = h[name];
    const std::string bare = name.substr(5);
    h.erase(name);
    h[bare] = values;
    output.Metadata[bare] = values.empty() ? "" : values.front();
  }
}

// The metadata parser runs first and fills the shared fields; this adds the ones particular to a
// download. The body is not touched.
void ParseGetObjectOutput(GetObjectOutput& output) {
  ParseGetObjectMetadataOutput(output);
  const HeaderMap& h = output.ResponseHeaders;
  if (const std::string* dm = header(h, "delete-marker")) output.DeleteMarker = *dm == "true";
  copyHeader(h, "cache-control", output.CacheControl);
  copyHeader(h, "content-disposition", output.ContentDisposition);
  copyHeader(h, "content-encoding", output.ContentEncoding);
  copyHeader(h, "content-language", output.ContentLanguage);
  copyHeader(h, "expires", output.Expires);
}

// The base class decodes the listing, then the encoding type is taken from the same text.
// finishListObjects needs it to decide whether names are to be decoded. The three overrides below
// work the same way.
Error ListObjectsOutput::decodeBody(const std::string& body, bool xmlResult) {
  if (Error err = zek::ListObjectsOutput::decodeBody(body, xmlResult)) return err;
  return encodingTypeOf(body, EncodingType);
}

Error ListVersionsOutput::decodeBody(const std::string& body, bool xmlResult) {
  if (Error err = zek::ListVersionsOutput::decodeBody(body, xmlResult)) return err;
  return encodingTypeOf(body, EncodingType);
}

Error ListMultipartUploadsOutput::decodeBody(const std::string& body, bool xmlResult) {
  if (Error err = zek::ListMultipartUploadsOutput::decodeBody(body, xmlResult)) return err;
  return encodingTypeOf(body, EncodingType);
}

Error DeleteObjectsOutput::decodeBody(const std::string& body, bool xmlResult) {
  if (Error err = zek::DeleteObjectsOutput::decodeBody(body, xmlResult)) return err;
  return encodingTypeOf(body, EncodingType);
}

// Stops at the first bad escape. It must run once per reply: "a%2Bb" becomes "a+b", and a second
// pass would turn that into "a b".
Error decodeListObjectsOutput(ListObjectsOutput& output) {
  for (std::string* f : {&output.Delimiter, &output.Marker, &output.NextMarker, &output.Prefix}) {
    if (Error err = decodeField(*f)) return err;
  }
  for (auto& p : output.CommonPrefixes) {
    if (Error err = decodeField(p)) return err;
  }
  for (auto& c : output.Contents) {
    if (Error err = decodeField(c.Key)) return err;
  }
  return Error();
}

// Delete markers are listed apart from versions and carry keys of their own, so both lists are
// decoded.
Error decodeListVersionsOutput(ListVersionsOutput& output) {
  for (std::string* f : {&output.Delimiter, &output.KeyMarker, &output.NextKeyMarker, &output.Prefix}) {
    if (Error err = decodeField(*f)) return err;
  }
  for (auto& v : output.Versions) {
    if (Error err = decodeField(v.Key)) return err;
  }
  for (auto& m : output.DeleteMarkers) {
    if (Error err = decodeField(m.Key)) return err;
  }
  for (auto& p : output.CommonPrefixes) {
    if (Error err = decodeField(p)) return err;
  }
  return Error();
}

Error decodeListMultipartUploadsOutput(ListMultipartUploadsOutput& output) {
  for (std::string* f : {&output.Delimiter, &output.Prefix, &output.KeyMarker, &output.NextKeyMarker}) {
    if (Error err = decodeField(*f)) return err;
  }
  for (auto& p : output.CommonPrefixes) {
    if (Error err = decodeField(p)) return err;
  }
  for (auto& u : output.Uploads) {
    if (Error err = decodeField(u.Key)) return err;
  }
  return Error();
}

// Keys that failed are decoded like the deleted ones, so that a caller can match either list with
// the keys it sent.
Error decodeDeleteObjectsOutput(DeleteObjectsOutput& output) {
  for (auto& d : output.Deleteds) {
    if (Error err = decodeField(d.Key)) return err;
  }
  for (auto& e : output.Errors) {
    if (Error err = decodeField(e.Key)) return err;
  }
  return Error();
}

// The finishing of the listings, used by the operations.
Error finishListObjects(ListObjectsOutput& output) {
  // The region comes from a header, not from the document, and is copied before the encoding test
  // so that listings with plain names get it too.
  copyHeader(output.ResponseHeaders, "bucket-region", output.Location);
  // Names are decoded when the reply itself declares "url". Decoding plain names would turn a real
  // '+' in a key into a blank.
  if (output.EncodingType != "url") return Error();
  return decodeOrLog(output, "ListObjectsOutput", decodeListObjectsOutput);
}

Error finishListVersions(ListVersionsOutput& output) {
  copyHeader(output.ResponseHeaders, "bucket-region", output.Location);
  if (output.EncodingType != "url") return Error();
  return decodeOrLog(output, "ListVersionsOutput", decodeListVersionsOutput);
}

// Unlike the two listings above, this one copies no region.
Error finishListMultipartUploads(ListMultipartUploadsOutput& output) {
  if (output.EncodingType != "url") return Error();
  return decodeOrLog(output, "ListMultipartUploadsOutput", decodeListMultipartUploadsOutput);
}

// The test is on the encoding type of the reply, not on the one the request asked for.
Error finishDeleteObjects(DeleteObjectsOutput& output) {
  if (output.EncodingType != "url") return Error();
  return decodeOrLog(output, "DeleteObjectsOutput", decodeDeleteObjectsOutput);
}

}  // namespace zekv3
