#include "engine/download_claims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "assist/files.h"
#include "assist/gofmt.h"

namespace engine {

using assist::Error;

Error anotherKeysFile(const std::string& objectKey, const std::string& localPath) {
  return Error(std::make_shared<AnotherKeysFileError>(assist::Sprintf(
      "The key [%s] would be written to [%s], the file of another key", objectKey, localPath)));
}

DownloadPathClaims::DownloadPathClaims() = default;
DownloadPathClaims::~DownloadPathClaims() = default;

// `domain` keeps the digests of keys apart from those of paths.
bool DownloadPathClaims::digest(char domain, std::string_view bytes, Digest* out) {
  uint64_t lo = 0;
  if (!digest_.begin() || !digest_.bytes(std::string_view(&domain, 1)) || !digest_.bytes(bytes) ||
      !digest_.end(&out->hi, &lo)) {
    return false;
  }
  out->lo = static_cast<uint32_t>(lo);
  return true;
}

const DownloadPathClaims::Claimed* DownloadPathClaims::find(const Digest& d) const {
  const Claimed* found = nullptr;
  claims_.forEach(d.hi, [&](const Claimed& c) {
    if (c.lo == d.lo) found = &c;
    return found == nullptr;
  });
  return found;
}

Error DownloadPathClaims::Claim(const std::string& objectKey, const std::string& localPath, bool folder) {
  // A path that cannot be claimed is not written.
  const auto noDigest = [&] {
    return Error::New(
        assist::Sprintf("The local path [%s] of the key [%s] cannot be claimed", localPath, objectKey));
  };
  Digest key;
  Digest path;
  if (!digest('k', objectKey, &key) || !digest('p', localPath, &path)) return noDigest();
  const uint32_t keyTag = key.lo << 2;
  // Only the keys of folder markers are kept as such; a file's key is told
  // by its path.
  if (folder && find(key)) return Error::New(assist::Sprintf("The key [%s] is listed twice", objectKey));
  if (const Claimed* earlier = find(path)) {
    const bool earlierFolder = kindOf(*earlier) == kFolder;
    if (!earlierFolder && !folder && (earlier->tag & ~3U) == keyTag) {
      return Error::New(assist::Sprintf("The key [%s] is listed twice", objectKey));
    }
    if (!earlierFolder && !folder) {
      return anotherKeysFile(objectKey, localPath);
    }
    if (!earlierFolder) {
      return Error::New(assist::Sprintf("The key [%s] needs the folder [%s], where another key is a file",
                                        objectKey, localPath));
    }
    if (!folder) {
      return Error::New(assist::Sprintf(
          "The key [%s] would be written to [%s], a folder that another key needs", objectKey, localPath));
    }
    // A folder claimed already: so are the folders above it.
    insert(key, kMarkerKey);
    return Error();
  }
  // The folders above, from the nearest up to the first one claimed already
  // (every folder above a claimed one is claimed too).
  std::vector<Digest> newFolders;
  for (size_t slash = localPath.rfind('/'); slash != std::string::npos && slash > 0;
       slash = localPath.rfind('/', slash - 1)) {
    const std::string_view above(localPath.data(), slash);
    Digest d;
    if (!digest('p', above, &d)) return noDigest();
    const Claimed* at = find(d);
    if (!at) {
      newFolders.push_back(d);
      continue;
    }
    if (kindOf(*at) == kFolder) break;
    return Error::New(assist::Sprintf("The key [%s] needs the folder [%s], where another key is a file",
                                      objectKey, std::string(above)));
  }
  for (const Digest& d : newFolders) insert(d, kFolder);
  insert(path, folder ? kFolder : keyTag | kFile);
  if (folder) insert(key, kMarkerKey);
  return Error();
}

DownloadFileBookings::DownloadFileBookings(Guard guard) : guard_(guard) {}

DownloadFileBookings::~DownloadFileBookings() {
  for (const auto& [path, fd] : roots_) ::close(fd);
}

// The folder `level` elements below the run's folder, opened without
// following a link below it; -1 when it cannot be. The run's folder is
// opened once.
int DownloadFileBookings::openLevel(LocalFiles& files, const Path& p, size_t level) {
  auto [at, fresh] = roots_.try_emplace(p.root, -1);
  if (fresh) at->second = files.openPath(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (at->second < 0) {
    const int fd = at->second;
    roots_.erase(at);
    return fd;
  }
  std::string below;
  for (size_t i = 0; i < level && i < p.names.size(); ++i) {
    if (i > 0) below += '/';
    below += p.names[i];
  }
  return files.openFolderBelow(at->second, below);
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
    if (in->has(p.entry[i]) && in->has(names[i])) return false;
  }
  return true;
}

// Where inode numbers tell, a folder run walks a path only where a booked
// path folds like it: there is no alias, and no fold wider than the filter.
bool DownloadFileBookings::skipsWalk(bool numbersTell, uint64_t folded) const {
  return numbersTell && guard_ == Guard::FolderRun && !files_.has(folded);
}

bool DownloadFileBookings::refused(LocalFiles& files, const Here& here, bool numbersTell, bool reached,
                                   Path* p) {
  if (skipsWalk(numbersTell, p->folded)) return false;
  const size_t n = p->depth();
  std::vector<Node> alike;
  files_.forEach(p->folded, [&](const Node& l) {
    alike.push_back(l);
    return true;
  });
  if (!chains(p)) return true;
  // Each element the path reaches, as the folder holding it lists it.
  for (size_t i = 1; i <= (reached ? n : n - 1); ++i) {
    if (i < n && made_.has(p->exact[i])) continue;
    const FolderListings::Listing* in = listingOf(files, *p, i - 1, here, {});
    if (!in) return true;
    if (in->has(p->entry[i])) continue;
    // Reached under a spelling the folder does not list: another spelling
    // of an entry that folds like it (the booked paths that fold alike
    // answer below), or an alias. Where no listed entry folds like it, the
    // folder is read again where it may have changed since (another
    // writer's entry); reading it again for a spelling it joins tells
    // nothing.
    const uint64_t fold = listings_.foldOf(p->names[i - 1]);
    if (fold == 0) return true;
    if (!in->hasFold(fold)) {
      in = listingOf(files, *p, i - 1, here, {p->entry[i]});
      if (!in || (!in->has(p->entry[i]) && !in->hasFold(fold))) return true;
      if (in->has(p->entry[i])) continue;
    }
    if (guard_ == Guard::Rerun && reached) return true;
  }
  if (!reached) return false;
  for (const Node& l : alike) {
    if (l.parent == p->exact[n - 1] && l.entry == p->entry[n]) continue;  // booked as spelled
    if (joins(files, *p, here, l)) return true;
  }
  return false;
}

Error DownloadFileBookings::refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                         const std::string& path, const std::string& root,
                                         const std::string& objectKey) {
  passed_.valid = false;
  Passed& p = passed_;
  struct stat st {};
  p.existed = files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!p.existed && errno != ENOENT) return assist::MakeOsError("stat", path, errno);
  struct stat folder {};
  if (files.statOf(dir, &folder) != 0) return assist::MakeOsError("stat", path, errno);
  const bool numbersTell = devices_.of(files, dir, folder).numbersTell;
  if (!split(path, root, &p.path) || refused(files, {dir, &folder}, numbersTell, p.existed, &p.path)) {
    return anotherKeysFile(objectKey, path);
  }
  p.valid = true;
  return Error();
}

void DownloadFileBookings::book() {
  if (!passed_.valid) return;
  passed_.valid = false;
  Path& p = passed_.path;
  if (p.exact.empty() && !chains(&p)) return;
  const size_t n = p.depth();
  files_.put(p.folded, {p.exact[n - 1], p.entry[n]});
  // The folders above, up to the first one booked already.
  for (size_t i = n - 1; i >= 1 && folders_.putOnce(p.exact[i], {p.exact[i - 1], p.entry[i]}); --i) {
  }
  // A name made where nothing was is an entry of its own.
  if (!passed_.existed) listings_.made(p.exact[n - 1], p.names[n - 1]);
}

bool DownloadFileBookings::makeFolder(LocalFiles& files, int dir, const std::string& root,
                                      const std::string& parent, const std::string& name) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (files.makeFolderAt(dir, name.c_str(), 0777) != 0) return false;
  Path p;
  if (split(parent + "/" + name, root, &p) && chains(&p)) {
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
  passed_.valid = false;
  Passed& p = passed_;
  if (!split(path, root, &p.path)) return Error();
  const size_t slash = path.rfind('/');
  struct stat folder {};
  const bool looked = slash != std::string::npos && slash > 0 &&
                      files.statPath(path.substr(0, slash).c_str(), &folder, false) == 0 &&
                      S_ISDIR(folder.st_mode);
  const Devices::Description* device = looked ? devices_.known(folder.st_dev) : nullptr;
  struct stat st {};
  p.existed = true;
  if (device && skipsWalk(device->numbersTell, p.path.folded)) {
    // The file there is this key's: a look at the name says whether there
    // is one, without opening its folder.
    if (files.statPath(path.c_str(), &st, false) != 0 || S_ISDIR(st.st_mode)) return Error();
    p.valid = true;
    book();
    return Error();
  }
  const int dir = openLevel(files, p.path, p.path.depth() - 1);
  if (dir < 0) return Error();
  const assist::File held(dir, path);
  if (!looked && files.statOf(dir, &folder) != 0) return Error();
  if (files.statAt(dir, p.path.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return Error();
  }
  if (refused(files, {dir, &folder}, devices_.of(files, dir, folder).numbersTell, true, &p.path)) {
    return anotherKeysFile(objectKey, path);
  }
  p.valid = true;
  book();
  return Error();
}

}  // namespace engine
