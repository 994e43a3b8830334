// The records of checkpoint files: the state of a file, and whether a
// record may be resumed.
#include "engine/checkpoint_records.h"

#include <sys/stat.h>

#include "assist/timeutil.h"
#include "engine/local_files.h"

namespace engine {

// Both the recording of a file and the later comparison in matches() go through this conversion,
// so the two sides carry the same casts and units.
FileInfo FileInfo::Of(const struct stat& info) {
  FileInfo out;
  out.LastModified = static_cast<int64_t>(info.st_mtim.tv_sec);
  out.LastModifiedNanos = static_cast<int64_t>(info.st_mtim.tv_nsec);
  out.Size = static_cast<int64_t>(info.st_size);
  out.Device = static_cast<uint64_t>(info.st_dev);
  out.Inode = static_cast<uint64_t>(info.st_ino);
  out.ChangeTime = static_cast<int64_t>(info.st_ctim.tv_sec);
  out.ChangeTimeNanos = static_cast<int64_t>(info.st_ctim.tv_nsec);
  // Set only here in this file; a default record keeps false and so can never match.
  out.Exact = true;
  return out;
}

// Tests this record's own Exact, since Of() sets it on the fresh snapshot regardless. With it
// false the answer is no, even when size and times agree.
bool FileInfo::matches(const struct stat& info) const {
  const FileInfo now = Of(info);
  return Exact && Size == now.Size && LastModified == now.LastModified &&
         LastModifiedNanos == now.LastModifiedNanos && Inode == now.Inode && ChangeTime == now.ChangeTime &&
         ChangeTimeNanos == now.ChangeTimeNanos;
}

bool UploadFileCheckpoint::isValid(const std::string& bucket, const std::string& key,
                                   const std::string& fileUrl, const struct stat& info) const {
  if (Bucket != bucket || Key != key) return false;
  if (FileUrl != fileUrl) return false;
  if (!FileInfo.matches(info)) return false;
  // An empty id means the upload was planned but not recorded as started, so there is nothing to
  // resume even if the file is unchanged.
  return !UploadId.empty();
}

bool DownloadFileCheckpoint::isValid(LocalFiles& files, const std::string& bucket, const std::string& key,
                                     const std::string& versionId, const std::string& fileUrl,
                                     const MetaContext& meta) const {
  if (Bucket != bucket || Key != key || VersionId != versionId) return false;
  if (FileUrl != fileUrl) return false;
  if (ObjectInfo.Size != meta.Size || ObjectInfo.ETag != meta.ETag) return false;
  // Compared in whole seconds, as the record keeps no finer time; a change within the same second
  // must show in the size or ETag.
  if (ObjectInfo.LastModified != assist::ToUnixSeconds(meta.LastModified)) return false;
  if (ObjectInfo.Size != TempFileInfo.Size) return false;
  struct stat st {};
  // The file system is asked last, once the names and object state agree, and never with an empty
  // path.
  if (TempFileInfo.TempFileUrl.empty() || files.statPath(TempFileInfo.TempFileUrl.c_str(), &st, true) != 0)
    return false;
  // For a 1000-byte object the temporary file must already be 1000 bytes long, however few parts
  // are done: progress is in IsCompleted, not in the length.
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == ObjectInfo.Size;
}

// The source must be unchanged, or the finished parts and the remaining ones would come from
// different contents; the destination is compared by name only.
bool CopyObjectCheckpoint::isValid(const std::string& srcBucket, const std::string& srcKey,
                                   const std::string& srcVersionId, const std::string& dstBucket,
                                   const std::string& dstKey, const MetaContext& srcMeta) const {
  if (SourceBucket != srcBucket || SourceKey != srcKey || SourceVersionId != srcVersionId ||
      DestinationBucket != dstBucket) {
    return false;
  }
  if (DestinationKey != dstKey) return false;
  if (ObjectInfo.Size != srcMeta.Size || ObjectInfo.ETag != srcMeta.ETag) return false;
  if (ObjectInfo.LastModified != assist::ToUnixSeconds(srcMeta.LastModified)) return false;
  return !UploadId.empty();
}

}  // namespace engine
