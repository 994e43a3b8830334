// Object operations: put, copy, get/head, delete, ACL, metadata, restore, rename.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "service.h"
#include "service_internal.h"
#include "util.h"

namespace zekemu {

using nlohmann::json;

namespace {

// One read or write moves at most this much, 1 MiB, whatever the size of the object.
constexpr size_t kIoBuffer = 1 << 20;

// One buffer per thread, made on first use and kept for the thread's life. ReceiveBody and
// CopyData share it, so neither may call the other while it still needs the bytes it has read.
char* IoBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kIoBuffer]);
  return buf.get();
}

// Lower-case names, which are also the keys of contentHeaders. Content-Type is not among them
// because it has a field of its own.
const std::vector<std::string> kContentHeaders = {"cache-control", "content-disposition", "content-encoding",
                                                  "content-language", "expires"};

}  // namespace

// ---------------------------------------------------------------- objects

Err Service::ReceiveBody(Ctx& c, const std::string& path, std::string* md5Raw, int64_t* size) {
  // A body needs either a length or chunked encoding; a request with neither is refused before a
  // file is created.
  if (c.req.contentLength < 0 && !c.req.chunked)
    return Err::Make(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Err::Make(500, "InternalError", std::string("cannot create data file: ") + strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char* buf = IoBuffer();
  bool ok = true;
  int64_t total = 0;
  while (!c.body.AtEnd()) {
    long r = c.body.Read(buf, kIoBuffer);
    if (r < 0) {
      ok = false;
      break;
    }
    // An empty read ends the body just as AtEnd does and is not an error.
    if (r == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
    // A write may take fewer bytes than asked, so the rest is offered again until the whole block
    // is out; an interrupted call is simply repeated.
    for (long off = 0; off < r;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
    total += r;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is finished and the context and file are released on every path, before success is
  // looked at, so a failed transfer leaks nothing.
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Err::Make(400, "IncompleteBody",
                     "You did not provide the number of bytes specified by the Content-Length HTTP header");
  }
  *md5Raw = std::string(reinterpret_cast<char*>(digest), len);
  *size = total;
  // Content-MD5 is optional. When sent it is the Base64 form of the raw digest, so it must decode
  // to exactly 16 bytes. A value that does not is InvalidDigest, while a well-formed one that
  // differs is BadDigest; both remove the file.
  std::string want = c.req.Header("content-md5");
  if (!want.empty()) {
    std::string raw;
    if (!Base64Decode(Trim(want), &raw) || raw.size() != 16) {
      ::unlink(path.c_str());
      return Err::Make(400, "InvalidDigest", "The Content-MD5 you specified was invalid.");
    }
    if (raw != *md5Raw) {
      ::unlink(path.c_str());
      return Err::Make(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    }
  }
  return {};
}

// Collects what the request headers say about an object, for new objects, copies and metadata
// changes alike. ACL, storage class and redirect are set only when sent, so callers can lay the
// result over an existing object field by field.
Err Service::ObjectFromHeaders(Ctx& c, ObjectMeta* m, bool forCopy) {
  (void)forCopy;
  m->contentType = c.req.Header("content-type");
  for (const auto& h : kContentHeaders) {
    std::string v = c.req.Header(h);
    if (!v.empty()) m->contentHeaders[h] = v;
  }
  m->meta.clear();
  // User metadata is kept under its bare lower-case name: "X-Amz-Meta-Color" is stored as "color".
  // Both prefixes are 11 characters long, and ObjectHeaders puts the prefix of the reply's own
  // family back.
  for (const auto& [name, value] : c.req.headers) {
    std::string lower = ToLower(name);
    if (StartsWith(lower, "x-amz-meta-"))
      m->meta[lower.substr(11)] = value;
    else if (StartsWith(lower, "x-zek-meta-") && !c.plain)
      m->meta[lower.substr(11)] = value;
  }
  std::string acl = c.H("acl");
  if (!acl.empty()) {
    if (!ValidCannedAcl(acl)) return Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl);
    m->acl = acl;
  }
  std::string sc = c.H("storage-class");
  if (!sc.empty()) {
    auto n = NormaliseStorageClass(sc);
    if (!n || (c.plain && *n != "STANDARD"))
      return Err::Make(400, "InvalidStorageClass", "The storage class you specified is not valid");
    // STANDARD is stored as an empty string, so code that reads the field must treat empty as
    // STANDARD. For a plain server it is the only class accepted.
    m->storageClass = *n == "STANDARD" ? "" : *n;
  }
  std::string redirect = c.H("website-redirect-location");
  if (!redirect.empty()) m->redirect = redirect;
  m->owner = c.auth.accessKey;
  return {};
}

// Sets the reply headers that describe an object, for GET and HEAD. Optional ones are left out
// when empty, so a missing storage class header means STANDARD, and a version id of "null" is not
// announced.
void Service::ObjectHeaders(Ctx& c, const ObjectMeta& m) {
  Response& r = c.resp;
  r.Set("Content-Type", m.contentType.empty() ? "binary/octet-stream" : m.contentType);
  r.Set("ETag", Quote(m.etag));
  r.Set("Last-Modified", HttpDate(m.mtime));
  r.Set("Accept-Ranges", "bytes");
  for (const auto& [n, v] : m.contentHeaders) r.Set(n == "expires" ? "Expires" : n, v);
  for (const auto& [n, v] : m.meta) r.Set(c.pfx + "meta-" + n, v);
  if (!m.storageClass.empty())
    r.Set(c.pfx + "storage-class", c.native ? NativeStorageClass(m.storageClass) : m.storageClass);
  if (m.versionId != "null") r.Set(c.pfx + "version-id", m.versionId);
  if (!m.redirect.empty()) r.Set(c.pfx + "website-redirect-location", m.redirect);
  if (!m.restore.empty()) r.Set(c.pfx + "restore", m.restore);
}

// Stores the request body as an object. The data goes to a temporary file, takes its final name
// only when complete, and is recorded in the store last, so the store never refers to a
// half-written file.
void Service::PutObject(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  ObjectMeta m;
  m.key = c.key;
  if (Err e = ObjectFromHeaders(c, &m, false); !e.ok()) return Error(c, e);
  if (m.storageClass.empty() && !b.storageClass.empty() && b.storageClass != "STANDARD")
    m.storageClass = b.storageClass;
  m.id = store_->NewId();
  std::string tmp = store_->TempPath();
  std::string md5;
  if (Err e = ReceiveBody(c, tmp, &md5, &m.size); !e.ok()) return Error(c, e);
  if (::rename(tmp.c_str(), store_->DataPath(m.id).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error(c, Err::Make(500, "InternalError", "cannot store the object"));
  }
  m.etag = Hex(md5);
  m.mtime = NowSeconds();
  ObjectPtr stored;
  // Until the store accepts the record nothing refers to the data file, so on failure it has to be
  // removed here under its final name.
  if (Err e = store_->PutObject(c.bucket, m, &stored); !e.ok()) {
    ::unlink(store_->DataPath(m.id).c_str());
    return Error(c, e);
  }
  c.resp.Set("ETag", Quote(stored->etag));
  if (stored->versionId != "null") c.resp.Set(c.pfx + "version-id", stored->versionId);
  if (!stored->storageClass.empty())
    c.resp.Set(c.pfx + "storage-class",
               c.native ? NativeStorageClass(stored->storageClass) : stored->storageClass);
}

bool ParseCopySource(const std::string& raw, CopySource* out) {
  std::string value = Trim(raw);
  // The query is split off before the path is decoded, so a question mark sent as %3F stays part
  // of the key.
  size_t q = value.find('?');
  std::string path = value.substr(0, q);
  if (q != std::string::npos)
    for (const auto& [n, v] : ParseQuery(value.substr(q + 1)))
      if (n == "versionId") out->versionId = v;
  // Percent-decoded only: a "+" is a plus sign, as servers that read it
  // literally take it (a client must send a blank as %20).
  std::string decoded = UrlDecodeLoose(path, false);
  // One leading slash is optional. After it the first slash ends the bucket and all later ones
  // belong to the key: "/photos/a/b.jpg" gives bucket "photos" and key "a/b.jpg". An empty bucket
  // or an empty key is refused.
  if (StartsWith(decoded, "/")) decoded = decoded.substr(1);
  size_t slash = decoded.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == decoded.size()) return false;
  out->bucket = decoded.substr(0, slash);
  out->key = decoded.substr(slash + 1);
  return true;
}

// An error about the copy source names the source's bucket and key.
Err AboutSource(Err e, const CopySource& src) {
  // Without this the details would not point at the source, which may lie in another bucket than
  // the request's own. Errors with other codes pass through unchanged.
  if (e.code == "NoSuchBucket") e.details = {{"BucketName", src.bucket}};
  if (e.code == "NoSuchKey") e.details = {{"Key", src.key}};
  if (e.code == "NoSuchVersion") e.details = {{"Key", src.key}, {"VersionId", src.versionId}};
  return e;
}

bool OpenData(const Store& store, const ObjectMeta& m, int64_t offset, int64_t length,
              std::vector<FileSpan>* spans) {
  const std::vector<std::string> paths = store.DataPaths(m);
  int64_t at = 0;  // where file i starts in the object
  for (size_t i = 0; i < paths.size(); ++i) {
    const int64_t size = m.pieces.empty() ? m.size : m.pieces[i];
    // The wanted range is cut to the part of it that lies in this file. With pieces of 5, 5 and 3
    // bytes, offset 4 and length 4, the first file gives 1 byte from position 4, the second gives
    // 3 bytes from position 0, and the third is not opened.
    const int64_t begin = std::max(offset, at);
    const int64_t end = std::min(offset + length, at + size);
    if (begin < end) {
      int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        CloseSpans(*spans);
        return false;
      }
      spans->push_back(FileSpan{fd, begin - at, end - begin});
    }
    // Advances for files outside the range too, since the start of each file is the sum of the
    // sizes before it.
    at += size;
  }
  return true;
}

bool CopyData(const std::vector<FileSpan>& spans, const std::string& to, std::string* md5Raw) {
  int out = ::open(to.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char* buf = IoBuffer();
  bool ok = true;
  for (const FileSpan& f : spans) {
    int64_t offset = f.offset;
    int64_t length = f.length;
    while (length > 0 && ok) {
      // The read names its own offset, so a span can begin anywhere in its file without a seek.
      // Reading nothing while bytes are still owed means the file is shorter than its record says,
      // and that counts as a failure.
      ssize_t r = ::pread(f.fd, buf, static_cast<size_t>(std::min<int64_t>(length, kIoBuffer)), offset);
      if (r <= 0) {
        ok = false;
        break;
      }
      EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
      ok = ::write(out, buf, static_cast<size_t>(r)) == r;
      offset += r;
      length -= r;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(out);
  // The digest is optional: SecondNames passes null because a copy of a whole file keeps the tag
  // already recorded.
  if (md5Raw) *md5Raw = std::string(reinterpret_cast<char*>(digest), len);
  // A failed copy removes its own output, so callers need not clean up that file.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool SecondNames(const std::vector<std::string>& sources, const std::vector<std::string>& dests) {
  for (size_t i = 0; i < sources.size(); ++i) {
    // A hard link shares the bytes and costs the same for any size. Each name can be removed on
    // its own, and the data lasts until the last name is gone, so deleting a source does not harm
    // its copy.
    if (::link(sources[i].c_str(), dests[i].c_str()) == 0) continue;
    // No second names on this file system: a copy of the whole file.
    bool copied = false;
    if (int in = ::open(sources[i].c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
      struct stat st {};
      copied = ::fstat(in, &st) == 0 && CopyData({FileSpan{in, 0, st.st_size}}, dests[i], nullptr);
      ::close(in);
    }
    if (!copied) {
      // Removes the names made before this one, from 0 to i - 1. The failed one needs no removal,
      // since it was either never created or already removed by CopyData.
      RemoveFiles({dests.begin(), dests.begin() + static_cast<std::ptrdiff_t>(i)});
      return false;
    }
  }
  return true;
}

// Failures are ignored, so a path that no longer exists does no harm.
void RemoveFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) ::unlink(path.c_str());
}

// Checks the copy-source conditions; an error when one fails. As S3 reads
// them: an ETag condition names one or more ETags (or "*"); when
// if-match holds, if-unmodified-since is not looked at, and when
// if-none-match fails to hold, if-modified-since is not either.
Err CopyConditions(const std::function<std::string(const std::string&)>& header, const ObjectMeta& src) {
  const Err failed =
      Err::Make(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
  // Tries each item of a comma-separated list, with blanks and quotes removed, against the
  // source's tag. A "*" matches whatever the tag is.
  auto etagIn = [&](const std::string& list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string item =
          Unquote(Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      if (item == "*" || item == src.etag) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return false;
  };
  int64_t t = 0;
  std::string ifMatch = header("copy-source-if-match");
  if (!ifMatch.empty() && !etagIn(ifMatch)) return failed;
  std::string unmod = header("copy-source-if-unmodified-since");
  // A date that cannot be parsed is skipped, not refused. A source changed in exactly the named
  // second passes here but fails if-modified-since below, which asks for a later time.
  if (ifMatch.empty() && !unmod.empty() && ParseHttpDate(unmod, &t) && src.mtime > t) return failed;
  std::string ifNone = header("copy-source-if-none-match");
  if (!ifNone.empty() && etagIn(ifNone)) return failed;
  std::string mod = header("copy-source-if-modified-since");
  if (ifNone.empty() && !mod.empty() && ParseHttpDate(mod, &t) && src.mtime <= t) return failed;
  return {};
}

// Acts out a source that changes between the client's look at it and its copy: when a rule asks
// for it, the content of another key in the same bucket is stored under the source key. Without
// such a rule it does nothing. The change is real and stays in the store after the request.
Err Service::ReplaceCopySource(Ctx& c, const std::string& bucket, const std::string& key) {
  if (!c.rule || c.rule->replaceSourceWith.empty()) return {};
  c.entry.fault = "replace_source_with";
  ObjectPtr with;
  if (Err e = store_->GetObject(bucket, c.rule->replaceSourceWith, "", &with); !e.ok()) return e;
  ObjectMeta m = *with;
  m.key = key;
  // A new id gives the replacement data files of its own, so it does not depend on the files of
  // the key it was taken from.
  m.id = store_->NewId();
  m.mtime = NowSeconds();
  const std::vector<std::string> dests = store_->DataPaths(m);
  if (!SecondNames(store_->DataPaths(*with), dests))
    return Err::Make(500, "InternalError", "cannot replace the copy source");
  ObjectPtr stored;
  if (Err e = store_->PutObject(bucket, m, &stored); !e.ok()) {
    RemoveFiles(dests);
    return e;
  }
  return {};
}

Err Service::CopySourceConditions(Ctx& c, const ObjectMeta& src) {
  // A server that cannot judge the condition on an object made of parts
  // refuses it whatever the tag.
  if (c.rule && c.rule->refuseCopyIfMatch && !src.pieces.empty() && !c.H("copy-source-if-match").empty()) {
    // ReplaceCopySource runs earlier in the same request and may have noted its own fault; the
    // first one noted is kept.
    if (c.entry.fault.empty()) c.entry.fault = "refuse_copy_if_match";
    return Err::Make(412, "PreconditionFailed",
                     "At least one of the pre-conditions you specified did not hold");
  }
  return CopyConditions([&](const std::string& n) { return c.H(n); }, src);
}

// Copies an object by giving its data files second names under a new id. The record starts as a
// duplicate of the source's, so size, tag and pieces carry over, and then the fields the request
// controls are replaced one group at a time.
void Service::CopyObject(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  CopySource src;
  if (!ParseCopySource(c.H("copy-source"), &src))
    return Error(c, Err::Make(400, "InvalidArgument",
                              "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  if (Err e = ReplaceCopySource(c, src.bucket, src.key); !e.ok()) return Error(c, e);
  ObjectPtr from;
  if (Err e = store_->GetObject(src.bucket, src.key, src.versionId, &from); !e.ok())
    return Error(c, AboutSource(e, src));
  // A delete marker has no data to copy. Reached through the plain key it looks like a missing
  // object; named by version id it is an invalid request.
  if (from->deleteMarker)
    return Error(c, src.versionId.empty()
                        ? AboutSource(Err::Make(404, "NoSuchKey", "The specified key does not exist."), src)
                        : Err::Make(400, "InvalidRequest",
                                    "The source of a copy request may not specifically refer to a delete "
                                    "marker by version id."));
  if (Err e = CopySourceConditions(c, *from); !e.ok()) return Error(c, e);
  std::string directive = c.H("metadata-directive");
  if (directive.empty()) directive = "COPY";
  if (directive != "COPY" && directive != "REPLACE" && directive != "REPLACE_NEW")
    return Error(c, Err::Make(400, "InvalidArgument", "Unknown metadata directive."));
  ObjectMeta m = *from;
  ObjectMeta given;
  // Read for every directive, COPY included, because the ACL, redirect and storage class come from
  // this request even when the metadata does not.
  if (Err e = ObjectFromHeaders(c, &given, true); !e.ok()) return Error(c, e);
  if (directive == "REPLACE") {
    m.contentType = given.contentType;
    m.contentHeaders = given.contentHeaders;
    m.meta = given.meta;
  } else if (directive == "REPLACE_NEW") {
    // REPLACE_NEW merges: values sent now win and the others stay. With color=red and size=1
    // stored and color=blue sent, the copy has color=blue and size=1, whereas REPLACE would drop
    // size.
    if (!given.contentType.empty()) m.contentType = given.contentType;
    for (const auto& [n, v] : given.contentHeaders) m.contentHeaders[n] = v;
    for (const auto& [n, v] : given.meta) m.meta[n] = v;
  }
  bool changed =
      directive != "COPY" || c.HasH("storage-class") || c.HasH("website-redirect-location") || c.HasH("acl");
  // Naming a version id lifts this check, so an older version can be copied over its own key to
  // make it current again.
  if (src.bucket == c.bucket && src.key == c.key && src.versionId.empty() && !changed)
    return Error(
        c, Err::Make(400, "InvalidRequest",
                     "This copy request is illegal because it is trying to copy an object to itself without "
                     "changing the object's metadata, storage class, website redirect location or "
                     "encryption attributes."));
  m.key = c.key;
  m.storageClass =
      c.HasH("storage-class") ? given.storageClass : (b.storageClass == "STANDARD" ? "" : b.storageClass);
  // The order of choice is the class the request names, then the source's class within one bucket,
  // then the default of the target bucket.
  if (!c.HasH("storage-class") && src.bucket == c.bucket) m.storageClass = from->storageClass;
  m.acl = given.acl;
  // A stored ACL document takes precedence over a canned ACL when ObjectAcl answers, so the
  // source's document must go or it would hide the new setting.
  m.aclXml.clear();
  m.redirect = given.redirect;
  m.restore.clear();
  m.owner = c.auth.accessKey;
  // The new id has to be set before the target paths are asked for; with the source's id still in
  // place they would be the source's own files.
  m.id = store_->NewId();
  m.mtime = NowSeconds();
  // The copy has the same data files (and pieces) as its source.
  const std::vector<std::string> dests = store_->DataPaths(m);
  if (!SecondNames(store_->DataPaths(*from), dests))
    return Error(c, Err::Make(500, "InternalError", "cannot copy the object"));
  ObjectPtr stored;
  if (Err e = store_->PutObject(c.bucket, m, &stored); !e.ok()) {
    RemoveFiles(dests);
    return Error(c, e);
  }
  if (from->versionId != "null") c.resp.Set(c.pfx + "copy-source-version-id", from->versionId);
  if (stored->versionId != "null") c.resp.Set(c.pfx + "version-id", stored->versionId);
  c.Xml(std::string("<CopyObjectResult") + kXmlns + ">" + Element("LastModified", IsoDate(stored->mtime)) +
        Element("ETag", Quote(stored->etag)) + "</CopyObjectResult>");
}

namespace {

// Decides the reply in GetObject: no usable range sends the whole object, a range gives 206, and
// an unsatisfiable one gives 416.
enum class RangeKind { kNone, kRange, kUnsatisfiable };

// A single byte range of "bytes=a-b", "bytes=a-" or "bytes=-n"; anything
// else (several ranges, bad syntax) is ignored as the service does.
RangeKind ParseRange(const std::string& header, int64_t size, int64_t* start, int64_t* end) {
  std::string h = Trim(header);
  if (!StartsWith(h, "bytes=")) return RangeKind::kNone;
  std::string rangeText = Trim(h.substr(6));
  if (rangeText.find(',') != std::string::npos) return RangeKind::kNone;
  size_t dash = rangeText.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  std::string a = Trim(rangeText.substr(0, dash)), b = Trim(rangeText.substr(dash + 1));
  int64_t x = 0, y = 0;
  // The suffix form counts from the end: for 1000 bytes "bytes=-200" gives 800 to 999, and
  // "bytes=-5000" is cut to the whole object. Zero bytes, or an empty object, cannot be satisfied.
  if (a.empty()) {
    if (!ParseInt(b, &y)) return RangeKind::kNone;
    if (y == 0 || size == 0) return RangeKind::kUnsatisfiable;
    *start = std::max<int64_t>(0, size - y);
    *end = size - 1;
    return RangeKind::kRange;
  }
  if (!ParseInt(a, &x)) return RangeKind::kNone;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!ParseInt(b, &y) || y < x) return RangeKind::kNone;
  }
  // Only the start decides whether a range can be satisfied; an end past the object is cut. For
  // 1000 bytes "bytes=200-5000" gives 200 to 999 and "bytes=1000-" fails. For an empty object
  // every start fails.
  if (x >= size) return RangeKind::kUnsatisfiable;
  *start = x;
  *end = std::min(y, size - 1);
  return RangeKind::kRange;
}

}  // namespace

// Serves GET and HEAD along one path, so both give the same status and headers. Conditions are
// judged before the range, so a 304 or 412 wins over a 206 or 416, and the data files are opened
// last, for GET only.
void Service::GetObject(Ctx& c, bool head) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string versionId = c.QV("versionId");
  ObjectPtr m;
  // A rule may stand another object in for this one: the key replaced
  // between the client's requests.
  const bool standIn = c.rule && !c.rule->serveKey.empty();
  if (standIn) c.entry.fault = "serve_key";
  if (Err e = store_->GetObject(c.bucket, standIn ? c.rule->serveKey : c.key, versionId, &m); !e.ok())
    return Error(c, e);
  if (m->deleteMarker) {
    c.resp.Set(c.pfx + "delete-marker", "true");
    if (m->versionId != "null") c.resp.Set(c.pfx + "version-id", m->versionId);
    // Without a version id the key simply appears to be missing; asking for the marker itself by
    // version id is a method that is not allowed on it.
    if (versionId.empty()) return Error(c, Err::Make(404, "NoSuchKey", "The specified key does not exist."));
    return Error(
        c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
  }
  // Conditions.
  int64_t t = 0;
  std::string ifMatch = c.req.Header("if-match");
  if (c.rule && c.rule->ignoreIfMatch && !ifMatch.empty()) {
    // Clearing the value has a second effect: if-unmodified-since, which is skipped when If-Match
    // is present, is then judged.
    ifMatch.clear();
    if (c.entry.fault.empty()) c.entry.fault = "ignore_if_match";
  }
  std::string ifNone = c.req.Header("if-none-match");
  // Tags compare strongly, as If-Match asks (RFC 9110): a weak tag never
  // matches.
  auto etagIn = [&](const std::string& list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      const std::string raw =
          Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      const bool weak = raw.starts_with("W/");
      std::string item = Unquote(weak ? raw.substr(2) : raw);
      if (item == "*" || (item == m->etag && !weak)) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return false;
  };
  if (!ifMatch.empty() && !etagIn(ifMatch))
    return Error(c, Err::Make(412, "PreconditionFailed",
                              "At least one of the pre-conditions you specified did not hold"));
  std::string unmod = c.req.Header("if-unmodified-since");
  if (ifMatch.empty() && !unmod.empty() && ParseHttpDate(unmod, &t) && m->mtime > t)
    return Error(c, Err::Make(412, "PreconditionFailed",
                              "At least one of the pre-conditions you specified did not hold"));
  std::string mod = c.req.Header("if-modified-since");
  // When If-None-Match is sent, it alone decides and the date is not looked at. The 304 carries
  // only the tag and the date, since the full headers are set further down.
  if ((!ifNone.empty() && etagIn(ifNone)) ||
      (ifNone.empty() && !mod.empty() && ParseHttpDate(mod, &t) && m->mtime <= t)) {
    c.resp.status = 304;
    c.resp.Set("ETag", Quote(m->etag));
    c.resp.Set("Last-Modified", HttpDate(m->mtime));
    c.entry.code = "NotModified";
    return;
  }
  ObjectHeaders(c, *m);
  if (b.fileInterface) c.resp.Set(c.pfx + "mode", EndsWith(m->key, "/") ? "16877" : "33188");
  // Overrides of the reply headers.
  static const std::pair<const char*, const char*> overrides[] = {
      {"response-content-type", "Content-Type"},
      {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"}};
  for (const auto& [q, h] : overrides)
    if (const std::string* v = c.Q(q)) c.resp.Set(h, *v);

  // The end is inclusive, so an empty object has an end of -1. The length is therefore worked out
  // separately for size 0, and OpenData then opens nothing.
  int64_t start = 0, end = m->size - 1;
  RangeKind kind = RangeKind::kNone;
  std::string range = c.req.Header("range");
  if (!range.empty()) {
    if (c.rule && c.rule->ignoreRange)
      c.entry.fault = "ignore_range";
    else
      kind = ParseRange(range, m->size, &start, &end);
  }
  if (kind == RangeKind::kUnsatisfiable) {
    c.resp.headers.clear();
    c.resp.Set("Content-Range", "bytes */" + std::to_string(m->size));
    return Error(c, Err::Make(416, "InvalidRange", "The requested range is not satisfiable"));
  }
  int64_t length = m->size == 0 ? 0 : end - start + 1;
  if (kind == RangeKind::kRange) {
    c.resp.status = 206;
    c.resp.Set("Content-Range",
               "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(m->size));
  }
  // A server that names no version of what it serves.
  if (c.rule) {
    // Runs after all the headers are set, or a later step would bring an omitted one back. For the
    // same reason the weak tag below is not set when the tag itself is omitted.
    for (const std::string& name : c.rule->omit) c.resp.Remove(name);
    if (!c.rule->omit.empty() && c.entry.fault.empty()) c.entry.fault = "omit";
    // One that names versions by weak tags.
    if (c.rule->weakEtag && !c.rule->omit.count("etag")) c.resp.Set("ETag", "W/" + Quote(m->etag));
  }
  if (head) {
    // HEAD attaches no files to the reply, so the length a GET would send is stated by hand; for a
    // range it is the length of that range.
    c.resp.Set("Content-Length", std::to_string(length));
    return;
  }
  // The opened files stay with the response after this method returns, and the body is sent from
  // them.
  if (!OpenData(*store_, *m, start, length, &c.resp.files))
    return Error(c, Err::Make(500, "InternalError", "the object's data is missing"));
}

void Service::DeleteObject(Ctx& c) {
  DeleteOutcome d;
  if (Err e = store_->DeleteObject(c.bucket, c.key, c.QV("versionId"), &d); !e.ok()) return Error(c, e);
  c.resp.status = 204;
  // The outcome says which version was removed or which marker was created; objects without
  // versions give no version header.
  if (!d.versionId.empty() && d.versionId != "null") c.resp.Set(c.pfx + "version-id", d.versionId);
  if (d.deleteMarker) c.resp.Set(c.pfx + "delete-marker", "true");
}

void Service::ObjectAcl(Ctx& c) {
  std::string vid = c.QV("versionId");
  if (c.req.method == "GET") {
    ObjectPtr m;
    if (Err e = store_->GetObject(c.bucket, c.key, vid, &m); !e.ok()) return Error(c, e);
    if (m->deleteMarker) return Error(c, Err::Make(404, "NoSuchKey", "The specified key does not exist."));
    if (m->versionId != "null") c.resp.Set(c.pfx + "version-id", m->versionId);
    // An ACL is kept either as the document the client sent, which is returned as it was, or as a
    // canned name, from which a document is made. With neither, the object is private.
    return c.Xml(m->aclXml.empty() ? AclXml(m->acl.empty() ? "private" : m->acl, m->owner) : m->aclXml);
  }
  std::string body;
  // The body is read even when a canned ACL is named in the header, which then wins and leaves the
  // body unused.
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  std::string acl = c.H("acl");
  if (!acl.empty() && !ValidCannedAcl(acl))
    return Error(c, Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl));
  if (acl.empty()) {
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str()) || !doc.child("AccessControlPolicy") ||
        (c.plain && !StandardAcl(doc.child("AccessControlPolicy"))))
      return Error(
          c,
          Err::Make(
              400, "MalformedACLError",
              "The XML you provided was not well-formed or did not validate against our published schema"));
  }
  ObjectPtr out;
  Err e = store_->ChangeObject(
      c.bucket, c.key, vid,
      [&](ObjectMeta& m) {
        // Sets one form and empties the other, so the two never disagree about the object's ACL.
        m.acl = acl;
        m.aclXml = acl.empty() ? body : "";
        return Err{};
      },
      &out);
  if (!e.ok()) return Error(c, e);
  if (out->versionId != "null") c.resp.Set(c.pfx + "version-id", out->versionId);
}

// Changes the metadata of a stored object in place, without touching its data. The default
// directive is REPLACE_NEW, which merges, whereas CopyObject defaults to COPY.
void Service::SetMetadata(Ctx& c) {
  std::string directive = c.H("metadata-directive");
  if (directive.empty()) directive = "REPLACE_NEW";
  if (directive != "REPLACE" && directive != "REPLACE_NEW")
    return Error(c, Err::Make(400, "InvalidArgument", "Unknown metadata directive."));
  ObjectMeta given;
  if (Err e = ObjectFromHeaders(c, &given, false); !e.ok()) return Error(c, e);
  // The header's presence has to be remembered apart from its value: STANDARD is stored as empty,
  // so the parsed class alone cannot tell a request for STANDARD from no request.
  bool scGiven = c.HasH("storage-class");
  ObjectPtr out;
  Err e = store_->ChangeObject(
      c.bucket, c.key, c.QV("versionId"),
      [&](ObjectMeta& m) {
        // REPLACE also drops the redirect when none is sent, while the merge below keeps the
        // stored one.
        if (directive == "REPLACE") {
          m.contentType = given.contentType;
          m.contentHeaders = given.contentHeaders;
          m.meta = given.meta;
          m.redirect = given.redirect;
        } else {
          if (!given.contentType.empty()) m.contentType = given.contentType;
          for (const auto& [n, v] : given.contentHeaders) m.contentHeaders[n] = v;
          for (const auto& [n, v] : given.meta) m.meta[n] = v;
          if (!given.redirect.empty()) m.redirect = given.redirect;
        }
        if (scGiven) m.storageClass = given.storageClass;
        return Err{};
      },
      &out);
  if (!e.ok()) return Error(c, e);
  Response& r = c.resp;
  r.Set(c.pfx + "metadata-directive", directive);
  if (!out->contentType.empty()) r.Set("Content-Type", out->contentType);
  for (const auto& [n, v] : out->contentHeaders) r.Set(n, v);
  for (const auto& [n, v] : out->meta) r.Set(c.pfx + "meta-" + n, v);
  if (!out->redirect.empty()) r.Set(c.pfx + "website-redirect-location", out->redirect);
  // Unlike ObjectHeaders, this reply names the class even when it is STANDARD.
  r.Set(c.pfx + "storage-class", out->storageClass.empty() ? "STANDARD"
                                 : c.native                ? NativeStorageClass(out->storageClass)
                                                           : out->storageClass);
  if (out->versionId != "null") r.Set(c.pfx + "version-id", out->versionId);
}

void Service::Restore(Ctx& c) {
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str()) || !doc.child("RestoreRequest")) return Error(c, Malformed());
  pugi::xml_node root = doc.child("RestoreRequest");
  int64_t days = 1;
  std::string d = Trim(ChildText(root, "Days"));
  if (!d.empty() && !ParseInt(d, &days)) return Error(c, Malformed());
  // The tier may stand under either of two elements. It is checked against the known names but
  // does not change the result, since the restore finishes at once.
  std::string tier = ChildText(root.child("GlacierJobParameters"), "Tier");
  if (tier.empty()) tier = ChildText(root.child("RestoreJob"), "Tier");
  if (!tier.empty() && tier != "Standard" && tier != "Expedited" && tier != "Bulk")
    return Error(c, Malformed());
  bool already = false;
  Err e = store_->ChangeObject(
      c.bucket, c.key, c.QV("versionId"),
      [&](ObjectMeta& m) {
        // Only the two archive classes can be restored; for others the change is refused and the
        // stored object stays as it was.
        if (m.storageClass != "GLACIER" && m.storageClass != "DEEP_ARCHIVE")
          return Err::Make(403, "InvalidObjectState",
                           "The operation is not valid for the object's storage class");
        // Noted before the field is overwritten, because the final status depends on it: 202 for a
        // first restore, 200 when one was already recorded and only its expiry is renewed.
        already = !m.restore.empty();
        // The restore is recorded as already finished. The expiry is counted in whole days from
        // now and is at least one day: 3 days give 259200 seconds, and 0 is treated as 1.
        m.restore = "ongoing-request=\"false\", expiry-date=\"" +
                    HttpDate(NowSeconds() + std::max<int64_t>(days, 1) * 86400) + "\"";
        return Err{};
      },
      nullptr);
  if (!e.ok()) return Error(c, e);
  c.resp.status = already ? 200 : 202;
}

void Service::Rename(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  if (!b.fileInterface)
    return Error(
        c, Err::Make(400, "InvalidRequest", "Rename is supported only by buckets with the file interface."));
  std::string name = c.QV("name");
  if (name.empty()) return Error(c, Err::Make(400, "InvalidArgument", "The new name is missing."));
  // A key that ends in a slash is a folder, and its new name must end in one too: renaming "old/"
  // to "new" is carried out as "new/". For other keys the new name is used as sent.
  bool folder = EndsWith(c.key, "/");
  if (folder && !EndsWith(name, "/")) name += "/";
  if (Err e = store_->Rename(c.bucket, c.key, name, folder); !e.ok()) return Error(c, e);
  c.resp.status = 204;
}

}  // namespace zekemu
