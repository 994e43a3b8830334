#include "engine/download_bookings.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/files.h"
#include "engine/file_identity.h"

namespace engine {

using assist::Error;

// The run's folder and the elements of `path` below it (a path outside it,
// of a caller without one, is its last element below its folder), each
// digested as spelled and folded, the chain of the path up to each element
// as well.
bool DownloadFileBookings::split(const std::string& path, const std::string& root, Path* out) {
  out->names.clear();
  std::string_view rel;
  if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    out->root = root;
    rel = std::string_view(path).substr(root.size() + 1);
  } else {
    const size_t slash = path.rfind('/');
    out->root = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    rel = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  }
  for (size_t pos = 0;;) {
    const size_t slash = rel.find('/', pos);
    const std::string_view each = rel.substr(pos, slash == std::string_view::npos ? rel.npos : slash - pos);
    if (!each.empty()) out->names.emplace_back(each);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  const size_t n = out->depth();
  if (n == 0) return false;
  out->exact.assign(n + 1, 0);
  out->folded.assign(n + 1, 0);
  out->entry.assign(n + 1, 0);
  // The folders a path shares with the one before it (the next key of a
  // listing is most often in the same folder) keep their digests.
  Path& last = lastSplit_;
  size_t same = 0;
  if (last.root == out->root && !last.exact.empty()) {
    out->exact[0] = out->folded[0] = last.exact[0];
    while (same + 1 < n && same < last.depth() && last.names[same] == out->names[same]) {
      ++same;
      out->exact[same] = last.exact[same];
      out->folded[same] = last.folded[same];
      out->entry[same] = last.entry[same];
    }
  } else if (!digest_.of(0, 'r', out->root, &out->exact[0])) {
    return false;
  } else {
    out->folded[0] = out->exact[0];
  }
  for (size_t i = same + 1; i <= n; ++i) {
    const std::string& name = out->names[i - 1];
    if (!digest_.of(out->exact[i - 1], 'x', name, &out->exact[i]) ||
        !digest_.of(out->folded[i - 1], 'q', fold_.Of(name), &out->folded[i])) {
      return false;
    }
    out->entry[i] = listings_.entryOf(name);
    if (out->entry[i] == 0) return false;
  }
  last = *out;
  return true;
}

bool DownloadFileBookings::neverFolds(LocalFiles& files, const std::string& root, dev_t* device) {
  auto [at, fresh] = roots_.try_emplace(root);
  if (fresh) {
    // The run's folder, or the nearest folder above it that is there: the
    // run makes the others on its file system.
    int fd = folders_.open(files, root, {}, 0);
    for (std::string up = root; fd < 0 && errno == ENOENT && up.size() > 1;) {
      const size_t slash = up.rfind('/');
      if (slash == std::string::npos) break;
      up = slash == 0 ? "/" : up.substr(0, slash);
      fd = files.openPath(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
    const assist::File held(fd, root);
    struct stat st {};
    if (fd >= 0 && files.statOf(fd, &st) == 0) {
      at->second.never = devices_.of(files, fd, st).neverFolds;
      at->second.device = st.st_dev;
    }
  }
  if (device) *device = at->second.device;
  return at->second.never;
}

DownloadFileBookings::Entered DownloadFileBookings::enter(LocalFiles& files, const std::string& path,
                                                          const std::string& root, bool folder) {
  const std::lock_guard<std::mutex> hold(mu_);
  Path p;
  if (neverFolds(files, root) || !split(path, root, &p)) return {};
  const size_t n = p.depth();
  Reach r;
  const size_t there = reach(files, p, &r, folder) ? r.there : 0;
  std::vector<KeyTurns::Element> elements;
  for (size_t i = 1; i <= n; ++i)
    elements.push_back({p.folded[i], p.entry[i], !folder && i == n, i <= there});
  bool late = false;
  if (!folder) {
    entered_.putOnce(p.exact[n]);
    // A file there under a path no key before this one spells may be a
    // later key's: this key decides once the listing is done.
    if (there == n) {
      const uint64_t listed = listedPath(files, p, n, r.here());
      late = !partial_ && listed != 0 && listed != p.exact[n] && !entered_.has(listed) && !taken_.has(listed);
    }
  }
  Entered out;
  out.turn.reset(new Turn(this));
  out.turn->seq_ = turns_.enter(elements, late, &out.turn->waits_, &out.late);
  return out;
}

DownloadFileBookings::Turn::~Turn() {
  if (!left_) owner_->leave(*this);
}

void DownloadFileBookings::await(const Turn& turn) {
  std::unique_lock<std::mutex> hold(mu_);
  turned_.wait(hold, [&] { return turns_.mayGo(turn.waits_); });
}

bool DownloadFileBookings::ready(const Turn& turn) {
  const std::lock_guard<std::mutex> hold(mu_);
  return turns_.mayGo(turn.waits_);
}

void DownloadFileBookings::leave(Turn& turn) {
  {
    const std::lock_guard<std::mutex> hold(mu_);
    if (turn.left_) return;
    turn.left_ = true;
    turns_.leave(turn.seq_);
  }
  turned_.notify_all();
}

Outcome runInTurn(const std::shared_ptr<DownloadFileBookings::Turn>& turn,
                  const std::function<Outcome()>& job) {
  if (!turn) return job();
  turn->owner_->await(*turn);
  const Outcome code = job();
  turn->owner_->leave(*turn);
  return code;
}

int DownloadFileBookings::folderAt(LocalFiles& files, const Path& p, size_t level, const Here& here,
                                   bool* owned) {
  *owned = !(level + 1 == p.depth() && here.dir >= 0);
  return *owned ? folders_.open(files, p.root, p.names, level) : here.dir;
}

bool DownloadFileBookings::apartAt(LocalFiles& files, int dir, const struct stat& st) {
  const Devices::Description& device = devices_.of(files, dir, st);
  if (device.neverFolds) return true;
  if (!device.spellingsApart) return false;
  int flags = 0;
  return files.inodeFlags(dir, &flags) == 0 && (flags & FS_CASEFOLD_FL) == 0;
}

bool DownloadFileBookings::apart(LocalFiles& files, const Path& p, size_t level, const Here& here) {
  if (const bool* known = apart_.find(p.exact[level])) return *known;
  bool owned = false;
  const int fd = folderAt(files, p, level, here, &owned);
  if (fd < 0) return false;
  const assist::File held(owned ? fd : -1, "");
  struct stat st {};
  if (!owned && here.st) {
    st = *here.st;
  } else if (files.statOf(fd, &st) != 0) {
    return false;
  }
  const bool answer = apartAt(files, fd, st);
  apart_.put(p.exact[level], answer);
  return answer;
}

bool DownloadFileBookings::sameEntry(const struct stat& a, const struct stat& b,
                                     const Devices::Description& device) {
  if (a.st_dev != b.st_dev) return false;
  if (a.st_ino == b.st_ino) return true;
  // A FUSE file system may number each name of one entry anew: what it
  // keeps of the entry tells.
  return !device.numbersTell && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_nlink == b.st_nlink && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

uint64_t DownloadFileBookings::listedAt(LocalFiles& files, const Path& p, size_t level, const Here& here,
                                        uint64_t up) {
  const std::string& name = p.names[level - 1];
  const auto chained = [&](const std::string& listed) {
    uint64_t d = 0;
    if (up == p.exact[level - 1] && listed == name) return p.exact[level];
    return digest_.of(up, 'x', listed, &d) ? d : 0;
  };
  if (made_.has(p.exact[level]) || apart(files, p, level - 1, here)) return chained(name);
  const auto open = [&] {
    bool owned = false;
    const int fd = folderAt(files, p, level - 1, here, &owned);
    return FolderListings::Folder{fd, owned, owned ? nullptr : here.st};
  };
  const FolderListings::Listing* in = listings_.with(files, p.exact[level - 1], open, {});
  if (!in) return 0;
  if (in->has(p.entry[level])) return chained(name);
  // Not in the listing as read: read again where the folder may have
  // changed since (another writer's entry), unless a listed entry folds
  // like it (most likely the entry it reaches).
  const uint64_t fold = listings_.foldOf(name);
  if (fold == 0) return 0;
  if (!in->hasFold(fold)) {
    in = listings_.with(files, p.exact[level - 1], open, {p.entry[level]});
    if (in && in->has(p.entry[level])) return chained(name);
    if (!in || !in->hasFold(fold)) return 0;  // folds like nothing listed: an alias
  }
  // A spelling the folder does not list, folding like names it does: it
  // is the one of them it reaches, where exactly one.
  bool owned = false;
  const int fd = folderAt(files, p, level - 1, here, &owned);
  if (fd < 0) return 0;
  const assist::File held(owned ? fd : -1, "");
  struct stat mine {};
  struct stat folder {};
  if (files.statFreshAt(fd, name.c_str(), &mine) != 0 || files.statOf(fd, &folder) != 0) {
    return 0;
  }
  const Devices::Description& device = devices_.of(files, fd, folder);
  const auto reached = [&](bool again) -> std::string {
    const std::vector<std::string>* names = listings_.namesOfFold(
        files, p.exact[level - 1],
        [&] {
          return FolderListings::Folder{fd, false, &folder};
        },
        fold, again);
    if (!names) return "";
    std::string match;
    for (const std::string& each : *names) {
      // Listed as spelled after all (made since the listing was read).
      if (each == name) return name;
    }
    for (const std::string& each : *names) {
      struct stat theirs {};
      if (each == match || files.statFreshAt(fd, each.c_str(), &theirs) != 0 ||
          !sameEntry(mine, theirs, device)) {
        continue;
      }
      if (!match.empty()) return "";
      match = each;
    }
    return match;
  };
  std::string match = reached(false);
  if (match.empty()) match = reached(true);
  return match.empty() ? 0 : chained(match);
}

uint64_t DownloadFileBookings::listedPath(LocalFiles& files, const Path& p, size_t there, const Here& here) {
  uint64_t up = p.exact[0];
  for (size_t i = 1; i <= there && up != 0; ++i) up = listedAt(files, p, i, here, up);
  return up;
}

bool DownloadFileBookings::anotherKeys(const Path& p, uint64_t listed, const struct stat& st) {
  const uint64_t mine = p.exact.back();
  // A key of the run that spells the file as listed owns it.
  if (listed != mine && (partial_ || entered_.has(listed))) return true;
  if (const uint64_t* by = taken_.find(listed); by && *by != mine) return true;
  // A folder that lists names otherwise than they were made (lowntfs-3g's
  // ignore_case lists them in lower case) may show each spelling of one
  // file as listed: the numbers of the file booked tell (that file system
  // keeps them).
  bool taken = false;
  files_.forEach(p.folded.back(), [&](const BookedFile& f) {
    taken = f.exact != mine && f.device == st.st_dev && f.inode == st.st_ino;
    return !taken;
  });
  return taken;
}

void DownloadFileBookings::bookFile(const Path& p, uint64_t listed, const struct stat& st) {
  taken_.putOnce(listed, p.exact.back());
  files_.put(p.folded.back(), {p.exact.back(), st.st_dev, st.st_ino});
}

Error DownloadFileBookings::refuseAt(LocalFiles& files, const Path& p, const Reach& r,
                                     const std::string& objectKey, const std::string& path,
                                     uint64_t* listed) {
  *listed = listedPath(files, p, r.there, r.here());
  if (*listed == 0 || (r.there == p.depth() && anotherKeys(p, *listed, r.leaf))) {
    return anotherKeysFile(objectKey, path);
  }
  return Error();
}

assist::Result<DownloadFileBookings::Booking> DownloadFileBookings::refuseBooked(
    LocalFiles& files, int dir, const std::string& name, const std::string& path, const std::string& root,
    const std::string& objectKey) {
  Booking passed;
  struct stat st {};
  passed.existed = files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!passed.existed && errno != ENOENT) return assist::MakeOsError("stat", path, errno);
  struct stat folder {};
  if (files.statOf(dir, &folder) != 0) return assist::MakeOsError("stat", path, errno);
  // Where no folder of the file system folds, every name is its own entry.
  if (devices_.of(files, dir, folder).neverFolds) return passed;
  Path& p = passed.path;
  const Here here{dir, &folder};
  if (!split(path, root, &p)) return anotherKeysFile(objectKey, path);
  const size_t n = p.depth();
  uint64_t listed = listedPath(files, p, passed.existed ? n : n - 1, here);
  if (listed == 0 || (passed.existed && anotherKeys(p, listed, st))) return anotherKeysFile(objectKey, path);
  if (!passed.existed) {
    // Made under its own spelling, in its folder as listed.
    uint64_t made = 0;
    if (listed == p.exact[n - 1]) {
      made = p.exact[n];
    } else if (!digest_.of(listed, 'x', p.names[n - 1], &made)) {
      return anotherKeysFile(objectKey, path);
    }
    listed = made;
  }
  passed.asked = true;
  passed.listedAs = listed;
  passed.files = &files;
  passed.dir = dir;
  return passed;
}

void DownloadFileBookings::book(Booking passed) {
  if (!passed.asked) return;
  const Path& p = passed.path;
  const size_t n = p.depth();
  // A name made where nothing was is the entry of its spelling.
  if (!passed.existed) listings_.made(p.exact[n - 1], p.names[n - 1]);
  struct stat st {};
  if (passed.files->statAt(passed.dir, p.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bookFile(p, passed.listedAs, st);
  }
}

bool DownloadFileBookings::makeFolder(LocalFiles& files, int dir, const std::string& root,
                                      const std::string& parent, const std::string& name) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (files.makeFolderAt(dir, name.c_str(), 0777) != 0) return false;
  Path p;
  if (split(parent + "/" + name, root, &p)) {
    const size_t n = p.depth();
    made_.putOnce(p.exact[n]);
    listings_.made(p.exact[n - 1], name);
    // Keys that spell it otherwise may go on into it.
    turns_.made(p.folded[n]);
    turned_.notify_all();
  }
  errno = 0;
  return true;
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                                         const std::string& objectKey, const struct stat* leaf) {
  const std::lock_guard<std::mutex> hold(mu_);
  dev_t device = 0;
  // The file's own device tells that no folder on its way can fold.
  if (neverFolds(files, root, &device) && (!leaf || leaf->st_dev == device)) return Error();
  Path p;
  if (!split(path, root, &p)) return Error();
  const size_t n = p.depth();
  Reach r;
  if (!reach(files, p, &r, false) || r.there < n) return Error();
  uint64_t listed = 0;
  if (Error err = refuseAt(files, p, r, objectKey, path, &listed)) return err;
  if (!apart(files, p, n - 1, r.here())) bookFile(p, listed, r.leaf);
  return Error();
}

Error DownloadFileBookings::refuseReached(LocalFiles& files, const std::string& path, const std::string& root,
                                          const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (neverFolds(files, root)) return Error();
  Path p;
  Reach r;
  if (!split(path, root, &p) || !reach(files, p, &r, false)) return Error();
  uint64_t listed = 0;
  return refuseAt(files, p, r, objectKey, path, &listed);
}

bool DownloadFileBookings::reach(LocalFiles& files, const Path& p, Reach* r, bool folderLeaf) {
  const size_t n = p.depth();
  // The nearest folder of the path that is there; the run would make the
  // ones below it.
  size_t level = n - 1;
  int dir = folders_.open(files, p.root, p.names, level);
  while (dir < 0 && errno == ENOENT && level > 0) dir = folders_.open(files, p.root, p.names, --level);
  // The run's folder itself may be one the run makes: its nearest folder
  // there answers for the file system.
  const bool rootThere = dir >= 0;
  for (std::string up = p.root; dir < 0 && errno == ENOENT && level == 0 && up.size() > 1;) {
    const size_t slash = up.rfind('/');
    if (slash == std::string::npos) break;
    up = slash == 0 ? "/" : up.substr(0, slash);
    dir = files.openPath(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  // A path the run cannot reach is the run's own failure, asked there.
  if (dir < 0) return false;
  r->held = assist::File(dir, p.root);
  if (files.statOf(dir, &r->folder) != 0) return false;
  r->there = rootThere ? level : 0;
  r->leafFolder = rootThere && level + 1 == n;
  if (r->leafFolder) {
    if (files.statAt(dir, p.names.back().c_str(), &r->leaf, AT_SYMLINK_NOFOLLOW) == 0) {
      // A folder where the file goes, or a file where a folder goes, is
      // the run's own failure.
      if (S_ISDIR(r->leaf.st_mode) != folderLeaf) return false;
      r->there = n;
    } else if (errno != ENOENT) {
      return false;
    }
  }
  return true;
}

Error DownloadFileBookings::plan(LocalFiles& files, const std::string& path, const std::string& root,
                                 const std::string& objectKey, bool folder) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (neverFolds(files, root)) return Error();
  Path p;
  Reach r;
  if (!split(path, root, &p) || !reach(files, p, &r, folder)) return Error();
  const size_t n = p.depth();
  uint64_t listed = 0;
  if (folder && r.there == n) {
    // A folder there is shared: only an alias on its way is refused.
    --r.there;
    r.leafFolder = false;
  }
  if (Error err = refuseAt(files, p, r, objectKey, path, &listed)) return err;
  if (r.there == n) {
    if (!apart(files, p, n - 1, r.here())) bookFile(p, listed, r.leaf);
    return Error();
  }
  // The entries the run would make: a file takes the path of the first
  // key to make one of its group, and a folder there holds no other key's
  // file, where the file system may join the names. A folder that keeps
  // every spelling apart, and the folders the run would make in it, join
  // none.
  const bool keepsApart = apartAt(files, r.held.fd(), r.folder);
  for (size_t i = r.there + 1; i <= n; ++i) {
    if (!keepsApart && planned_.madeOtherwise(p.folded[i], p.exact[i], !folder && i == n)) {
      return anotherKeysFile(objectKey, path);
    }
  }
  for (size_t i = r.there + 1; i <= n; ++i) planned_.make(p.folded[i], p.exact[i], !folder && i == n);
  return Error();
}

}  // namespace engine
