#include "engine/download_claims.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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

namespace {

// Spreads inode numbers, which come in runs, over the tables.
uint64_t mix(uint64_t ino) {
  return ino * 0x9E3779B97F4A7C15ULL;
}

template <class Ino>
bool holds(const std::vector<Ino>& slots, Ino ino) {
  if (slots.empty()) return false;
  const size_t mask = slots.size() - 1;
  for (size_t i = static_cast<size_t>(mix(ino) >> 20) & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0) return false;
    if (slots[i] == ino) return true;
  }
}

template <class Ino>
void put(std::vector<Ino>& slots, Ino ino) {
  const size_t mask = slots.size() - 1;
  size_t i = static_cast<size_t>(mix(ino) >> 20) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = ino;
}

// `ino` (never 0, not in the set yet) into `set`.
template <class Set, class Ino>
void add(Set& set, Ino ino) {
  // At most 4 in 5 slots taken: probes stay short.
  if ((set.used + 1) * 5 > set.slots.size() * 4) {
    std::vector<Ino> grown(std::max<size_t>(16, set.slots.size() * 2));
    for (const Ino s : set.slots) {
      if (s != 0) put(grown, s);
    }
    set.slots = std::move(grown);
  }
  put(set.slots, ino);
  ++set.used;
}

}  // namespace

bool DownloadFileBookings::booked(const struct stat& st) const {
  const uint64_t ino = st.st_ino;
  for (const Device& d : devices_) {
    if (d.dev != st.st_dev) continue;
    if (ino == 0) return d.zero;
    if (ino > UINT32_MAX) return holds(d.wide.slots, ino);
    return holds(d.narrow[mix(ino) >> 60].slots, static_cast<uint32_t>(ino));
  }
  return false;
}

void DownloadFileBookings::book(const struct stat& st) {
  if (booked(st)) return;
  Device* d = nullptr;
  for (Device& each : devices_) {
    if (each.dev == st.st_dev) d = &each;
  }
  if (!d) {
    devices_.emplace_back();
    d = &devices_.back();
    d->dev = st.st_dev;
  }
  const uint64_t ino = st.st_ino;
  if (ino == 0) {
    d->zero = true;
  } else if (ino > UINT32_MAX) {
    add(d->wide, ino);
  } else {
    add(d->narrow[mix(ino) >> 60], static_cast<uint32_t>(ino));
  }
}

namespace {

// Whether the folder of `name` (below `dir`) holds an entry spelled exactly
// as its last element.
bool spelledExactly(LocalFiles& files, int dir, const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  bool found = false;
  (void)files.forEachName(dir, folder.c_str(), [&](const char* each) {
    found = leaf == each;
    return !found;
  });
  return found;
}

}  // namespace

bool DownloadFileBookings::takenBy(LocalFiles& files, int dir, const std::string& name,
                                   const struct stat& st) const {
  if (!booked(st)) return false;
  // A file of several links (kept as up to date, -u) is reached by names
  // of its own: replacing one of them leaves the others as they are. Only
  // a name the folder does not spell as asked is one of the file's names.
  return st.st_nlink <= 1 || !spelledExactly(files, dir, name);
}

Error DownloadFileBookings::refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                         const std::string& path, const std::string& objectKey) const {
  struct stat st {};
  // Nothing there, or the rename will say.
  if (files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error();
  return takenBy(files, dir, name, st) ? anotherKeysFile(objectKey, path) : Error();
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path,
                                         const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  struct stat st {};
  if (files.statAt(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return Error();
  if (takenBy(files, AT_FDCWD, path, st)) return anotherKeysFile(objectKey, path);
  book(st);
  return Error();
}

}  // namespace engine
