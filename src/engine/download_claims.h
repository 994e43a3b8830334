// The local paths a folder download has handed out to listed keys, so that
// no two keys write one file, and no key needs a folder where another key's
// file goes ("p/a" and "p/a/a", "p/a" and the folder marker "p/a/", "s/a//b"
// and "s/a/b" once empty path elements are dropped, a key listed twice).
//
// The first key in listing order keeps its path; a later one that conflicts
// with it is a failed item of the run. A claim holds for the whole run,
// whatever the order of the listing: a server may list keys out of order or
// one key twice, far apart. Only 16-byte digests of the claimed paths (and
// of the folder markers' keys) are kept, in flat tables: memory grows by
// about 25 bytes a key, never by the length of its name. So a refusal's
// message cannot name the earlier key.
//
// Two paths sharing a digest (a chance of about 2^-96 a pair) only make
// the later key a failed item; a path is never taken twice.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "engine/local_files.h"

namespace engine {

// The refusal of a key whose local path is the file of another key: "The
// key [k] would be written to [path], the file of another key". Its own kind,
// so that a download in parts refused at its last step gives up its
// temporary file (the file can never go there in this run).
class AnotherKeysFileError : public assist::ErrorDetail {
 public:
  explicit AnotherKeysFileError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
assist::Error anotherKeysFile(const std::string& objectKey, const std::string& localPath);

class DownloadPathClaims {
 public:
  DownloadPathClaims();
  ~DownloadPathClaims();
  DownloadPathClaims(const DownloadPathClaims&) = delete;
  DownloadPathClaims& operator=(const DownloadPathClaims&) = delete;

  // Claims `localPath` (no trailing "/") for `objectKey`: a file, or a folder
  // when `folder`; claiming a path claims every folder above it as well. An
  // error says why the key must not be downloaded; it then claims nothing.
  // Not thread-safe: keys are claimed one at a time, in listing order.
  assist::Error Claim(const std::string& objectKey, const std::string& localPath, bool folder);

 private:
  // 96 bits of a SHA-256 digest (`hi` never 0: 0 marks a free slot) and what
  // claimed it: the kind in the low 2 bits, above them 30 bits of the
  // claiming key's digest (of a file: tells a key listed twice from two keys
  // of one file).
  struct Slot {
    uint64_t hi = 0;
    uint32_t lo = 0;
    uint32_t tag = 0;
  };
  enum Kind : uint32_t { kFile = 0, kFolder = 1, kMarkerKey = 2 };
  static uint32_t kindOf(const Slot& s) { return s.tag & 3; }

  // False when no digest can be made (the library failed).
  bool digest(char domain, std::string_view bytes, Slot* out);
  // The slot holding the digest `d`, or null.
  const Slot* find(const Slot& d) const;
  void insert(Slot d, uint32_t tag);

  EVP_MD* sha256_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  // Open addressing, split by the digest's top byte so that growing one
  // table copies a 256th of the claims, never all of them at once.
  static constexpr size_t kShards = 256;
  std::array<std::vector<Slot>, kShards> shards_;
  std::array<uint32_t, kShards> used_{};
};

// The files a folder download has put in place, or left in place as up to
// date (-u, sync), so that no key replaces another key's file where the file
// system takes two names for one file: a folder that folds case ("p/Readme"
// and "p/README") or Unicode forms (an accented letter as one code point, or
// as the letter and a combining accent), as casefold folders, FAT and exFAT
// media, NTFS mounted to ignore case and SMB shares do. The path claims
// cannot see that, since they compare names as they are. Of two keys of one
// file the first to book it keeps it; the later one is a failed item
// (AnotherKeysFileError). Where the file system keeps the names apart (ext4,
// tmpfs), each key keeps a file of its own.
//
// Which file a name reaches is decided by names, never by inode numbers
// alone: a FUSE file system may number each spelling of one file anew, and
// ext4 hands the number of a file another process replaced to the next new
// file. So each booking keeps digests of its path in folded form (assist::
// FoldName) and folded by case only or by form only. Only a key whose
// folded path is booked under another spelling asks the file system, in its
// folder, whether it folds there: a probe file of this run is looked up
// under its other case and its other form. As a second guard, for folds
// beyond the fold's tables, a name that reaches the (device, inode) of a
// booked file with a name beyond ASCII although the folder lists no entry
// spelled so is refused too.
//
// The bookings ask the file system through the LocalFiles each step is
// given, the run's; a test hands them a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name to the booking of what was put there, so that no other download
// puts a file in place in between. About 30 bytes a booked file.
class DownloadFileBookings {
 public:
  DownloadFileBookings();
  ~DownloadFileBookings();
  DownloadFileBookings(const DownloadFileBookings&) = delete;
  DownloadFileBookings& operator=(const DownloadFileBookings&) = delete;

  // Held around each of the steps below but keepExisting.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // An AnotherKeysFileError when `name` in the folder `dir` (the local path
  // `path`) reaches a file another key booked; `objectKey` wants to put its
  // file there.
  assist::Error refuseBooked(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                             const std::string& objectKey);
  // Books the file put at `path`, which `st` describes.
  void book(const std::string& path, const struct stat& st);

  // A key that keeps the file at `path` as it is (its file is up to date)
  // books that file, under the lock; an AnotherKeysFileError when another
  // key booked it already. Nothing there: nothing to book.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& objectKey);

 private:
  // A booked path: 64 bits of the digest of its folded form (`full`, never
  // 0: 0 marks a free slot), 32 bits of its digest as it is and 16 bits
  // each of its digests folded by case only and composed only (16 bytes).
  struct Names {
    uint32_t full[2] = {0, 0};
    uint32_t exact = 0;
    uint16_t byCase = 0;
    uint16_t byForm = 0;
    uint64_t key() const { return uint64_t{full[0]} << 32 | full[1]; }
  };
  // What the probe found the folder of a name to fold.
  struct Folding {
    bool known = false;
    bool byCase = false;
    bool byForm = false;
  };
  bool namesOf(const std::string& path, Names* out);
  Folding probe(LocalFiles& files, int dir, const std::string& name, const std::string& path);
  // Whether a path booked under another spelling folds to `n` where the
  // folder of `name` is.
  bool foldsOntoBooked(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                       const Names& n);
  void bookNames(const Names& n);

  // A set of inode numbers, open addressing (0 marks a free slot).
  template <class Ino>
  struct InodeSet {
    std::vector<Ino> slots;
    size_t used = 0;
  };
  // The inodes of one device. Numbers that fit in 32 bits (on most file
  // systems all of them) take 4 bytes; they are split by a hash into
  // tables that grow one at a time, so that growing copies a part of them
  // and the space it frees serves the next. Inode 0 has a flag of its own.
  static constexpr size_t kNarrowShards = 16;
  struct Device {
    dev_t dev = 0;
    std::array<InodeSet<uint32_t>, kNarrowShards> narrow;
    InodeSet<uint64_t> wide;
    bool zero = false;
  };
  bool booked(const struct stat& st) const;
  void bookInode(const struct stat& st);
  // Whether `name` in `dir`, where `st` was found, is a booked file the
  // folder knows by another spelling.
  bool takenBy(LocalFiles& files, int dir, const std::string& name, const struct stat& st) const;

  std::mutex mu_;
  EVP_MD* sha256_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  // The booked paths, split by the digest's top byte as the claims are.
  static constexpr size_t kShards = 256;
  std::array<std::vector<Names>, kShards> names_;
  std::array<uint32_t, kShards> namesUsed_{};
  // The names of the path refuseBooked looked at last.
  std::string lastPath_;
  Names last_;
  // Mostly one: a download folder rarely spans file systems.
  std::vector<Device> devices_;
};

}  // namespace engine
