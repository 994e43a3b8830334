// The front parts that cp and sync share before they hand objects to the
// transfer engine: the copy limits, the checks of archive folders and of
// folder copies within one bucket, the list of sources of a multi-source
// upload, and the runs of one file, one local folder, one prefix download
// and one prefix copy with their report files.
//
// A command holds a TransferFront after its TransferCore (transfer_command.h)
// and calls these from its action once `prepareOptions` has run.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "command/cloud_url.h"
#include "command/transfer/transfer_command.h"

namespace command {

// A local destination of a download as the user named it, resolved as cp
// resolves it. A symbolic link there (through any chain of links) is what it
// leads to when that is a folder or a regular file: a `Downloads` kept on
// another disk is that folder, and a link to a file has that file replaced,
// the link kept. Links below the destination are the engine's to refuse.
struct LocalDestination {
  std::string path;     // absolute: the folder or file the run writes
  bool exists = false;  // `info` holds the status of `path` (the target's for a link)
  struct stat info {};
  bool folder() const { return exists && S_ISDIR(info.st_mode); }
};

// Whether the user's text of a local path asks for a folder: it ends in "/"
// (or a backslash, as typed on other systems).
bool namesFolder(const std::string& typedPath);

// The destination `absPath` (absolute, as the user gave it) resolved once,
// before anything below it is looked at. Refused, naming the path as given,
// as cp refuses it and with the link left as it is: a dangling link (its
// target would be made, or the link replaced), a loop or a link that cannot
// be resolved, a link to anything but a folder or a regular file (a fifo
// would be opened for writing), and, when the user's text `asksFolder`, a
// name that is there and is no folder.
assist::Result<LocalDestination> resolveLocalDestination(const std::string& absPath, bool asksFolder = false);

// Where the archive folder `archiveDir` lies against the uploaded path
// `source` (both absolute), as written and on the file system, whatever the
// paths look like: each resolved through its links (the archive folder through its
// nearest existing folder, the rest of its path as written; the source
// through its folder, and through itself where it leads to a folder, which
// is what the run scans), then compared. A link to a folder inside the
// source names another path, and so may a folder on the way to either.
enum class ArchivePlace { Apart, Same, Nested };
ArchivePlace placeOfArchiveDir(const std::string& archiveDir, const std::string& source);

// The file that the download of the one object `objectKey` writes at `dest`:
// in a folder, the key's last element there (the folder itself for a folder
// key), resolved in turn as the destination is, so that `-u` compares the
// very file the download would replace; else `dest` itself. A missing
// destination is a folder to make when `asksFolder`. Refused: a last element
// "." or "..", and a fifo, socket or device where the file goes.
assist::Result<LocalDestination> singleDownloadFile(const LocalDestination& dest,
                                                    const std::string& objectKey, bool asksFolder);

// The folder of a prefix download at `dest`, made when missing (a dry run
// makes nothing and takes the missing folder as the one a real run makes):
// its status, or the refusal printed, `existsFormat` naming `shownPath` for a
// destination that is there and is no folder.
assist::Error prepareDownloadFolder(const LocalDestination& dest, bool dryRun, const std::string& shownPath,
                                    const char* existsFormat);

class TransferFront {
 public:
  TransferFront(DefaultCommand& frame, ReportFiles& reports, Recursion& rec, ParallelContext& par,
                TransferCore& core)
      : frame_(frame), reports_(reports), rec_(rec), par_(par), core_(core) {}
  TransferFront(const TransferFront&) = delete;
  TransferFront& operator=(const TransferFront&) = delete;

  // A server-side copy (no -crr) allows at most 10 jobs and 10 parallel
  // parts, as settled by prepareOptions: InvalidArgsError after printing.
  assist::Error checkCopyLimits() const;

  // Whether source and destination are served by one endpoint: always
  // without -crr, and with it when endpointCrr names the main endpoint.
  bool sameEndpoint() const;

  // Refuses an archive folder (-arcDir, absolute once settled) that is the
  // uploaded path, lies inside it or holds it, as written or where its
  // links lead (placeOfArchiveDir): archived files would be uploaded again
  // by the next run, or the source moved into itself. InvalidArgsError
  // after printing; no error without -arcDir.
  assist::Error checkArchiveDir(const std::string& sourcePath) const;

  // Makes the archive folder (ParallelContext::ensureArchiveDirectory) just
  // before the upload, once every check of the run has passed:
  // InvalidArgsError after printing when it cannot be made.
  assist::Error makeArchiveDir() const;

  // Refuses a folder copy within one bucket of one endpoint whose
  // destination lies in the prefix the copy lists (so that it would list
  // its own copies), or whose source lies in the destination: prints "The
  // source cloud_url and the destination cloud_url are nested" and gives
  // InvalidArgsError.
  assist::Error checkCopyNotNested(const std::string& srcBucket, const std::string& srcKey,
                                   const std::string& dstBucket, const std::string& dstKey) const;

  // The destination of an upload: the object options and the parts of
  // `dstUrl`; with -vmd5 the bucket's version is checked. InvalidArgsError
  // after printing.
  assist::Error prepareUploadDestination(const std::string& dstUrl, ObjectParams& params,
                                         CloudUrlParts& parts);

  // The start of a download: the absolute local path and the parts of the
  // cloud URL; a URL with an empty folder is refused. InvalidArgsError after
  // printing.
  assist::Error prepareDownload(const std::string& cloudUrl, const std::string& localPath,
                                std::string& absPath, CloudUrlParts& parts);

  // The destination of a download resolved by resolveLocalDestination (a
  // refusal is printed: InvalidArgsError); the run's reports then name what
  // it resolved to as their destination root, as their items do, so that a
  // re-run writes where this run did, whatever the link names later.
  assist::Error localDestination(const std::string& absPath, bool asksFolder, LocalDestination& dest);

  // The start of a copy: an object copied onto itself is refused, then the
  // object options, both URLs and, with -crr, the source endpoint's client
  // (InitializingError when it cannot be built).
  assist::Error prepareCopy(const std::string& srcUrl, const std::string& dstUrl, ObjectParams& params,
                            CloudUrlParts& src, CloudUrlParts& dst);

  // The upload of one file: the key completed with the file's name when it
  // is empty or ends in "/", the archive path inside -arcDir, then the
  // parent folder objects of `objectKey` and the engine's upload, with
  // report files under -fr, else on the console. `link`: the link given as
  // the source when -link followed it to `path`; its archive is a copy and
  // only the link goes.
  assist::Error uploadSingleFile(const std::string& path, const std::string& bucket,
                                 const std::string& objectKey, const struct stat& info,
                                 const ObjectParams& params, const std::string& link = std::string());

  // The folder upload run: report files, the parent folder objects of
  // `objectKey`, then the engine's folder upload.
  // A linked folder adds `relFolder` below the key and the archive folder.
  assist::Error uploadWithRecursive(const std::string& bucket, const std::string& objectKey,
                                    const std::string& folder, const std::string& relFolder, bool fromLink,
                                    const ObjectParams& params);

  // The list upload (-msm): de-duplicated absolute paths, none inside
  // another, uploaded under the destination prefix with report files.
  assist::Error uploadFileList(const std::vector<std::string>& sources, const std::string& dstUrl);

  // The prefix download run into `dest` (created when missing): report
  // files, then the engine's folder download. `existsFormat` is the message
  // for a destination that exists and is no folder; it names `shownPath`,
  // the path as the user gave it (absolute).
  assist::Error downloadWithRecursive(const std::string& bucket, const std::string& objectKey,
                                      const std::string& shownPath, const LocalDestination& dest,
                                      const char* existsFormat);

  // The prefix copy run: the location check (without -crr), report files,
  // then the engine's folder copy, which writes the parent folder objects of
  // `dstKey` only once its listing has found an object to copy.
  assist::Error copyWithRecursive(const std::string& srcBucket, const std::string& srcKey,
                                  const std::string& dstBucket, const std::string& dstKey,
                                  const ObjectParams& params);

  // The empty folder objects above a destination key (ensureParentFolder),
  // written only once every check of the run has passed, just before the
  // transfer: a refused run and a dry run write nothing to the bucket.
  void writeParentFolders(const std::string& bucket, const std::string& objectKey) const;

  // Books the result of a single object run with -fr: done or skipped count
  // as succeeded, a failure as failed and gives ExecutedError.
  static assist::Error bookSingleResult(engine::Outcome result);
  // The end of a single object run without -fr: the first warning of the
  // run, then ExecutedError for a failure.
  assist::Error finishSingleResult(engine::Outcome result) const;

 private:
  DefaultCommand& frame_;
  ReportFiles& reports_;
  Recursion& rec_;
  ParallelContext& par_;
  TransferCore& core_;
};

// The lines of a list file of local paths: trimmed, empty ones left out,
// "\n" or "\r\n" line ends, a last line without one. Unlike a plain line
// reader, an error while reading (not only while opening) fails the whole
// list: a truncated list would upload only part of what was asked.
assist::Result<std::vector<std::string>> readSourceListFile(const std::string& path);

// The texts of a source list trimmed, made absolute (kept as trimmed when
// that fails), empty ones left out, each path once in its first place.
std::vector<std::string> deduplicationFilePath(const std::vector<std::string>& texts);

// Whether `inner` is `outer` or lies below it (both absolute and clean).
bool pathInside(const std::string& inner, const std::string& outer);

// The constructors of the registry.
std::shared_ptr<Command> initCp();
std::shared_ptr<Command> initSync();

}  // namespace command
