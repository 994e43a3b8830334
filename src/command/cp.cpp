// The cp command: upload, download or copy one object or, with -r, a whole
// folder or prefix (cp_folder.cpp), and lists of local paths (-msm).
#include "command/cp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assist/files.h"
#include "assist/strings.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/recover.h"
#include "command/value_map.h"
#include "engine/download.h"
#include "engine/job.h"

namespace command {

using assist::Error;
using assist::FileNotFoundError;
using assist::InterruptedError;
using assist::InvalidArgsError;

using engine::ObjectJob;
using engine::RecordMode;

namespace {

// The part of a key after its last slash: "a/b.txt" gives "b.txt", a key without a slash comes
// back whole, and one that ends in a slash gives an empty text.
std::string lastComponent(const std::string& objectKey) {
  const size_t slash = objectKey.rfind('/');
  return slash == std::string::npos ? objectKey : objectKey.substr(slash + 1);
}

// A name missing from the map counts as switched off. The lookup goes through find, so asking
// never adds an entry.
bool globalOn(const FeatureMap& globals, const std::string& name) {
  auto it = globals.find(name);
  return it != globals.end() && it->second;
}

}  // namespace

// Besides the help texts, this loads the two feature maps that define() and help() consult later,
// so both can rely on them being filled.
CpCommand::CpCommand() {
  key = "cp";
  usage = std::vector<std::string>{"file_url cloud_url [options...]", "cloud_url file_url [options...]",
                                   "cloud_url cloud_url [options...]"};
  description = "upload, download or copy objects";
  additional = false;
  // The lookup goes by `key`, which therefore has to be assigned before this line.
  std::tie(constraints_, globals_) = getFeatureConstrains(key);
}

// Binds the options to fields of the composed parts and of this class. action() and the branches
// below it read those fields directly, so the flags must be defined and parsed before action()
// runs.
void CpCommand::define() {
  core_.init();
  core_.defineBasic(constraints_, globals_);
  assist::FlagSet& fs = *flagSet;
  defineOptions(fs, {&reports_, &rec_, &par_},
                {Option::Recursive, Option::Force, Option::Update, Option::Flat, Option::Snapshot});
  defineVersionId(fs, core_.versionId);
  fs.Int("msm", &multiSourceMode, 0);
  fs.Bool("clear", &clear, false);
  StringFlagSet(fs, constraints_, &core_.rec, "recover", "");
}

// Chooses the branch of the run: re-run, upload, download or copy. The URLs, the parallel options
// and the payer are checked first, so a bad value ends the command before a transfer branch is
// entered.
Error CpCommand::action() {
  const std::vector<std::string> args = flagSet->Args();
  // A transfer needs a source and a destination. With fewer arguments only -recover makes sense,
  // and a single leftover argument is then not looked at; without -recover the help is shown and
  // the call fails.
  if (args.size() < 2) {
    if (!core_.rec.empty()) return doRecoverFromCp();
    showHelp();
    printf("Error: Invalid args, please refer to help doc");
    return InvalidArgsError;
  }
  const TransferCore::Urls urls = core_.prepareUrls(args);
  if (urls.err) {
    printError(urls.err);
    return InvalidArgsError;
  }
  if (!par_.prepareOptions()) return InvalidArgsError;
  // An empty payer means none was given and is accepted. Otherwise only the validity of the text
  // matters here; the converted value is not kept.
  if (!payer.empty() && !getRequestPayerType(payer).ok) return InvalidArgsError;
  if (urls.mode == engine::RunKind::Upload) return doUpload(urls.src, urls.dst);
  if (urls.mode == engine::RunKind::Download) return doDownload(urls.src, urls.dst);
  // What is neither upload nor download is a copy, the one mode with limits of its own to pass
  // before it starts.
  if (Error err = front_.checkCopyLimits()) return err;
  return doCopy(urls.src, urls.dst);
}

// --- upload ------------------------------------------------------------------

CpCommand::SymlinkSource CpCommand::getModeSymlinkStat(const std::string& absPath, const struct stat& info) {
  // Decides what an upload of a symbolic link works on. With -link the link is resolved and the
  // real path and status take its place; without it the path stays that of the link and at most
  // the status changes. doUpload calls this for links only.
  SymlinkSource out;
  out.path = absPath;
  out.info = info;
  if (core_.link) {
    const assist::RealPath real = assist::GetRealPath(absPath);
    // Both the resolved path and its status are needed below. When the status is missing but no
    // error came with it, a fixed text is printed, so the user still sees a reason.
    if (!real.ok() || !real.info) {
      printError(real.err ? real.err : Error::New("No such file or directory"));
      out.err = FileNotFoundError;
      return out;
    }
    out.path = real.path;
    out.info = *real.info;
    if (S_ISDIR(out.info.st_mode)) {
      // A linked folder is uploaded from its real location, yet its objects are to be named after
      // the link. relFolder carries that name to uploadWithRecursive; with -flat it stays empty
      // because the parent folder is left out of the keys.
      out.fromLink = true;
      out.relFolder = par_.flat ? std::string() : core_.getRelativeFolder(absPath);
      // The map leads from the real folder back to the link: for a link /data/l to /mnt/real it
      // holds "/mnt/real" -> "/data/l/". The lock is the map's own and has to be held for every
      // change.
      std::lock_guard<std::mutex> lock(core_.folderMapLock);
      core_.folderMap[real.path] = absPath + "/";
    } else {
      out.link = absPath;
    }
    return out;
  }
  // The status passed in describes the link itself, while stat follows it. Only a folder behind
  // the link replaces the status, which sends doUpload down its folder branch. A link to a file,
  // or one whose target is gone, keeps the link's own status and is handled as a single file.
  struct stat target {};
  if (::stat(absPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) out.info = target;
  return out;
}

// Uploads from a list (-msm) return early through uploadFileList, so the steps from the absolute
// path onwards concern a single source only. There the order is: find the source, resolve a link,
// check the archive folder and the destination, ask the user, then upload.
Error CpCommand::doUpload(const std::string& source, const std::string& dstUrl) {
  // The roots are set from the raw argument for both list forms, before the list is read or split.
  if (multiSourceMode == 1 || multiSourceMode == 2) core_.setSourceListRoots(source, multiSourceMode);
  if (multiSourceMode == 2) {
    auto list = readSourceListFile(source);
    if (!list.ok()) {
      printf("Error: Cannot upload to [%s], get upload file list from [%s] encountering error, [%s].", dstUrl,
             source, list.error().Text());
      return FileNotFoundError;
    }
    return front_.uploadFileList(*list, dstUrl);
  }
  // The argument is cut at each comma, so "a,b/c" names the two sources "a" and "b/c"; a comma
  // that belongs to a file name cuts it as well.
  if (multiSourceMode == 1) return front_.uploadFileList(assist::Split(source, ","), dstUrl);
  // Only 0, the default, goes on to the single source below; a value such as 3 or -1 is refused.
  if (multiSourceMode != 0) {
    printf("Error: Invalid msm [%d], possible values are:[1|2]", multiSourceMode);
    return InvalidArgsError;
  }

  auto abs = assist::AbsPath(source);
  if (!abs.ok()) {
    printError(abs.error());
    return InvalidArgsError;
  }
  // lstat does not follow links, so a symbolic link is still recognisable as one in the test
  // below. With stat the link handling would never be reached.
  struct stat info {};
  if (::lstat(abs->c_str(), &info) != 0) {
    printError(Error::New(assist::Sprintf("lstat %s: %s", *abs, std::strerror(errno))));
    return FileNotFoundError;
  }
  // For a source that is no link these two fields are enough: the link and the relative folder
  // stay empty and fromLink stays false, which is what the upload calls at the end expect.
  SymlinkSource src;
  src.path = *abs;
  src.info = info;
  if (S_ISLNK(info.st_mode)) {
    src = getModeSymlinkStat(*abs, info);
    // The message was already printed where the problem was found, so the error is only passed on.
    if (src.err) return src.err;
  }
  // The check takes the path after link handling, so with -link it sees the real location and not
  // the link.
  if (Error err = front_.checkArchiveDir(src.path)) return err;

  ObjectParams params;
  CloudUrlParts parts;
  if (Error err = front_.prepareUploadDestination(dstUrl, params, parts)) return err;
  printStart();
  // The status tested is the one link handling left behind, so a link to a folder needs -r too,
  // whether or not -link is given.
  if (S_ISDIR(src.info.st_mode) && !rec_.recursive) {
    printf("Error: Must pass -r to upload folder!");
    return InvalidArgsError;
  }
  // Archiving changes the source side, so it is confirmed before anything is uploaded. With -f the
  // question is skipped; a refusal ends the command with InterruptedError.
  if (!par_.arcDir.empty() && !rec_.force) {
    if (!confirm("Do you want archive source path [%s] to archive path [%s] ? Please input (y/n) to confirm:",
                 src.path, par_.arcDir)) {
      return InterruptedError;
    }
  }
  // For a file reached through -link, src.link names the link while src.path names the real file;
  // in the other cases src.link is empty.
  if (!S_ISDIR(src.info.st_mode))
    return front_.uploadSingleFile(src.path, parts.bucket, parts.key, src.info, params, src.link);
  return front_.uploadWithRecursive(parts.bucket, parts.key, src.path, src.relFolder, src.fromLink, params);
}

// --- download ------------------------------------------------------------------

Error CpCommand::doDownload(const std::string& cloudUrl, const std::string& localPath) {
  // prepareDownload fills both the absolute path and the bucket and key; nothing below may use
  // them if it failed.
  std::string absPath;
  CloudUrlParts parts;
  if (Error err = front_.prepareDownload(cloudUrl, localPath, absPath, parts)) return err;
  printStart();
  // A trailing slash matters to one object's download only: a folder run
  // refuses whatever is there and is no folder.
  LocalDestination dest;
  if (Error err = front_.localDestination(absPath, !rec_.recursive && namesFolder(localPath), dest))
    return err;
  // The single download also gets the path as typed, since it has to test once more whether the
  // user named a folder.
  if (!rec_.recursive) return doDownloadWithoutRecursive(parts.bucket, parts.key, absPath, localPath, dest);
  return downloadFolder(parts.bucket, parts.key, absPath, dest);
}

// Downloads one object. The target file is settled first, then a job is filled and run, either
// with record files (-fr) or with console output only. The two ways differ in the bucket check,
// the record mode and the function that turns the result into the exit error.
Error CpCommand::doDownloadWithoutRecursive(const std::string& bucket, const std::string& objectKey,
                                            const std::string& absPath, const std::string& typedPath,
                                            const LocalDestination& dest) {
  // A URL that names only a bucket gets here with an empty key; without -r there is no object to
  // fetch.
  if (objectKey.empty()) {
    printf("Error: The object key is empty!");
    return InvalidArgsError;
  }
  // A key that ends in a slash stands for a folder object, so the user may have forgotten -r.
  // Answering no counts as a normal end and returns no error, unlike the archive question in
  // doUpload.
  if (objectKey.back() == '/' && !rec_.force) {
    if (!confirm("Do you forget pass \"-r\" to recursively download? \nThis command will only "
                 "download a empty folder as [%s]. Please input (y/n) to confirm:",
                 absPath)) {
      return Error();
    }
  }
  // The file the download replaces, in a folder too, is what -u compares
  // with, as when its path is given.
  auto file = singleDownloadFile(dest, objectKey, namesFolder(typedPath));
  if (!file.ok()) {
    printError(file.error());
    return InvalidArgsError;
  }
  const std::string& filePath = file->path;
  // The pointer leads into `file`, so it is valid only while that result lives. Null means there
  // is no local file yet.
  const struct stat* fileStat = file->exists ? &file->info : nullptr;
  ObjectJob job;
  job.object = {bucket, objectKey, core_.versionId};
  job.localPath = filePath;
  if (fileStat) job.localStat = *fileStat;
  // hasStat tells the job whether localStat was filled; without it an untouched localStat could
  // not be told from a real status.
  job.hasStat = fileStat != nullptr;
  // The action below refers to `job` and other locals by reference, so it has to run before this
  // function returns. The record files are started inside it, that is, only if the action is run
  // at all.
  if (reports_.forceRecord) {
    return core_.ensureBucketsAndStartAction(
        {bucket},
        [&]() -> Error {
          par_.printParams(true, true, false, true);
          par_.recordStartFuncForDownload();
          job.recordMode = RecordMode::Both;
          return front_.bookSingleResult(engine::downloadFile(par_.run(), job));
        },
        true);
  }
  // Without -fr the download starts directly, with no bucket check in this function, and the
  // result goes to the console alone.
  par_.printParams(false, true, false, true);
  job.recordMode = RecordMode::Console;
  return front_.finishSingleResult(engine::downloadFile(par_.run(), job));
}

// --- copy ----------------------------------------------------------------------

Error CpCommand::doCopy(const std::string& srcUrl, const std::string& dstUrl) {
  // Both URLs are split and the object parameters filled before anything is printed or copied. The
  // nesting check applies to folder copies only, as one object cannot list its own copy again.
  ObjectParams params;
  CloudUrlParts src;
  CloudUrlParts dst;
  if (Error err = front_.prepareCopy(srcUrl, dstUrl, params, src, dst)) return err;
  if (rec_.recursive) {
    if (Error err = front_.checkCopyNotNested(src.bucket, src.key, dst.bucket, dst.key)) return err;
  }
  printStart();
  if (!rec_.recursive) return doCopyWithoutRecursive(src.bucket, dst.bucket, src.key, dst.key, params);
  return front_.copyWithRecursive(src.bucket, src.key, dst.bucket, dst.key, params);
}

// Copies one object, in the same two ways as the single download: console only, or with record
// files under -fr. The job is built inside copyOne, so both ways run the same copy and differ only
// in the record mode.
Error CpCommand::doCopyWithoutRecursive(const std::string& srcBucket, const std::string& dstBucket,
                                        const std::string& srcKey, const std::string& dstKeyArg,
                                        const ObjectParams& params) {
  if (srcKey.empty()) {
    printf("Error: The source object key is empty!");
    return InvalidArgsError;
  }
  std::string dstKey = dstKeyArg;
  // An empty destination key or one ending in a slash names a place, so the source's last
  // component is added: "a/b.txt" to "docs/" gives "docs/b.txt", and to an empty key "b.txt". A
  // destination "docs" is taken as the object's full name.
  if (dstKey.empty() || dstKey.back() == '/') dstKey += lastComponent(srcKey);
  // The destination's folder objects are written once the source is found,
  // so that a copy of a missing object writes nothing.
  const auto copyOne = [&](RecordMode recordMode) {
    // The folders are derived from the destination as the user gave it, not from the completed
    // key. The copy functions receive this as a callback, which lets them decide when it runs.
    const auto writeFolders = [&] { front_.writeParentFolders(dstBucket, dstKeyArg); };
    ObjectJob job;
    // The version applies to the source alone; the destination's version is left empty.
    job.object = {srcBucket, srcKey, core_.versionId};
    job.destination = {dstBucket, dstKey, ""};
    job.metadata = params.metadata;
    job.acl = params.acl;
    job.storageClass = params.sc;
    job.recordMode = recordMode;
    return core_.crr ? copyObjectCrr(par_.run(), job, writeFolders)
                     : copyObject(par_.run(), job, writeFolders);
  };
  if (!reports_.forceRecord) {
    par_.printParams(false, core_.crr, false, false);
    return front_.finishSingleResult(copyOne(RecordMode::Console));
  }
  // Wrapped as an action so that the bucket checks below come first and the records are started
  // only when it runs. It holds references to locals and must not be kept beyond this call.
  const ParallelContext::RunAction run = [&]() -> Error {
    par_.printParams(true, core_.crr, false, false);
    par_.recordStartFuncForCopy();
    return front_.bookSingleResult(copyOne(RecordMode::Both));
  };
  // With -crr source and destination buckets are passed separately and no location comparison is
  // made. An ordinary copy must pass compareLocation first, then has both buckets checked
  // together.
  if (core_.crr) return core_.ensureBucketsAndStartActionCrr(srcBucket, dstBucket, run, true);
  if (!core_.compareLocation(srcBucket, dstBucket)) return InvalidArgsError;
  return core_.ensureBucketsAndStartAction({srcBucket, dstBucket}, run, true);
}

// --- help ----------------------------------------------------------------------

void CpCommand::help() const {
  // Prints the summary, the syntax lines and the options. What is shown depends on the two feature
  // maps: a name present in constraints_ hides its feature, while one in globals_ must be true for
  // its options to appear.
  const PrinterWrapper printer = GetCurrentPrinter();
  const bool hasRecover = !constraints_.count("recover");
  // This tail goes only to the syntax entries flagged true below. It already ends in -config,
  // which is why the entries flagged false, the downloads, spell out -config themselves.
  const std::string scTail =
      CommonSyntaxWithFeatureParams(constraints_, {{"sc", "-sc=xxx"}}) + " [-config=xxx]";
  std::string commonTail;
  if (globalOn(globals_, "refreshAKSK")) commonTail += " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]";
  if (globalOn(globals_, "payer")) commonTail += " [-payer=xxx]";

  printer.Printf("Summary:");
  // The empty text padded to a width of two makes the indent of two spaces; a call with an empty
  // format prints a blank line.
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  // The flag of each pair tells whether scTail is appended, which suits the forms that write
  // objects and so can choose a storage class.
  const std::vector<std::pair<std::string, bool>> syntax = {
      {"zektool cp file_url|folder_url zek://bucket[/key] [-dryRun] [-link] [-u] [-vlength] [-vmd5] [-p=1] "
       "[-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-cpd=xxx] [-fr] [-arcDir=xxx] "
       "[-o=xxx]",
       true},
      {"zektool cp folder_url zek://bucket[/prefix] -r [-dryRun] [-link] [-f] [-u] [-vlength] [-vmd5] "
       "[-flat] "
       "[-j=1] [-p=1] [-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-include=*.xxx] "
       "[-exclude=*.xxx] [-timeRange=time1-time2] [-mf] [-arcDir=xxx] [-o=xxx] [-cpd=xxx]",
       true},
      {"zektool cp file1_url,folder1_url|filelist_url zek://bucket[/prefix] -msm=1 [-r] [-dryRun] [-link] "
       "[-f] "
       "[-u] [-vlength] [-vmd5] [-flat] [-j=1] [-p=1] [-threshold=52428800] [-acl=xxx] "
       "[-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-include=*.xxx] [-exclude=*.xxx] [-timeRange=time1-time2] [-mf] "
       "[-arcDir=xxx] [-o=xxx] [-cpd=xxx]",
       true},
      {"zektool cp zek://bucket/key file_url|folder_url [-dryRun] [-tempFileDir=xxx] [-u] [-vlength] [-vmd5] "
       "[-p=1] [-threshold=52428800] [-versionId=xxx] [-ps=auto] [-cpd=xxx] [-fr] [-o=xxx] [-config=xxx]",
       false},
      {"zektool cp zek://bucket[/prefix] folder_url -r [-dryRun] [-tempFileDir=xxx] [-f] [-u] [-vlength] "
       "[-vmd5] [-flat] [-j=1] [-p=1] [-threshold=52428800] [-ps=auto] [-include=*.xxx] [-exclude=*.xxx] "
       "[-timeRange=time1-time2] [-at] [-disableDirObject] [-mf] [-o=xxx] [-cpd=xxx] [-config=xxx]",
       false},
      {"zektool cp zek://srcbucket/key zek://dstbucket/[dest] [-dryRun] [-u] [-crr] [-vlength] [-vmd5] "
       "[-p=1] "
       "[-threshold=52428800] [-versionId=xxx] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-cpd=xxx] "
       "[-fr] "
       "[-o=xxx]",
       true},
      {"zektool cp zek://srcbucket[/src_prefix] zek://dstbucket[/dest_prefix] -r [-dryRun] [-f] [-u] [-crr] "
       "[-vlength] [-vmd5] [-flat] [-j=1] [-p=1] [-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] "
       "[-ps=auto] [-include=*.xxx] [-exclude=*.xxx] [-timeRange=time1-time2] [-mf] [-o=xxx] [-cpd=xxx]",
       true},
      {"zektool cp -recover=xxx [-dryRun] [-crr] [-f] [-u] [-vlength] [-vmd5] [-j=1] [-p=1] "
       "[-threshold=52428800] [-acl=xxx] [-meta=aaa:bbb#ccc:ddd] [-ps=auto] [-include=*.xxx] "
       "[-exclude=*.xxx] "
       "[-timeRange=time1-time2] [-mf] [-arcDir=xxx] [-tempFileDir=xxx] [-o=xxx] [-cpd=xxx]",
       true},
  };
  for (size_t i = 0; i < syntax.size(); ++i) {
    // Index 7 is the -recover form, the last in the table, so leaving the loop there drops just
    // that one. An entry inserted before it, or added after it, requires this test to change too.
    if (i == 7 && !hasRecover) break;
    // Numbering starts at 1 for the reader: index 0 prints "Syntax 1:".
    printer.Printf(assist::Sprintf("Syntax %d:", static_cast<int>(i + 1)));
    printf("%2s%s", "", syntax[i].first + (syntax[i].second ? scTail : std::string()) + commonTail);
    printf("");
  }

  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-dryRun", "conduct a dry run");
  entry("-tempFileDir=xxx",
        "the temp file dir, used to save temporary files during the objects are downloading");
  entry("-link", "upload the actual path of the symbolic-link file/folder");
  entry("-r", "batch upload, download or copy objects by prefix (folder)");
  // Options tied to a feature, here and at -sc, go through this helper with the feature's name and
  // the constraints, whereas `entry` prints its option without consulting them.
  PrintfWithFeatureParams(printer, "-recover", "recover the failed upload, download or copy tasks by task ID",
                          "recover", constraints_);
  entry("-f",
        "force mode, the progress will not be suspended while objects are to be uploaded, downloaded or "
        "copied");
  entry("-fr", "force to generate the record files");
  entry("-u", "upload, download or copy the changed sources only");
  entry("-crr", "copy the source object(s) through the client-side cross region replication mode");
  entry("-vlength", "verify the size after the objects are uploaded or downloaded or copied through crr");
  entry("-vmd5", "verify the MD5 value after the objects are uploaded or downloaded or copied through crr");
  entry("-flat", "upload, download or copy the sources without the relative parent folder/prefix");
  entry(
      "-cpd=xxx",
      "the directory where the part records reside, used to record the progress of upload, download or copy "
      "jobs");
  entry("-j=1",
        "the maximum number of concurrent upload, download or copy jobs, the default value can be set in the "
        "config file");
  entry("-p=1",
        "the maximum number of concurrent upload, download or copy tasks (a task is a sub-job), the default "
        "value can be set in the config file");
  entry("-versionId=xxx", "the version ID of the object to be copied or downloaded");
  entry(
      "-ps=auto",
      "the part size of each upload, download or copy task, the default value can be set in the config file");
  entry("-threshold=52428800",
        "the threshold, if it is exceeded, the upload, download or copy job will be divided into multiple "
        "tasks "
        "by the part size, the default value can be set in the config file");
  entry("-meta=aaa:bbb#ccc:ddd", "the customized metadata of each object to be uploaded or copied");
  entry("-acl=xxx",
        "the ACL of each object to be uploaded or copied, possible values are "
        "[private|public-read|public-read-write|bucket-owner-full-control]");
  PrintfWithFeatureParams(printer, "-sc=xxx",
                          "the storage class of each object to be uploaded or copied, possible values are "
                          "[standard|warm|cold]",
                          "sc", constraints_);
  entry("-include=*.xxx", "the objects whose names match this pattern will be included");
  entry("-exclude=*.xxx", "the objects whose names match this pattern will be excluded");
  entry("-at",
        "the files whose latest access time falls into the time range (-timeRange option) will be uploaded");
  entry("-disableDirObject", "the folder will not be uploaded as a object");
  entry("-timeRange=time1-time2",
        "the time range for last modified time, between which the objects will be uploaded, downloaded or "
        "copied");
  entry(
      "-mf",
      "the including pattern, the excluding pattern and the time range pattern will task effect on folders");
  entry("-arcDir=xxx", "the archive dir, used to archive the successful uploaded file(s)");
  entry("-o=xxx", "the output dir, used to record the upload, download or copy results");
  entry("-msm=1",
        "multi-source upload mode. Possible values are [1|2]. 1 indicates the source URL is a list of file "
        "names "
        "separated by commas.2 indicates the source URL is a list file");
  entry("-clear=xxx", "delete the failure result files after the task is resumed");
  entry("-config=xxx", "the path to the custom config file when running this command");
  // The shared options come last and take globals_, the same map that decided which of them
  // commonTail shows in the syntax lines.
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

std::shared_ptr<Command> initCp() {
  return std::make_shared<CpCommand>();
}

// The re-run of the failed items of an earlier run (cp -recover=id).
Error CpCommand::doRecoverFromCp() {
  // Hands over the whole transfer core, so the re-run works with the options parsed for this
  // command; core_.rec holds the id given with -recover.
  return doRecover(core_, core_.rec, clear);
}

}  // namespace command
