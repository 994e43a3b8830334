#include "engine/download_claims.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

DownloadPathClaims::~DownloadPathClaims() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(sha256_);
}

// `domain` keeps the digests of keys apart from those of paths.
bool DownloadPathClaims::digest(char domain, std::string_view bytes, Slot* out) {
  if (!sha256_) sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!ctx_) ctx_ = EVP_MD_CTX_new();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!sha256_ || !ctx_ || EVP_DigestInit_ex2(ctx_, sha256_, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_, &domain, 1) != 1 || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_, sum, &size) != 1 || size < 12) {
    return false;
  }
  std::memcpy(&out->hi, sum, 8);
  std::memcpy(&out->lo, sum + 8, 4);
  out->hi |= 1;
  out->tag = 0;
  return true;
}

const DownloadPathClaims::Slot* DownloadPathClaims::find(const Slot& d) const {
  const std::vector<Slot>& table = shards_[d.hi >> 56];
  if (table.empty()) return nullptr;
  const size_t mask = table.size() - 1;
  for (size_t i = (d.hi >> 1) & mask;; i = (i + 1) & mask) {
    const Slot& s = table[i];
    if (s.hi == 0) return nullptr;
    if (s.hi == d.hi && s.lo == d.lo) return &s;
  }
}

void DownloadPathClaims::insert(Slot d, uint32_t tag) {
  d.tag = tag;
  const size_t shard = d.hi >> 56;
  std::vector<Slot>& table = shards_[shard];
  // At most 4 in 5 slots taken: probes stay short.
  if ((used_[shard] + 1) * 5 > table.size() * 4) {
    std::vector<Slot> grown(std::max<size_t>(16, table.size() * 2));
    const size_t mask = grown.size() - 1;
    for (const Slot& s : table) {
      if (s.hi == 0) continue;
      size_t i = (s.hi >> 1) & mask;
      while (grown[i].hi != 0) i = (i + 1) & mask;
      grown[i] = s;
    }
    table = std::move(grown);
  }
  const size_t mask = table.size() - 1;
  size_t i = (d.hi >> 1) & mask;
  while (table[i].hi != 0) i = (i + 1) & mask;
  table[i] = d;
  ++used_[shard];
}

Error DownloadPathClaims::Claim(const std::string& objectKey, const std::string& localPath, bool folder) {
  // A path that cannot be claimed is not written.
  const auto noDigest = [&] {
    return Error::New(
        assist::Sprintf("The local path [%s] of the key [%s] cannot be claimed", localPath, objectKey));
  };
  Slot key;
  Slot path;
  if (!digest('k', objectKey, &key) || !digest('p', localPath, &path)) return noDigest();
  const uint32_t keyTag = key.lo << 2;
  // Only the keys of folder markers are kept as such; a file's key is told
  // by its path.
  if (folder && find(key)) return Error::New(assist::Sprintf("The key [%s] is listed twice", objectKey));
  if (const Slot* earlier = find(path)) {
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
  std::vector<Slot> newFolders;
  for (size_t slash = localPath.rfind('/'); slash != std::string::npos && slash > 0;
       slash = localPath.rfind('/', slash - 1)) {
    const std::string_view above(localPath.data(), slash);
    Slot d;
    if (!digest('p', above, &d)) return noDigest();
    const Slot* at = find(d);
    if (!at) {
      newFolders.push_back(d);
      continue;
    }
    if (kindOf(*at) == kFolder) break;
    return Error::New(assist::Sprintf("The key [%s] needs the folder [%s], where another key is a file",
                                      objectKey, std::string(above)));
  }
  for (const Slot& d : newFolders) insert(d, kFolder);
  insert(path, folder ? kFolder : keyTag | kFile);
  if (folder) insert(key, kMarkerKey);
  return Error();
}

DownloadFileBookings::DownloadFileBookings(Guard guard) : guard_(guard) {}

DownloadFileBookings::~DownloadFileBookings() {
  EVP_MAC_CTX_free(macCtx_);
  EVP_MAC_free(mac_);
}

template <size_t N>
void DownloadFileBookings::Records<N>::put(const Record& r) {
  const auto place = [](std::vector<Record>& into, const Record& each) {
    const size_t mask = into.size() - 1;
    size_t i = static_cast<size_t>(each.key) & mask;
    while (into[i].key != 0) i = (i + 1) & mask;
    into[i] = each;
  };
  if ((used + 1) * 5 > slots.size() * 4) {
    std::vector<Record> grown(std::max<size_t>(16, slots.size() * 2));
    for (const Record& each : slots) {
      if (each.key != 0) place(grown, each);
    }
    slots = std::move(grown);
  }
  place(slots, r);
  ++used;
}

template <size_t N>
template <class Each>
void DownloadFileBookings::Records<N>::forEach(uint64_t key, Each each) const {
  if (slots.empty()) return;
  const size_t mask = slots.size() - 1;
  for (size_t i = static_cast<size_t>(key) & mask; slots[i].key != 0; i = (i + 1) & mask) {
    if (slots[i].key == key && !each(slots[i])) return;
  }
}

template <size_t N>
bool DownloadFileBookings::Records<N>::has(uint64_t key) const {
  bool found = false;
  forEach(key, [&](const Record&) {
    found = true;
    return false;
  });
  return found;
}

bool DownloadFileBookings::KeySet::put(uint64_t key) {
  if (has(key)) return false;
  const auto place = [](std::vector<uint64_t>& into, uint64_t each) {
    const size_t mask = into.size() - 1;
    size_t i = static_cast<size_t>(each) & mask;
    while (into[i] != 0) i = (i + 1) & mask;
    into[i] = each;
  };
  if ((used + 1) * 5 > slots.size() * 4) {
    std::vector<uint64_t> grown(std::max<size_t>(16, slots.size() * 2));
    for (const uint64_t each : slots) {
      if (each != 0) place(grown, each);
    }
    slots = std::move(grown);
  }
  place(slots, key);
  ++used;
  return true;
}

bool DownloadFileBookings::KeySet::has(uint64_t key) const {
  if (slots.empty()) return false;
  const size_t mask = slots.size() - 1;
  for (size_t i = static_cast<size_t>(key) & mask; slots[i] != 0; i = (i + 1) & mask) {
    if (slots[i] == key) return true;
  }
  return false;
}

// SipHash under a key drawn for this run: a writer of the bucket cannot aim
// two names at one digest.
bool DownloadFileBookings::begin() {
  if (keyed_) return EVP_MAC_init(macCtx_, nullptr, 0, nullptr) == 1;
  unsigned char key[16];
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
  if (!mac_) mac_ = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac_ && !macCtx_) macCtx_ = EVP_MAC_CTX_new(mac_);
  if (!macCtx_ || RAND_bytes(key, sizeof key) != 1 || EVP_MAC_init(macCtx_, key, sizeof key, params) != 1) {
    return false;
  }
  OPENSSL_cleanse(key, sizeof key);
  keyed_ = true;
  return true;
}

bool DownloadFileBookings::feed(std::string_view bytes) {
  return EVP_MAC_update(macCtx_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

// Never 0.
bool DownloadFileBookings::end(uint64_t* out) {
  unsigned char sum[8];
  size_t size = 0;
  if (EVP_MAC_final(macCtx_, sum, &size, sizeof sum) != 1 || size != sizeof sum) return false;
  std::memcpy(out, sum, sizeof sum);
  *out |= 1;
  return true;
}

// `chain` (the digest of what comes before) and `domain` keep digests of
// different things apart.
bool DownloadFileBookings::digest(uint64_t chain, char domain, std::string_view bytes, uint64_t* out) {
  char head[9];
  std::memcpy(head, &chain, 8);
  head[8] = domain;
  return begin() && feed(std::string_view(head, sizeof head)) && feed(bytes) && end(out);
}

// The digest of a name's fold; 1 when no digest can be made, so that every
// such name folds alike and is asked about.
uint64_t DownloadFileBookings::foldDigest(std::string_view name) {
  uint64_t d = 1;
  if (!digest(0, 'g', fold_.Of(name), &d)) return 1;
  return d;
}

namespace {

// The run's folder and the elements of `path` below it; a path outside it
// (a caller without one) is its last element below its folder.
void splitBelow(const std::string& path, const std::string& root, std::string* top,
                std::vector<std::string>* names) {
  names->clear();
  std::string_view rel;
  if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    *top = root;
    rel = std::string_view(path).substr(root.size() + 1);
  } else {
    const size_t slash = path.rfind('/');
    *top = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    rel = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  }
  size_t pos = 0;
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const std::string_view each = rel.substr(pos, slash == std::string_view::npos ? rel.npos : slash - pos);
    if (!each.empty()) names->emplace_back(each);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
}

// The folder `level` elements below `top`, opened without following a link
// below `top`; -1 when it cannot be.
int openLevel(LocalFiles& files, const std::string& top, const std::vector<std::string>& names,
              size_t level) {
  int fd = files.openPath(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  for (size_t i = 0; fd >= 0 && i < level && i < names.size(); ++i) {
    const int next = files.openAt(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    files.close(fd);
    fd = next;
  }
  return fd;
}

// Whether a file keeps its inode number as long as it exists there, and
// every name of it gives that number: ext4 (and ext2/3), xfs, btrfs and
// tmpfs. FUSE, FAT, exFAT and network file systems may number a file anew.
bool numberedFileSystem(LocalFiles& files, int dir) {
  struct statfs fs {};
  if (files.fileSystemKindOf(dir, &fs) != 0) return false;
  switch (static_cast<uint64_t>(fs.f_type) & 0xffffffffU) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool DownloadFileBookings::levelsOf(const std::string& path, const std::string& root, Levels* out) {
  splitBelow(path, root, &out->root, &out->names);
  const size_t n = out->names.size();
  out->exact.assign(n + 1, 0);
  out->folded.assign(n + 1, 0);
  out->entry.assign(n + 1, 0);
  if (!digest(0, 'r', out->root, &out->exact[0])) return false;
  out->folded[0] = out->exact[0];
  for (size_t i = 1; i <= n; ++i) {
    const std::string& name = out->names[i - 1];
    if (!digest(out->exact[i - 1], 'x', name, &out->exact[i]) || !digest(0, 'e', name, &out->entry[i]) ||
        !digest(out->folded[i - 1], 'f', fold_.Of(name), &out->folded[i])) {
      return false;
    }
  }
  return true;
}

const DownloadFileBookings::Listing* DownloadFileBookings::listing(LocalFiles& files, const Levels& at,
                                                                   size_t level, int dir, bool again) {
  auto found = listings_.find(at.exact[level]);
  if (found != listings_.end() && !again) return found->second.get();
  const bool own = level + 1 == at.depth() && dir >= 0;
  const int fd = own ? dir : openLevel(files, at.root, at.names, level);
  if (fd < 0) return nullptr;
  const assist::File held(own ? -1 : fd, "");
  struct stat st {};
  if (files.statOf(fd, &st) != 0) return nullptr;
  if (found != listings_.end()) {
    // Read again only where the folder changed since, and no more often
    // than a quarter of its entries' questions pay for.
    Listing& was = *found->second;
    ++was.asked;
    const bool cheap = was.entries < 1024 || was.asked * 4 >= was.entries;
    if (!cheap || (st.st_mtim.tv_sec == was.changed.tv_sec && st.st_mtim.tv_nsec == was.changed.tv_nsec))
      return &was;
  }
  auto read = std::make_unique<Listing>();
  read->changed = st.st_mtim;
  bool failed = false;
  const int rc = files.forEachName(fd, ".", [&](const char* each) {
    uint64_t name = 0;
    if (!digest(0, 'e', each, &name)) {
      failed = true;
      return false;
    }
    read->add(name, foldDigest(each));
    ++read->entries;
    return true;
  });
  if (rc != 0 || failed) return nullptr;
  auto& slot = listings_[at.exact[level]];
  slot = std::move(read);
  return slot.get();
}

const DownloadFileBookings::Listing* DownloadFileBookings::listingWith(
    LocalFiles& files, const Levels& at, size_t level, int dir, std::initializer_list<uint64_t> names) {
  const auto all = [&](const Listing* in) {
    return std::all_of(names.begin(), names.end(), [&](uint64_t n) { return in->names.has(n); });
  };
  const Listing* in = listing(files, at, level, dir, false);
  if (!in || all(in)) return in;
  // Read before another writer made the names, perhaps.
  return listing(files, at, level, dir, true);
}

// Whether the path `l` (which reaches a file) and the booked path `booked`,
// which fold alike, are one file: at every element spelled otherwise the
// folder holding it does not list both spellings as entries of their own.
bool DownloadFileBookings::joinsBooked(LocalFiles& files, const Levels& l, int dir, uint64_t booked) {
  const size_t n = l.depth();
  // The booked path's levels, from its file up: each one's digest and entry.
  std::vector<std::pair<uint64_t, uint64_t>> chain(n + 1);
  uint64_t at = booked;
  for (size_t i = n; i >= 1; --i) {
    bool found = false;
    nodes_.of(at).forEach(at, [&](const Records<2>::Record& r) {
      chain[i] = {at, r.values[1]};
      at = r.values[0];
      found = true;
      return false;
    });
    if (!found) return true;  // cannot tell
  }
  // From the top: the folders above level i are one folder (joined), so
  // the same name there is the same entry.
  for (size_t i = 1; i <= n; ++i) {
    if (chain[i].first == l.exact[i] || chain[i].second == l.entry[i]) continue;
    const Listing* in = listingWith(files, l, i - 1, dir, {l.entry[i], chain[i].second});
    if (!in) return true;
    if (in->names.has(l.entry[i]) && in->names.has(chain[i].second)) return false;
  }
  return true;
}

bool DownloadFileBookings::flatOf(const std::string& path, const std::string& root, uint64_t* folded,
                                  uint64_t* entry) {
  std::string top;
  std::vector<std::string> names;
  splitBelow(path, root, &top, &names);
  if (names.empty() || !begin() || !feed("F") || !feed(top)) return false;
  for (const std::string& name : names) {
    if (!feed(std::string_view("/", 1)) || !feed(fold_.Of(name))) return false;
  }
  return end(folded) && digest(0, 'e', names.back(), entry);
}

bool DownloadFileBookings::numbered(LocalFiles& files, int dir, const struct stat& st) {
  const auto [at, fresh] = numbered_.try_emplace(st.st_dev, false);
  if (fresh) at->second = numberedFileSystem(files, dir);
  return at->second;
}

Error DownloadFileBookings::refuse(LocalFiles& files, int dir, bool byNumber, const std::string& path,
                                   const std::string& root, const std::string& objectKey) {
  const auto refused = [&] { return anotherKeysFile(objectKey, path); };
  std::vector<uint64_t> booked;
  if (byNumber) {
    uint64_t folded = 0;
    uint64_t entry = 0;
    if (!flatOf(path, root, &folded, &entry)) return refused();
    // Booked paths that fold alike: their names, where spelled otherwise.
    bool asked = false;
    numberedFiles_.of(folded).forEach(folded, [&](const Records<1>::Record& r) {
      asked = true;
      if (r.values[0] != entry) booked.push_back(r.values[0]);
      return true;
    });
    if (!asked && guard_ == Guard::FolderRun) return Error();
  }
  Levels l;
  if (!levelsOf(path, root, &l) || l.depth() == 0) return refused();
  const size_t n = l.depth();
  if (byNumber) {
    // An entry of its own: listed as it is spelled at every element, with
    // each of those names listed beside it.
    for (size_t i = 1; i <= n; ++i) {
      const Listing* in = listingWith(files, l, i - 1, dir, {l.entry[i]});
      if (!in || !in->names.has(l.entry[i])) return refused();
    }
    for (const uint64_t name : booked) {
      const Listing* in = listingWith(files, l, n - 1, dir, {name});
      if (!in || !in->names.has(name)) return refused();
    }
    return Error();
  }
  // Each element as the folder holding it lists it.
  for (size_t i = 1; i <= n; ++i) {
    const Listing* in = listingWith(files, l, i - 1, dir, {l.entry[i]});
    if (!in) return refused();
    if (in->names.has(l.entry[i])) continue;
    // Reached under a spelling the folder does not list.
    if (guard_ == Guard::Rerun) return refused();
    const uint64_t fold = foldDigest(l.names[i - 1]);
    // One entry folds like it: the booked paths that fold alike answer.
    if (in->folds.has(fold) && !in->foldsTwice.has(fold)) continue;
    // An entry no fold tells: refused where it may be a booked file (or a
    // folder holding one).
    if ((i == n ? foldedParents_ : foldedFolders_).has(l.folded[i - 1])) return refused();
    return Error();
  }
  bool joined = false;
  foldedFiles_.of(l.folded[n]).forEach(l.folded[n], [&](const Records<1>::Record& r) {
    if (r.values[0] != l.exact[n] && joinsBooked(files, l, dir, r.values[0])) joined = true;
    return !joined;
  });
  return joined ? refused() : Error();
}

Error DownloadFileBookings::refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                         const std::string& path, const std::string& root,
                                         const std::string& objectKey) {
  passed_ = Passed();
  struct stat st {};
  if (files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name that reaches nothing is no other key's file.
    if (errno != ENOENT) return assist::MakeOsError("stat", path, errno);
  } else {
    passed_.numbered = numbered(files, dir, st);
    if (Error err = refuse(files, dir, passed_.numbered, path, root, objectKey)) return err;
    passed_.existed = true;
  }
  passed_.valid = true;
  passed_.path = path;
  passed_.root = root;
  return Error();
}

void DownloadFileBookings::book(LocalFiles& files, int fd) {
  struct stat st {};
  const bool stated = files.statOf(fd, &st) == 0;
  if (stated && passed_.valid && !passed_.existed) passed_.numbered = numbered(files, fd, st);
  bookFound(stated ? &st : nullptr);
}

void DownloadFileBookings::bookFound(const struct stat* st) {
  if (!passed_.valid) return;
  passed_.valid = false;
  uint64_t folded = 0;
  uint64_t entry = 0;
  const bool byNumber = passed_.numbered && st && flatOf(passed_.path, passed_.root, &folded, &entry);
  if (byNumber) {
    numberedFiles_.of(folded).put({folded, {entry}});
    // The listings are read only where a name is asked about: most runs
    // read none.
    if (passed_.existed || listings_.empty()) return;
  }
  Levels l;
  if (!levelsOf(passed_.path, passed_.root, &l) || l.depth() == 0) return;
  const size_t n = l.depth();
  if (!byNumber) {
    for (size_t i = 1; i <= n; ++i) {
      if (!nodes_.of(l.exact[i]).has(l.exact[i]))
        nodes_.of(l.exact[i]).put({l.exact[i], {l.exact[i - 1], l.entry[i]}});
    }
    foldedFiles_.of(l.folded[n]).put({l.folded[n], {l.exact[n]}});
    for (size_t i = 0; i < n; ++i) foldedFolders_.put(l.folded[i]);
    foldedParents_.put(l.folded[n - 1]);
  }
  // A name made where nothing was is an entry of its own.
  if (!passed_.existed) {
    auto in = listings_.find(l.exact[n - 1]);
    if (in != listings_.end()) in->second->add(l.entry[n], foldDigest(l.names[n - 1]));
  }
}

void DownloadFileBookings::madeFolder(const std::string& root, const std::string& parent,
                                      const std::string& name) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (listings_.empty()) return;
  uint64_t at = 0;
  if (parent == root) {
    if (!digest(0, 'r', root, &at)) return;
  } else {
    Levels l;
    if (!levelsOf(parent, root, &l)) return;
    at = l.exact.back();
  }
  auto in = listings_.find(at);
  uint64_t entry = 0;
  if (in != listings_.end() && digest(0, 'e', name, &entry)) in->second->add(entry, foldDigest(name));
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                                         const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  passed_ = Passed();
  std::string top;
  std::vector<std::string> names;
  splitBelow(path, root, &top, &names);
  if (names.empty()) return Error();
  const int dir = openLevel(files, top, names, names.size() - 1);
  if (dir < 0) return Error();
  const assist::File held(dir, path);
  struct stat st {};
  if (files.statAt(dir, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return Error();
  }
  const bool byNumber = numbered(files, dir, st);
  if (Error err = refuse(files, dir, byNumber, path, root, objectKey)) return err;
  passed_.valid = true;
  passed_.numbered = byNumber;
  passed_.existed = true;
  passed_.path = path;
  passed_.root = root;
  bookFound(&st);
  return Error();
}

}  // namespace engine
