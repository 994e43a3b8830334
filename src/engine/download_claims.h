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

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assist/error.h"
#include "assist/name_fold.h"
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
// media, NTFS mounted to ignore case and SMB shares do, each by rules of its
// own. The path claims cannot see that, since they compare names as they
// are. Of two keys of one file the first to book it keeps it; the later one
// is a failed item (AnotherKeysFileError). Where the file system keeps the
// names apart (ext4, tmpfs), each key keeps a file of its own.
//
// Which file a name reaches is the folder's answer, asked about the very
// names at the moment the file is put in place: no table, sample name or
// inode number predicts it (a FUSE file system may number each spelling of
// one file anew, ext4 hands a freed number to the next new file). Each
// booking keeps two digests of its path: folded by assist::NameFold, wider
// than any file system's fold, and as it is. A key whose folded path is
// booked under another spelling asks the folder: where its name reaches
// nothing, or the folder lists both its name and every booked spelling as
// entries of their own, it takes a file of its own; otherwise it is
// refused. The digests are keyed by a random key of the run, so that no
// writer of a bucket can choose names whose digests agree.
//
// The bookings ask the file system through the LocalFiles each step is
// given, the run's; a test hands them a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name to the booking of what was put there, so that no other download
// puts a file in place in between. 16 bytes a booked file, in tables at
// most 4 in 5 full.
class DownloadFileBookings {
 public:
  // Whose files the folder may hold under other names. A folder run knows
  // every file its keys put in place or kept. A re-run of a report's failed
  // items does not know the files the run before it kept: there a name
  // that reaches a file the folder lists only under another spelling is
  // refused as well, whoever put that file there.
  enum class Guard { FolderRun, Rerun };
  DownloadFileBookings() : DownloadFileBookings(Guard::FolderRun) {}
  explicit DownloadFileBookings(Guard guard);
  ~DownloadFileBookings();
  DownloadFileBookings(const DownloadFileBookings&) = delete;
  DownloadFileBookings& operator=(const DownloadFileBookings&) = delete;

  // Held around each of the steps below but keepExisting.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // An AnotherKeysFileError when `name` in the folder `dir` (the local path
  // `path`) may reach a file another key booked; `objectKey` wants to put
  // its file there.
  assist::Error refuseBooked(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                             const std::string& objectKey);
  // Books the file put at `path`.
  void book(const std::string& path);

  // A key that keeps the file at `path` as it is (its file is up to date)
  // books that file, under the lock; an AnotherKeysFileError when it may be
  // a file another key booked. Nothing there: nothing to book.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& objectKey);

 private:
  // A booked path: its keyed digests folded (`folded`, never 0: 0 marks a
  // free slot) and as it is.
  struct Booked {
    uint64_t folded = 0;
    uint64_t exact = 0;
  };
  // The keyed digest of `bytes`; false when the library failed.
  bool digest(std::string_view bytes, uint64_t* out);
  bool digestsOf(const std::string& path, Booked* out);
  // Whether the folder keeps `name` (below `dir`, the path `path`) apart
  // from the booked spellings `others` of the path, which fold alike.
  bool keptApart(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                 const std::vector<uint64_t>& others);
  void insert(const Booked& b);

  const Guard guard_;
  std::mutex mu_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
  bool keyed_ = false;
  assist::NameFold fold_;
  // Split by the folded digest's top byte, so that growing one table copies
  // a 256th of the bookings, never all of them at once.
  static constexpr size_t kShards = 256;
  std::array<std::vector<Booked>, kShards> booked_;
  std::array<uint32_t, kShards> used_{};
  // The digests of the path refuseBooked looked at last, which the booking
  // that follows under the lock takes.
  std::string lastPath_;
  Booked last_;
};

}  // namespace engine
