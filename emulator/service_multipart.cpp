// Multipart uploads: initiate, parts, part copies, complete, list, abort.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "service.h"
#include "service_internal.h"
#include "util.h"

namespace zekemu {

using nlohmann::json;

// ---------------------------------------------------------------- multipart

void Service::Initiate(Ctx& c) {
  // The bucket is read first because its default storage class may be needed below, and because an
  // unknown bucket must be refused before any upload is created.
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  ObjectMeta m;
  m.key = c.key;
  // The metadata, ACL and storage class of the final object come from this request alone. They are
  // kept with the upload as its prototype, which Complete copies into the finished object.
  if (Err e = ObjectFromHeaders(c, &m, false); !e.ok()) return Error(c, e);
  if (m.storageClass.empty() && !b.storageClass.empty() && b.storageClass != "STANDARD")
    m.storageClass = b.storageClass;
  std::string id;
  if (Err e = store_->CreateUpload(c.bucket, m, &id); !e.ok()) return Error(c, e);
  c.Xml(std::string("<InitiateMultipartUploadResult") + kXmlns + ">" + Element("Bucket", c.bucket) +
        Element("Key", c.key) + Element("UploadId", id) + "</InitiateMultipartUploadResult>");
}

namespace {
// Reads the partNumber parameter; a null pointer means it was not sent and fails like a bad
// number. The output is written only on success, so 0 and 10001 are refused and 1 and 10000
// accepted. ListParts relies on the same upper bound.
bool PartNumber(const std::string* v, int* out) {
  int64_t n = 0;
  if (!v || !ParseInt(*v, &n) || n < 1 || n > 10000) return false;
  *out = static_cast<int>(n);
  return true;
}
}  // namespace

// Stores one part sent in the request body. The upload is looked up before the body is received,
// so an unknown upload id is refused without writing a file, and the part is recorded only once
// its file is complete.
void Service::UploadPart(Ctx& c) {
  int number = 0;
  if (!PartNumber(c.Q("partNumber"), &number))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Part number must be an integer between 1 and 10000, inclusive"));
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, c.QV("uploadId"), &u); !e.ok()) return Error(c, e);
  Part p;
  p.number = number;
  p.file = store_->TempPath();
  std::string md5;
  // The same receiver as for a whole object, so a Content-MD5 header is checked for each part too,
  // and a failed transfer leaves no file behind.
  if (Err e = ReceiveBody(c, p.file, &md5, &p.size); !e.ok()) return Error(c, e);
  // Kept as bare hex without quotes. Complete strips the client's quotes before it compares
  // against this value, and turns the hex back into bytes for the object's tag.
  p.etag = Hex(md5);
  p.mtime = NowSeconds();
  if (Err e = store_->PutPart(c.bucket, c.key, c.QV("uploadId"), p); !e.ok()) return Error(c, e);
  c.resp.Set("ETag", Quote(p.etag));
}

// Fills a part from a stored object instead of the request body. The source is resolved, checked
// against the copy conditions and narrowed to the wanted range; the bytes are then really copied,
// since a part may be any slice of the source and needs its own MD5.
void Service::UploadPartCopy(Ctx& c) {
  int number = 0;
  if (!PartNumber(c.Q("partNumber"), &number))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Part number must be an integer between 1 and 10000, inclusive"));
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, c.QV("uploadId"), &u); !e.ok()) return Error(c, e);
  CopySource src;
  if (!ParseCopySource(c.H("copy-source"), &src))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  // Must run before the source is looked up, so that a rule which swaps the source's content takes
  // effect on this very copy and on its conditions.
  if (Err e = ReplaceCopySource(c, src.bucket, src.key); !e.ok()) return Error(c, e);
  ObjectPtr from;
  if (Err e = store_->GetObject(src.bucket, src.key, src.versionId, &from); !e.ok())
    return Error(c, AboutSource(e, src));
  if (from->deleteMarker)
    return Error(c, AboutSource(Err::Make(404, "NoSuchKey", "The specified key does not exist."), src));
  if (Err e = CopySourceConditions(c, *from); !e.ok()) return Error(c, e);
  int64_t start = 0, length = from->size;
  std::string range = c.H("copy-source-range");
  // With this rule the range is dropped and the whole source becomes the part, since start and
  // length keep their initial values.
  if (!range.empty() && c.rule && c.rule->ignoreRange) {
    c.entry.fault = "ignore_range";
  } else if (!range.empty()) {
    int64_t a = 0, b = 0;
    std::string rangeText = Trim(range);
    // The prefix is tested before the substring is taken, so the dash lies at position 6 or later
    // and the length cannot go below zero. For "bytes=0-99" the dash is at 7, which gives a = 0, b
    // = 99 and a length of 100.
    size_t dash = rangeText.find('-');
    if (!StartsWith(rangeText, "bytes=") || dash == std::string::npos ||
        !ParseInt(rangeText.substr(6, dash - 6), &a) || !ParseInt(rangeText.substr(dash + 1), &b) || b < a)
      return Error(
          c, Err::Make(400, "InvalidArgument",
                       "The x-amz-copy-source-range value must be of the form bytes=first-last where first "
                       "and last are the zero-based offsets of the first and last bytes to copy"));
    // A range past the end is an error here, not clipped as ParseRange does for downloads. For a
    // source of 1000 bytes, a last offset of 999 passes and 1000 is refused.
    if (b >= from->size)
      return Error(c, Err::Make(400, "InvalidRequest",
                                "The specified copy source is larger than the maximum allowable size for a "
                                "copy source: range out of the object"));
    start = a;
    length = b - a + 1;
  }
  Part p;
  p.number = number;
  p.file = store_->TempPath();
  std::string md5;
  std::vector<FileSpan> spans;
  const bool copied = OpenData(*store_, *from, start, length, &spans) && CopyData(spans, p.file, &md5);
  CloseSpans(spans);
  if (!copied) return Error(c, Err::Make(500, "InternalError", "cannot copy the part"));
  p.etag = Hex(md5);
  p.size = length;
  p.mtime = NowSeconds();
  if (Err e = store_->PutPart(c.bucket, c.key, c.QV("uploadId"), p); !e.ok()) return Error(c, e);
  if (from->versionId != "null") c.resp.Set(c.pfx + "copy-source-version-id", from->versionId);
  c.Xml(std::string("<CopyPartResult") + kXmlns + ">" + Element("LastModified", IsoDate(p.mtime)) +
        Element("ETag", Quote(p.etag)) + "</CopyPartResult>");
}

// Turns the chosen parts into one object. Everything the client sent is checked first, then the
// files get their new names, then the object is recorded, and the upload is dropped last, so that
// a refusal on the way leaves the upload as it was.
void Service::Complete(Ctx& c) {
  std::string uploadId = c.QV("uploadId");
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, uploadId, &u); !e.ok()) return Error(c, e);
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return Error(c, Malformed());
  pugi::xml_node root = doc.child("CompleteMultipartUpload");
  if (!root || !root.child("Part")) return Error(c, Malformed());
  std::vector<Part> chosen;
  int last = 0;
  for (pugi::xml_node p = root.child("Part"); p; p = p.next_sibling("Part")) {
    int64_t n = 0;
    if (!ParseInt(Trim(ChildText(p, "PartNumber")), &n)) return Error(c, Malformed());
    // Starting from 0, this one test refuses falling numbers, repeated ones and anything below 1.
    // Gaps are fine: parts 1, 3 and 7 make a valid list, and uploaded parts that are not listed
    // stay out of the object.
    if (n <= last)
      return Error(c, Err::Make(400, "InvalidPartOrder",
                                "The list of parts was not in ascending order. The parts list must be "
                                "specified in order by part number."));
    last = static_cast<int>(n);
    auto it = u.parts.find(static_cast<int>(n));
    if (it == u.parts.end() || Unquote(ChildText(p, "ETag")) != it->second.etag)
      return Error(
          c, Err::Make(400, "InvalidPart",
                       "One or more of the specified parts could not be found. The part may not have been "
                       "uploaded, or the specified entity tag may not match the part's entity tag."));
    chosen.push_back(it->second);
  }
  int64_t minSize = minPartSize_;
  // The last chosen part may be of any size, so a single part is never too small.
  for (size_t i = 0; i + 1 < chosen.size(); ++i)
    if (chosen[i].size < minSize)
      return Error(c, Err::Make(400, "EntityTooSmall",
                                "Your proposed upload is smaller than the minimum allowed object size."));
  // Each part's file becomes a data file of the object under a second name
  // (part files never change): completing costs no copy, whatever the size.
  ObjectMeta m = u.proto;
  m.id = store_->NewId();
  std::string md5s;
  int64_t total = 0;
  std::vector<std::string> partFiles;
  for (const auto& p : chosen) {
    partFiles.push_back(p.file);
    // The tag is built over the raw 16-byte digests, not over their hex text, so each pair of hex
    // digits becomes one byte again: "9a" gives the byte 0x9a.
    std::string raw;
    for (size_t i = 0; i + 1 < p.etag.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(p.etag.substr(i, 2), nullptr, 16)));
    md5s += raw;
    total += p.size;
    // Piece sizes are recorded only for several parts. With one part the list stays empty, and
    // OpenData then takes the object's whole size as that of its single file.
    if (chosen.size() > 1) m.pieces.push_back(p.size);
  }
  // Needs the new id and the pieces set above. SecondNames pairs parts and paths by index, so the
  // paths must follow the order of the chosen parts.
  const std::vector<std::string> paths = store_->DataPaths(m);
  if (!SecondNames(partFiles, paths))
    return Error(c, Err::Make(500, "InternalError", "cannot assemble the object"));
  m.size = total;
  // Three parts give the MD5 of 48 digest bytes followed by "-3". A single part still gets "-1",
  // so this tag differs from the plain MD5 that PutObject stores.
  m.etag = Hex(Md5Raw(md5s)) + "-" + std::to_string(chosen.size());
  m.mtime = NowSeconds();
  ObjectPtr stored;
  if (Err e = store_->PutObject(c.bucket, m, &stored); !e.ok()) {
    // Only the new names go; the part files keep theirs, so the client can send the request again.
    RemoveFiles(paths);
    return Error(c, e);
  }
  store_->FinishUpload(uploadId);
  if (stored->versionId != "null") c.resp.Set(c.pfx + "version-id", stored->versionId);
  std::string host = c.req.Header("host");
  c.Xml(std::string("<CompleteMultipartUploadResult") + kXmlns + ">" +
        Element("Location", std::string(c.conn->tls() ? "https://" : "http://") + host + c.req.path) +
        Element("Bucket", c.bucket) + Element("Key", c.key) + Element("ETag", Quote(stored->etag)) +
        "</CompleteMultipartUploadResult>");
}

void Service::ListParts(Ctx& c) {
  int maxParts = 1000;
  if (!ReadMaxKeys(c.Q("max-parts"), &maxParts))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-parts not an integer or within integer range"));
  int64_t marker = 0;
  if (const std::string* m = c.Q("part-number-marker"); m && !m->empty() && !ParseInt(*m, &marker))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Provided part-number-marker not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  Upload u;
  if (Err e = store_->GetUpload(c.bucket, c.key, c.QV("uploadId"), &u); !e.ok()) return Error(c, e);
  std::string parts;
  int64_t next = marker;
  int count = 0;
  bool truncated = false;
  // The marker itself is excluded: after marker 5 the list goes on with the next part above 5.
  // Clamping to 10000 keeps a huge marker from wrapping when it is narrowed to int, and no part
  // number is higher, so the list is then simply empty.
  for (auto it = u.parts.upper_bound(static_cast<int>(std::min<int64_t>(marker, 10000))); it != u.parts.end();
       ++it) {
    // Tested before a part is added, so the list counts as truncated only when another part really
    // exists. With three parts and a limit of two, parts 1 and 2 are listed and the next marker is
    // 2.
    if (count >= maxParts) {
      truncated = true;
      break;
    }
    const Part& p = it->second;
    parts += "<Part>" + Element("PartNumber", std::to_string(p.number)) +
             Element("LastModified", IsoDate(p.mtime)) + Element("ETag", Quote(p.etag)) +
             Element("Size", std::to_string(p.size)) + "</Part>";
    next = p.number;
    ++count;
  }
  std::string out =
      std::string("<ListPartsResult") + kXmlns + ">" + Element("Bucket", c.bucket) +
      Element("Key", KeyText(c.key, url)) + Element("UploadId", u.id) + OwnerXml("Initiator", u.proto.owner) +
      OwnerXml("Owner", u.proto.owner) +
      Element("StorageClass", u.proto.storageClass.empty() ? "STANDARD" : u.proto.storageClass) +
      Element("PartNumberMarker", std::to_string(marker)) +
      Element("NextPartNumberMarker", std::to_string(next)) + Element("MaxParts", std::to_string(maxParts)) +
      Element("IsTruncated", truncated ? "true" : "false");
  if (url) out += Element("EncodingType", "url");
  c.Xml(out + parts + "</ListPartsResult>");
}

void Service::Abort(Ctx& c) {
  if (Err e = store_->AbortUpload(c.bucket, c.key, c.QV("uploadId")); !e.ok()) return Error(c, e);
  c.resp.status = 204;
}

}  // namespace zekemu
