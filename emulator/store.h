// The emulator's storage: buckets, object versions and multipart uploads.
//
// Object bytes live in files under the data folder (objects/<id>.data, or
// objects/<id>.<n>.data for each part of an object made by a multipart
// upload, as object stores keep them), with their metadata beside them
// (objects/<id>.json); buckets are buckets/<name>.json.
// Data files are never changed once written: a new version is a new file, so a
// reader that opened a file keeps reading the same bytes whatever happens next.
// The index of names is in memory, behind one mutex held only for bookkeeping.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zekemu {

struct Err {
  int status = 0;  // 0: no error
  std::string code;
  std::string message;
  // Further elements of the error document (Key, BucketName, ...), in order;
  // when empty the service adds those that the code calls for.
  std::vector<std::pair<std::string, std::string>> details;
  bool ok() const { return status == 0; }
  static Err Make(int status, std::string code, std::string message) {
    return Err{status, std::move(code), std::move(message), {}};
  }
};

struct ObjectMeta {
  std::string key;
  std::string versionId = "null";
  bool deleteMarker = false;
  int64_t size = 0;
  std::string etag;  // without quotes
  int64_t mtime = 0;
  int64_t seq = 0;  // order of creation
  std::string contentType;
  std::map<std::string, std::string> contentHeaders;  // cache-control, content-disposition, ...
  std::map<std::string, std::string> meta;            // user metadata, lower-case names
  std::string storageClass;                           // empty: STANDARD
  std::string acl;                                    // canned ACL
  std::string aclXml;                                 // explicit ACL document
  std::string redirect;                               // website redirect location
  std::string restore;                                // restore header value
  std::string id;                                     // file name stem under objects/
  // An object made of the parts of an upload keeps each part's bytes in a
  // data file of its own: their sizes, in order. Empty: one data file.
  std::vector<int64_t> pieces;
  std::string owner;
};
using ObjectPtr = std::shared_ptr<const ObjectMeta>;

struct BucketInfo {
  std::string name;
  std::string owner;
  int64_t created = 0;
  std::string location;
  std::string storageClass;  // default storage class, empty: STANDARD
  std::string acl = "private";
  std::string aclXml;
  std::string az;
  bool fileInterface = false;
  std::string versioning;  // "", "Enabled", "Suspended"
  std::optional<std::string> policy;
  int64_t quota = 0;
  std::map<std::string, std::string> extra;  // other sub-resources stored verbatim (cors, encryption, ...)
};

struct Part {
  int number = 0;
  std::string etag;  // without quotes
  int64_t size = 0;
  int64_t mtime = 0;
  std::string file;
};

struct Upload {
  std::string id;
  std::string bucket;
  std::string key;
  int64_t initiated = 0;
  int64_t seq = 0;
  ObjectMeta proto;  // headers given at initiation
  std::map<int, Part> parts;
};

struct ListParams {
  std::string prefix, delimiter, marker, versionIdMarker;
  int maxKeys = 1000;
};

struct ListResult {
  std::vector<ObjectPtr> entries;  // objects (latest versions) or versions
  std::vector<bool> latest;        // versions: whether the entry is its key's latest
  std::vector<std::string> commonPrefixes;
  bool truncated = false;
  std::string nextMarker;  // last key or prefix of the page
  std::string nextVersionIdMarker;
};

struct UploadList {
  std::vector<Upload> uploads;  // without parts
  std::vector<std::string> commonPrefixes;
  bool truncated = false;
  std::string nextKeyMarker, nextUploadIdMarker;
};

struct DeleteOutcome {
  std::string versionId;  // version removed or marker created
  bool deleteMarker = false;
};

class Store {
 public:
  bool Open(const std::string& dir, std::string* error);
  // Removes every bucket, object and upload.
  void Wipe();

  std::string TempPath();                             // a fresh file name for incoming data
  std::string DataPath(const std::string& id) const;  // the data file of an object id
  std::string PiecePath(const std::string& id, size_t index) const;
  // The data files of an object in order: DataPath, or one per piece.
  std::vector<std::string> DataPaths(const ObjectMeta& meta) const;
  std::string NewId();

  Err CreateBucket(const BucketInfo& info);
  Err DeleteBucket(const std::string& name);
  Err GetBucket(const std::string& name, BucketInfo* out);
  Err UpdateBucket(const std::string& name, const std::function<void(BucketInfo&)>& change);
  std::vector<BucketInfo> ListBuckets();
  Err BucketStats(const std::string& name, int64_t* bytes, int64_t* objects);

  // Publishes an object whose data file `meta.id` is in place.
  Err PutObject(const std::string& bucket, ObjectMeta meta, ObjectPtr* out);
  // The latest version (which may be a delete marker) or the given one.
  Err GetObject(const std::string& bucket, const std::string& key, const std::string& versionId,
                ObjectPtr* out);
  Err DeleteObject(const std::string& bucket, const std::string& key, const std::string& versionId,
                   DeleteOutcome* out);
  // Replaces the metadata of one version (copy, change, store).
  Err ChangeObject(const std::string& bucket, const std::string& key, const std::string& versionId,
                   const std::function<Err(ObjectMeta&)>& change, ObjectPtr* out);
  // Moves a key (or, with `folder`, every key under the prefix) to a new name.
  Err Rename(const std::string& bucket, const std::string& from, const std::string& to, bool folder);

  Err ListObjects(const std::string& bucket, const ListParams& params, ListResult* out);
  Err ListVersions(const std::string& bucket, const ListParams& params, ListResult* out);

  Err CreateUpload(const std::string& bucket, const ObjectMeta& proto, std::string* uploadId);
  Err GetUpload(const std::string& bucket, const std::string& key, const std::string& uploadId, Upload* out);
  // Records a part whose data is in `file` (moved into the upload's folder).
  Err PutPart(const std::string& bucket, const std::string& key, const std::string& uploadId, Part part);
  Err AbortUpload(const std::string& bucket, const std::string& key, const std::string& uploadId);
  // Ends an upload (the object must be published by the caller first).
  void FinishUpload(const std::string& uploadId);
  Err ListUploads(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                  const std::string& keyMarker, const std::string& uploadIdMarker, int maxUploads,
                  UploadList* out);
  std::vector<Upload> AllUploads();

 private:
  struct BucketState {
    BucketInfo info;
    std::map<std::string, std::vector<ObjectPtr>> objects;  // newest version first
  };
  Err FindBucket(const std::string& name, BucketState** out);
  void SaveBucket(const BucketInfo& info);
  // The files of an object version are written and deleted in the order in
  // which the index changed (each change takes a generation under mu_), but
  // not necessarily under mu_: a write or deletion older than the last one
  // done for the same version is skipped. Callers that hold mu_ may call
  // these; they never take mu_ themselves.
  int64_t NextFileGen() { return ++fileGen_; }
  void SaveObject(const std::string& bucket, const ObjectMeta& meta) {
    SaveObjectAt(bucket, meta, NextFileGen());
  }
  void SaveObjectAt(const std::string& bucket, const ObjectMeta& meta, int64_t gen);
  void DropFiles(const ObjectMeta& meta, int64_t gen);  // data and metadata files
  // Whether `gen` is newer than anything done to the files of version `id`
  // yet (and records it); called with the version's file lock held.
  bool TakeFileGen(const std::string& id, int64_t gen);
  std::mutex& FileLock(const std::string& id) {
    return fileLocks_[std::hash<std::string>{}(id) % fileLocks_.size()];
  }
  void Load();

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, BucketState> buckets_;
  std::map<std::string, Upload> uploads_;
  int64_t seq_ = 1;
  std::atomic<int64_t> fileGen_{0};
  std::array<std::mutex, 64> fileLocks_;
  std::mutex fileGenMu_;
  std::unordered_map<std::string, int64_t> fileGenOf_;  // by version id: the newest write or deletion
};

}  // namespace zekemu
