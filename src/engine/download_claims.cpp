#include "engine/download_claims.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/name_fold.h"
#include "assist/wildcard.h"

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

DownloadFileBookings::DownloadFileBookings() = default;

DownloadFileBookings::~DownloadFileBookings() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(sha256_);
}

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

void DownloadFileBookings::bookInode(const struct stat& st) {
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

// The folder part of `name` ("." for none) and its last element.
std::pair<std::string, std::string> splitName(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// Whether the folder of `name` (below `dir`) holds an entry spelled exactly
// as its last element.
bool spelledExactly(LocalFiles& files, int dir, const std::string& name) {
  const auto [folder, leaf] = splitName(name);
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
  // A number alone proves nothing: another process may have replaced the
  // file booked, and the number gone to a new file. Only a name the folder
  // does not spell as asked is one of the booked file's names; one it does
  // spell is a file (or a link of a file) of its own.
  return booked(st) && !spelledExactly(files, dir, name);
}

bool DownloadFileBookings::namesOf(const std::string& path, Names* out) {
  if (!sha256_) sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!ctx_) ctx_ = EVP_MD_CTX_new();
  const auto digest = [&](char domain, const std::string& bytes, uint32_t* to, size_t words) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!sha256_ || !ctx_ || EVP_DigestInit_ex2(ctx_, sha256_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, &domain, 1) != 1 || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, sum, &size) != 1 || size < 4 * words) {
      return false;
    }
    std::memcpy(to, sum, 4 * words);
    return true;
  };
  uint32_t byCase = 0;
  uint32_t byForm = 0;
  if (!digest('f', assist::FoldName(path), out->full, 2) || !digest('p', path, &out->exact, 1) ||
      !digest('c', assist::FoldCase(path), &byCase, 1) ||
      !digest('n', assist::ComposeNfc(path), &byForm, 1)) {
    return false;
  }
  out->byCase = static_cast<uint16_t>(byCase);
  out->byForm = static_cast<uint16_t>(byForm);
  out->full[0] |= 1;
  return true;
}

void DownloadFileBookings::bookNames(const Names& n) {
  const size_t shard = n.full[0] >> 24;
  std::vector<Names>& table = names_[shard];
  const auto put = [](std::vector<Names>& into, const Names& each) {
    const size_t mask = into.size() - 1;
    size_t i = static_cast<size_t>(mix(each.key()) >> 20) & mask;
    while (into[i].full[0] != 0) i = (i + 1) & mask;
    into[i] = each;
  };
  // At most 4 in 5 slots taken: probes stay short.
  if ((namesUsed_[shard] + 1) * 5 > table.size() * 4) {
    std::vector<Names> grown(std::max<size_t>(16, table.size() * 2));
    for (const Names& each : table) {
      if (each.full[0] != 0) put(grown, each);
    }
    table = std::move(grown);
  }
  put(table, n);
  ++namesUsed_[shard];
}

// A file of this run's own in the folder of `name`, looked up under its name
// in upper case and with its accented letter decomposed: where either finds
// it, the folder folds names that way.
DownloadFileBookings::Folding DownloadFileBookings::probe(LocalFiles& files, int dir, const std::string& name,
                                                          const std::string& path) {
  Folding out;
  const std::string id = assist::NewUuid();
  const std::string folder = splitName(name).first + "/";
  const std::string pathFolder = splitName(path).first + "/";
  const std::string probeName = id + "-a\xc3\xa9.zek.temp";
  std::string upper = id + "-A\xc3\x89.ZEK.TEMP";
  for (size_t i = 0; i < id.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
  const std::string decomposed = id + "-ae\xcc\x81.zek.temp";
  const std::string own = pathFolder + probeName;
  if (!assist::AddOwnTemporary(own)) return out;
  const int fd = files.openAt(dir, (folder + probeName).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    out.known = true;
    out.byCase = files.statAt(dir, (folder + upper).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    out.byForm = files.statAt(dir, (folder + decomposed).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    (void)files.close(fd);
    (void)files.unlinkAt(dir, (folder + probeName).c_str(), 0);
  }
  assist::ForgetOwnTemporary(own);
  return out;
}

bool DownloadFileBookings::foldsOntoBooked(LocalFiles& files, int dir, const std::string& name,
                                           const std::string& path, const Names& n) {
  const std::vector<Names>& table = names_[n.full[0] >> 24];
  if (table.empty()) return false;
  std::vector<Names> others;
  const size_t mask = table.size() - 1;
  for (size_t i = static_cast<size_t>(mix(n.key()) >> 20) & mask; table[i].full[0] != 0; i = (i + 1) & mask) {
    const Names& s = table[i];
    if (s.key() == n.key() && s.exact != n.exact) others.push_back(s);
  }
  if (others.empty()) return false;
  const Folding folding = probe(files, dir, name, path);
  if (!folding.known) {
    // No probe (the folder takes no new file): the name reaching an entry
    // spelled otherwise says that it folds.
    struct stat st {};
    return files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           !spelledExactly(files, dir, name);
  }
  for (const Names& s : others) {
    if (folding.byCase && folding.byForm) return true;
    if (folding.byCase && s.byCase == n.byCase) return true;
    if (folding.byForm && s.byForm == n.byForm) return true;
  }
  return false;
}

Error DownloadFileBookings::refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                         const std::string& path, const std::string& objectKey) {
  Names n;
  lastPath_.clear();
  if (namesOf(path, &n)) {
    if (foldsOntoBooked(files, dir, name, path, n)) return anotherKeysFile(objectKey, path);
    // The booking that follows under the lock takes them.
    lastPath_ = path;
    last_ = n;
  }
  struct stat st {};
  // Nothing there, or the rename will say.
  if (files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error();
  return takenBy(files, dir, name, st) ? anotherKeysFile(objectKey, path) : Error();
}

void DownloadFileBookings::book(const std::string& path, const struct stat& st) {
  Names n;
  if (path == lastPath_) {
    bookNames(last_);
  } else if (namesOf(path, &n)) {
    bookNames(n);
  }
  lastPath_.clear();
  // The numbers guard only against folds beyond the fold's tables, which
  // cover a name of ASCII letters in full.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    bookInode(st);
  }
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path,
                                         const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  struct stat st {};
  if (files.statAt(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return Error();
  if (Error err = refuseBooked(files, AT_FDCWD, path, path, objectKey)) return err;
  book(path, st);
  return Error();
}

}  // namespace engine
