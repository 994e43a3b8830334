#include "engine/scan.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "assist/files.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "concurrent/pool.h"
#include "engine/local_files.h"

namespace engine {

using assist::Error;

void ScanContext::setScanError(const Error& err) {
  int32_t expected = 0;
  if (scanErrorFlag.compare_exchange_strong(expected, 1)) {
    std::lock_guard<std::mutex> lock(scanErrorMutex_);
    scanError_ = err;
  }
}

Error ScanContext::getScanError() const {
  std::lock_guard<std::mutex> lock(scanErrorMutex_);
  return scanError_;
}

void ScanContext::resetScan() {
  scanPool.reset();
  scanErrorFlag = 0;
  std::lock_guard<std::mutex> lock(scanErrorMutex_);
  scanError_ = Error();
}

using assist::Error;

namespace {

class LinkLoopErrorDetail : public assist::ErrorDetail {
 public:
  explicit LinkLoopErrorDetail(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

Error linkLoopError(std::string text) {
  return Error(std::make_shared<LinkLoopErrorDetail>(std::move(text)));
}

std::string withSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// The folder's last element followed by "/"; empty for the root folder.
std::string lastElementWithSlash(const std::string& folder) {
  if (folder == "/" || folder.empty()) return "";
  const size_t slash = folder.rfind('/');
  return folder.substr(slash == std::string::npos ? 0 : slash + 1) + "/";
}

std::string childPath(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// How the paths below one scanned folder become keys.
struct KeyContext {
  std::string folder;          // the scanned folder
  std::string dir;             // key prefix, "/"-ended unless empty
  std::string arcDir;          // archive prefix, "/"-ended unless empty
  std::string relativeFolder;  // put in front of every relative part
  bool belowLink = false;      // the folder was reached through a link
};

std::shared_ptr<const KeyContext> makeContext(const std::string& folder, const std::string& keyPrefix,
                                              const std::string& archivePrefix, bool fromLink, bool flat) {
  auto ctx = std::make_shared<KeyContext>();
  ctx->folder = folder;
  ctx->dir = withSlash(keyPrefix);
  ctx->arcDir = withSlash(archivePrefix);
  ctx->relativeFolder = (fromLink || flat) ? "" : lastElementWithSlash(folder);
  ctx->belowLink = fromLink;
  return ctx;
}

// Sets the key and archive path of `entry` from the path the scan found.
void nameEntry(const KeyContext& ctx, const std::string& scanned, ScanEntry& entry) {
  std::string rel = ctx.relativeFolder;
  if (scanned.size() > ctx.folder.size()) {
    std::string_view rest = std::string_view(scanned).substr(ctx.folder.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    rel.append(rest);
  }
  // A backslash is an ordinary character of a name here: turning it into
  // "/" would give x\y.txt and x/y.txt one key.
  entry.key = ctx.dir + rel;
  entry.archivePath = ctx.arcDir.empty() ? "" : ctx.arcDir + rel;
}

// One folder on the chain from the scan's root to the folder being read.
// Long chains are released in a loop, not by nested destructors.
struct ChainNode {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  std::shared_ptr<ChainNode> parent;

  ~ChainNode() {
    std::shared_ptr<ChainNode> up = std::move(parent);
    while (up && up.use_count() == 1) {
      std::shared_ptr<ChainNode> next = std::move(up->parent);
      up = std::move(next);
    }
  }
};

const ChainNode* findOnChain(const ChainNode* node, const struct stat& info) {
  for (; node != nullptr; node = node->parent.get()) {
    if (node->dev == info.st_dev && node->ino == info.st_ino) return node;
  }
  return nullptr;
}

// All names of a folder (without "." and ".."), in the file system's order.
assist::Result<std::vector<std::string>> readDirNames(LocalFiles& files, const std::string& path) {
  DIR* dir = files.openFolder(path.c_str());
  if (dir == nullptr) return assist::MakeOsError("open", path, errno);
  std::vector<std::string> names;
  Error err;
  for (;;) {
    errno = 0;
    const struct dirent* ent = files.readFolder(dir);
    if (ent == nullptr) {
      if (errno != 0) err = assist::MakeOsError("readdirent", path, errno);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (files.closeFolder(dir) != 0) {
    assist::DoLog(assist::Level::WARN, "Failed to close file with error [%v]",
                  assist::MakeOsError("close", path, errno).Text());
  }
  if (err) return err;
  return names;
}

// A folder whose names have been read, ready to be scanned.
struct OpenFolder {
  std::shared_ptr<const KeyContext> ctx;
  std::shared_ptr<ChainNode> chain;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
};

class FolderScanner : public std::enable_shared_from_this<FolderScanner> {
 public:
  FolderScanner(const ScanOptions& options, const ScanCallback& onEntry, ScanContext& ctx)
      : options_(options),
        files_(options.files != nullptr ? *options.files : systemFiles()),
        onEntry_(onEntry),
        ctx_(ctx),
        pooled_(!options.sequential && !options.link),
        archiveDir_(options.link ? resolvedPath(files_, options.archiveDir) : std::string()) {}

  Error run(const std::string& folder) {
    auto keys =
        makeContext(folder, options_.keyPrefix, options_.archivePrefix, options_.fromLink, options_.flat);
    if (!pooled_) return runSequential(keys, folder);
    return runPool(keys, folder);
  }

 private:
  // ---- sequential scan ----

  Error runSequential(const std::shared_ptr<const KeyContext>& keys, const std::string& root) {
    std::vector<OpenFolder> stack;
    if (Error err = visitPath(keys, root, nullptr, &stack)) return err;
    while (!stack.empty()) {
      OpenFolder& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string child = childPath(top.path, top.names[top.next++]);
      const auto keysHere = top.ctx;
      const auto chain = top.chain;  // `top` is gone once a folder is pushed
      if (Error err = visitPath(keysHere, child, chain, &stack)) return err;
    }
    return ctx_.getScanError();
  }

  // ---- pool scan ----

  Error runPool(const std::shared_ptr<const KeyContext>& keys, const std::string& root) {
    auto pool = concurrent::NewNochanPool(options_.concurrency);
    pool_ = pool;
    ctx_.scanPool = pool;
    auto self = shared_from_this();
    pool->ExecuteFunc([self, keys, root]() {
      self->guarded([&] { self->note(self->visitPath(keys, root, nullptr, nullptr)); });
    });
    pool->ShutDown();
    pool_.reset();
    ctx_.scanPool.reset();  // its workers end with it
    {
      std::lock_guard<std::mutex> lock(stopLock_);
      if (stopError_) return stopError_;
    }
    return ctx_.getScanError();
  }

  // Runs one scan task; an exception (from the callback) ends that task only
  // and becomes a scan error, so the scan does not pass as clean.
  template <class F>
  void guarded(F&& body) {
    try {
      body();
    } catch (...) {
      const Error err = Error::New(assist::ExceptionText(std::current_exception()));
      assist::DoLog(assist::Level::WARN, "Failed to call doAction with error [%v]", err.Text());
      ctx_.setScanError(err);
    }
  }

  bool aborted() const {
    return stopped_.load() || (options_.abort != nullptr && options_.abort->load() == 1);
  }

  // A pool task's stop: only a loop with panicOnLinkLoop gets here.
  void note(const Error& err) {
    if (!err) return;
    std::lock_guard<std::mutex> lock(stopLock_);
    if (!stopError_) stopError_ = err;
    stopped_ = true;
  }

  // The scan task of one folder: reads it and goes through its names; subfolders
  // become tasks of their own.
  void scanFolderTask(const std::shared_ptr<const KeyContext>& keys, const std::string& path,
                      const struct stat& info, const std::shared_ptr<ChainNode>& parent) {
    if (aborted()) return;
    OpenFolder folder;
    Error err = enterFolder(keys, path, info, parent, false, "", &folder);
    if (err || folder.chain == nullptr) return note(err);
    for (const auto& name : folder.names) {
      if (aborted()) return;
      if (Error stop = visitPath(folder.ctx, childPath(folder.path, name), folder.chain, nullptr))
        return note(stop);
    }
  }

  void submitFolder(const std::shared_ptr<const KeyContext>& keys, const std::string& path,
                    const struct stat& info, const std::shared_ptr<ChainNode>& parent) {
    auto pool = pool_.lock();
    if (!pool) return;
    auto self = shared_from_this();
    pool->ExecuteFunc([self, keys, path, info, parent]() {
      self->guarded([&] { self->scanFolderTask(keys, path, info, parent); });
    });
  }

  // ---- one entry ----

  // Hands an entry over. In the pool scan the callback's error is only logged.
  Error deliver(const ScanEntry& entry) {
    if (entry.kind != ScanEntryKind::Failed && entry.kind != ScanEntryKind::Skipped &&
        (entry.key.empty() || entry.key == "/")) {
      return Error();
    }
    Error err = onEntry_(entry);
    if (err && pooled_) {
      assist::DoLog(assist::Level::WARN, "Failed to call doAction with error [%v]", err.Text());
      return Error();
    }
    return err;
  }

  Error failed(const KeyContext& keys, const std::string& scanned, Error reason, bool keepAsScanError,
               const std::string& linkPath = "") {
    if (keepAsScanError) ctx_.setScanError(reason);
    ScanEntry entry;
    entry.kind = ScanEntryKind::Failed;
    entry.path = scanned;
    entry.linkPath = linkPath;
    entry.viaLink = !linkPath.empty();
    entry.err = std::move(reason);
    nameEntry(keys, scanned, entry);
    return deliver(entry);
  }

  Error skipped(const KeyContext& keys, const std::string& scanned, std::string warning,
                const std::string& linkPath = "") {
    ScanEntry entry;
    entry.kind = ScanEntryKind::Skipped;
    entry.path = scanned;
    entry.linkPath = linkPath;
    entry.viaLink = !linkPath.empty();
    entry.err = Error::New(std::move(warning));
    nameEntry(keys, scanned, entry);
    return deliver(entry);
  }

  // A loop was found: a failed entry, and with panicOnLinkLoop the end of the
  // scan.
  Error loop(const KeyContext& keys, const std::string& scanned, Error reason, const std::string& linkPath) {
    assist::DoLog(assist::Level::WARN, "%s", reason.Text());
    if (Error err = failed(keys, scanned, reason, !options_.panicOnLinkLoop, linkPath)) return err;
    if (options_.panicOnLinkLoop) return reason;
    return Error();
  }

  // Examines `path` without following links and hands it over; a folder is
  // entered (pushed on `stack`, or in the pool scan given its own task).
  Error visitPath(const std::shared_ptr<const KeyContext>& keys, const std::string& path,
                  const std::shared_ptr<ChainNode>& parent, std::vector<OpenFolder>* stack) {
    struct stat info {};
    if (files_.statPath(path.c_str(), &info, false) != 0) {
      return failed(*keys, path, assist::MakeOsError("lstat", path, errno), true);
    }
    if (S_ISLNK(info.st_mode)) return visitLink(keys, path, parent, stack);
    if (S_ISDIR(info.st_mode)) {
      if (stack == nullptr && parent != nullptr) {
        submitFolder(keys, path, info, parent);
        return Error();
      }
      if (stack == nullptr) {  // the root of a pool scan
        scanFolderTask(keys, path, info, parent);
        return Error();
      }
      return openFolder(keys, path, info, parent, false, "", stack);
    }
    return visitFile(*keys, path, path, info, "");
  }

  Error visitFile(const KeyContext& keys, const std::string& scanned, const std::string& path,
                  const struct stat& info, const std::string& linkPath) {
    if (!S_ISREG(info.st_mode)) {
      return skipped(keys, scanned, assist::Sprintf("Skip [%s]: not a regular file", path), linkPath);
    }
    ScanEntry entry;
    entry.kind = ScanEntryKind::File;
    entry.path = path;
    entry.linkPath = linkPath;
    entry.viaLink = !linkPath.empty();
    entry.belowLink = keys.belowLink;
    entry.info = info;
    nameEntry(keys, scanned, entry);
    return deliver(entry);
  }

  Error visitLink(const std::shared_ptr<const KeyContext>& keys, const std::string& path,
                  const std::shared_ptr<ChainNode>& parent, std::vector<OpenFolder>* stack) {
    if (!options_.link) {
      struct stat target {};
      if (files_.statPath(path.c_str(), &target, true) != 0) {
        return failed(*keys, path, assist::MakeOsError("stat", path, errno), false, path);
      }
      if (!S_ISDIR(target.st_mode)) {
        return skipped(*keys, path,
                       assist::Sprintf("Skip symbolic link [%s]: links are followed only with -link", path),
                       path);
      }
      ScanEntry entry;
      entry.kind = ScanEntryKind::Folder;
      entry.path = path;
      entry.linkPath = path;
      entry.viaLink = true;
      entry.info = target;
      nameEntry(*keys, path, entry);
      entry.key = withSlash(entry.key);
      return deliver(entry);
    }
    assist::RealPath real = assist::GetRealPath(path, linkCalls(files_));
    if (!real.ok()) assist::DoLog(assist::Level::ERROR, "get symbolic-link file [%s] real path failed", path);
    if (!real.ok() || !real.info) {
      Error reason = real.ok() ? Error::New(assist::Sprintf("stat %s: unknown status", real.path)) : real.err;
      return failed(*keys, path, reason, false, path);
    }
    if (Error nested = leadsToArchive(real.path, S_ISDIR(real.info->st_mode), path))
      return failed(*keys, path, nested, false, path);
    if (!S_ISDIR(real.info->st_mode)) return visitFile(*keys, path, real.path, *real.info, path);

    if (const ChainNode* on = findOnChain(parent.get(), *real.info)) {
      auto abs = assist::AbsPath(path);
      const std::string mark = keys->folder + "-" + (abs.ok() ? *abs : path) + "/";
      return loop(
          *keys, path,
          linkLoopError(assist::Sprintf("the symbolic-link folder [%s] --> [%s] result in a circle with "
                                        "folder [%s], path to check is [%s]",
                                        path, real.path, on->path, mark)),
          path);
    }
    ScanEntry named;
    nameEntry(*keys, path, named);
    auto below = makeContext(real.path, named.key, named.archivePath, true, options_.flat);
    return openFolder(below, real.path, *real.info, parent, true, path, stack);
  }

  // Why the link `link`, whose chain ends at `target`, is not followed: its
  // end, every folder on the way resolved, is the archive folder or lies in
  // it, or (a folder) holds it. Asked only of links, with -arcDir: a tree
  // without links was checked before the run.
  Error leadsToArchive(const std::string& target, bool folder, const std::string& link) {
    if (archiveDir_.empty()) return Error();
    char* resolved = files_.realPath(target.c_str());
    if (resolved == nullptr) return Error();
    const std::string end = resolved;
    ::free(resolved);
    const auto inside = [](const std::string& inner, const std::string& outer) {
      return inner == outer || outer == "/" || assist::HasPrefix(inner, outer + "/");
    };
    if (!inside(end, archiveDir_) && !(folder && inside(archiveDir_, end))) return Error();
    return Error::New(assist::Sprintf("The archive dir [%s] and the source path [%s] are nested",
                                      options_.archiveDir, link));
  }

  // Reads a folder and hands it over; on success it is pushed on `stack`.
  Error openFolder(const std::shared_ptr<const KeyContext>& keys, const std::string& path,
                   const struct stat& info, const std::shared_ptr<ChainNode>& parent, bool viaLink,
                   const std::string& linkPath, std::vector<OpenFolder>* stack) {
    OpenFolder folder;
    if (Error err = enterFolder(keys, path, info, parent, viaLink, linkPath, &folder)) return err;
    if (folder.chain == nullptr) return Error();
    std::sort(folder.names.begin(), folder.names.end());
    stack->push_back(std::move(folder));
    return Error();
  }

  // Checks the folder against the chain above it, reads its names and hands
  // the folder itself over. `out->chain` stays null when it is not entered.
  Error enterFolder(const std::shared_ptr<const KeyContext>& keys, const std::string& path,
                    const struct stat& info, const std::shared_ptr<ChainNode>& parent, bool viaLink,
                    const std::string& linkPath, OpenFolder* out) {
    if (!viaLink) {
      if (const ChainNode* on = findOnChain(parent.get(), info)) {
        return loop(*keys, path,
                    linkLoopError(assist::Sprintf(
                        "the folder [%s] is the folder [%s] again, result in a circle", path, on->path)),
                    linkPath);
      }
    }
    auto names = readDirNames(files_, path);
    if (!names.ok()) return failed(*keys, path, names.error(), true, linkPath);

    ScanEntry entry;
    entry.kind = ScanEntryKind::Folder;
    entry.path = path;
    entry.linkPath = linkPath;
    entry.viaLink = viaLink;
    entry.info = info;
    nameEntry(*keys, path, entry);
    entry.key = withSlash(entry.key);
    if (Error err = deliver(entry)) return err;

    auto node = std::make_shared<ChainNode>();
    node->dev = info.st_dev;
    node->ino = info.st_ino;
    node->path = path;
    node->parent = parent;
    out->ctx = keys;
    out->chain = std::move(node);
    out->path = path;
    out->names = std::move(*names);
    return Error();
  }

  const ScanOptions& options_;
  LocalFiles& files_;
  const ScanCallback& onEntry_;
  ScanContext& ctx_;
  const bool pooled_;
  // The archive folder, every element resolved; empty: none.
  const std::string archiveDir_;
  std::weak_ptr<concurrent::Pool> pool_;
  std::atomic<bool> stopped_{false};
  std::mutex stopLock_;
  Error stopError_;
};

}  // namespace

std::string resolvedPath(LocalFiles& files, const std::string& path) {
  if (path.empty()) return path;
  std::string head = assist::CleanPath(path);
  std::string rest;
  for (;;) {
    if (char* real = files.realPath(head.c_str())) {
      std::string resolved = real;
      ::free(real);
      return rest.empty() ? resolved : assist::JoinPath(resolved, rest);
    }
    const std::string up = assist::DirName(head);
    if (up == head) return assist::CleanPath(path);
    rest = rest.empty() ? assist::BaseName(head) : assist::BaseName(head) + "/" + rest;
    head = up;
  }
}

bool IsLinkLoopError(const Error& err) {
  return err.As<LinkLoopErrorDetail>() != nullptr;
}

Error scanLocalFolder(const std::string& folder, const ScanOptions& options, const ScanCallback& onEntry,
                      ScanContext& ctx) {
  const std::string root = folder.empty() ? folder : assist::CleanPath(folder);
  auto scanner = std::make_shared<FolderScanner>(options, onEntry, ctx);
  return scanner->run(root);
}

}  // namespace engine
