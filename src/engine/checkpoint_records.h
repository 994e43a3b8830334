// The records of checkpoint files: the plan of one transfer in parts (an
// upload, a ranged download, a multipart copy) and which of its parts are
// done, with the state of the source that a resume must find unchanged.
// checkpoint_codec turns them into XML and back; checkpoint keeps them in
// files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/object_meta.h"

namespace engine {

class LocalFiles;

// Limits of a plan as the planners make them; a loaded record beyond them is
// damaged.
inline constexpr int64_t kMaxUploadParts = 10000;
inline constexpr int64_t kMaxDownloadParts = 50000;
inline constexpr int64_t kMaxPartSize = 5368709120;  // 5 GiB, for uploaded and copied parts
// The largest object one request writes: larger ones go in parts whatever
// the threshold.
inline constexpr int64_t kMaxSinglePutSize = 5368709120;  // 5 GiB

struct PartEtag {
  int PartNumber = 0;  // from 1
  std::string ETag;    // as the service returned it, empty until the part is done
};

// The state of an uploaded file that a resume must find unchanged. Besides
// size and modification time (to the nanosecond), the file's inode and its
// change time tell a file rewritten or replaced with the same size within
// the same second apart. The device is kept for the log only: its number can
// change when a network or subvolume mount comes back, and a resume must
// survive that. Files written before these
// were kept lack them (Exact false) and are never resumed: they cannot tell
// such a rewrite apart, and resuming one would mix two versions.
struct FileInfo {
  int64_t LastModified = 0;  // Unix seconds
  int64_t Size = 0;
  int64_t LastModifiedNanos = 0;  // [0, 1e9)
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t ChangeTime = 0;  // Unix seconds
  int64_t ChangeTimeNanos = 0;
  bool Exact = false;  // the fields past Size were recorded

  // The record of a file with status `info`.
  static FileInfo Of(const struct stat& info);
  // Whether a file with status `info` is in the recorded state.
  bool matches(const struct stat& info) const;
};

struct UploadPart : PartEtag {
  int64_t Offset = 0;  // first byte of the part in the file
  int64_t PartSize = 0;
  bool IsCompleted = false;
};

struct UploadFileCheckpoint {
  std::string Bucket;
  std::string Key;
  std::string FileUrl;   // local path of the file, as the upload was given it
  std::string UploadId;  // left out of the file when empty
  engine::FileInfo FileInfo;
  std::vector<UploadPart> UploadParts;  // in part-number order
  // Without an UploadId the record is a plan whose upload is being
  // initiated; these are the ids of the key's uploads that were in progress
  // before, so that a run killed before the new id was written can tell the
  // upload it started from the others (see abortUnknownUploads).
  std::vector<std::string> KnownUploadIds;

  // Whether this record may be resumed for the upload of the file at
  // `fileUrl` (with status `info`) to bucket/key.
  bool isValid(const std::string& bucket, const std::string& key, const std::string& fileUrl,
               const struct stat& info) const;
};

struct ObjectInfo {
  int64_t LastModified = 0;  // Unix seconds
  int64_t Size = 0;
  std::string ETag;
};

// What the first replies of a ranged download fixed of the object: the tag
// one carried first and the Last-Modified second they were held to. A
// resume is held to them as to ObjectInfo. Checkpoints written before it was
// kept lack it (both empty).
struct RepliedInfo {
  std::string ETag;
  int64_t LastModified = 0;  // Unix seconds; 0: none

  bool empty() const { return ETag.empty() && LastModified == 0; }
};

struct TempFileInfo {
  std::string TempFileUrl;
  int64_t Size = 0;  // planned size, the object's
};

struct DownloadPart {
  int PartNumber = 0;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;  // included
  bool IsCompleted = false;
};

struct DownloadFileCheckpoint {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string FileUrl;  // local destination
  engine::ObjectInfo ObjectInfo;
  engine::RepliedInfo RepliedInfo;  // left out of the file when empty
  engine::TempFileInfo TempFileInfo;
  std::vector<DownloadPart> DownloadParts;

  // Whether this record may be resumed: same names, the object unchanged, and
  // the temporary file still there with the object's size.
  // The temporary file is looked at through `files`.
  bool isValid(LocalFiles& files, const std::string& bucket, const std::string& key,
               const std::string& versionId, const std::string& fileUrl, const MetaContext& meta) const;
};

struct CopyPart : PartEtag {
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;  // included
  bool IsCompleted = false;
};

struct CopyObjectCheckpoint {
  std::string SourceBucket;
  std::string SourceKey;
  std::string SourceVersionId;
  std::string DestinationBucket;
  std::string DestinationKey;
  std::string UploadId;  // left out of the file when empty
  engine::ObjectInfo ObjectInfo;
  std::vector<CopyPart> CopyParts;
  std::vector<std::string> KnownUploadIds;  // as in UploadFileCheckpoint

  bool isValid(const std::string& srcBucket, const std::string& srcKey, const std::string& srcVersionId,
               const std::string& dstBucket, const std::string& dstKey, const MetaContext& srcMeta) const;
};

// What a checkpoint file that failed to decode still names, read from its
// raw text: the bucket and key of the upload (the destination's for a
// copy), the multipart upload id, the temporary file of a download. Any
// field may be empty.
struct CheckpointSalvage {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::string TempFileUrl;

  bool namesUpload() const { return !Bucket.empty() && !Key.empty() && !UploadId.empty(); }
};

}  // namespace engine
