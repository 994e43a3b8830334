#include "engine/download_bookings.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "engine/file_identity.h"

namespace engine {

using assist::Error;

namespace {

// The folders whose names are kept for the names they do not list: the
// keys of a listing come folder after folder, a few workers at a time.
constexpr size_t kSpelledFolders = 4;

}  // namespace

Error anotherKeysFile(const std::string& objectKey, const std::string& localPath) {
  return Error(std::make_shared<AnotherKeysFileError>(assist::Sprintf(
      "The key [%s] would be written to [%s], the file of another key", objectKey, localPath)));
}

DownloadFileBookings::DownloadFileBookings(Guard guard) : guard_(guard) {}

DownloadFileBookings::~DownloadFileBookings() {
  for (const auto& [path, root] : roots_) root.files->close(root.fd);
}

// The folder `level` elements below the run's folder, opened without
// following a link below it; -1 when it cannot be. The run's folder is
// opened once.
int DownloadFileBookings::openLevel(LocalFiles& files, const Path& p, size_t level) {
  auto [at, fresh] = roots_.try_emplace(p.root);
  if (fresh) at->second = {files.openPath(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0), &files};
  if (at->second.fd < 0) {
    const int failed = errno;
    roots_.erase(at);
    errno = failed;
    return -1;
  }
  std::string below;
  for (size_t i = 0; i < level && i < p.names.size(); ++i) {
    if (i > 0) below += '/';
    below += p.names[i];
  }
  return files.openFolderBelow(at->second.fd, below);
}

// The run's folder and the elements of `path` below it (a path outside it,
// of a caller without one, is its last element below its folder), and the
// digest of the elements folded, each apart from the next.
bool DownloadFileBookings::split(const std::string& path, const std::string& root, Path* out) {
  out->names.clear();
  out->exact.clear();
  out->entry.clear();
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
  if (out->names.empty() || !digest_.begin() || !digest_.bytes("F") || !digest_.element(out->root)) {
    return false;
  }
  for (const std::string& name : out->names) {
    if (!digest_.element(fold_.Of(name))) return false;
  }
  return digest_.end(&out->folded);
}

bool DownloadFileBookings::chains(Path* p) {
  const size_t n = p->depth();
  p->exact.assign(n + 1, 0);
  p->entry.assign(n + 1, 0);
  // The folders a path shares with the one before it (the next key of a
  // listing is most often in the same folder) keep their digests.
  Path& last = lastChained_;
  size_t same = 0;
  if (last.root == p->root && !last.exact.empty()) {
    p->exact[0] = last.exact[0];
    while (same + 1 < n && same < last.depth() && last.names[same] == p->names[same]) {
      ++same;
      p->exact[same] = last.exact[same];
      p->entry[same] = last.entry[same];
    }
  } else if (!digest_.of(0, 'r', p->root, &p->exact[0])) {
    return false;
  }
  for (size_t i = same + 1; i <= n; ++i) {
    const std::string& name = p->names[i - 1];
    if (!digest_.of(p->exact[i - 1], 'x', name, &p->exact[i])) return false;
    p->entry[i] = listings_.entryOf(name);
    if (p->entry[i] == 0) return false;
  }
  last.root = p->root;
  last.names = p->names;
  last.exact = p->exact;
  last.entry = p->entry;
  return true;
}

const FolderListings::Listing* DownloadFileBookings::listingOf(LocalFiles& files, const Path& p, size_t level,
                                                               const Here& here,
                                                               std::initializer_list<uint64_t> names) {
  const bool own = level + 1 == p.depth() && here.dir >= 0;
  return listings_.with(
      files, p.exact[level],
      [&] {
        if (own) return FolderListings::Folder{here.dir, false, here.st};
        return FolderListings::Folder{openLevel(files, p, level), true, nullptr};
      },
      names);
}

const DownloadFileBookings::Spellings* DownloadFileBookings::spellingsOf(LocalFiles& files, uint64_t folder,
                                                                         int fd, bool again) {
  auto at = std::find_if(spellings_.begin(), spellings_.end(),
                         [&](const Spellings& s) { return s.folder == folder; });
  struct stat st {};
  if (at != spellings_.end()) {
    spellings_.splice(spellings_.begin(), spellings_, at);
    Spellings& was = spellings_.front();
    if (!again) return &was;
    // Read again only where the folder may have changed since, and no more
    // often than a quarter of its entries' questions pay for.
    ++was.asked;
    if (was.entries >= 1024 && was.asked * 4 < was.entries) return &was;
    if (files.statOf(fd, &st) != 0) return nullptr;
    if (!was.seen.mayHaveChanged(st)) return &was;
  } else {
    if (again) return nullptr;  // read fresh just now
    if (files.statOf(fd, &st) != 0) return nullptr;
    spellings_.emplace_front();
    if (spellings_.size() > kSpelledFolders) spellings_.pop_back();
  }
  Spellings& s = spellings_.front();
  s.folder = folder;
  s.seen = FolderSeen::of(st);
  s.byFold.clear();
  s.asked = 0;
  bool failed = false;
  const int rc = files.forEachNameOf(fd, [&](const char* each) {
    if (std::strcmp(each, ".") == 0 || std::strcmp(each, "..") == 0) return true;
    const uint64_t fold = listings_.foldOf(each);
    if (fold == 0) {
      failed = true;
      return false;
    }
    s.byFold.emplace(fold, each);
    return true;
  });
  s.entries = static_cast<uint32_t>(s.byFold.size());
  if (rc != 0 || failed) {
    spellings_.pop_front();
    return nullptr;
  }
  return &s;
}

// A listed entry spelled otherwise is that entry only where the name reaches
// it: both asked through the folder held open, one after the other. A file
// is told by its device and inode: where the file system numbers each
// spelling anew nothing shows a file is the listed one, and the listed
// spelling keeps it. A folder on the way, which the keys below share, is
// told there by what the file system keeps of it (size, times, mode).
bool DownloadFileBookings::reachesListed(LocalFiles& files, const Path& p, size_t level, const Here& here) {
  const size_t holder = level - 1;
  const bool own = holder + 1 == p.depth() && here.dir >= 0;
  const int fd = own ? here.dir : openLevel(files, p, holder);
  if (fd < 0) return false;
  const assist::File held(own ? -1 : fd, "");
  const std::string& name = p.names[level - 1];
  const uint64_t fold = listings_.foldOf(name);
  if (fold == 0) return false;
  const bool folder = level < p.depth();
  const auto same = [&](const struct stat& a, const struct stat& b) {
    if (sameFile(a, b)) return true;
    return folder && a.st_dev == b.st_dev && a.st_mode == b.st_mode && keptSizeAndTime(a, b) &&
           keptChangeTime(a, b) && renumbersFiles(files, fd);
  };
  // Whether a name read folds like it and reaches the entry it reaches;
  // none when no name read folds like it.
  const auto ask = [&](const Spellings& s) -> std::optional<bool> {
    const auto [from, to] = s.byFold.equal_range(fold);
    std::optional<bool> answer;
    for (auto it = from; it != to; ++it) {
      if (it->second == name) continue;
      struct stat st {};
      struct stat listed {};
      if (files.statAt(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      answer = files.statAt(fd, it->second.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 && same(st, listed);
      if (*answer) break;
    }
    return answer;
  };
  // Names read before are read again only where none of them folds like
  // the name (the listing, read since, holds one).
  const bool readBefore = std::any_of(spellings_.begin(), spellings_.end(),
                                      [&](const Spellings& s) { return s.folder == p.exact[holder]; });
  const Spellings* s = spellingsOf(files, p.exact[holder], fd, false);
  if (!s) return false;
  if (const auto answer = ask(*s)) return *answer;
  if (!readBefore) return false;
  s = spellingsOf(files, p.exact[holder], fd, true);
  return s && ask(*s).value_or(false);
}

// Whether the path `p` (which reaches a file) and the booked file `booked`,
// whose paths fold alike, are one file: at every element spelled otherwise
// the folder holding it does not list both spellings as entries of their
// own. From the top: the folders above level i are one folder (joined), so
// the same name there is the same entry.
bool DownloadFileBookings::joins(LocalFiles& files, const Path& p, const Here& here, const Node& booked) {
  const size_t n = p.depth();
  // The booked path's names, from its file up.
  std::vector<uint64_t> names(n + 1, 0);
  names[n] = booked.entry;
  uint64_t at = booked.parent;
  for (size_t i = n - 1; i >= 1; --i) {
    const Node* f = folders_.find(at);
    if (!f) return true;  // cannot tell
    names[i] = f->entry;
    at = f->parent;
  }
  if (at != p.exact[0]) return true;  // another run's folder that folds alike: cannot tell
  for (size_t i = 1; i <= n; ++i) {
    if (names[i] == p.entry[i]) continue;
    const FolderListings::Listing* in = listingOf(files, p, i - 1, here, {});
    if (!in) return true;
    // A dry run's element that is not there is one the run would make.
    if (in->has(p.entry[i]) && (in->has(names[i]) || plannedAs(p, i, names[i]))) return false;
  }
  return true;
}

bool DownloadFileBookings::plannedAs(const Path& p, size_t level, uint64_t entry) {
  if (!dryRun_) return false;
  const uint64_t key = plannedKey(p, level);
  bool found = false;
  planned_.forEach(key, [&](uint64_t each) {
    found = each == entry;
    return !found;
  });
  return found;
}

// Where inode numbers tell, a folder run walks a path only where a booked
// path folds like it: there is no alias, and no fold wider than the filter.
bool DownloadFileBookings::skipsWalk(bool numbersTell, uint64_t folded) const {
  return numbersTell && guard_ == Guard::FolderRun && !files_.has(folded);
}

bool DownloadFileBookings::refused(LocalFiles& files, const Here& here, bool numbersTell, bool reached,
                                   Path* p, const Planned* planned) {
  if (skipsWalk(numbersTell, p->folded)) return false;
  const size_t n = p->depth();
  std::vector<Node> alike;
  files_.forEach(p->folded, [&](const Node& l) {
    alike.push_back(l);
    return true;
  });
  if (!chains(p)) return true;
  // Each element the path reaches, as the folder holding it lists it (a
  // dry run's: those there).
  const size_t there = planned ? std::min(planned->there, n) : n;
  std::vector<size_t> otherwise;  // elements under a spelling their folder does not list
  for (size_t i = 1; i <= std::min(reached ? n : n - 1, there); ++i) {
    if (i < n && made_.has(p->exact[i])) continue;
    const FolderListings::Listing* in = listingOf(files, *p, i - 1, here, {});
    if (!in) return true;
    if (in->has(p->entry[i])) continue;
    // Reached under a spelling the folder does not list: another spelling
    // of an entry that folds like it, or an alias. Where no listed entry
    // folds like it, the folder is read again where it may have changed
    // since (another writer's entry); reading it again for a spelling it
    // joins tells nothing.
    const uint64_t fold = listings_.foldOf(p->names[i - 1]);
    if (fold == 0) return true;
    if (!in->hasFold(fold)) {
      in = listingOf(files, *p, i - 1, here, {p->entry[i]});
      if (!in || (!in->has(p->entry[i]) && !in->hasFold(fold))) return true;
      if (in->has(p->entry[i])) continue;
    }
    if (guard_ == Guard::Rerun && reached) return true;
    otherwise.push_back(i);
  }
  if (planned && refusedPlanned(*p, *planned)) return true;
  // The booked paths that fold alike answer first: a refusal either way,
  // and no folder is asked for its names.
  if (reached) {
    for (const Node& l : alike) {
      if (l.parent == p->exact[n - 1] && l.entry == p->entry[n]) continue;  // booked as spelled
      if (joins(files, *p, here, l)) return true;
    }
  }
  for (const size_t i : otherwise) {
    if (!reachesListed(files, *p, i, here)) return true;
  }
  return false;
}

uint64_t DownloadFileBookings::plannedKey(const Path& p, size_t level) {
  uint64_t d = 0;
  return digest_.of(p.exact[level - 1], 'q', fold_.Of(p.names[level - 1]), &d) ? d : 0;
}

// A dry run's elements that are not there: one that folds like an element
// another key would make in the same folder, spelled otherwise, is that
// element where the file system may join the two (the file: another key's;
// a folder: the keys below go into it).
bool DownloadFileBookings::refusedPlanned(const Path& p, const Planned& planned) {
  if (planned.apart) return false;
  const size_t n = p.depth();
  for (size_t i = planned.there + 1; i <= n; ++i) {
    const uint64_t key = plannedKey(p, i);
    if (key == 0) return true;
    bool otherwise = false;
    planned_.forEach(key, [&](uint64_t entry) {
      otherwise = entry != p.entry[i];
      return !otherwise;
    });
    if (otherwise && i == n) return true;
  }
  // A file another key would write under a path that folds alike.
  if (planned.there < n) {
    bool otherwise = false;
    plannedFiles_.forEach(p.folded, [&](uint64_t exact) {
      otherwise = exact != p.exact[n];
      return !otherwise;
    });
    if (otherwise) return true;
  }
  return false;
}

void DownloadFileBookings::bookPlanned(const Path& p, const Planned& planned) {
  const size_t n = p.depth();
  for (size_t i = planned.there + 1; i <= n; ++i) {
    const uint64_t key = plannedKey(p, i);
    if (key == 0) continue;
    bool known = false;
    planned_.forEach(key, [&](uint64_t entry) {
      known = entry == p.entry[i];
      return !known;
    });
    if (!known) planned_.put(key, p.entry[i]);
  }
  if (planned.there < n) plannedFiles_.put(p.folded, p.exact[n]);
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
  const bool numbersTell = devices_.of(files, dir, folder).numbersTell;
  if (!split(path, root, &passed.path) ||
      refused(files, {dir, &folder}, numbersTell, passed.existed, &passed.path)) {
    return anotherKeysFile(objectKey, path);
  }
  return passed;
}

void DownloadFileBookings::book(Booking passed) {
  Path& p = passed.path;
  if (p.names.empty()) return;
  if (p.exact.empty() && !chains(&p)) return;
  const size_t n = p.depth();
  files_.put(p.folded, {p.exact[n - 1], p.entry[n]});
  // The folders above, up to the first one booked already.
  for (size_t i = n - 1; i >= 1 && folders_.putOnce(p.exact[i], {p.exact[i - 1], p.entry[i]}); --i) {
  }
  // A name made where nothing was is an entry of its own.
  if (!passed.existed) made(p.exact[n - 1], p.names[n - 1]);
}

void DownloadFileBookings::made(uint64_t folder, const std::string& name) {
  listings_.made(folder, name);
  for (Spellings& s : spellings_) {
    if (s.folder != folder) continue;
    if (const uint64_t fold = listings_.foldOf(name); fold != 0) s.byFold.emplace(fold, name);
  }
}

bool DownloadFileBookings::makeFolder(LocalFiles& files, int dir, const std::string& root,
                                      const std::string& parent, const std::string& name) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (files.makeFolderAt(dir, name.c_str(), 0777) != 0) return false;
  Path p;
  if (split(parent + "/" + name, root, &p) && chains(&p)) {
    const size_t n = p.depth();
    made_.putOnce(p.exact[n]);
    made(p.exact[n - 1], name);
  }
  errno = 0;
  return true;
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                                         const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  Booking passed;
  passed.existed = true;
  Path& p = passed.path;
  if (!split(path, root, &p)) return Error();
  const size_t slash = path.rfind('/');
  struct stat folder {};
  const bool looked = slash != std::string::npos && slash > 0 &&
                      files.statPath(path.substr(0, slash).c_str(), &folder, false) == 0 &&
                      S_ISDIR(folder.st_mode);
  const Devices::Description* device = looked ? devices_.known(folder.st_dev) : nullptr;
  struct stat st {};
  if (device && skipsWalk(device->numbersTell, p.folded)) {
    // The file there is this key's: a look at the name says whether there
    // is one, without opening its folder.
    if (files.statPath(path.c_str(), &st, false) != 0 || S_ISDIR(st.st_mode)) return Error();
    book(std::move(passed));
    return Error();
  }
  const int dir = openLevel(files, p, p.depth() - 1);
  if (dir < 0) return Error();
  const assist::File held(dir, path);
  if (!looked && files.statOf(dir, &folder) != 0) return Error();
  if (files.statAt(dir, p.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return Error();
  }
  if (refused(files, {dir, &folder}, devices_.of(files, dir, folder).numbersTell, true, &p)) {
    return anotherKeysFile(objectKey, path);
  }
  book(std::move(passed));
  return Error();
}

Error DownloadFileBookings::plan(LocalFiles& files, const std::string& path, const std::string& root,
                                 const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  dryRun_ = true;
  Booking passed;
  Path& p = passed.path;
  if (!split(path, root, &p)) return Error();
  const size_t n = p.depth();
  // The nearest folder of the path that is there; the run would make the
  // ones below it.
  size_t level = n - 1;
  int dir = openLevel(files, p, level);
  while (dir < 0 && errno == ENOENT && level > 0) dir = openLevel(files, p, --level);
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
  if (dir < 0) return Error();
  const assist::File held(dir, path);
  struct stat folder {};
  if (files.statOf(dir, &folder) != 0) return Error();
  const bool numbersTell = devices_.of(files, dir, folder).numbersTell;
  Planned planned;
  planned.there = level;
  // A kernel's folder that does not fold keeps every spelling apart, and so
  // do the folders the run would make in it.
  int flags = 0;
  planned.apart = numbersTell && !(files.inodeFlags(dir, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0);
  const bool leafFolder = rootThere && level + 1 == n;
  if (leafFolder) {
    struct stat st {};
    if (files.statAt(dir, p.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return Error();
      passed.existed = true;
    } else if (errno != ENOENT) {
      return Error();
    }
  }
  const Here here{leafFolder ? dir : -1, leafFolder ? &folder : nullptr};
  if (passed.existed) {
    if (refused(files, here, numbersTell, true, &p)) return anotherKeysFile(objectKey, path);
  } else {
    if (refused(files, here, numbersTell, false, &p, &planned)) return anotherKeysFile(objectKey, path);
    if (!p.exact.empty() || chains(&p)) bookPlanned(p, planned);
  }
  book(std::move(passed));
  return Error();
}

}  // namespace engine
