// Result documents (decoded by local element name) and request documents
// (written as text).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "assist/base64.h"
#include "assist/digest.h"
#include "assist/gofmt.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/timeutil.h"
#include "wire/consts.h"
#include "zek/model.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::BaseModel;

namespace {

// Drops everything up to the first colon, so "ns:Key" and "Key" both match "Key". The view points
// into the caller's string and must not outlive it.
std::string_view localName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Looks at direct children only and returns the first match. With no match the result is a null
// node, which tests false; callers use that to tell an absent element from an empty one.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return pugi::xml_node();
}

// Visits matching direct children in document order. The callback cannot stop the walk, so entries
// after a failed conversion are still visited.
template <class F>
void eachChild(pugi::xml_node node, std::string_view name, F&& f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) f(c);
  }
}

// The character data directly inside an element.
std::string chardata(pugi::xml_node node) {
  // Text may be split into several nodes, for instance around a CDATA section or a comment, so the
  // pieces are joined: "a", CDATA "b", "c" gives "abc". Text of nested elements is left out.
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Collects the first failure of a document's field conversions.
struct Decoder {
  // Once set, this turns integer, boolean and time into no-ops, so the first failure survives and
  // callers need to test it only once, at the end. Text fields are still filled after a failure.
  Error err;

  // An absent element leaves the target as it was, while an empty one sets it to an empty string.
  // Nothing is trimmed, since spaces can be part of a key.
  void text(pugi::xml_node node, std::string_view name, std::string& out) {
    if (auto c = child(node, name)) out = chardata(c);
  }

  // The limits come from the target's own type, so for a 32-bit signed target 2147483648 is an
  // error instead of a wrapped value. An absent element leaves the target alone; an empty one sets
  // it to 0.
  template <class Int>
  void integer(pugi::xml_node node, std::string_view name, Int& out) {
    auto c = child(node, name);
    if (!c || err) return;
    std::string s = assist::TrimSpace(chardata(c));
    if (s.empty()) {
      out = 0;
      return;
    }
    const assist::ParsedInt64 parsed =
        assist::ParseInt64InRange(s, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    if (!parsed.ok()) {
      err = Error::New("strconv.ParseInt: " + parsed.err.Text());
      return;
    }
    // The narrowing cast loses nothing because the value has already passed the range check for
    // this type.
    out = static_cast<Int>(parsed.value);
  }

  // An object size. A number that no object can have leaves the entry in
  // its page with size -1, so that a walk fails that one entry, not the page.
  void size(pugi::xml_node node, std::string_view name, int64_t& out) {
    integer(node, name, out);
    // After a failure integer has not written to the target, so the range test is skipped.
    // Otherwise -5, for example, becomes -1. Text that is not a number still fails the whole
    // document.
    if (!err && (out < 0 || out > wire::kMaxObjectSize)) out = -1;
  }

  // Accepts a fixed set of spellings and is case-sensitive beyond them: "True" and "TRUE" pass,
  // "tRUE" is an error. An empty element means false.
  void boolean(pugi::xml_node node, std::string_view name, bool& out) {
    auto c = child(node, name);
    if (!c || err) return;
    std::string s = assist::TrimSpace(chardata(c));
    if (s.empty() || s == "false" || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "False") {
      out = false;
    } else if (s == "true" || s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "True") {
      out = true;
    } else {
      err = Error::New("strconv.ParseBool: parsing \"" + s + "\": invalid syntax");
    }
  }

  // Unlike integer and boolean, an empty element leaves the target unchanged rather than resetting
  // it. The text is not trimmed, so a leading space makes the parse fail.
  void time(pugi::xml_node node, std::string_view name, assist::TimePoint& out) {
    auto c = child(node, name);
    if (!c || err) return;
    std::string s = chardata(c);
    if (s.empty()) return;
    auto t = ParseRfc3339(s);
    if (!t.ok()) {
      err = t.error();
      return;
    }
    out = *t;
  }

  // Descends one level and reads both fields through text, so this can never set the error.
  void owner(pugi::xml_node node, std::string_view name, Owner& out) {
    if (auto c = child(node, name)) {
      text(c, "ID", out.ID);
      text(c, "DisplayName", out.DisplayName);
    }
  }
};

// Parses `body` and checks its root element. An empty body is an error: a
// result document that is missing must not pass for an empty result.
Error parseRoot(pugi::xml_document& doc, const std::string& body, std::string_view root,
                pugi::xml_node& out) {
  if (assist::TrimSpace(body).empty()) {
    return Error::New("empty response body, expected element type <" + std::string(root) + ">");
  }
  // The parser works on its own copy of the body, but the nodes belong to the document, so the
  // caller must keep it alive while using the root. Loading also discards whatever the document
  // held before, which makes a second attempt on the same object possible.
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Error::New(std::string("XML syntax error: ") + parsed.description());
  pugi::xml_node top = doc.document_element();
  if (!top) return Error::New("EOF");
  // Only the local name is compared, so a root with a namespace prefix is accepted. The output
  // node is assigned only after this check has passed.
  if (localName(top.name()) != root) {
    return Error::New("expected element type <" + std::string(root) + "> but have <" +
                      std::string(localName(top.name())) + ">");
  }
  out = top;
  return Error();
}

// A request id in the body replaces the one the model already holds; without that element the
// existing value stays.
void decodeRequestId(Decoder& d, pugi::xml_node root, BaseModel& model) {
  d.text(root, "RequestId", model.RequestId);
}

// Shared by the bucket and object ACL results. Grants are appended in document order, and a
// missing list simply adds none.
void decodeAcl(Decoder& d, pugi::xml_node root, AccessControlPolicy& policy) {
  d.owner(root, "Owner", policy.Owner);
  if (auto list = child(root, "AccessControlList")) {
    eachChild(list, "Grant", [&](pugi::xml_node g) {
      Grant grant;
      // A grant without a grantee is still kept, with only its permission filled in.
      if (auto ge = child(g, "Grantee")) {
        // The type is an attribute, not an element, so the attributes are scanned by local name.
        // Should several match, the last one wins.
        for (pugi::xml_attribute a = ge.first_attribute(); a; a = a.next_attribute()) {
          std::string_view name = a.name();
          // "type" in any namespace (xsi:type), but not a namespace declaration.
          if (localName(a.name()) == "type" && !assist::HasPrefix(name, "xmlns"))
            grant.Grantee.Type = a.value();
        }
        d.text(ge, "ID", grant.Grantee.ID);
        d.text(ge, "DisplayName", grant.Grantee.DisplayName);
        d.text(ge, "URI", grant.Grantee.URI);
      }
      d.text(g, "Permission", grant.Permission);
      policy.Grants.push_back(std::move(grant));
    });
  }
}

// Flattens two levels into one list: two wrappers holding "a/" and "b/" add "a/" and then "b/".
void decodeCommonPrefixes(pugi::xml_node root, std::vector<std::string>& out) {
  eachChild(root, "CommonPrefixes", [&](pugi::xml_node cp) {
    eachChild(cp, "Prefix", [&](pugi::xml_node p) { out.push_back(chardata(p)); });
  });
}

// Reads the fields that versions and delete markers have in common; the version listing passes its
// Version objects here too, then adds the ETag and size itself.
void decodeDeleteMarker(Decoder& d, pugi::xml_node n, DeleteMarker& m) {
  d.text(n, "Key", m.Key);
  d.text(n, "VersionId", m.VersionId);
  d.boolean(n, "IsLatest", m.IsLatest);
  d.time(n, "LastModified", m.LastModified);
  d.owner(n, "Owner", m.Owner);
  d.text(n, "StorageClass", m.StorageClass);
}

// Reads exactly n decimal digits, so signs and spaces are refused. The flag is only ever cleared,
// never set, which lets a caller run several reads and check once. For "07" the value goes 0, then
// 0 * 10 + 7 = 7.
int parseDigits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Times.

Result<assist::TimePoint> ParseRfc3339(const std::string& text) {
  Error fail = Error::New("parsing time \"" + text + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  std::string_view s = text;
  bool ok = true;
  // The fields sit at fixed offsets: in "2024-03-05T06:07:08Z" the year starts at 0, the month at
  // 5, the day at 8, the hour at 11, the minute at 14 and the second at 17.
  int year = parseDigits(s, 0, 4, ok);
  int month = parseDigits(s, 5, 2, ok);
  int day = parseDigits(s, 8, 2, ok);
  int hour = parseDigits(s, 11, 2, ok);
  int minute = parseDigits(s, 14, 2, ok);
  int second = parseDigits(s, 17, 2, ok);
  // The flag has to be tested first. If all six reads succeeded, the text has at least 19
  // characters, so the separator positions are in range.
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return fail;
  // Second 60 is allowed, which admits a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return fail;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // The first fraction digit is worth 100000000 ns and each later one a tenth of that: ".25"
    // gives 200000000 + 50000000 = 250000000. After nine digits the scale reaches 0, so further
    // digits are consumed but ignored.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return fail;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = parseDigits(s, pos + 1, 2, ok);
    int om = parseDigits(s, pos + 4, 2, ok);
    // Both reads having succeeded proves that the six characters of the offset exist, so the colon
    // position can be indexed. "+08:00" gives 8 * 3600 + 0 = 28800 seconds.
    if (!ok || s[pos + 3] != ':') return fail;
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    // A zone is mandatory; a time without one is refused rather than taken as UTC.
    return fail;
  }
  if (pos != s.size()) return fail;
  // The offset is subtracted to reach UTC: 08:00:00 at +08:00 becomes 00:00:00.
  int64_t secs = assist::UnixSeconds(year, month, day, hour, minute, second) - offset;
  // Seconds that do not fit are turned into an error before the time point is built.
  if (!assist::FitsTimePoint(secs)) return fail;
  return assist::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

// ---------------------------------------------------------------------------
// Result documents.

Error ZekError::decodeBody(const std::string& body, bool xmlResult) {
  // An empty body is accepted here, unlike in the result decoders, because an error response can
  // come without a document. The fields then keep their values.
  if (!xmlResult || assist::TrimSpace(body).empty()) return assist::Error();
  pugi::xml_document doc;
  pugi::xml_node root;
  // A body that is present but is not an error document makes the decoding itself fail.
  if (assist::Error err = parseRoot(doc, body, "Error", root)) return err;
  Decoder d;
  d.text(root, "Code", Code);
  d.text(root, "Message", Message);
  d.text(root, "Resource", Resource);
  d.text(root, "HostId", HostId);
  decodeRequestId(d, root, *this);
  return d.err;
}

// Shared opening of the result decoders. It declares doc, root and d in the calling function, so
// it can appear once per scope, and doc stays alive while nodes are read from it. When no XML
// result is expected it returns success without looking at the body.
#define ZEK_DECODE_BEGIN(ROOT)                                          \
  if (!xmlResult) return assist::Error();                               \
  pugi::xml_document doc;                                               \
  pugi::xml_node root;                                                  \
  if (assist::Error err = parseRoot(doc, body, ROOT, root)) return err; \
  Decoder d;                                                            \
  decodeRequestId(d, root, *this)

// Because the root name is checked first, a body holding an Error document instead of the copy
// result comes back as a failure, not as an empty success.
Error CopyObjectOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("CopyObjectResult");
  d.time(root, "LastModified", LastModified);
  d.text(root, "ETag", ETag);
  return d.err;
}

// Text fields are not checked for presence, so a document without UploadId still decodes
// successfully and leaves that field as it was.
Error InitiateMultipartUploadOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("InitiateMultipartUploadResult");
  d.text(root, "Bucket", Bucket);
  d.text(root, "Key", Key);
  d.text(root, "UploadId", UploadId);
  return d.err;
}

Error CompleteMultipartUploadOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("CompleteMultipartUploadResult");
  d.text(root, "Location", Location);
  d.text(root, "Bucket", Bucket);
  d.text(root, "Key", Key);
  d.text(root, "ETag", ETag);
  return d.err;
}

Error CopyPartOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("CopyPartResult");
  d.text(root, "ETag", ETag);
  d.time(root, "LastModified", LastModified);
  return d.err;
}

Error ListBucketsOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("ListAllMyBucketsResult");
  d.owner(root, "Owner", Owner);
  // A missing bucket list counts as no buckets, not as an error.
  if (auto list = child(root, "Buckets")) {
    eachChild(list, "Bucket", [&](pugi::xml_node b) {
      struct Bucket bucket;
      d.text(b, "Name", bucket.Name);
      d.time(b, "CreationDate", bucket.CreationDate);
      d.text(b, "Location", bucket.Location);
      d.text(b, "BucketType", bucket.BucketType);
      // The entry is added even if its date failed to parse. The caller then gets the error along
      // with a partly filled list.
      Buckets.push_back(std::move(bucket));
    });
  }
  return d.err;
}

Error ListObjectsOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("ListBucketResult");
  d.text(root, "Delimiter", Delimiter);
  d.boolean(root, "IsTruncated", IsTruncated);
  d.text(root, "Marker", Marker);
  d.text(root, "NextMarker", NextMarker);
  d.integer(root, "MaxKeys", MaxKeys);
  d.text(root, "Name", Name);
  d.text(root, "Prefix", Prefix);
  // Object entries sit directly under the root, without a wrapper element, so they are picked out
  // by name among the paging fields.
  eachChild(root, "Contents", [&](pugi::xml_node c) {
    Content content;
    d.owner(c, "Owner", content.Owner);
    d.text(c, "ETag", content.ETag);
    d.text(c, "Key", content.Key);
    d.time(c, "LastModified", content.LastModified);
    // An impossible size is marked as -1 in this entry and does not set the error, so the rest of
    // the page stays usable.
    d.size(c, "Size", content.Size);
    d.text(c, "StorageClass", content.StorageClass);
    Contents.push_back(std::move(content));
  });
  decodeCommonPrefixes(root, CommonPrefixes);
  return d.err;
}

// Versions and delete markers go into separate lists. Each keeps its document order, but how the
// two kinds were interleaved is lost.
Error ListVersionsOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("ListVersionsResult");
  d.text(root, "Delimiter", Delimiter);
  d.boolean(root, "IsTruncated", IsTruncated);
  d.text(root, "KeyMarker", KeyMarker);
  d.text(root, "NextKeyMarker", NextKeyMarker);
  d.text(root, "VersionIdMarker", VersionIdMarker);
  d.text(root, "NextVersionIdMarker", NextVersionIdMarker);
  d.integer(root, "MaxKeys", MaxKeys);
  d.text(root, "Name", Name);
  d.text(root, "Prefix", Prefix);
  eachChild(root, "Version", [&](pugi::xml_node n) {
    Version v;
    decodeDeleteMarker(d, n, v);
    d.text(n, "ETag", v.ETag);
    d.size(n, "Size", v.Size);
    Versions.push_back(std::move(v));
  });
  eachChild(root, "DeleteMarker", [&](pugi::xml_node n) {
    struct DeleteMarker m;
    decodeDeleteMarker(d, n, m);
    DeleteMarkers.push_back(std::move(m));
  });
  decodeCommonPrefixes(root, CommonPrefixes);
  return d.err;
}

Error ListMultipartUploadsOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("ListMultipartUploadsResult");
  d.text(root, "Bucket", Bucket);
  d.text(root, "KeyMarker", KeyMarker);
  d.text(root, "NextKeyMarker", NextKeyMarker);
  d.text(root, "UploadIdMarker", UploadIdMarker);
  d.text(root, "NextUploadIdMarker", NextUploadIdMarker);
  d.text(root, "Delimiter", Delimiter);
  d.boolean(root, "IsTruncated", IsTruncated);
  d.integer(root, "MaxUploads", MaxUploads);
  d.text(root, "Prefix", Prefix);
  eachChild(root, "Upload", [&](pugi::xml_node n) {
    Upload u;
    d.text(n, "Key", u.Key);
    d.text(n, "UploadId", u.UploadId);
    d.time(n, "Initiated", u.Initiated);
    d.text(n, "StorageClass", u.StorageClass);
    d.owner(n, "Owner", u.Owner);
    // The initiator is optional; without it both of its fields keep their defaults.
    if (auto i = child(n, "Initiator")) {
      d.text(i, "ID", u.Initiator.ID);
      d.text(i, "DisplayName", u.Initiator.DisplayName);
    }
    Uploads.push_back(std::move(u));
  });
  decodeCommonPrefixes(root, CommonPrefixes);
  return d.err;
}

// A part listing is stricter about sizes than an object listing: one bad size fails the whole
// result.
Error ListPartsOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("ListPartsResult");
  d.text(root, "Bucket", Bucket);
  d.text(root, "Key", Key);
  d.text(root, "UploadId", UploadId);
  d.integer(root, "PartNumberMarker", PartNumberMarker);
  d.integer(root, "NextPartNumberMarker", NextPartNumberMarker);
  d.integer(root, "MaxParts", MaxParts);
  d.boolean(root, "IsTruncated", IsTruncated);
  eachChild(root, "Part", [&](pugi::xml_node n) {
    Part part;
    d.integer(n, "PartNumber", part.PartNumber);
    d.text(n, "ETag", part.ETag);
    d.time(n, "LastModified", part.LastModified);
    d.integer(n, "Size", part.Size);
    // Read as a plain integer and checked here, so that part 3 with size -1 reports "part 3 has an
    // impossible size -1". The test of the error first keeps an earlier failure from being
    // overwritten.
    if (!d.err && (part.Size < 0 || part.Size > wire::kMaxObjectSize)) {
      d.err = Error::New(assist::Sprintf("part %d has an impossible size %d", part.PartNumber, part.Size));
    }
    Parts.push_back(std::move(part));
  });
  return d.err;
}

Error GetBucketQuotaOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("Quota");
  // The element name differs from the field it fills. An empty element yields 0, an absent one
  // leaves the field unchanged.
  d.integer(root, "StorageQuota", Quota);
  return d.err;
}

Error GetBucketStorageInfoOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("GetBucketStorageInfoResult");
  d.integer(root, "Size", Size);
  d.integer(root, "ObjectNumber", ObjectNumber);
  return d.err;
}

Error GetBucketLocationOutput::decodeBody(const std::string& body, bool xmlResult) {
  if (!xmlResult) return assist::Error();
  // Public servers answer with the bare <LocationConstraint> element; the
  // specified form wraps it in <CreateBucketConfiguration>.
  pugi::xml_document doc;
  pugi::xml_node root;
  // The condition is true when parsing succeeded, as an empty error tests false. In this bare form
  // the root itself carries the location, so its own text is read and there is no request id to
  // look for.
  if (!parseRoot(doc, body, "LocationConstraint", root)) {
    Location = chardata(root);
    return assist::Error();
  }
  // Parses the same body again into the same document, replacing the first attempt. If both forms
  // fail, the caller sees the error of this one, so an empty body is reported as missing
  // CreateBucketConfiguration.
  if (assist::Error err = parseRoot(doc, body, "CreateBucketConfiguration", root)) return err;
  Decoder d;
  decodeRequestId(d, root, *this);
  d.text(root, "LocationConstraint", Location);
  return d.err;
}

Error GetBucketAclOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("AccessControlPolicy");
  decodeAcl(d, root, *this);
  return d.err;
}

Error GetObjectAclOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("AccessControlPolicy");
  decodeAcl(d, root, *this);
  return d.err;
}

// Keys that could not be deleted are returned as data in Errors and do not set the decoding error.
// A successful return therefore does not mean that every key was deleted; callers have to look at
// Errors as well.
Error DeleteObjectsOutput::decodeBody(const std::string& body, bool xmlResult) {
  ZEK_DECODE_BEGIN("DeleteResult");
  eachChild(root, "Deleted", [&](pugi::xml_node n) {
    struct Deleted del;
    d.text(n, "Key", del.Key);
    d.text(n, "VersionId", del.VersionId);
    d.boolean(n, "DeleteMarker", del.DeleteMarker);
    d.text(n, "DeleteMarkerVersionId", del.DeleteMarkerVersionId);
    Deleteds.push_back(std::move(del));
  });
  eachChild(root, "Error", [&](pugi::xml_node n) {
    DeleteError e;
    d.text(n, "Key", e.Key);
    d.text(n, "VersionId", e.VersionId);
    d.text(n, "Code", e.Code);
    d.text(n, "Message", e.Message);
    Errors.push_back(std::move(e));
  });
  return d.err;
}

#undef ZEK_DECODE_BEGIN

// The policy is passed on as raw text whatever xmlResult says. It is neither parsed nor checked,
// so even an empty body succeeds.
Error GetBucketPolicyOutput::decodeBody(const std::string& body, bool xmlResult) {
  (void)xmlResult;
  Policy = body;
  return assist::Error();
}

// ---------------------------------------------------------------------------
// Request documents.

std::string convertGrantToXml(const Grant& grant) {
  // Values are escaped before they are joined into the markup; otherwise a quote or an ampersand
  // in one of them could break the document.
  std::string xml = "<Grant><Grantee xsi:type=\"" + wire::XmlTranscoding(grant.Grantee.Type) +
                    "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  // A user grantee is identified by ID, with the display name written only when there is one.
  // Every other type is written with its URI, and its ID is ignored.
  if (grant.Grantee.Type == GranteeUser) {
    xml += "<ID>" + wire::XmlTranscoding(grant.Grantee.ID) + "</ID>";
    if (!grant.Grantee.DisplayName.empty()) {
      xml += "<DisplayName>" + wire::XmlTranscoding(grant.Grantee.DisplayName) + "</DisplayName>";
    }
  } else {
    xml += "<URI>" + wire::XmlTranscoding(grant.Grantee.URI) + "</URI>";
  }
  xml += "</Grantee><Permission>" + wire::XmlTranscoding(grant.Permission) + "</Permission></Grant>";
  return xml;
}

// Returns the document and, on request, the Base64 form of its MD5 digest; otherwise the second
// string is empty. The digest covers exactly these bytes, so the text must be sent unchanged.
std::pair<std::string, std::string> ConvertAclToXml(const AccessControlPolicy& policy, bool returnMd5) {
  std::string xml = "<AccessControlPolicy><Owner><ID>" + wire::XmlTranscoding(policy.Owner.ID) + "</ID>";
  if (!policy.Owner.DisplayName.empty()) {
    xml += "<DisplayName>" + wire::XmlTranscoding(policy.Owner.DisplayName) + "</DisplayName>";
  }
  xml += "</Owner><AccessControlList>";
  for (const auto& grant : policy.Grants) xml += convertGrantToXml(grant);
  xml += "</AccessControlList></AccessControlPolicy>";
  std::string md5 = returnMd5 ? assist::Base64Encode(assist::Md5(xml)) : "";
  return {xml, md5};
}

std::pair<std::string, std::string> ConvertCompleteMultipartUploadInputToXml(
    const CompleteMultipartUploadInput& input, bool returnMd5) {
  std::string xml = "<CompleteMultipartUpload>";
  // Parts are written in the order given; nothing here sorts them or removes duplicates.
  for (const auto& part : input.Parts) {
    xml += "<Part><PartNumber>" + std::to_string(part.PartNumber) + "</PartNumber><ETag>" +
           wire::XmlTranscoding(part.ETag) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  std::string md5 = returnMd5 ? assist::Base64Encode(assist::Md5(xml)) : "";
  return {xml, md5};
}

// Computes the ETag of a multipart object from its parts: the MD5 of the joined binary part
// digests, then a dash and the number of parts. The order of the parts affects the result. An
// empty string means that no value can be predicted, not that the tags mismatch.
std::string ExpectedMultipartETag(const std::vector<Part>& parts) {
  if (parts.empty()) return "";
  std::string digests;
  for (const auto& part : parts) {
    std::string etag = part.ETag;
    // ETags may arrive with or without surrounding quotes; both forms are accepted.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    // An MD5 digest is 32 hex digits. Any other length, such as a tag with a "-2" suffix, cannot
    // be used as a part digest.
    if (etag.size() != 32) return "";
    for (size_t i = 0; i < 32; i += 2) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(etag[i]), lo = hex(etag[i + 1]);
      if (hi < 0 || lo < 0) return "";
      // Two hex digits make one byte: "a7" gives 10 * 16 + 7 = 167. The outer hash runs over these
      // 16 bytes per part, not over the hex text.
      digests.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  // The quotes are part of the result, so a value to compare with it must carry them too. Two
  // parts hash 32 bytes and end in "-2".
  return "\"" + assist::HexMd5(digests) + "-" + std::to_string(parts.size()) + "\"";
}

}  // namespace zek
