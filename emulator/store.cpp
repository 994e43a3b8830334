/*
 * Keeps buckets, object versions and multipart uploads in an in-memory index, and mirrors buckets
 * and object metadata into JSON files under one directory. Open prepares that directory and
 * rebuilds the index through Load, so it has to finish before other calls are made. After that mu_
 * guards the index, and the versions of a key stay sorted newest first, so the front one is
 * current. Indexed metadata is never edited in place: a change swaps in a new copy, and a reader
 * keeps the pointer it already has. Object file work done after mu_ is released carries a
 * generation number drawn under it, so a late write cannot undo a newer change. Uploads do not
 * outlive a restart.
 */
#include "store.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util.h"

namespace zekemu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Err NoSuchBucket(const std::string&) {
  return Err::Make(404, "NoSuchBucket", "The specified bucket does not exist");
}
Err NoSuchKey() {
  return Err::Make(404, "NoSuchKey", "The specified key does not exist.");
}
Err NoSuchUpload() {
  return Err::Make(
      404, "NoSuchUpload",
      "The specified upload does not exist. The upload ID may be invalid, or the upload may have "
      "been aborted or completed.");
}

// The smallest string greater than every string that starts with `prefix`
// (empty when there is none).
std::string PrefixEnd(std::string prefix) {
  // Trailing 0xff bytes cannot be raised, so they are dropped and the byte before them is raised
  // instead: "a/" gives "a0", and "ab" followed by 0xff gives "ac".
  while (!prefix.empty()) {
    // Where char is signed, a 0xff byte reads as -1 and would not match the test below.
    // std::string also orders its bytes as unsigned, so the result agrees with the order of the
    // map keys.
    unsigned char c = static_cast<unsigned char>(prefix.back());
    if (c != 0xff) {
      prefix.back() = static_cast<char>(c + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return "";
}

json ToJson(const ObjectMeta& m) {
  json j{{"key", m.key},
         {"versionId", m.versionId},
         {"deleteMarker", m.deleteMarker},
         {"size", m.size},
         {"etag", m.etag},
         {"mtime", m.mtime},
         {"seq", m.seq},
         {"contentType", m.contentType},
         {"contentHeaders", m.contentHeaders},
         {"meta", m.meta},
         {"storageClass", m.storageClass},
         {"acl", m.acl},
         {"aclXml", m.aclXml},
         {"redirect", m.redirect},
         {"restore", m.restore},
         {"id", m.id},
         {"owner", m.owner}};
  // Left out when empty; FromJson then yields an empty vector, which DataPaths takes to mean a
  // single data file.
  if (!m.pieces.empty()) j["pieces"] = m.pieces;
  return j;
}

// Every field has a fallback, so a file that lacks some of them still loads. A missing versionId
// becomes "null", the id PutObject gives when versioning is not enabled.
ObjectMeta FromJson(const json& j) {
  ObjectMeta m;
  m.key = j.value("key", "");
  m.versionId = j.value("versionId", "null");
  m.deleteMarker = j.value("deleteMarker", false);
  // The type of the default sets the type value() returns, so a plain 0 would read the size as an
  // int and cut large values.
  m.size = j.value("size", int64_t{0});
  m.etag = j.value("etag", "");
  m.mtime = j.value("mtime", int64_t{0});
  m.seq = j.value("seq", int64_t{0});
  m.contentType = j.value("contentType", "");
  m.contentHeaders = j.value("contentHeaders", std::map<std::string, std::string>{});
  m.meta = j.value("meta", std::map<std::string, std::string>{});
  m.storageClass = j.value("storageClass", "");
  m.acl = j.value("acl", "");
  m.aclXml = j.value("aclXml", "");
  m.redirect = j.value("redirect", "");
  m.restore = j.value("restore", "");
  m.id = j.value("id", "");
  m.pieces = j.value("pieces", std::vector<int64_t>{});
  m.owner = j.value("owner", "");
  return m;
}

json ToJson(const BucketInfo& b) {
  json j{{"name", b.name},
         {"owner", b.owner},
         {"created", b.created},
         {"location", b.location},
         {"storageClass", b.storageClass},
         {"acl", b.acl},
         {"aclXml", b.aclXml},
         {"az", b.az},
         {"fileInterface", b.fileInterface},
         {"versioning", b.versioning},
         {"quota", b.quota},
         {"extra", b.extra}};
  // Written only when set, so that after loading, a bucket without a policy differs from one whose
  // policy is an empty string.
  if (b.policy) j["policy"] = *b.policy;
  return j;
}

BucketInfo BucketFromJson(const json& j) {
  BucketInfo b;
  b.name = j.value("name", "");
  b.owner = j.value("owner", "");
  b.created = j.value("created", int64_t{0});
  b.location = j.value("location", "");
  b.storageClass = j.value("storageClass", "");
  b.acl = j.value("acl", "private");
  b.aclXml = j.value("aclXml", "");
  b.az = j.value("az", "");
  b.fileInterface = j.value("fileInterface", false);
  b.versioning = j.value("versioning", "");
  b.quota = j.value("quota", int64_t{0});
  b.extra = j.value("extra", std::map<std::string, std::string>{});
  if (j.contains("policy")) b.policy = j["policy"].get<std::string>();
  return b;
}

// Writes to a temporary name in the same directory and renames it over the target, so a reader
// sees the old content or the new, not a mixture. The random suffix keeps two writers of one path
// from sharing a temporary file, and the inner scope closes the stream, flushing it, before the
// rename.
void WriteFileAtomic(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp" + RandomHex(4);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

}  // namespace

// Returns false and fills *error when a directory cannot be created. Neither this nor Load takes
// mu_, so no other thread may use the store yet.
bool Store::Open(const std::string& dir, std::string* error) {
  dir_ = dir;
  std::error_code ec;
  for (const char* sub : {"buckets", "objects", "uploads", "tmp"}) {
    fs::create_directories(fs::path(dir) / sub, ec);
    if (ec) {
      *error = "cannot create " + (fs::path(dir) / sub).string() + ": " + ec.message();
      return false;
    }
  }
  // Leftovers of an earlier run: half-written data and unfinished uploads.
  fs::remove_all(fs::path(dir) / "tmp", ec);
  fs::remove_all(fs::path(dir) / "uploads", ec);
  fs::create_directories(fs::path(dir) / "tmp", ec);
  fs::create_directories(fs::path(dir) / "uploads", ec);
  Load();
  return true;
}

void Store::Load() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "buckets", ec)) {
    // Passes over data files and temporaries: "x.json.tmp12ab" has the extension ".tmp12ab".
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    // With exceptions turned off, a file that does not parse comes back as a discarded value and
    // is skipped instead of ending the load.
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) continue;
    BucketInfo info = BucketFromJson(j);
    buckets_[info.name].info = info;
  }
  // Objects come second because each is attached to a bucket already in the index; one that names
  // an unknown bucket is skipped.
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "objects", ec)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded()) continue;
    auto it = buckets_.find(j.value("bucket", ""));
    if (it == buckets_.end()) continue;
    auto meta = std::make_shared<ObjectMeta>(FromJson(j));
    // Numbering goes on above the highest stored value: after loading 4 and 9 the next change gets
    // 10, and so sorts as newer than anything on disk.
    seq_ = std::max(seq_, meta->seq + 1);
    it->second.objects[meta->key].push_back(meta);
  }
  // Directory order is unspecified, so the newest-first order that the front() lookups depend on
  // has to be restored here.
  for (auto& [name, b] : buckets_)
    for (auto& [key, versions] : b.objects)
      std::sort(versions.begin(), versions.end(),
                [](const ObjectPtr& a, const ObjectPtr& c) { return a->seq > c->seq; });
}

// Empties the index under the lock and then recreates the directories. seq_ is not reset, so
// numbers handed out later stay above the earlier ones.
void Store::Wipe() {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    buckets_.clear();
    uploads_.clear();
  }
  std::error_code ec;
  for (const char* sub : {"buckets", "objects", "uploads"}) {
    fs::remove_all(fs::path(dir_) / sub, ec);
    fs::create_directories(fs::path(dir_) / sub, ec);
  }
}

std::string Store::NewId() {
  return RandomHex(16);
}
std::string Store::TempPath() {
  return dir_ + "/tmp/" + RandomHex(16);
}
std::string Store::DataPath(const std::string& id) const {
  return dir_ + "/objects/" + id + ".data";
}
std::string Store::PiecePath(const std::string& id, size_t index) const {
  return dir_ + "/objects/" + id + "." + std::to_string(index) + ".data";
}
std::vector<std::string> Store::DataPaths(const ObjectMeta& meta) const {
  if (meta.pieces.empty()) return {DataPath(meta.id)};
  std::vector<std::string> paths;
  for (size_t i = 0; i < meta.pieces.size(); ++i) paths.push_back(PiecePath(meta.id, i));
  return paths;
}

void Store::SaveBucket(const BucketInfo& info) {
  WriteFileAtomic(dir_ + "/buckets/" + info.name + ".json", ToJson(info).dump());
}

// Records gen as the latest change to the files of this id, or refuses it when a higher one has
// already been taken. If a delete holding 7 runs before a save holding 5, the save gets false and
// the deleted file does not come back. An id not seen before starts at 0.
bool Store::TakeFileGen(const std::string& id, int64_t gen) {
  std::lock_guard lock(fileGenMu_);
  int64_t& newest = fileGenOf_[id];
  if (newest > gen) return false;
  newest = gen;
  return true;
}

void Store::SaveObjectAt(const std::string& bucket, const ObjectMeta& meta, int64_t gen) {
  json j = ToJson(meta);
  j["bucket"] = bucket;
  const std::string text = j.dump();
  // Held across both the generation check and the write. Otherwise two threads could pass the
  // check in order and then write in the opposite order.
  std::lock_guard lock(FileLock(meta.id));
  if (!TakeFileGen(meta.id, gen)) return;
  WriteFileAtomic(dir_ + "/objects/" + meta.id + ".json", text);
}

// Removes the metadata file and, except for a delete marker, the data files too. A marker has no
// bytes of its own. The generation rule is the one SaveObjectAt follows.
void Store::DropFiles(const ObjectMeta& meta, int64_t gen) {
  std::lock_guard lock(FileLock(meta.id));
  if (!TakeFileGen(meta.id, gen)) return;
  ::unlink((dir_ + "/objects/" + meta.id + ".json").c_str());
  if (!meta.deleteMarker)
    for (const std::string& path : DataPaths(meta)) ::unlink(path.c_str());
}

// The caller must hold mu_, and may use the pointer only while it does, since DeleteBucket can
// erase the entry afterwards.
Err Store::FindBucket(const std::string& name, BucketState** out) {
  auto it = buckets_.find(name);
  if (it == buckets_.end()) return NoSuchBucket(name);
  *out = &it->second;
  return {};
}

Err Store::CreateBucket(const BucketInfo& info) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(info.name);
  if (it != buckets_.end()) {
    if (it->second.info.owner == info.owner)
      return Err::Make(409, "BucketAlreadyOwnedByYou",
                       "Your previous request to create the named bucket succeeded and you already own it.");
    return Err::Make(
        409, "BucketAlreadyExists",
        "The requested bucket name is not available. The bucket namespace is shared by all users "
        "of the system. Please select a different name and try again.");
  }
  buckets_[info.name].info = info;
  SaveBucket(info);
  return {};
}

Err Store::DeleteBucket(const std::string& name) {
  std::vector<std::string> uploadDirs;
  {
    std::lock_guard lock(mu_);
    BucketState* b;
    if (Err e = FindBucket(name, &b); !e.ok()) return e;
    // Delete markers and old versions count as content too, so a bucket that lists as empty can
    // still be refused here.
    if (!b->objects.empty())
      return Err::Make(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
    // Unfinished uploads do not block the deletion; they are dropped along with the bucket. Their
    // directories are only noted here and removed once the lock is released, so other calls need
    // not wait for the disk.
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (it->second.bucket == name) {
        uploadDirs.push_back(dir_ + "/uploads/" + it->first);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
    buckets_.erase(name);
    ::unlink((dir_ + "/buckets/" + name + ".json").c_str());
  }
  std::error_code ec;
  for (const auto& d : uploadDirs) fs::remove_all(d, ec);
  return {};
}

Err Store::GetBucket(const std::string& name, BucketInfo* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(name, &b); !e.ok()) return e;
  *out = b->info;
  return {};
}

// Runs the callback on the live entry with mu_ held, then writes the bucket file before releasing
// it, so updates reach the disk in the order they were made. Other users of the index wait
// meanwhile, so the callback should be short.
Err Store::UpdateBucket(const std::string& name, const std::function<void(BucketInfo&)>& change) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(name, &b); !e.ok()) return e;
  change(b->info);
  SaveBucket(b->info);
  return {};
}

std::vector<BucketInfo> Store::ListBuckets() {
  std::lock_guard lock(mu_);
  std::vector<BucketInfo> out;
  for (const auto& [name, b] : buckets_) out.push_back(b.info);
  return out;
}

// Counts stored versions, not keys: a key with two versions of 10 and 20 bytes under a delete
// marker adds 30 bytes and 2 objects.
Err Store::BucketStats(const std::string& name, int64_t* bytes, int64_t* objects) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(name, &b); !e.ok()) return e;
  *bytes = 0;
  *objects = 0;
  for (const auto& [key, versions] : b->objects)
    for (const auto& v : versions)
      if (!v->deleteMarker) {
        *bytes += v->size;
        ++*objects;
      }
  return {};
}

// Puts a new version at the front of its key. With versioning "Enabled" the earlier versions stay;
// otherwise the new one is called "null" and replaces the previous "null" version, while versions
// with real ids from an enabled period are kept.
Err Store::PutObject(const std::string& bucket, ObjectMeta meta, ObjectPtr* out) {
  std::vector<ObjectPtr> dropped;
  ObjectPtr saved;
  int64_t saveGen = 0;
  int64_t dropGen = 0;
  {
    std::lock_guard lock(mu_);
    BucketState* b;
    if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
    meta.seq = seq_++;
    meta.versionId = b->info.versioning == "Enabled" ? RandomHex(16) : "null";
    auto& versions = b->objects[meta.key];
    if (meta.versionId == "null") {
      for (auto it = versions.begin(); it != versions.end();) {
        if ((*it)->versionId == "null") {
          dropped.push_back(*it);
          it = versions.erase(it);
        } else {
          ++it;
        }
      }
    }
    auto ptr = std::make_shared<const ObjectMeta>(std::move(meta));
    versions.insert(versions.begin(), ptr);
    // The metadata file is written after the index lock is let go (uploads
    // of other keys need not wait for it), in the order of the changes.
    saved = ptr;
    // Both numbers are drawn while mu_ is held, so they follow the order of the index changes even
    // if the threads reach the disk in another order.
    saveGen = NextFileGen();
    dropGen = NextFileGen();
    if (out) *out = ptr;
  }
  SaveObjectAt(bucket, *saved, saveGen);
  for (const auto& d : dropped) DropFiles(*d, dropGen);
  return {};
}

// An empty versionId means the newest version. That may be a delete marker, which is returned as a
// success, so the caller has to check deleteMarker.
Err Store::GetObject(const std::string& bucket, const std::string& key, const std::string& versionId,
                     ObjectPtr* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  auto it = b->objects.find(key);
  if (versionId.empty()) {
    if (it == b->objects.end() || it->second.empty()) return NoSuchKey();
    *out = it->second.front();
    return {};
  }
  if (it != b->objects.end())
    for (const auto& v : it->second)
      if (v->versionId == versionId) {
        *out = v;
        return {};
      }
  return Err::Make(404, "NoSuchVersion", "The specified version does not exist.");
}

// With a versionId, removes exactly that version for good. Without one the bucket's mode decides:
// unversioned drops the "null" version, "Suspended" drops it and adds a "null" marker, and
// "Enabled" drops nothing and adds a marker with a fresh id. A key or version that does not exist
// still counts as success.
Err Store::DeleteObject(const std::string& bucket, const std::string& key, const std::string& versionId,
                        DeleteOutcome* out) {
  std::vector<ObjectPtr> dropped;
  int64_t dropGen = 0;
  {
    std::lock_guard lock(mu_);
    BucketState* b;
    if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
    // This creates an empty entry when the key is unknown; the check at the end of the block takes
    // it out again.
    auto& versions = b->objects[key];
    if (!versionId.empty()) {
      for (auto it = versions.begin(); it != versions.end(); ++it) {
        if ((*it)->versionId == versionId) {
          out->versionId = versionId;
          out->deleteMarker = (*it)->deleteMarker;
          dropped.push_back(*it);
          versions.erase(it);
          break;
        }
      }
    } else {
      const std::string& mode = b->info.versioning;
      if (mode.empty() || mode == "Suspended") {
        for (auto it = versions.begin(); it != versions.end();) {
          if ((*it)->versionId == "null") {
            dropped.push_back(*it);
            it = versions.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!mode.empty()) {
        ObjectMeta marker;
        marker.key = key;
        marker.deleteMarker = true;
        marker.versionId = mode == "Enabled" ? RandomHex(16) : "null";
        marker.mtime = NowSeconds();
        marker.seq = seq_++;
        marker.id = NewId();
        auto ptr = std::make_shared<const ObjectMeta>(marker);
        versions.insert(versions.begin(), ptr);
        SaveObject(bucket, marker);
        out->versionId = marker.versionId;
        out->deleteMarker = true;
      }
    }
    // A key without versions must not stay in the map, or DeleteBucket would report the bucket as
    // not empty.
    if (versions.empty()) b->objects.erase(key);
    dropGen = NextFileGen();
  }
  for (const auto& d : dropped) DropFiles(*d, dropGen);
  return {};
}

// Applies the callback to a copy and swaps it in only on success, so an error leaves both index
// and file as they were. A delete marker cannot be changed: it yields NoSuchKey when reached as
// the newest version and 405 when named by its id.
Err Store::ChangeObject(const std::string& bucket, const std::string& key, const std::string& versionId,
                        const std::function<Err(ObjectMeta&)>& change, ObjectPtr* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  auto it = b->objects.find(key);
  if (it == b->objects.end() || it->second.empty()) return NoSuchKey();
  for (auto& v : it->second) {
    // Without a versionId only the front element matches, which is compared by address; otherwise
    // the ids are compared.
    if (versionId.empty() ? &v == &it->second.front() : v->versionId == versionId) {
      if (v->deleteMarker)
        return versionId.empty() ? NoSuchKey()
                                 : Err::Make(405, "MethodNotAllowed",
                                             "The specified method is not allowed against this resource.");
      ObjectMeta copy = *v;
      if (Err e = change(copy); !e.ok()) return e;
      v = std::make_shared<const ObjectMeta>(std::move(copy));
      SaveObject(bucket, *v);
      if (out) *out = v;
      return {};
    }
  }
  return Err::Make(404, "NoSuchVersion", "The specified version does not exist.");
}

// Moves a single key, or with folder set every key that starts with `from`, together with all
// versions. Ids stay the same, so only metadata files are rewritten.
Err Store::Rename(const std::string& bucket, const std::string& from, const std::string& to, bool folder) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  // The keys are gathered first because the loop below removes and inserts map entries, which
  // would disturb a walk over the same map.
  std::vector<std::string> keys;
  if (folder) {
    for (auto it = b->objects.lower_bound(from); it != b->objects.end() && StartsWith(it->first, from); ++it)
      keys.push_back(it->first);
  } else if (b->objects.count(from)) {
    keys.push_back(from);
  }
  if (keys.empty()) return NoSuchKey();
  for (const auto& key : keys) {
    // Swaps the leading part only: from "a/" to "b/", the key "a/x/1" becomes "b/x/1". For a
    // single key the remainder is empty and the target is just `to`.
    std::string target = to + key.substr(from.size());
    auto node = b->objects.extract(key);
    std::vector<ObjectPtr> moved;
    for (const auto& v : node.mapped()) {
      ObjectMeta copy = *v;
      copy.key = target;
      moved.push_back(std::make_shared<const ObjectMeta>(copy));
      SaveObject(bucket, copy);
    }
    auto& dest = b->objects[target];
    // Whatever stood at the target is replaced outright, in all its versions, whatever the
    // bucket's versioning mode.
    for (const auto& old : dest) DropFiles(*old, NextFileGen());
    dest = std::move(moved);
  }
  return {};
}

namespace {

// Walks the keys of a bucket in order for the two listings. `emit` is given
// each key that is not folded into a common prefix, and returns how many
// entries it added; the walk stops once the page is full.
template <typename Emit>
void Walk(const std::map<std::string, std::vector<ObjectPtr>>& objects, const ListParams& p,
          const std::string& startAfter, bool inclusiveStart, ListResult* out, Emit emit) {
  int count = 0;
  auto it = inclusiveStart ? objects.lower_bound(std::max(startAfter, p.prefix))
                           : objects.upper_bound(std::max(startAfter, p.prefix));
  // When the prefix sorts after the marker, the walk starts at the prefix itself. upper_bound
  // would miss a key equal to the prefix, such as "docs/" when listing "docs/".
  if (!inclusiveStart && p.prefix > startAfter) it = objects.lower_bound(p.prefix);
  for (; it != objects.end(); ++it) {
    const std::string& key = it->first;
    if (!StartsWith(key, p.prefix)) break;
    if (!p.delimiter.empty()) {
      // The search starts behind the prefix, so delimiters inside the prefix do not fold keys.
      size_t d = key.find(p.delimiter, p.prefix.size());
      if (d != std::string::npos) {
        std::string cp = key.substr(0, d + p.delimiter.size());
        // The group was covered by an earlier page: with marker "a/", the key "a/1" sorts after
        // the marker but folds into "a/" again.
        if (cp <= p.marker && !p.marker.empty()) continue;
        // Checked only when there is another entry to add, so a page that is exactly full with
        // nothing after it is not marked truncated.
        if (count >= p.maxKeys) {
          out->truncated = true;
          return;
        }
        out->commonPrefixes.push_back(cp);
        out->nextMarker = cp;
        out->nextVersionIdMarker.clear();
        ++count;
        // Jumps over the rest of the group instead of visiting each key. For "a/" the end is "a0";
        // with keys a/1, a/2 and b, lower_bound finds b.
        std::string end = PrefixEnd(cp);
        if (end.empty()) return;
        it = objects.lower_bound(end);
        if (it == objects.end()) return;
        // Steps back one because the loop's ++it runs after continue and would otherwise skip the
        // key just found.
        --it;
        continue;
      }
    }
    if (!emit(key, it->second, &count)) {
      out->truncated = true;
      return;
    }
  }
}

}  // namespace

Err Store::ListObjects(const std::string& bucket, const ListParams& p, ListResult* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  Walk(b->objects, p, p.marker, false, out,
       [&](const std::string& key, const std::vector<ObjectPtr>& versions, int* count) {
         // A key whose newest version is a delete marker is hidden. It is passed over before the
         // page limit is checked, so hidden keys alone do not make the result truncated.
         if (versions.empty() || versions.front()->deleteMarker) return true;
         if (*count >= p.maxKeys) return false;
         out->entries.push_back(versions.front());
         out->nextMarker = key;
         ++*count;
         return true;
       });
  return {};
}

Err Store::ListVersions(const std::string& bucket, const ListParams& p, ListResult* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  // With a version marker the last page may have ended in the middle of a key, so the walk must
  // visit that key again; with a key marker alone it starts after the key.
  bool resumeInKey = !p.marker.empty() && !p.versionIdMarker.empty();
  Walk(b->objects, p, p.marker, resumeInKey, out,
       [&](const std::string& key, const std::vector<ObjectPtr>& versions, int* count) {
         size_t i = 0;
         if (resumeInKey && key == p.marker) {
           while (i < versions.size() && versions[i]->versionId != p.versionIdMarker) ++i;
           ++i;  // after the marker version
         }
         for (; i < versions.size(); ++i) {
           if (*count >= p.maxKeys) return false;
           out->entries.push_back(versions[i]);
           // Runs parallel to entries. Index 0 is the newest version, so a page resumed further
           // down a key does not flag its first entry as latest.
           out->latest.push_back(i == 0);
           out->nextMarker = key;
           out->nextVersionIdMarker = versions[i]->versionId;
           ++*count;
         }
         return true;
       });
  return {};
}

Err Store::CreateUpload(const std::string& bucket, const ObjectMeta& proto, std::string* uploadId) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  Upload u;
  u.id = RandomHex(16);
  u.bucket = bucket;
  u.key = proto.key;
  u.initiated = NowSeconds();
  // Shares the counter with object versions; ListUploads uses it to order uploads of the same key
  // by their start.
  u.seq = seq_++;
  u.proto = proto;
  std::error_code ec;
  fs::create_directories(dir_ + "/uploads/" + u.id, ec);
  *uploadId = u.id;
  uploads_[u.id] = std::move(u);
  return {};
}

// Hands out a copy, parts included. An id that belongs to another bucket or key is reported as if
// it did not exist.
Err Store::GetUpload(const std::string& bucket, const std::string& key, const std::string& uploadId,
                     Upload* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) return NoSuchUpload();
  *out = it->second;
  return {};
}

// Takes over part.file: it is moved into the upload's directory, or deleted when the call fails.
// Since ::rename cannot cross filesystems, the file must be on the same one as the store. Sending
// a part number again replaces the earlier part.
Err Store::PutPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                   Part part) {
  std::string old;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
      ::unlink(part.file.c_str());
      return NoSuchUpload();
    }
    // The random suffix gives a resent part its own file, so the earlier one stays intact until
    // the slot points to the new one.
    std::string dest = dir_ + "/uploads/" + uploadId + "/" + std::to_string(part.number) + "." + RandomHex(6);
    if (::rename(part.file.c_str(), dest.c_str()) != 0) {
      ::unlink(part.file.c_str());
      return Err::Make(500, "InternalError", "cannot store the part");
    }
    part.file = dest;
    auto& slot = it->second.parts[part.number];
    // Empty when this part number is new, in which case nothing is unlinked below.
    old = slot.file;
    slot = part;
  }
  if (!old.empty()) ::unlink(old.c_str());
  return {};
}

Err Store::AbortUpload(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  {
    std::lock_guard lock(mu_);
    BucketState* b;
    if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) return NoSuchUpload();
    // Erased before the directory is removed, so a PutPart arriving later fails its lookup instead
    // of moving a file into a directory that is going away.
    uploads_.erase(it);
  }
  std::error_code ec;
  fs::remove_all(dir_ + "/uploads/" + uploadId, ec);
  return {};
}

// Forgets the upload and deletes its directory with any part files left in it, so the caller must
// have taken what it needs by then. An unknown id is no error.
void Store::FinishUpload(const std::string& uploadId) {
  {
    std::lock_guard lock(mu_);
    uploads_.erase(uploadId);
  }
  std::error_code ec;
  fs::remove_all(dir_ + "/uploads/" + uploadId, ec);
}

Err Store::ListUploads(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                       const std::string& keyMarker, const std::string& uploadIdMarker, int maxUploads,
                       UploadList* out) {
  std::lock_guard lock(mu_);
  BucketState* b;
  if (Err e = FindBucket(bucket, &b); !e.ok()) return e;
  std::vector<const Upload*> all;
  for (const auto& [id, u] : uploads_)
    if (u.bucket == bucket && StartsWith(u.key, prefix)) all.push_back(&u);
  // The index is keyed by id, so key order has to be made here. The pointers lead into uploads_
  // and hold only while mu_ does.
  std::sort(all.begin(), all.end(), [](const Upload* a, const Upload* c) {
    return a->key != c->key ? a->key < c->key : a->seq < c->seq;
  });
  // Resume after (keyMarker, uploadIdMarker).
  size_t i = 0;
  if (!keyMarker.empty()) {
    // With marker key "k" and id "u2", uploads u1 and u2 of "k" are skipped and the page starts at
    // u3. Without an id, all uploads of "k" are skipped.
    bool passed = false;  // past the upload named by uploadIdMarker
    while (i < all.size()) {
      const Upload* u = all[i];
      if (u->key < keyMarker) {
        ++i;
      } else if (u->key == keyMarker && !uploadIdMarker.empty() && !passed) {
        passed = u->id == uploadIdMarker;
        ++i;
      } else if (u->key == keyMarker && uploadIdMarker.empty()) {
        ++i;
      } else {
        break;
      }
    }
  }
  int count = 0;
  for (; i < all.size(); ++i) {
    const Upload* u = all[i];
    if (!delimiter.empty()) {
      size_t d = u->key.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        std::string cp = u->key.substr(0, d + delimiter.size());
        // Sorting puts the keys of one group next to each other, so comparing with the last prefix
        // is enough to list it once.
        if (!out->commonPrefixes.empty() && out->commonPrefixes.back() == cp) continue;
        if (count >= maxUploads) {
          out->truncated = true;
          break;
        }
        out->commonPrefixes.push_back(cp);
        out->nextKeyMarker = cp;
        out->nextUploadIdMarker.clear();
        ++count;
        continue;
      }
    }
    if (count >= maxUploads) {
      out->truncated = true;
      break;
    }
    Upload copy = *u;
    // The listing carries only the upload itself; GetUpload and AllUploads return the parts.
    copy.parts.clear();
    out->uploads.push_back(std::move(copy));
    out->nextKeyMarker = u->key;
    out->nextUploadIdMarker = u->id;
    ++count;
  }
  return {};
}

std::vector<Upload> Store::AllUploads() {
  std::lock_guard lock(mu_);
  std::vector<Upload> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

}  // namespace zekemu
