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
// date (-u, sync), by device and inode: no key replaces another key's file
// where the file system takes two names for one file. A folder that folds
// case ("p/Readme" and "p/README") or Unicode forms (an accented letter as
// one code point, or as the letter and a combining accent) does so, as do
// casefold folders, FAT and exFAT media and SMB shares. The path claims
// cannot see that, since they compare names; where the file system keeps
// such names apart, each key keeps a file of its own, and so do links of one
// file kept as up to date under names of their own. Of two keys of one file
// the first to book it keeps it; the later one is a failed item
// (AnotherKeysFileError).
//
// A file system that numbers a file anew for each name it is reached by (a
// FUSE file system that keeps no inode numbers of its own) is not told apart
// here.
//
// The bookings ask the file system what a name is through the LocalFiles
// each step is given (fstatat(2) without following a link), the run's; a
// test hands them a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name to the booking of what was put there, so that no other download
// puts a file in place in between. 5 to 10 bytes a booked file.
class DownloadFileBookings {
 public:
  DownloadFileBookings() = default;
  DownloadFileBookings(const DownloadFileBookings&) = delete;
  DownloadFileBookings& operator=(const DownloadFileBookings&) = delete;

  // Held around each of the steps below but keepExisting.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // An AnotherKeysFileError when `name` in the folder `dir` (the local path
  // `path`) names a booked file; `objectKey` wants to put its file there.
  assist::Error refuseBooked(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                             const std::string& objectKey) const;
  // Books the file `st` describes.
  void book(const struct stat& st);

  // A key that keeps the file at `path` as it is (its file is up to date)
  // books that file, under the lock; an AnotherKeysFileError when it is
  // booked already. Nothing there: nothing to book.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& objectKey);

 private:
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
  // Whether `name` in `dir`, where `st` was found, is a booked file.
  bool takenBy(LocalFiles& files, int dir, const std::string& name, const struct stat& st) const;

  std::mutex mu_;
  // Mostly one: a download folder rarely spans file systems.
  std::vector<Device> devices_;
};

}  // namespace engine
