// The local folder scan of folder uploads: scans one local folder and hands
// every entry, with its object key and archive path, to a callback that
// filters it and submits its upload.
//
// Two ways of scanning exist. The sequential scan runs on the caller's thread,
// depth first, a folder before its entries and the entries of a folder in
// ascending byte order of their names; it holds the name lists of the folders
// along its current path only. The pool scan reads one folder per task on a
// scan pool that lets at most `concurrency` folders be read at once; entries
// come in the file system's order and the callback runs on the pool's threads
// concurrently. Following symbolic links (`link`) always scans sequentially.
//
// Both keep an explicit stack of the folders being descended, never the call
// stack, so a tree of any depth is scanned in bounded stack space. Each
// descended folder is known by its (device, inode) identity: a folder that is
// already on the chain from the root to it closes a loop (a symbolic link, or
// a bind mount of an ancestor) and is not entered, so every scan ends.
//
// An entry that cannot be examined (gone since its folder was read, a link
// that leads nowhere, a folder that cannot be read) is handed over as a
// failed entry and the scan goes on with the next one.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "assist/error.h"

namespace concurrent {
class Pool;
}

namespace engine {

class LocalFiles;

// State of a folder scan: its pool and the first error of its jobs.
struct ScanContext {
  std::shared_ptr<concurrent::Pool> scanPool;
  std::atomic<int32_t> scanErrorFlag{0};

  // Keeps `err` when it is the first error of the scan.
  void setScanError(const assist::Error& err);
  assist::Error getScanError() const;
  void resetScan();

 private:
  mutable std::mutex scanErrorMutex_;
  assist::Error scanError_;
};

enum class ScanEntryKind {
  File,     // a file to upload
  Folder,   // a folder: one folder object
  Failed,   // could not be examined: a failure before upload (`err` says why)
  Skipped,  // left out on purpose: `err` is the warning to record
};

struct ScanEntry {
  ScanEntryKind kind = ScanEntryKind::File;
  // The path to read: as scanned, or for a symbolic link followed with `link`
  // the end of its chain.
  std::string path;
  // For an entry that is itself a symbolic link: the link's path.
  std::string linkPath;
  // The object key; a folder's key ends in "/". For a failed or skipped entry
  // the key its upload would have had.
  std::string key;
  // The archive path: the archive prefix followed by the same relative part
  // as the key; empty without an archive prefix.
  std::string archivePath;
  // File and Folder: the status of `path` as seen by the scan (a followed
  // link gives its target's status, never the link's own).
  struct stat info {};
  // Failed: the reason; Skipped: the warning.
  assist::Error err;
  // The entry was reached through a symbolic link of the scanned tree.
  bool viaLink = false;
  // A file below a folder reached through a symbolic link that `link`
  // followed (the scanned folder itself with `fromLink`): its path is in the
  // link's target, which may lie outside the scanned tree.
  bool belowLink = false;
};

struct ScanOptions {
  std::string keyPrefix;      // "/" is added when missing
  std::string archivePrefix;  // empty: no archiving
  // `-flat`: the scanned folder's own name is not put in front of keys.
  bool flat = false;
  // `-link`: symbolic links are followed. A link to a file is the file at the
  // end of its chain, a link to a folder is scanned under the link's key.
  // Without it, a link to a folder is one folder entry that is not entered
  // and any other link is skipped with a warning.
  bool link = false;
  // The folder was reached through a symbolic link whose name already ends
  // the key prefix and the archive prefix: its own name is not added.
  bool fromLink = false;
  // The sequential scan (`memoryEconomicalScanForUpload`); otherwise the pool
  // scan, unless `link` is set.
  bool sequential = true;
  // `panicForSymbolicLinkCircle`: the first loop of symbolic links ends the
  // scan with its error (see IsLinkLoopError).
  bool panicOnLinkLoop = false;
  // The archive folder of the run (-arcDir, as the user gave it), empty
  // for none: a link that `link` would follow to that folder, into it or
  // to a folder holding it is a failed entry and is not followed, as the
  // check of the uploaded path refuses such a folder: archived files would
  // be uploaded again.
  std::string archiveDir;
  // Pool scan: folders read at once; 0 or less, the number of processors.
  int concurrency = 0;
  // The run's abort flag; when it is 1 the pool scan reads no more folders.
  const std::atomic<int32_t>* abort = nullptr;
  // The run's local files (TransferRun::files); none: the system's.
  LocalFiles* files = nullptr;
};

// The callback of a scan. Sequential scan: an error it returns ends the scan
// and is the scan's result. Pool scan: it is called from several threads at
// once, and an error it returns is logged and the scan goes on.
using ScanCallback = std::function<assist::Error(const ScanEntry& entry)>;

// Scans `folder` (absolute, or the resolved target of a symbolic link) and
// hands each entry to `onEntry`. Failed entries that the scan itself finds
// (an entry or folder that cannot be examined or read, a loop) are also kept
// as scan errors in `ctx` (the first one wins); a symbolic link that leads
// nowhere is only a failed entry. In the pool scan an exception thrown by the
// callback ends that folder's task and becomes a scan error. The pool scan's
// pool is kept in `ctx.scanPool` while it runs. Returns the error that ended a sequential
// scan, a loop error with `panicOnLinkLoop`, or else the first scan error.
assist::Error scanLocalFolder(const std::string& folder, const ScanOptions& options,
                              const ScanCallback& onEntry, ScanContext& ctx);

// `path` (absolute) as the file system reaches it: its longest part that
// exists resolved (realpath), the rest as written, which a folder made there
// later extends. Empty for an empty path.
std::string resolvedPath(LocalFiles& files, const std::string& path);

// Whether `err` reports a loop of folders (its text is the loop message).
bool IsLinkLoopError(const assist::Error& err);

}  // namespace engine
