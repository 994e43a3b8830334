#include "command/archive_logs.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "assist/digest.h"
#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/shutdown.h"
#include "assist/strings.h"
#include "assist/text.h"
#include "assist/wildcard.h"
#include "assist/zip.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/config_file.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/transfer/parallel_context_command.h"
#include "command/value_map.h"
#include "engine/upload.h"
#include "progress/bar.h"
#include "progress/context.h"
#include "wire/log.h"
#include "zek/client.h"
#include "zekv3/log.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::FileNotFoundError;
using assist::InvalidArgsError;
using assist::TaskNotFoundError;
using assist::UncompeletedError;

using engine::ObjectJob;
using engine::Outcome;
using engine::RecordMode;

namespace {

constexpr char kDefaultZipName[] = "zektool_log";
constexpr char kZipSuffix[] = ".zip";
// The name an uploaded archive takes in a key that names a folder.
constexpr char kUploadName[] = "zektool_log.zip";
constexpr char kArchiveBarTemplate[] = "{{bar .}} {{percent . }} {{counter . }} {{crtime . }}";

bool isRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void addRecord(std::vector<LogRecord>& out, const std::string& type, const std::string& path) {
  if (path.empty()) return;
  auto absolute = assist::AbsPath(path);
  const std::string full = absolute.ok() ? *absolute : path;
  const std::string dir = assist::DirName(full);
  if (!isRealFolder(dir)) return;
  out.push_back({type, dir, assist::BaseName(full)});
}

}  // namespace

std::vector<LogRecord> getLogRecords() {
  std::vector<LogRecord> out;
  const std::string sdkLogPath = configGet("sdkLogPath");
  addRecord(out, "sdkLogPath", sdkLogPath);
  addRecord(out, "utilLogPath", configGet("utilLogPath"));
  if (!sdkLogPath.empty()) {
    auto v3 = v3LogPath(sdkLogPath);
    if (v3.ok()) addRecord(out, "sdkLogPathV3", *v3);
  }
  return out;
}

std::string archiveZipPath(const std::string& argument, bool given) {
  std::string path;
  if (!given) {
    path = getCurrentDir() + "/" + kDefaultZipName;
  } else {
    struct stat st {};
    if (::stat(argument.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      path = argument + "/" + kDefaultZipName;
    } else if (::lstat(argument.c_str(), &st) != 0 && !argument.empty() &&
               (argument.back() == '/' || argument.back() == '\\')) {
      path = argument + kDefaultZipName;
    } else {
      path = argument;
    }
  }
  auto absolute = assist::AbsPath(path);
  if (absolute.ok()) path = *absolute;
  if (!assist::HasSuffix(path, kZipSuffix)) path += kZipSuffix;
  return path;
}

namespace {

// The folder of the zip file staged for an upload: TMPDIR, else /tmp.
std::string tempFolder() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// The private folder that holds an archive staged for an upload, and the
// zip file in it. The temp folder may be one that others can write without
// the sticky bit, where anyone may rename anything: so the folder is held
// open from its making, the file is made and removed through it, written
// and read through the descriptor that made it (no /proc needed), and no
// name is ever followed to another file.
// The removal runs once, from whichever of the builder, an interrupt or an
// ending signal gets to it first.
class StagedFolder {
 public:
  explicit StagedFolder(std::string path) : path_(std::move(path)) {}
  ~StagedFolder() {
    remove();
    if (dir_ >= 0) ::close(dir_);
  }
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  // Makes the folder, private, and holds it open, if it is still the folder
  // made when it is opened.
  Error make() {
    std::lock_guard<std::mutex> lock(mu_);
    if (removed_) return Error::New("the run is being interrupted");
    if (::mkdir(path_.c_str(), 0700) != 0) return assist::MakeOsError("mkdir", path_, errno);
    madeFolder_ = true;
    dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) return assist::MakeOsError("open", path_, errno);
    struct stat st {};
    if (::fstat(dir_, &st) != 0) return assist::MakeOsError("stat", path_, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(dir_);
      dir_ = -1;
      return Error::New(assist::Sprintf("[%s] is not a private folder of this run", path_));
    }
    return Error();
  }

  // Makes the zip file in the held folder, new and private.
  int create() {
    std::lock_guard<std::mutex> lock(mu_);
    if (removed_ || dir_ < 0) {
      errno = EINTR;
      return -1;
    }
    const int fd = ::openat(dir_, kUploadName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    made_ = fd >= 0;
    return fd;
  }

  // The path of the zip file, for the console.
  std::string filePath() const { return path_ + "/" + kUploadName; }

  // Removes the file and the folder.
  void remove() {
    std::lock_guard<std::mutex> lock(mu_);
    if (removed_) return;
    removed_ = true;
    if (dir_ >= 0 && made_) ::unlinkat(dir_, kUploadName, 0);
    // Only an empty folder goes: never a link, nor a folder with a file.
    if (madeFolder_) ::rmdir(path_.c_str());
  }

 private:
  std::mutex mu_;
  const std::string path_;
  int dir_ = -1;
  bool madeFolder_ = false;
  bool made_ = false;
  bool removed_ = false;
};

// The zip file in the making, written through the one descriptor that made
// it. With a target it is a private temporary file beside the target,
// renamed over it only after a clean close. With no target the archive is
// staged for an upload: a file of this run alone in a private folder of the
// temp folder, never at a name another run or a read-only program folder
// could stand in the way of, and removed when the builder goes, however the
// run ends, an ending signal included.
class ZipBuilder {
 public:
  explicit ZipBuilder(std::string target) : target_(std::move(target)), staged_(target_.empty()) {}
  ~ZipBuilder() { abandon(); }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  Error open() {
    if (staged_) return stage();
    // Through a link to its target; never over anything but a file.
    auto resolved = assist::ResolveLinkTarget(target_);
    if (resolved.ok()) target_ = *resolved;
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error::New(assist::Sprintf("[%s] exists and is not a file", target_));
    }
    temp_ = assist::DirName(target_) + "/." + assist::BaseName(target_) + "." + assist::NewUuid() + ".tmp";
    return create();
  }

  // The staged archive, once open: the name it shows, never a name to
  // reach it by.
  const std::string& stagedPath() const { return temp_; }
  // The file being written, open for reading and writing.
  int fd() const { return file_.fd(); }

  zipFile handle() const { return zip_; }
  // The device and inode of the file being written, which is never packed
  // into itself.
  std::pair<dev_t, ino_t> self() const { return self_; }

  // Closes the archive and puts it in place (a staged one stays where it
  // is until the builder goes); any failure leaves the target as it was and
  // is returned.
  Error commit() {
    const int closed = zipClose(zip_, nullptr);
    zip_ = nullptr;
    // minizip says only that a call failed; the descriptor's calls kept why.
    const std::string why =
        writeError_ != 0 ? std::string(": ") + std::strerror(writeError_) : assist::Sprintf(" (%d)", closed);
    if (closed != ZIP_OK) return Error::New(assist::Sprintf("Close the zip file [%s] failed%s", temp_, why));
    // An entry that could not be written leaves a broken archive, however
    // the close went.
    if (writeError_ != 0) return Error::New(assist::Sprintf("Write the zip file [%s] failed%s", temp_, why));
    if (staged_) return Error();
    if (::fsync(file_.fd()) != 0) return assist::MakeOsError("fsync", temp_, errno);
    (void)file_.Close();
    {
      auto hold = assist::HoldOwnTemporaries();
      if (assist::OwnTemporariesRemoved()) return Error::New("the run is being interrupted");
      if (::rename(temp_.c_str(), target_.c_str()) != 0) return assist::MakeOsError("rename", target_, errno);
      assist::ForgetOwnTemporary(temp_);
    }
    temp_.clear();
    const int dirFd = ::open(assist::DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return Error();
  }

  void abandon() {
    if (zip_ != nullptr) {
      zipClose(zip_, nullptr);
      zip_ = nullptr;
    }
    (void)file_.Close();
    if (folder_) {
      // Removed before the signal steps go: a signal that came meanwhile
      // ends the run only once the file is gone.
      folder_->remove();
      assist::RemoveEndingStep(endingStep_);
      assist::RemoveInterruptStep(interruptStep_);
      folder_.reset();
      temp_.clear();
    }
    if (!temp_.empty()) {
      ::unlink(temp_.c_str());
      assist::ForgetOwnTemporary(temp_);
      temp_.clear();
    }
  }

 private:
  // Makes the private folder in the temp folder and the zip file in it.
  Error stage() {
    folder_ = std::make_shared<StagedFolder>(tempFolder() + "/" + kDefaultZipName + "-" + assist::NewUuid());
    // An interrupt or an ending signal removes it from its making on; one
    // whose steps were already taken is answered here.
    std::weak_ptr<StagedFolder> weak = folder_;
    const auto removal = [weak] {
      if (auto folder = weak.lock()) folder->remove();
    };
    interruptStep_ = assist::AddInterruptStep(removal);
    endingStep_ = assist::AddEndingStep(removal);
    if (assist::InterruptStepsRan()) {
      folder_->remove();
      return Error::New("the run is being interrupted");
    }
    if (Error err = folder_->make()) return err;
    temp_ = folder_->filePath();
    const int fd = folder_->create();
    if (fd < 0) return assist::MakeOsError("open", temp_, errno);
    file_ = assist::File(fd, temp_);
    return startArchive();
  }

  // Creates the temporary file `temp_`, new and private, and opens the
  // archive in it.
  Error create() {
    if (!assist::AddOwnTemporary(temp_)) return Error::New("the run is being interrupted");
    const int fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      Error err = assist::MakeOsError("open", temp_, errno);
      assist::ForgetOwnTemporary(temp_);
      temp_.clear();
      return err;
    }
    file_ = assist::File(fd, temp_);
    return startArchive();
  }

  // Opens the archive on the new, empty file.
  Error startArchive() {
    struct stat created {};
    if (::fstat(file_.fd(), &created) == 0) self_ = {created.st_dev, created.st_ino};
    zip_ = assist::OpenZipOnDescriptor(file_.fd(), &writeError_);
    if (zip_ == nullptr) return Error::New(assist::Sprintf("Cannot create the zip file [%s]", temp_));
    return Error();
  }

  std::string target_;
  const bool staged_;
  std::string temp_;
  assist::File file_;
  std::shared_ptr<StagedFolder> folder_;
  int interruptStep_ = 0;
  int endingStep_ = 0;
  zipFile zip_ = nullptr;
  // The system's error of the first failed write (or seek) of the archive.
  int writeError_ = 0;
  std::pair<dev_t, ino_t> self_{0, 0};
};

// The archive takes none of the transfer options: its upload runs with
// every one of them at its default, as prepareOptions settles it.
class ArchiveCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};

  ArchiveCommand() {
    key = "archive";
    usage = std::string("[archive_url]");
    description = "archive log files to local file system or ZEK";
    additional = true;
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  bool hasEmptyArgsAction() const override { return true; }
  Error emptyArgsAction() override { return doArchive(archiveZipPath("", false), ""); }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    auto it = globals_.find("refreshAKSK");
    const std::string keys = it != globals_.end() && it->second ? " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]" : "";
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax 1:");
    printf("%2s%s", "", "zektool archive [file_url|folder_url] [-config=xxx]" + keys);
    printf("");
    printer.Printf("Syntax 2:");
    printf("%2s%s", "", "zektool archive zek://bucket[/prefix] [-config=xxx]" + keys);
    printf("");
    printer.Printf("Options:");
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    commandCommonHelp(printer, globals_);
  }

  Error action() override {
    const std::vector<std::string> args = flagSet->Args();
    if (args.empty()) return emptyArgsAction();
    const std::string& first = args[0];
    const size_t schemeLength = sizeof(kCloudUrlScheme) - 1;
    if (first.size() > schemeLength && first.compare(0, schemeLength, kCloudUrlScheme) == 0) {
      if (Error err = checkArgs(std::vector<std::string>(args.begin() + 1, args.end()))) {
        printf("Error: %s", err.Text());
        return InvalidArgsError;
      }
      return doArchive("", first);
    }
    if (first.empty()) {
      printf("Error: %s", assist::Sprintf("cloud_url [%s] is not in well format", first));
      return InvalidArgsError;
    }
    return doArchive(archiveZipPath(first, true), "");
  }

 private:
  // Builds the zip file at `zipPath`, or, given a cloud URL (and no path),
  // stages it privately and uploads it; a staged file is gone when this
  // returns, whatever the result.
  Error doArchive(const std::string& zipPath, const std::string& cloudUrl) {
    const bool staged = !cloudUrl.empty();
    if (!staged) {
      if (Error err = assist::MkdirAll(assist::DirName(zipPath), 0777)) {
        printf("Error: %s", err.Text());
        return ExecutedError;
      }
    }
    const std::vector<LogRecord> records = getLogRecords();
    if (records.empty()) {
      printf("Error: Cannot find any log directory to be archived");
      return TaskNotFoundError;
    }
    // Everything logged so far reaches the files before they are packed; the
    // logs stay closed for the rest of the run.
    wire::CloseLog();
    assist::closeLog();
    zekv3::CloseLog();

    ZipBuilder zip(staged ? std::string() : zipPath);
    if (Error err = zip.open()) {
      printf("Error: %s", err.Text());
      return ExecutedError;
    }
    const std::string builtPath = staged ? zip.stagedPath() : zipPath;
    printStart();
    bar_ = progress::NewSingleBarChanFor(configTrue("showProgressBar"));
    bar_->SetTemplate(kArchiveBarTemplate);
    bar_->Start();
    items_ = 0;
    self_ = zip.self();
    for (const LogRecord& record : records) {
      visited_.clear();
      visit(record.logDir, "", record.filePattern, zip.handle());
    }
    bar_->SetTotalCount(items_);
    progress::SetTotalCount(items_);
    bar_->WaitToFinished();

    const bool complete = progress::GetSucceedCount() == items_;
    if (Error err = zip.commit()) {
      printf("Error: %s", err.Text());
      return ExecutedError;
    }
    if (!complete) {
      printf("Finished to archive log files to [%s], but archive some of log files failed", builtPath);
      return UncompeletedError;
    }
    if (staged) return upload(zip, cloudUrl);
    printf("Succeed to archive log files to [%s]", builtPath);
    return Error();
  }

  void booked(bool ok) {
    if (ok) {
      bar_->Send(1);
      progress::AddSucceedCount(1);
      progress::AddFinishedCount(1);
    } else {
      progress::AddFailedCount(1);
    }
  }

  // One path below a log folder: a folder is counted and walked, a file
  // whose path holds the pattern is packed. Each folder is walked once per
  // source, whatever links lead back to it.
  void visit(const std::string& path, const std::string& prefix, const std::string& pattern,
             zipFile archive) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    assist::File file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (!visited_.insert({st.st_dev, st.st_ino}).second) return;
      ++items_;
      const std::string inner =
          prefix.empty() ? assist::BaseName(path) : prefix + "/" + assist::BaseName(path);
      std::error_code ec;
      std::vector<std::string> names;
      std::filesystem::directory_iterator it(path, ec);
      for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
      }
      for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        struct stat cst {};
        const bool isDir = ::stat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        if (isDir || name.find(pattern) != std::string::npos) visit(child, inner, pattern, archive);
      }
      booked(true);
      return;
    }
    if (!S_ISREG(st.st_mode) || path.find(pattern) == std::string::npos) return;
    if (std::make_pair(st.st_dev, st.st_ino) == self_) return;
    ++items_;
    auto packed = assist::DoCompress(file, prefix, archive);
    booked(packed.ok());
  }

  // Uploads the staged archive and checks the object against it, reading
  // the file this run wrote through its descriptor, and names the object
  // once it holds the archive; the caller removes the file.
  Error upload(const ZipBuilder& zip, const std::string& cloudUrl) {
    struct stat st {};
    if (::fstat(zip.fd(), &st) != 0) {
      printf("Error: %s", assist::MakeOsError("stat", zip.stagedPath(), errno).Text());
      return FileNotFoundError;
    }
    progress::ctx.totalCount.store(-1);
    progress::ctx.totalStream.store(-1);
    for (auto* counter :
         {&progress::ctx.succeedCount, &progress::ctx.failedCount, &progress::ctx.warningCount,
          &progress::ctx.resumeCount, &progress::ctx.finishedCount, &progress::ctx.finishedStream,
          &progress::ctx.transaction, &progress::ctx.effectiveStream, &progress::ctx.succeedStream}) {
      counter->store(0);
    }
    par_.init();
    if (!par_.prepareOptions()) return InvalidArgsError;
    CloudUrlParts parts = splitCloudUrl(cloudUrl);
    if (parts.err) {
      printf("Error: %s", parts.err.Text());
      return InvalidArgsError;
    }
    std::string objectKey = parts.key;
    if (objectKey.empty() || assist::HasSuffix(objectKey, "/")) objectKey += kUploadName;
    par_.printParams(false, false, false, false);
    ObjectJob job;
    job.object = {parts.bucket, objectKey, ""};
    // Lines name the staged file as it is while the upload runs.
    job.localPath = zip.stagedPath();
    job.localFd = zip.fd();
    job.localStat = st;
    job.hasStat = true;
    job.bar = progress::NewNilSingleBarChan();
    job.recordMode = RecordMode::Console;
    if (uploadFile(par_.run(), job) != Outcome::Done) return ExecutedError;
    if (Error err = verifyUpload(parts.bucket, objectKey, zip, st)) {
      printf("Error: The uploaded archive [zek://%s/%s] cannot be verified, %s", parts.bucket, objectKey,
             err.Text());
      return ExecutedError;
    }
    printf("Succeed to archive log files to [zek://%s/%s]", parts.bucket, objectKey);
    return Error();
  }

  Error verifyUpload(const std::string& bucket, const std::string& objectKey, const ZipBuilder& zip,
                     const struct stat& st) const {
    zek::ZekClient client = zekClient();
    if (!client) return Error::New("the storage client is not initialised");
    zek::GetObjectMetadataInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    auto head = client.GetObjectMetadata(input);
    if (!head.ok()) return head.error();
    if (head->ContentLength != static_cast<int64_t>(st.st_size)) {
      return Error::New(assist::Sprintf("size [%d] of the object differs from [%d] of the file",
                                        head->ContentLength, static_cast<int64_t>(st.st_size)));
    }
    std::string etag = head->ETag;
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    if (etag.size() == 32 && etag.find('-') == std::string::npos) {
      auto md5 = md5Of(zip);
      if (!md5.ok()) return md5.error();
      if (assist::Hex(*md5) != assist::ToLower(etag)) {
        return Error::New("the ETag of the object differs from the MD5 of the file");
      }
    }
    return Error();
  }

  // The MD5 of the zip file, read through its descriptor.
  static assist::Result<std::string> md5Of(const ZipBuilder& zip) {
    assist::Md5Hasher md5;
    auto buffer = assist::ByteArrayPool::Get();
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(zip.fd(), buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return assist::MakeOsError("read", zip.stagedPath(), errno);
      if (n == 0) break;
      if (Error err = md5.Write(buffer.data(), static_cast<size_t>(n))) return err;
      at += n;
    }
    return md5.Sum();
  }

  FeatureMap constraints_;
  FeatureMap globals_;
  std::shared_ptr<progress::SingleBarChan> bar_;
  int64_t items_ = 0;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::pair<dev_t, ino_t> self_{0, 0};
};

}  // namespace

std::shared_ptr<Command> initArchive() {
  return std::make_shared<ArchiveCommand>();
}

}  // namespace command
