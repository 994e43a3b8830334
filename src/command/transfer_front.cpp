/*
 * Takes an upload, download or copy from its URLs and local paths to the engine call that moves
 * the data. The prepare and check methods come first: they refuse by printing a message and
 * returning an error, and fill output parameters that the run methods then take. Most run methods
 * pass a lambda to the transfer core, which deals with the buckets around it, while the prefix
 * download opens and closes its report files itself. Inside a run the order matters: the archive
 * folder comes before the parent folder objects, and those before the first object. The free
 * functions hold the path rules that these steps rely on.
 */
#include "command/transfer_front.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "assist/files.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/config_file.h"
#include "command/misc.h"
#include "command/report.h"
#include "command/transfer/download_folder_of.h"
#include "command/transfer/walk_hooks.h"
#include "command/value_map.h"
#include "engine/download_folder.h"
#include "engine/job.h"
#include "engine/local_files.h"
#include "engine/scan.h"
#include "engine/upload.h"
#include "progress/context.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::FileNotFoundError;
using assist::InitializingError;
using assist::InvalidArgsError;

using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;

namespace {

constexpr int kMaxCopyJobs = 10;
constexpr int kMaxCopyParallel = 10;

// An empty text stays empty, so a prefix that means the whole bucket does not turn into "/". "a"
// gives "a/", and "a/" is returned as it is.
std::string withSlash(const std::string& text) {
  return text.empty() || text.back() == '/' ? text : text + "/";
}

}  // namespace

bool namesFolder(const std::string& typedPath) {
  return !typedPath.empty() && (typedPath.back() == '/' || typedPath.back() == '\\');
}

assist::Result<LocalDestination> resolveLocalDestination(const std::string& absPath, bool asksFolder) {
  LocalDestination dest;
  dest.path = absPath;
  // Nothing there, or a folder on the way that cannot be looked into: the
  // run that makes or opens it says why.
  if (::lstat(absPath.c_str(), &dest.info) != 0) return dest;
  dest.exists = true;
  // `lstat` above reports the link itself, not its target, which is what lets this branch see a
  // link at all. A path that is no link keeps the spelling it was given.
  if (S_ISLNK(dest.info.st_mode)) {
    // The file system's own answer for the whole chain, ".." in a target
    // included: a spelling of the path worked out here could differ from it.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(absPath.c_str(), nullptr), &std::free);
    struct stat target {};
    if (!real || ::lstat(real.get(), &target) != 0) {
      // Saved at once, because building the message may change `errno`. It comes from `realpath`
      // when `real` is null, else from `lstat` on the resolved path.
      const int code = errno;
      if (code == ENOENT) {
        return Error::New(assist::Sprintf("Not writing through the dangling symbolic link [%s]", absPath));
      }
      return Error::New(
          assist::Sprintf("Cannot resolve the symbolic link [%s], %s", absPath, std::strerror(code)));
    }
    if (!S_ISDIR(target.st_mode) && !S_ISREG(target.st_mode)) {
      return Error::New(assist::Sprintf(
          "The symbolic link [%s] leads to [%s], which is neither a folder nor a regular file", absPath,
          real.get()));
    }
    dest.path = real.get();
    dest.info = target;
  }
  // Tested on the resolved status, so a link to a folder passes. A missing path has already
  // returned above and passes too, as a folder still to be made.
  if (asksFolder && !S_ISDIR(dest.info.st_mode)) {
    return Error::New(assist::Sprintf("Cannot download to [%s/], it is not a folder", absPath));
  }
  return dest;
}

assist::Result<LocalDestination> singleDownloadFile(const LocalDestination& dest,
                                                    const std::string& objectKey, bool asksFolder) {
  const auto notRegular = [](const std::string& path) {
    return Error::New(assist::Sprintf("Cannot replace [%s], it is not a regular file", path));
  };
  // An existing destination is judged by what it is, a missing one by `asksFolder`. For the key
  // "a/b.txt" and a missing "/d/new", `asksFolder` leads on to "/d/new/b.txt"; without it "/d/new"
  // itself is the file to write.
  if (!(dest.exists ? dest.folder() : asksFolder)) {
    if (dest.exists && !S_ISREG(dest.info.st_mode)) return notRegular(dest.path);
    return dest;
  }
  // The leaf is what follows the last slash: "a/b.txt" gives "b.txt", "b.txt" stays whole, and
  // "a/b/" gives an empty leaf.
  const size_t slash = objectKey.rfind('/');
  const std::string leaf = slash == std::string::npos ? objectKey : objectKey.substr(slash + 1);
  if (leaf.empty()) return dest;  // a folder key: the folder itself
  // Joined to the folder, these would name the folder itself or its parent instead of a file
  // inside it.
  if (leaf == "." || leaf == "..") {
    return Error::New(
        assist::Sprintf("Cannot download the key [%s] into the folder [%s]", objectKey, dest.path));
  }
  LocalDestination file;
  // The root already ends in a slash, so it is joined without a second one: "/" and "b.txt" give
  // "/b.txt", not "//b.txt".
  file.path = dest.path == "/" ? "/" + leaf : dest.path + "/" + leaf;
  // Nothing can lie in a folder that is not there yet, so there is nothing to resolve, and
  // `exists` stays false.
  if (!dest.exists) return file;
  auto resolved = resolveLocalDestination(file.path);
  if (!resolved.ok()) return resolved.error();
  // A folder there takes the file in turn, as the engine settles it.
  if (resolved->exists && !S_ISREG(resolved->info.st_mode) && !resolved->folder())
    return notRegular(file.path);
  return resolved;
}

Error prepareDownloadFolder(const LocalDestination& dest, bool dryRun, const std::string& shownPath,
                            const char* existsFormat) {
  // A dry run writes nothing: a missing folder is the one a real run makes.
  if (!dest.exists && dryRun) return Error();
  // For an existing destination the status taken earlier is used again. A folder made here needs a
  // fresh `lstat`, since `dest.info` was never filled for it and the folder test below would fail.
  struct stat info = dest.info;
  if (!dest.exists) {
    if (Error err = assist::MkdirAll(dest.path, 0777)) {
      printError(err);
      return InvalidArgsError;
    }
    if (::lstat(dest.path.c_str(), &info) != 0) {
      printError(assist::MakeOsError("lstat", dest.path, errno));
      return FileNotFoundError;
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    printf(std::string_view(existsFormat), shownPath);
    return InvalidArgsError;
  }
  return Error();
}

// The added slash keeps siblings apart: "/data/ab" is not inside "/data/a", but "/data/a/b" is.
// The root needs its own case, as "//" would be a prefix of no clean path.
bool pathInside(const std::string& inner, const std::string& outer) {
  if (inner == outer || outer == "/") return true;
  return assist::HasPrefix(inner, outer + "/");
}

// Compares twice, first the cleaned paths as written, then the resolved ones. A match as written
// is final, even if links lead the two apart; `Apart` needs both comparisons to find nothing.
ArchivePlace placeOfArchiveDir(const std::string& archiveDir, const std::string& source) {
  const std::string written = assist::CleanPath(archiveDir);
  const std::string cleanSource = assist::CleanPath(source);
  if (written == cleanSource) return ArchivePlace::Same;
  if (pathInside(written, cleanSource) || pathInside(cleanSource, written)) return ArchivePlace::Nested;
  const std::string archive = engine::resolvedPath(engine::systemFiles(), written);
  struct stat info {};
  // `stat` follows links, so a link to a folder counts as a folder and is resolved whole. Anything
  // else keeps its own name under its resolved parent: with "/s" a link to "/real", the file
  // "/s/f" becomes "/real/f", even when "f" is itself a link to a file elsewhere.
  const bool folder = ::stat(cleanSource.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  const std::string scanned =
      folder ? engine::resolvedPath(engine::systemFiles(), cleanSource)
             : assist::JoinPath(engine::resolvedPath(engine::systemFiles(), assist::DirName(cleanSource)),
                                assist::BaseName(cleanSource));
  if (archive == scanned) return ArchivePlace::Same;
  if (pathInside(archive, scanned) || pathInside(scanned, archive)) return ArchivePlace::Nested;
  return ArchivePlace::Apart;
}

// Both limits are inclusive: 10 passes and 11 is refused. Jobs are tested first, so a run over
// both limits prints only the message about jobs.
Error TransferFront::checkCopyLimits() const {
  if (core_.crr) return Error();
  if (rec_.jobs > kMaxCopyJobs) {
    printf("Error: The max jobs for copy is %d", kMaxCopyJobs);
    return InvalidArgsError;
  }
  if (par_.parallel > kMaxCopyParallel) {
    printf("Error: The max parallel for copy is %d", kMaxCopyParallel);
    return InvalidArgsError;
  }
  return Error();
}

bool TransferFront::sameEndpoint() const {
  return !core_.crr || configGet("endpointCrr") == configGet("endpoint");
}

Error TransferFront::checkArchiveDir(const std::string& sourcePath) const {
  if (par_.arcDir.empty()) return Error();
  auto abs = assist::AbsPath(sourcePath);
  // When no absolute path can be worked out, the text as given is compared instead, so the check
  // still runs.
  const std::string source = abs.ok() ? *abs : sourcePath;
  const std::string archive = assist::CleanPath(par_.arcDir);
  const ArchivePlace place = placeOfArchiveDir(archive, source);
  if (place == ArchivePlace::Same) {
    printf("Error: The folder to be uploaded and the archive dir are same!");
    return InvalidArgsError;
  }
  if (place == ArchivePlace::Nested) {
    printf("Error: The archive dir [%s] and the path to be uploaded [%s] are nested!", archive, source);
    return InvalidArgsError;
  }
  return Error();
}

Error TransferFront::makeArchiveDir() const {
  if (Error err = par_.ensureArchiveDirectory()) {
    printf("Error: The archive dir is not valid, %s", err.Text());
    return InvalidArgsError;
  }
  return Error();
}

Error TransferFront::checkCopyNotNested(const std::string& srcBucket, const std::string& srcKey,
                                        const std::string& dstBucket, const std::string& dstKey) const {
  if (srcBucket != dstBucket || !sameEndpoint()) return Error();
  // The URLs with "/" appended: either one holding the other is refused.
  const std::string srcUrl = withSlash(kCloudUrlScheme + srcBucket + "/" + srcKey);
  // The closing slashes keep "a" and "ab" from matching as URLs, while "a" and "a/b" do match.
  const std::string dstUrl = withSlash(kCloudUrlScheme + dstBucket + "/" + dstKey);
  bool nested = srcUrl.find(dstUrl) != std::string::npos || dstUrl.find(srcUrl) != std::string::npos;
  // The folder copy lists the source key unchanged (with -flat followed by
  // "/"): a destination that this listing covers would be listed too, and
  // its copies copied again.
  const std::string listPrefix = par_.flat ? withSlash(srcKey) : srcKey;
  // Without -flat the source key "a" also lists "ab", so that destination is refused here although
  // the URL test let it through. With -flat the prefix is "a/" and "ab" is allowed. An empty
  // source key is a prefix of every destination in the bucket, so it is refused whatever the
  // destination.
  if (assist::HasPrefix(dstKey, listPrefix)) nested = true;
  if (!nested) return Error();
  printf("The source cloud_url and the destination cloud_url are nested");
  return InvalidArgsError;
}

void TransferFront::writeParentFolders(const std::string& bucket, const std::string& objectKey) const {
  if (!par_.dryRun) core_.ensureParentFolder(bucket, objectKey);
}

Error TransferFront::bookSingleResult(Outcome result) {
  if (result != Outcome::Failed) {
    progress::AddSucceedCount(1);
    return Error();
  }
  progress::AddFailedCount(1);
  return ExecutedError;
}

Error TransferFront::finishSingleResult(Outcome result) const {
  // The warning is printed whatever the outcome and does not change the returned error.
  if (Error warning = par_.firstWarning()) printWarn(warning);
  return result == Outcome::Failed ? ExecutedError : Error();
}

Error TransferFront::uploadSingleFile(const std::string& path, const std::string& bucket,
                                      const std::string& objectKey, const struct stat& info,
                                      const ObjectParams& params, const std::string& link) {
  const std::string name = assist::BaseName(path);
  std::string fullKey = objectKey;
  // "docs/" with the file "a.txt" becomes "docs/a.txt", and an empty key becomes "a.txt". A key
  // such as "docs/b" is kept, which stores the file under another name.
  if (fullKey.empty() || fullKey.back() == '/') fullKey += name;
  ObjectJob job;
  job.object = {bucket, fullKey, ""};
  job.localPath = path;
  job.localStat = info;
  job.hasStat = true;
  // Built from the local file's name, not from the key, so renaming the object through its key
  // does not rename the archived file. An empty `arcPath` stands for no archiving.
  job.arcPath = par_.arcDir.empty() ? std::string() : par_.arcDir + "/" + name;
  job.throughLink = !link.empty();
  job.localLink = link;
  job.metadata = params.metadata;
  job.acl = params.acl;
  job.storageClass = params.sc;
  // Both branches make the archive folder, print the parameters, write the parent folders and
  // upload, in that order. They differ in the record mode, in the bucket step around the action
  // and in how the outcome is booked, so a change to the shared steps belongs in both.
  if (reports_.forceRecord) {
    // The lambda captures this method's locals by reference, `job` among them, so it must have run
    // by the time the method returns.
    return core_.ensureBucketsAndStartAction(
        {bucket},
        [&]() -> Error {
          if (Error err = makeArchiveDir()) return err;
          par_.printParams(true, true, true, false);
          writeParentFolders(bucket, objectKey);
          par_.recordStartFuncForUpload();
          job.recordMode = RecordMode::Both;
          return bookSingleResult(engine::uploadFile(par_.run(), job));
        },
        true);
  }
  if (Error err = makeArchiveDir()) return err;
  par_.printParams(false, true, true, false);
  writeParentFolders(bucket, objectKey);
  job.recordMode = RecordMode::Console;
  return finishSingleResult(engine::uploadFile(par_.run(), job));
}

Error TransferFront::uploadWithRecursive(const std::string& bucket, const std::string& objectKey,
                                         const std::string& folder, const std::string& relFolder,
                                         bool fromLink, const ObjectParams& params) {
  // Refused before the buckets are looked at and the action starts, so nothing has been made yet.
  if (Error err = checkArchiveDir(folder)) return err;
  return core_.ensureBucketsAndStartAction(
      {bucket},
      [&]() -> Error {
        if (Error err = makeArchiveDir()) return err;
        par_.printParams(true, true, true, false);
        assist::DoLog(assist::Level::INFO,
                      "Upload objects from local folder [%s] to cloud folder [%s] in the bucket [%s]", folder,
                      objectKey, bucket);
        writeParentFolders(bucket, objectKey);
        std::string keyPrefix = objectKey;
        std::string arcPrefix = par_.arcDir;
        // A linked folder keeps its own place below the key: "k" with `relFolder` "album" gives
        // "k/album", and an empty key gives "album". An empty archive prefix must stay empty, or
        // `relFolder` alone would pass for an archive path.
        if (fromLink) {
          keyPrefix = withSlash(keyPrefix) + relFolder;
          if (!arcPrefix.empty()) arcPrefix = withSlash(arcPrefix) + relFolder;
        }
        return uploadDir(par_.run(), bucket, keyPrefix, arcPrefix, folder, fromLink, params.metadata,
                         params.acl, params.sc);
      },
      false);
}

// `params` and `parts` are outputs and may be half filled on a refusal, so callers may use them
// only when no error comes back.
Error TransferFront::prepareUploadDestination(const std::string& dstUrl, ObjectParams& params,
                                              CloudUrlParts& parts) {
  params = core_.checkParams();
  if (!params.ok) return InvalidArgsError;
  parts = splitCloudUrl(dstUrl);
  if (parts.err) {
    printError(parts.err);
    return InvalidArgsError;
  }
  if (par_.verifyMd5) rec_.checkBucketVersion(parts.bucket);
  return Error();
}

Error TransferFront::prepareDownload(const std::string& cloudUrl, const std::string& localPath,
                                     std::string& absPath, CloudUrlParts& parts) {
  auto abs = assist::AbsPath(localPath);
  if (!abs.ok()) {
    printError(abs.error());
    return InvalidArgsError;
  }
  parts = splitCloudUrl(cloudUrl);
  if (parts.err) {
    printError(parts.err);
    return InvalidArgsError;
  }
  if (checkEmptyFolder(parts.bucket, parts.key, engine::RunKind::Download)) {
    printf("Error: Cannot download from [%s], the url contains empty folder", cloudUrl);
    return InvalidArgsError;
  }
  // Set only once the URL has passed its checks; a refused call leaves the caller's `absPath`
  // untouched.
  absPath = *abs;
  return Error();
}

Error TransferFront::localDestination(const std::string& absPath, bool asksFolder, LocalDestination& dest) {
  auto resolved = resolveLocalDestination(absPath, asksFolder);
  if (!resolved.ok()) {
    printError(resolved.error());
    return InvalidArgsError;
  }
  dest = std::move(*resolved);
  // The paths differ only when a link was followed. `text` is a reference into `reportRoots`, so
  // the assignment changes the stored entry itself.
  if (dest.path != absPath) {
    for (auto& [label, text] : reports_.reportRoots) {
      if (label == kDestinationRootLabel) text = dest.path;
    }
  }
  return Error();
}

Error TransferFront::prepareCopy(const std::string& srcUrl, const std::string& dstUrl, ObjectParams& params,
                                 CloudUrlParts& src, CloudUrlParts& dst) {
  // Compares the URLs as typed, before they are parsed. Equal texts are allowed under -crr when
  // the endpoints differ, since they then name two different objects.
  if (sameEndpoint() && srcUrl == dstUrl) {
    printf("The source url and the destination url are same!");
    return InvalidArgsError;
  }
  params = core_.checkParams();
  if (!params.ok) return InvalidArgsError;
  src = splitCloudUrl(srcUrl);
  if (src.err) {
    printError(src.err);
    return InvalidArgsError;
  }
  dst = splitCloudUrl(dstUrl);
  if (dst.err) {
    printError(dst.err);
    return InvalidArgsError;
  }
  // The client must exist before the run starts, so a failure here ends the command early. The
  // bucket version is looked up for the destination, and only for -crr copies.
  if (core_.crr) {
    if (!core_.createZekClientCrr()) return InitializingError;
    if (par_.verifyMd5) rec_.checkBucketVersion(dst.bucket);
  }
  return Error();
}

Error TransferFront::uploadFileList(const std::vector<std::string>& sources, const std::string& dstUrl) {
  const std::vector<std::string> paths = deduplicationFilePath(sources);
  if (Error err = assist::PathListNested(paths)) {
    printError(err);
    return InvalidArgsError;
  }
  // One path that clashes with the archive folder refuses the whole list, before the destination
  // is parsed or a bucket is touched.
  for (const std::string& path : paths) {
    if (Error err = checkArchiveDir(path)) return err;
  }
  ObjectParams params;
  CloudUrlParts parts;
  if (Error err = prepareUploadDestination(dstUrl, params, parts)) return err;
  const std::string bucket = parts.bucket;
  // Makes the key a folder prefix, so that "pics" and "a.jpg" meet as "pics/a.jpg" and not
  // "picsa.jpg". An empty key stays empty and the sources land at the top of the bucket.
  const std::string keyPrefix = withSlash(parts.key);
  frame_.printStart();
  return core_.ensureBucketsAndStartAction(
      {bucket},
      [&]() -> Error {
        if (Error err = makeArchiveDir()) return err;
        par_.printParams(true, true, true, false);
        writeParentFolders(bucket, keyPrefix);
        return uploadMultiFilesOrFolders(par_.run(), bucket, keyPrefix, paths, params.metadata, params.acl,
                                         params.sc);
      },
      false);
}

Error TransferFront::downloadWithRecursive(const std::string& bucket, const std::string& objectKey,
                                           const std::string& shownPath, const LocalDestination& dest,
                                           const char* existsFormat) {
  const std::string& folder = dest.path;
  // Done before the report files are opened, so a refused destination returns with no logger to
  // close.
  if (Error err = prepareDownloadFolder(dest, par_.dryRun, shownPath, existsFormat)) return err;
  if (Error err = reports_.ensureOutputDirectory()) {
    printError(err);
    return InvalidArgsError;
  }
  if (Error err = reports_.startLogger(true)) {
    printError(err);
    return InvalidArgsError;
  }
  // Closes the reports on every way out from here on. It is declared after `startLogger` has
  // succeeded, so a logger that failed to start is not ended, and its destructor runs only after
  // the download below has returned its result.
  struct Closer {
    ReportFiles* self;
    ~Closer() { self->endLogger(); }
  } closeReports{&reports_};
  par_.printParams(true, true, false, true);
  assist::DoLog(assist::Level::INFO,
                "Download objects from cloud folder [%s] in the bucket [%s] to local folder [%s] ", objectKey,
                bucket, folder);
  return downloadFolderOf(core_, bucket, objectKey, folder);
}

Error TransferFront::copyWithRecursive(const std::string& srcBucket, const std::string& srcKey,
                                       const std::string& dstBucket, const std::string& dstKey,
                                       const ObjectParams& params) {
  // One action serves both endings below, with -crr and without. It captures by reference, so it
  // must run before this method returns.
  const ParallelContext::RunAction run = [&]() -> Error {
    par_.printParams(true, core_.crr, false, false);
    assist::DoLog(
        assist::Level::INFO,
        "Copy objects from cloud folder [%s] in the bucket [%s] to cloud folder [%s] in the bucket [%s] ",
        srcKey, srcBucket, dstKey, dstBucket);
    ObjectJob job;
    job.object = {srcBucket, srcKey, ""};
    job.destination = {dstBucket, dstKey, ""};
    job.metadata = params.metadata;
    job.acl = params.acl;
    job.storageClass = params.sc;
    // Taken before the hooks are built, because they keep this time as the start of the end
    // metrics.
    const assist::TimePoint start = par_.recordStartFuncForCopy();
    engine::WalkHooks hooks = commandWalkHooks(core_, srcBucket, start);
    // The destination's folder objects once the listing found an object to
    // copy, and before its copy: a missing or empty prefix writes nothing.
    hooks.beforeFirstJob = [&] { writeParentFolders(dstBucket, dstKey); };
    return engine::copyDir(par_.run(), job, hooks);
  };
  if (core_.crr) return core_.ensureBucketsAndStartActionCrr(srcBucket, dstBucket, run, false);
  // A location mismatch refuses the copy before the action is started; a -crr copy has returned
  // above and skips this comparison.
  if (!core_.compareLocation(srcBucket, dstBucket)) return InvalidArgsError;
  return core_.ensureBucketsAndStartAction({srcBucket, dstBucket}, run, false);
}

assist::Result<std::vector<std::string>> readSourceListFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(std::strerror(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure: the same read is tried again and the
      // content gathered so far is kept.
      if (errno == EINTR) continue;
      // The error is built before `close`, which may overwrite `errno`.
      Error err = Error::New(std::strerror(errno));
      ::close(fd);
      return err;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  for (const std::string& line : assist::Split(content, "\n")) {
    // Trimming also removes the "\r" that splitting at "\n" leaves on lines ending in "\r\n".
    std::string trimmed = assist::TrimSpace(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

std::vector<std::string> deduplicationFilePath(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    std::string path = assist::TrimSpace(text);
    if (path.empty()) continue;
    if (auto abs = assist::AbsPath(path); abs.ok()) path = *abs;
    // `insert` reports true only for a path not seen before, so the first place in the list wins.
    // In "/w", the texts "a.txt" and "/w/a.txt" give one entry. Paths are compared as text, so two
    // links to one file remain two entries.
    if (seen.insert(path).second) out.push_back(path);
  }
  return out;
}

}  // namespace command
