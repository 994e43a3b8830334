#include "engine/download_claims.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>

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

// SipHash under a key drawn for this run: a writer of the bucket cannot aim
// two names at one digest.
bool DownloadFileBookings::digest(std::string_view bytes, uint64_t* out) {
  if (!keyed_) {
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
  } else if (EVP_MAC_init(macCtx_, nullptr, 0, nullptr) != 1) {
    return false;
  }
  unsigned char sum[8];
  size_t size = 0;
  if (EVP_MAC_update(macCtx_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(macCtx_, sum, &size, sizeof sum) != 1 || size != sizeof sum) {
    return false;
  }
  std::memcpy(out, sum, sizeof sum);
  return true;
}

bool DownloadFileBookings::digestsOf(const std::string& path, Booked* out) {
  if (!digest(fold_.Of(path), &out->folded) || !digest(path, &out->exact)) return false;
  out->folded |= 1;
  return true;
}

void DownloadFileBookings::insert(const Booked& b) {
  const size_t shard = b.folded >> 56;
  std::vector<Booked>& table = booked_[shard];
  const auto put = [](std::vector<Booked>& into, const Booked& each) {
    const size_t mask = into.size() - 1;
    size_t i = static_cast<size_t>(each.folded >> 1) & mask;
    while (into[i].folded != 0) i = (i + 1) & mask;
    into[i] = each;
  };
  // At most 4 in 5 slots taken: probes stay short.
  if ((used_[shard] + 1) * 5 > table.size() * 4) {
    std::vector<Booked> grown(std::max<size_t>(16, table.size() * 2));
    for (const Booked& each : table) {
      if (each.folded != 0) put(grown, each);
    }
    table = std::move(grown);
  }
  put(table, b);
  ++used_[shard];
}

namespace {

// The folder part of `name` ("." for none, "/" for the root) and its last
// element.
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {".", name};
  return {slash == 0 ? std::string_view("/") : name.substr(0, slash), name.substr(slash + 1)};
}

}  // namespace

bool DownloadFileBookings::keptApart(LocalFiles& files, int dir, const std::string& name,
                                     const std::string& path, const std::vector<uint64_t>& others) {
  struct stat st {};
  if (files.statAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The name reaches nothing: the folder keeps it apart from every file
    // there. Any other failure answers nothing.
    return errno == ENOENT;
  }
  // It reaches a file: one of its own only where the folder lists the name
  // as it is spelled, and every booked spelling as an entry besides it (a
  // folder that folds lists one entry, which may be spelled either way or
  // in lower case).
  const auto [folder, leaf] = splitName(name);
  // The path of an entry: the folder of `path` as it is spelled there.
  std::string entryPath = path.substr(0, path.rfind('/') + 1);
  const size_t prefix = entryPath.size();
  bool listed = false;
  std::vector<bool> found(others.size(), false);
  bool failed = false;
  const int rc = files.forEachName(dir, std::string(folder).c_str(), [&](const char* each) {
    if (leaf == each) {
      listed = true;
      return true;
    }
    entryPath.resize(prefix);
    entryPath += each;
    uint64_t d = 0;
    if (!digest(entryPath, &d)) {
      failed = true;
      return false;
    }
    for (size_t i = 0; i < others.size(); ++i) {
      if (others[i] == d) found[i] = true;
    }
    return true;
  });
  return rc == 0 && !failed && listed && std::all_of(found.begin(), found.end(), [](bool f) { return f; });
}

Error DownloadFileBookings::refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                         const std::string& path, const std::string& objectKey) {
  lastPath_.clear();
  Booked n;
  if (!digestsOf(path, &n)) {
    return Error::New(
        assist::Sprintf("The local path [%s] of the key [%s] cannot be claimed", path, objectKey));
  }
  const std::vector<Booked>& table = booked_[n.folded >> 56];
  std::vector<uint64_t> others;
  if (!table.empty()) {
    const size_t mask = table.size() - 1;
    for (size_t i = static_cast<size_t>(n.folded >> 1) & mask; table[i].folded != 0; i = (i + 1) & mask) {
      const Booked& b = table[i];
      if (b.folded == n.folded && b.exact != n.exact) others.push_back(b.exact);
    }
  }
  if (!others.empty() && !keptApart(files, dir, name, path, others)) return anotherKeysFile(objectKey, path);
  lastPath_ = path;
  last_ = n;
  return Error();
}

void DownloadFileBookings::book(const std::string& path) {
  Booked n;
  if (path == lastPath_) {
    insert(last_);
  } else if (digestsOf(path, &n)) {
    insert(n);
  }
  lastPath_.clear();
}

Error DownloadFileBookings::keepExisting(LocalFiles& files, const std::string& path,
                                         const std::string& objectKey) {
  const std::lock_guard<std::mutex> hold(mu_);
  struct stat st {};
  if (files.statAt(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return Error();
  if (Error err = refuseBooked(files, AT_FDCWD, path, path, objectKey)) return err;
  book(path);
  return Error();
}

}  // namespace engine
