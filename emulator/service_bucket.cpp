// Bucket operations: create, delete, head, sub-resources, listings and batch delete.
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

// Accepts 3 to 63 characters of lower-case letters, digits, dots and hyphens, with a letter or
// digit at both ends and no two dots in a row. So "a.b" passes while "a..b", "-ab" and "Abc" fail.
bool ValidBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '.' || c == '-'))
      return false;
  // The cast to unsigned char matters: passing a negative char to the ctype functions is undefined
  // behaviour. The length test above ensures that front() and back() have a character to look at.
  auto alnum = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
  };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  if (name.find("..") != std::string::npos) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- buckets

void Service::CreateBucket(Ctx& c) {
  if (!ValidBucketName(c.bucket))
    return Error(c, Err::Make(400, "InvalidBucketName", "The specified bucket is not valid."));
  BucketInfo info;
  info.name = c.bucket;
  info.owner = c.auth.accessKey;
  info.created = NowSeconds();
  // The service's region is the default; a location in the request body replaces it below.
  info.location = options_.region;
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  // A blank body is valid and keeps the default region. Once there is any text, it must parse and
  // have the expected root element.
  if (!Trim(body).empty()) {
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) return Error(c, Malformed());
    pugi::xml_node root = doc.child("CreateBucketConfiguration");
    if (!root) return Error(c, Malformed());
    std::string loc = Trim(ChildText(root, "LocationConstraint"));
    // LocationConstraint wins; Location is consulted only when the first is missing or blank.
    if (loc.empty()) loc = Trim(ChildText(root, "Location"));
    if (!loc.empty()) info.location = loc;
  }
  std::string acl = c.H("acl");
  if (!acl.empty()) {
    if (!ValidCannedAcl(acl))
      return Error(c, Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl));
    info.acl = acl;
  }
  // In plain mode both storage class headers are ignored, so even an unknown class does not fail
  // the request. Otherwise x-default-storage-class takes precedence over the shorter storage-class
  // header.
  std::string sc = c.plain ? "" : c.req.Header("x-default-storage-class");
  if (sc.empty() && !c.plain) sc = c.H("storage-class");
  if (!sc.empty()) {
    auto n = NormaliseStorageClass(sc);
    if (!n)
      return Error(c, Err::Make(400, "InvalidStorageClass", "The storage class you specified is not valid"));
    info.storageClass = *n;
  }
  if (!c.plain) {
    info.az = c.H("az-redundancy");
    info.fileInterface = IEquals(c.req.Header("x-zek-fs-file-interface"), "Enabled");
  }
  // The store is called only after the name, body, ACL and storage class have passed their checks,
  // so a request refused above leaves no bucket behind.
  if (Err e = store_->CreateBucket(info); !e.ok()) return Error(c, e);
  c.resp.Set("Location", "/" + c.bucket);
}

void Service::DeleteBucket(Ctx& c) {
  if (Err e = store_->DeleteBucket(c.bucket); !e.ok()) return Error(c, e);
  c.resp.status = 204;
}

// Describes the bucket through headers alone, in one of three dialects: plain S3, native, or S3
// names with the service's extensions.
void Service::HeadBucket(Ctx& c) {
  BucketInfo b;
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  // An unset default class is stored as an empty string and reported as STANDARD.
  std::string sc = b.storageClass.empty() ? "STANDARD" : b.storageClass;
  if (c.plain) {
    // No service version, file-system status or default storage class.
    c.resp.Set("x-amz-bucket-region", b.location);
    c.resp.Set("Content-Length", "0");
    return;
  }
  if (c.native) {
    // Native clients get the class under its native name, so the stored form is translated here
    // and not in the store.
    c.resp.Set("x-zek-storage-class", NativeStorageClass(sc));
    c.resp.Set("x-zek-bucket-location", b.location);
    c.resp.Set("x-zek-bucket-region", b.location);
  } else {
    c.resp.Set("x-default-storage-class", sc);
    c.resp.Set("x-amz-bucket-region", b.location);
  }
  // From here on the headers are common to the native and extended dialects; plain mode has
  // already returned.
  c.resp.Set("x-zek-version", options_.bucketVersion);
  if (!b.az.empty()) c.resp.Set("x-zek-az-redundancy", b.az);
  c.resp.Set("x-zek-fs-file-interface", b.fileInterface ? "Enabled" : "Disabled");
  c.resp.Set("Content-Length", "0");
}

// Each named block returns for the methods it handles. Other combinations of name and method fall
// through to the generic storage at the end, which keeps documents in the bucket's extra map under
// the sub-resource name. A new block must therefore return, or its request will be handled a
// second time there.
void Service::BucketSubresource(Ctx& c, const std::string& name) {
  const std::string& m = c.req.method;
  BucketInfo b;
  // GET replies are built from b, while changes go through update below, which works on the
  // store's own record.
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string body;
  // The body is read for PUT only and stays empty for other methods.
  if (m == "PUT" && !c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  // Turns a store failure into the error reply. The callbacks capture locals such as body by
  // reference, so they must have run by the time this method returns.
  auto update = [&](const std::function<void(BucketInfo&)>& f) {
    if (Err e = store_->UpdateBucket(c.bucket, f); !e.ok()) Error(c, e);
  };
  // Gives a null node both for text that does not parse and for a different root, so callers need
  // one test. The caller owns the document because a pugixml node is only a handle into it and
  // must not outlive it.
  auto parse = [&](pugi::xml_document& doc, const char* root) -> pugi::xml_node {
    if (!doc.load_string(body.c_str())) return {};
    return doc.child(root);
  };
  if (name == "acl") {
    // A stored ACL document takes precedence; without one, the XML is built from the canned name
    // and the owner.
    if (m == "GET") return c.Xml(b.aclXml.empty() ? AclXml(b.acl, b.owner) : b.aclXml);
    if (m != "PUT")
      return Error(c, Err::Make(405, "MethodNotAllowed",
                                "The specified method is not allowed against this resource."));
    std::string acl = c.H("acl");
    // A canned ACL in the header wins over the body, which is then not looked at.
    if (!acl.empty()) {
      if (!ValidCannedAcl(acl))
        return Error(c, Err::Make(400, "InvalidArgument", "Invalid canned ACL: " + acl));
      return update([&](BucketInfo& i) {
        i.acl = acl;
        // The old document must be cleared, as GET prefers it and would otherwise go on showing
        // the previous ACL.
        i.aclXml.clear();
      });
    }
    pugi::xml_document doc;
    pugi::xml_node root = parse(doc, "AccessControlPolicy");
    // Plain mode adds a check: the document must also satisfy StandardAcl.
    if (!root || (c.plain && !StandardAcl(root)))
      return Error(
          c,
          Err::Make(
              400, "MalformedACLError",
              "The XML you provided was not well-formed or did not validate against our published schema"));
    // The canned name is left in place, but it does not show in GET while a document is stored.
    return update([&](BucketInfo& i) { i.aclXml = body; });
  }
  if (name == "policy") {
    if (m == "GET") {
      // The policy is an optional, so having none is distinct from having some text, and gives a
      // 404.
      if (!b.policy)
        return Error(c, Err::Make(404, "NoSuchBucketPolicy", "The bucket policy does not exist"));
      c.resp.Set("Content-Type", "application/json");
      c.resp.body = *b.policy;
      return;
    }
    if (m == "PUT") {
      if (Trim(body).empty())
        return Error(c, Err::Make(400, "MalformedPolicy",
                                  "Policies must be valid JSON and the first byte must be '{'"));
      // The success status is set inside the callback, so it is set only if the store gets as far
      // as running the change.
      return update([&](BucketInfo& i) {
        i.policy = body;
        c.resp.status = 204;
      });
    }
    if (m == "DELETE")
      return update([&](BucketInfo& i) {
        // Emptying the optional, not just the text, makes the next GET answer 404 again.
        i.policy.reset();
        c.resp.status = 204;
      });
  }
  if (name == "versioning") {
    // A bucket whose versioning was never set gets a configuration without a Status element, which
    // differs from Suspended.
    if (m == "GET")
      return c.Xml(std::string("<VersioningConfiguration") + kXmlns + ">" +
                   (b.versioning.empty() ? "" : Element("Status", b.versioning)) +
                   "</VersioningConfiguration>");
    if (m == "PUT") {
      pugi::xml_document doc;
      pugi::xml_node root = parse(doc, "VersioningConfiguration");
      std::string status = root ? ChildText(root, "Status") : "";
      // The comparison is case-sensitive. A missing root leaves status empty, so it is refused by
      // this same test.
      if (status != "Enabled" && status != "Suspended") return Error(c, Malformed());
      return update([&](BucketInfo& i) { i.versioning = status; });
    }
  }
  if (name == "storagePolicy") {
    if (m == "GET")
      return c.Xml(std::string("<StoragePolicy") + kXmlns + ">" +
                   Element("DefaultStorageClass", b.storageClass.empty() ? "STANDARD" : b.storageClass) +
                   "</StoragePolicy>");
    if (m == "PUT") {
      pugi::xml_document doc;
      pugi::xml_node root = parse(doc, "StoragePolicy");
      if (!root) return Error(c, Malformed());
      auto sc = NormaliseStorageClass(ChildText(root, "DefaultStorageClass"));
      if (!sc)
        return Error(c,
                     Err::Make(400, "InvalidStorageClass", "The storage class you specified is not valid"));
      return update([&](BucketInfo& i) { i.storageClass = *sc; });
    }
  }
  if (name == "quota") {
    if (m == "GET")
      return c.Xml(std::string("<Quota") + kXmlns + ">" + Element("StorageQuota", std::to_string(b.quota)) +
                   "</Quota>");
    if (m == "PUT") {
      pugi::xml_document doc;
      pugi::xml_node root = parse(doc, "Quota");
      int64_t q = 0;
      // The root is tested first, and q reaches the bucket only when the text parsed as an
      // integer.
      if (!root || !ParseInt(Trim(ChildText(root, "StorageQuota")), &q)) return Error(c, Malformed());
      return update([&](BucketInfo& i) { i.quota = q; });
    }
  }
  if (name == "storageinfo" && m == "GET") {
    int64_t bytes = 0, objects = 0;
    store_->BucketStats(c.bucket, &bytes, &objects);
    return c.Xml(std::string("<GetBucketStorageInfoResult") + kXmlns + ">" +
                 Element("Size", std::to_string(bytes)) + Element("ObjectNumber", std::to_string(objects)) +
                 "</GetBucketStorageInfoResult>");
  }
  if (name == "location" && m == "GET") {
    // Public S3 answers with a bare <LocationConstraint> root; a rule can ask
    // for the <CreateBucketConfiguration> form that some services send.
    if (c.rule && c.rule->locationRoot == "CreateBucketConfiguration") {
      c.entry.fault = "location_root";
      return c.Xml(std::string("<CreateBucketConfiguration") + kXmlns + ">" +
                   Element("LocationConstraint", b.location) + "</CreateBucketConfiguration>");
    }
    // The location is appended as bare text next to the tags, so it has to be escaped here.
    return c.Xml(std::string("<LocationConstraint") + kXmlns + ">" + XmlEscape(b.location) +
                 "</LocationConstraint>");
  }
  // Other configurations are kept verbatim.
  static const std::map<std::string, std::string> missing = {
      {"cors", "NoSuchCORSConfiguration"},
      {"encryption", "ServerSideEncryptionConfigurationNotFoundError"},
      {"lifecycle", "NoSuchLifecycleConfiguration"},
      {"tagging", "NoSuchTagSet"},
      {"website", "NoSuchWebsiteConfiguration"},
      {"replication", "ReplicationConfigurationNotFoundError"}};
  // Three outcomes: a stored document is returned as it is, a name in the table gives 404 with its
  // own code, and other names give an empty element. With nothing stored, "lifecycle" yields
  // NoSuchLifecycleConfiguration and "logging" yields <logging/>.
  if (m == "GET") {
    auto it = b.extra.find(name);
    if (it != b.extra.end()) return c.Xml(it->second);
    auto miss = missing.find(name);
    if (miss != missing.end())
      return Error(c, Err::Make(404, miss->second, "The " + name + " configuration does not exist"));
    return c.Xml("<" + name + "/>");
  }
  if (m == "PUT" && name == "encryption") {
    // The rule's algorithm is required, as public S3 requires it.
    pugi::xml_document doc;
    // Calling child() on a null pugixml node gives another null node, so the chain needs no test
    // at each step.
    pugi::xml_node rule = parse(doc, "ServerSideEncryptionConfiguration").child("Rule");
    if (Trim(ChildText(rule.child("ApplyServerSideEncryptionByDefault"), "SSEAlgorithm")).empty())
      return Error(c, Malformed());
  }
  // A PUT replaces the whole earlier document of that name; nothing is merged.
  if (m == "PUT") return update([&](BucketInfo& i) { i.extra[name] = body; });
  if (m == "DELETE")
    return update([&](BucketInfo& i) {
      // Erasing a name that is not in the map does nothing, so repeating a DELETE still gives 204.
      i.extra.erase(name);
      c.resp.status = 204;
    });
  Error(c, Err::Make(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
}

// Reads a page size shared by the three listings. An absent parameter leaves *out alone, so the
// caller's default stands; text that is not an integer returns false. The cap of 1000 is applied
// in 64 bits before narrowing, so 4294967301 becomes 1000 and does not wrap round to 5.
bool ReadMaxKeys(const std::string* v, int* out) {
  if (!v) return true;
  int64_t n = 0;
  if (!ParseInt(*v, &n)) return false;
  *out = static_cast<int>(std::min<int64_t>(n, 1000));
  return true;
}

// Prepares a key for a listing, encoding it only when the client asked for url encoding.
std::string KeyText(const std::string& key, bool url) {
  if (!url) return key;
  std::string out;
  // Working one byte at a time lets slashes stay readable; a two-byte UTF-8 character goes to
  // UrlEncode as two separate bytes.
  for (char ch : key) out += ch == '/' ? std::string("/") : UrlEncode(std::string(1, ch));
  return out;
}

// Serves both listing versions from one store call. They differ in how the start position arrives
// and in which elements the reply carries.
void Service::ListObjects(Ctx& c) {
  ListParams p;
  p.prefix = c.QV("prefix");
  p.delimiter = c.QV("delimiter");
  bool v2 = c.QV("list-type") == "2";
  // All three parameters end up as the same marker. A continuation token wins over start-after,
  // since a client going on with a listing may repeat its first start-after on each page.
  p.marker =
      v2 ? (c.Q("continuation-token") ? c.QV("continuation-token") : c.QV("start-after")) : c.QV("marker");
  if (!ReadMaxKeys(c.Q("max-keys"), &p.maxKeys))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-keys not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  ListResult r;
  if (Err e = store_->ListObjects(c.bucket, p, &r); !e.ok()) return Error(c, e);
  BucketInfo b;
  store_->GetBucket(c.bucket, &b);
  bool dropNext = false;
  if (c.rule && c.rule->truncateListing >= 0) {
    // A listing that says "truncated" but gives no marker to go on.
    c.entry.fault = "truncate_listing";
    size_t n = static_cast<size_t>(c.rule->truncateListing);
    // Objects are kept ahead of common prefixes. With a limit of 3, 2 objects and 4 prefixes, the
    // prefixes shrink to 3 - 2 = 1 and both objects stay. With 5 objects the conditional gives 0
    // prefixes, where an unsigned 3 - 5 would wrap to a huge number. A limit of 0 cuts nothing.
    if (n > 0 && r.entries.size() + r.commonPrefixes.size() > n) {
      r.commonPrefixes.resize(
          std::min(r.commonPrefixes.size(), n > r.entries.size() ? n - r.entries.size() : 0));
      r.entries.resize(std::min(r.entries.size(), n));
    }
    // Set even when nothing was cut, so a complete page also claims that more follows.
    r.truncated = true;
    dropNext = true;
  }
  std::string out = std::string("<ListBucketResult") + kXmlns + ">" + Element("Name", c.bucket) +
                    Element("Prefix", KeyText(p.prefix, url));
  if (v2) {
    // The token is echoed exactly as received, without url encoding, because the client treats it
    // as opaque. StartAfter is a key and is encoded like the others.
    if (c.Q("continuation-token")) out += Element("ContinuationToken", c.QV("continuation-token"));
    if (c.Q("start-after")) out += Element("StartAfter", KeyText(c.QV("start-after"), url));
    // Common prefixes count as well as objects, and the sum is taken after a rule has shortened
    // the page.
    out += Element("KeyCount", std::to_string(r.entries.size() + r.commonPrefixes.size()));
  } else {
    out += Element("Marker", KeyText(p.marker, url));
  }
  // This is the limit in force, not the one requested: max-keys=5000 is reported as 1000.
  out += Element("MaxKeys", std::to_string(p.maxKeys));
  if (!p.delimiter.empty()) out += Element("Delimiter", KeyText(p.delimiter, url));
  if (url) out += Element("EncodingType", "url");
  out += Element("IsTruncated", r.truncated ? "true" : "false");
  // Version 1 gives NextMarker only when a delimiter was given (as public S3
  // does): without one the next marker is the last key of the page.
  if (r.truncated && !dropNext && v2) out += Element("NextContinuationToken", r.nextMarker);
  if (r.truncated && !dropNext && !v2 && !p.delimiter.empty())
    out += Element("NextMarker", KeyText(r.nextMarker, url));
  // A server that names no version of what it lists.
  const bool omitTag = c.rule && c.rule->omit.count("etag");
  const bool omitModified = c.rule && c.rule->omit.count("last-modified");
  // A fault name already recorded by the truncation above is kept.
  if ((omitTag || omitModified) && c.entry.fault.empty()) c.entry.fault = "omit";
  // One that names versions by weak tags, or gives times to the millisecond.
  const std::string tagPrefix = c.rule && c.rule->weakEtag ? "W/" : "";
  const std::string listedTime = c.rule ? c.rule->listedLastModified : std::string();
  // A rule that omits a field drops its whole element. The owner is written for version 1 only.
  for (const auto& o : r.entries) {
    out +=
        "<Contents>" + Element("Key", KeyText(o->key, url)) +
        (omitModified ? "" : Element("LastModified", listedTime.empty() ? IsoDate(o->mtime) : listedTime)) +
        (omitTag ? "" : Element("ETag", tagPrefix + Quote(o->etag))) +
        Element("Size", std::to_string(o->size)) + (v2 ? "" : OwnerXml("Owner", o->owner)) +
        Element("StorageClass", o->storageClass.empty() ? "STANDARD" : o->storageClass) + "</Contents>";
  }
  for (const auto& cp : r.commonPrefixes)
    out += "<CommonPrefixes>" + Element("Prefix", KeyText(cp, url)) + "</CommonPrefixes>";
  out += "</ListBucketResult>";
  c.resp.Set(c.pfx + "bucket-region", b.location);
  c.Xml(out);
}

// Lists versions and delete markers together, resuming from a pair of key and version id.
void Service::ListVersions(Ctx& c) {
  ListParams p;
  p.prefix = c.QV("prefix");
  p.delimiter = c.QV("delimiter");
  p.marker = c.QV("key-marker");
  p.versionIdMarker = c.QV("version-id-marker");
  if (!ReadMaxKeys(c.Q("max-keys"), &p.maxKeys))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-keys not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  ListResult r;
  if (Err e = store_->ListVersions(c.bucket, p, &r); !e.ok()) return Error(c, e);
  BucketInfo b;
  store_->GetBucket(c.bucket, &b);
  std::string out = std::string("<ListVersionsResult") + kXmlns + ">" + Element("Name", c.bucket) +
                    Element("Prefix", KeyText(p.prefix, url)) + Element("KeyMarker", KeyText(p.marker, url)) +
                    Element("VersionIdMarker", p.versionIdMarker) +
                    Element("MaxKeys", std::to_string(p.maxKeys));
  if (!p.delimiter.empty()) out += Element("Delimiter", KeyText(p.delimiter, url));
  if (url) out += Element("EncodingType", "url");
  out += Element("IsTruncated", r.truncated ? "true" : "false");
  if (r.truncated) {
    // Both markers are needed to resume: one key can have many versions, so a page may end in the
    // middle of a key.
    out += Element("NextKeyMarker", KeyText(r.nextMarker, url));
    out += Element("NextVersionIdMarker", r.nextVersionIdMarker);
  }
  // Indexed because r.latest runs parallel to r.entries; the two must have the same length and
  // order.
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const auto& o = r.entries[i];
    std::string common = Element("Key", KeyText(o->key, url)) + Element("VersionId", o->versionId) +
                         Element("IsLatest", r.latest[i] ? "true" : "false") +
                         Element("LastModified", IsoDate(o->mtime));
    // A delete marker has no content, so it is written without a tag, size or storage class.
    if (o->deleteMarker) {
      out += "<DeleteMarker>" + common + OwnerXml("Owner", o->owner) + "</DeleteMarker>";
    } else {
      out += "<Version>" + common + Element("ETag", Quote(o->etag)) +
             Element("Size", std::to_string(o->size)) + OwnerXml("Owner", o->owner) +
             Element("StorageClass", o->storageClass.empty() ? "STANDARD" : o->storageClass) + "</Version>";
    }
  }
  for (const auto& cp : r.commonPrefixes)
    out += "<CommonPrefixes>" + Element("Prefix", KeyText(cp, url)) + "</CommonPrefixes>";
  out += "</ListVersionsResult>";
  c.resp.Set(c.pfx + "bucket-region", b.location);
  c.Xml(out);
}

void Service::ListUploads(Ctx& c) {
  // Stands when max-uploads is absent; larger requests are capped to the same 1000.
  int maxUploads = 1000;
  if (!ReadMaxKeys(c.Q("max-uploads"), &maxUploads))
    return Error(
        c, Err::Make(400, "InvalidArgument", "Provided max-uploads not an integer or within integer range"));
  bool url = IEquals(c.QV("encoding-type"), "url");
  UploadList r;
  std::string prefix = c.QV("prefix"), delimiter = c.QV("delimiter"), km = c.QV("key-marker"),
              um = c.QV("upload-id-marker");
  if (Err e = store_->ListUploads(c.bucket, prefix, delimiter, km, um, maxUploads, &r); !e.ok())
    return Error(c, e);
  // The two next-marker elements are present in each reply but stay empty unless the list was
  // truncated.
  std::string out = std::string("<ListMultipartUploadsResult") + kXmlns + ">" + Element("Bucket", c.bucket) +
                    Element("KeyMarker", KeyText(km, url)) + Element("UploadIdMarker", um) +
                    Element("NextKeyMarker", r.truncated ? KeyText(r.nextKeyMarker, url) : "") +
                    Element("NextUploadIdMarker", r.truncated ? r.nextUploadIdMarker : "") +
                    Element("MaxUploads", std::to_string(maxUploads)) +
                    Element("Prefix", KeyText(prefix, url));
  if (!delimiter.empty()) out += Element("Delimiter", KeyText(delimiter, url));
  if (url) out += Element("EncodingType", "url");
  out += Element("IsTruncated", r.truncated ? "true" : "false");
  // The upload records a single owner, which serves as both initiator and owner.
  for (const auto& u : r.uploads) {
    out += "<Upload>" + Element("Key", KeyText(u.key, url)) + Element("UploadId", u.id) +
           OwnerXml("Initiator", u.proto.owner) + OwnerXml("Owner", u.proto.owner) +
           Element("StorageClass", u.proto.storageClass.empty() ? "STANDARD" : u.proto.storageClass) +
           Element("Initiated", IsoDate(u.initiated)) + "</Upload>";
  }
  for (const auto& cp : r.commonPrefixes)
    out += "<CommonPrefixes>" + Element("Prefix", KeyText(cp, url)) + "</CommonPrefixes>";
  out += "</ListMultipartUploadsResult>";
  c.Xml(out);
}

// Deletes up to 1000 keys and reports on them one by one. Failures of single keys go into the
// result document and do not stop the batch or change the reply's status.
void Service::DeleteObjects(Ctx& c) {
  BucketInfo b;
  // Checked up front so that a missing bucket gives one error for the request, not one for each
  // key.
  if (Err e = store_->GetBucket(c.bucket, &b); !e.ok()) return Error(c, e);
  std::string body;
  if (!c.body.ReadAll(&body, kMaxXmlBody)) return Error(c, Malformed());
  std::string md5 = c.req.Header("content-md5");
  if (md5.empty())
    return Error(c,
                 Err::Make(400, "InvalidRequest", "Missing required header for this request: Content-MD5"));
  // The digest covers the body exactly as received, so it is compared before parsing. Both sides
  // are Base64 text of the raw 16-byte MD5.
  if (Base64(Md5Raw(body)) != Trim(md5))
    return Error(
        c, Err::Make(400, "BadDigest", "The Content-MD5 you specified did not match what we received."));
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return Error(c, Malformed());
  pugi::xml_node root = doc.child("Delete");
  if (!root) return Error(c, Malformed());
  bool quiet = std::string(root.child("Quiet").text().get()) == "true";
  bool url = IEquals(ChildText(root, "EncodingType"), "url");
  int count = 0;
  // Counting in a separate pass means a batch of 1001 is refused before its first key is deleted.
  for (pugi::xml_node o = root.child("Object"); o; o = o.next_sibling("Object")) ++count;
  if (count == 0 || count > 1000) return Error(c, Malformed());
  // The number of keys asked for, so those that later fail are included.
  c.deletedKeys = count;
  std::string out = std::string("<DeleteResult") + kXmlns + ">";
  for (pugi::xml_node o = root.child("Object"); o; o = o.next_sibling("Object")) {
    std::string key = ChildText(o, "Key");
    // Decoding has to precede the UTF-8 check: percent-encoded text is plain ASCII and would pass
    // whatever bytes it stands for.
    if (url) key = UrlDecodeLoose(key, true);
    if (!ValidUtf8(key)) {
      out += "<Error>" + Element("Key", KeyText(key, url)) + Element("Code", "InvalidArgument") +
             Element("Message", "The key is not valid UTF-8.") + "</Error>";
      continue;
    }
    std::string vid = ChildText(o, "VersionId");
    // A fresh outcome for each key, so a delete marker reported for one does not carry over to the
    // next.
    DeleteOutcome d;
    Err e = store_->DeleteObject(c.bucket, key, vid, &d);
    if (!e.ok()) {
      out += "<Error>" + Element("Key", KeyText(key, url)) + (vid.empty() ? "" : Element("VersionId", vid)) +
             Element("Code", e.code) + Element("Message", e.message) + "</Error>";
      continue;
    }
    // Quiet mode drops successes only; errors have already been written above.
    if (quiet) continue;
    out += "<Deleted>" + Element("Key", KeyText(key, url));
    if (!vid.empty()) out += Element("VersionId", vid);
    // The marker's own version id is reported apart from VersionId, which repeats the one the
    // request named.
    if (d.deleteMarker) {
      out += Element("DeleteMarker", "true");
      out += Element("DeleteMarkerVersionId", d.versionId);
    }
    out += "</Deleted>";
  }
  out += "</DeleteResult>";
  c.Xml(out);
}

}  // namespace zekemu
