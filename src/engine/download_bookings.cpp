#include "engine/download_bookings.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "assist/files.h"

namespace engine {

using assist::Error;

// The run's folder and the elements of `path` below it (a path outside it,
// of a caller without one, is its last element below its folder), each
// digested as spelled, the chain of the path up to each element as well.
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
  out->entry.assign(n + 1, 0);
  // The folders a path shares with the one before it (the next key of a
  // listing is most often in the same folder) keep their digests.
  Path& last = lastSplit_;
  size_t same = 0;
  if (last.root == out->root && !last.exact.empty()) {
    out->exact[0] = last.exact[0];
    while (same + 1 < n && same < last.depth() && last.names[same] == out->names[same]) {
      ++same;
      out->exact[same] = last.exact[same];
      out->entry[same] = last.entry[same];
    }
  } else if (!digest_.of(0, 'r', out->root, &out->exact[0])) {
    return false;
  }
  for (size_t i = same + 1; i <= n; ++i) {
    const std::string& name = out->names[i - 1];
    if (!digest_.of(out->exact[i - 1], 'x', name, &out->exact[i])) return false;
    out->entry[i] = listings_.entryOf(name);
    if (out->entry[i] == 0) return false;
  }
  last = *out;
  return true;
}

int DownloadFileBookings::folderAt(LocalFiles& files, const Path& p, size_t level, const Here& here,
                                   bool* owned) {
  *owned = !(level + 1 == p.depth() && here.dir >= 0);
  return *owned ? folders_.open(files, p.root, p.names, level) : here.dir;
}

bool DownloadFileBookings::apartAt(LocalFiles& files, int dir, const struct stat& st) {
  if (!devices_.of(files, dir, st).spellingsApart) return false;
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

bool DownloadFileBookings::owns(LocalFiles& files, const Path& p, size_t level, const Here& here) {
  if (made_.has(p.exact[level]) || apart(files, p, level - 1, here)) return true;
  const auto listing = [&](std::initializer_list<uint64_t> names) {
    bool owned = false;
    return listings_.with(
        files, p.exact[level - 1],
        [&] {
          const int fd = folderAt(files, p, level - 1, here, &owned);
          return FolderListings::Folder{fd, owned, owned ? nullptr : here.st};
        },
        names);
  };
  const FolderListings::Listing* in = listing({});
  if (!in) return false;
  if (in->has(p.entry[level])) return true;
  // Not in the listing as read. Where a listed entry folds like it, it is
  // most likely that entry's alias, and a new read tells nothing; else the
  // folder is read again where it may have changed since (another
  // writer's entry).
  const uint64_t fold = listings_.foldOf(p.names[level - 1]);
  if (fold == 0 || in->hasFold(fold)) return false;
  in = listing({p.entry[level]});
  return in && in->has(p.entry[level]);
}

bool DownloadFileBookings::ownsAll(LocalFiles& files, const Path& p, size_t there, const Here& here) {
  for (size_t i = 1; i <= there; ++i) {
    if (!owns(files, p, i, here)) return false;
  }
  return true;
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
  Path& p = passed.path;
  const Here here{dir, &folder};
  if (!split(path, root, &p) || !ownsAll(files, p, passed.existed ? p.depth() : p.depth() - 1, here) ||
      (passed.existed && anotherKeys(p, st))) {
    return anotherKeysFile(objectKey, path);
  }
  passed.apart = apart(files, p, p.depth() - 1, here);
  passed.files = &files;
  passed.dir = dir;
  return passed;
}

void DownloadFileBookings::book(Booking passed) {
  const Path& p = passed.path;
  const size_t n = p.depth();
  if (n == 0) return;
  // A name made where nothing was is the entry of its spelling.
  if (!passed.existed) listings_.made(p.exact[n - 1], p.names[n - 1]);
  struct stat st {};
  if (!passed.apart && passed.files &&
      passed.files->statAt(passed.dir, p.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bookFile(p, st);
  }
}

uint64_t DownloadFileBookings::foldedOf(const Path& p) {
  uint64_t d = 0;
  if (!digest_.begin() || !digest_.bytes("F") || !digest_.element(p.root)) return 0;
  for (const std::string& name : p.names) {
    if (!digest_.element(fold_.Of(name))) return 0;
  }
  return digest_.end(&d) ? d : 0;
}

bool DownloadFileBookings::anotherKeys(const Path& p, const struct stat& st) {
  const uint64_t folded = foldedOf(p);
  if (folded == 0) return true;
  bool taken = false;
  files_.forEach(folded, [&](const BookedFile& f) {
    taken = f.exact != p.exact.back() && f.device == st.st_dev && f.inode == st.st_ino;
    return !taken;
  });
  return taken;
}

void DownloadFileBookings::bookFile(const Path& p, const struct stat& st) {
  const uint64_t folded = foldedOf(p);
  if (folded != 0) files_.put(folded, {p.exact.back(), st.st_dev, st.st_ino});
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
  }
  errno = 0;
  return true;
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                                         const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  Path p;
  if (!split(path, root, &p)) return Error();
  const size_t n = p.depth();
  const auto known = [&](size_t i) {
    const bool* a = apart_.find(p.exact[i - 1]);
    return made_.has(p.exact[i]) || (a && *a);
  };
  bool answered = true;
  for (size_t i = 1; i <= n && answered; ++i) answered = known(i);
  if (answered) return Error();  // every element is its own, without a look
  Reach r;
  if (!reach(files, p, &r) || r.there < n) return Error();
  if (!ownsReached(files, p, r)) return anotherKeysFile(objectKey, path);
  if (!apart(files, p, n - 1, r.here())) bookFile(p, r.leaf);
  return Error();
}

Error DownloadFileBookings::refuseReached(LocalFiles& files, const std::string& path, const std::string& root,
                                          const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  Path p;
  Reach r;
  if (!split(path, root, &p) || !reach(files, p, &r)) return Error();
  return ownsReached(files, p, r) ? Error() : anotherKeysFile(objectKey, path);
}

bool DownloadFileBookings::ownsReached(LocalFiles& files, const Path& p, const Reach& r) {
  return ownsAll(files, p, r.there, r.here()) && !(r.there == p.depth() && anotherKeys(p, r.leaf));
}

bool DownloadFileBookings::reach(LocalFiles& files, const Path& p, Reach* r) {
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
      // A folder where the file goes is the run's own failure.
      if (S_ISDIR(r->leaf.st_mode)) return false;
      r->there = n;
    } else if (errno != ENOENT) {
      return false;
    }
  }
  return true;
}

uint64_t DownloadFileBookings::groupOf(const Path& p, size_t level) {
  uint64_t d = 0;
  return digest_.of(p.exact[level - 1], 'q', fold_.Of(p.names[level - 1]), &d) ? d : 0;
}

Error DownloadFileBookings::plan(LocalFiles& files, const std::string& path, const std::string& root,
                                 const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  Path p;
  Reach r;
  if (!split(path, root, &p) || !reach(files, p, &r)) return Error();
  const size_t n = p.depth();
  if (!ownsReached(files, p, r)) return anotherKeysFile(objectKey, path);
  if (r.there == n) {
    if (!apart(files, p, n - 1, r.here())) bookFile(p, r.leaf);
    return Error();
  }
  // The entries the run would make take the spelling of the first key to
  // make each; a folder that keeps every spelling apart, and the folders
  // the run would make in it, take each.
  const bool keepsApart = apartAt(files, r.held.fd(), r.folder);
  std::vector<uint64_t> groups;
  for (size_t i = r.there + 1; i <= n; ++i) {
    groups.push_back(groupOf(p, i));
    if (groups.back() == 0 || (!keepsApart && planned_.madeOtherwise(groups.back(), p.entry[i]))) {
      return anotherKeysFile(objectKey, path);
    }
  }
  for (size_t i = r.there + 1; i <= n; ++i) planned_.make(groups[i - r.there - 1], p.entry[i]);
  return Error();
}

}  // namespace engine
