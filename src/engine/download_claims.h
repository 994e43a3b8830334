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
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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
// and "p/README", or "p/Dir/f" and "p/dir/f") or Unicode forms, drops
// trailing dots ("notes.txt." is "notes.txt" on vfat), or gives a file a
// second, short name ("LONGFI~1.TXT"), each by rules of its own. The path
// claims cannot see that, since they compare names as they are. Of two keys
// of one file the first to book it keeps it; the later one is a failed item
// (AnotherKeysFileError). Where the file system keeps the names apart, each
// key keeps a file of its own.
//
// Which file a name reaches is the file system's answer, asked about the
// very names at the moment the file is put in place; a name that reaches
// nothing is free. Where it reaches a file:
//  - On ext4, xfs, btrfs and tmpfs a file keeps its inode number as long as
//    it exists, every name of it gives that number, and where these fold
//    names (casefold) they fold no wider than assist::NameFold: a name that
//    reaches a file and folds like no booked path is no booked file, and
//    the folder is asked nothing. One that folds like a booked path is an
//    entry of its own only where the folders list it as it is spelled at
//    every element, and a booked name spelled otherwise beside it (a file
//    another writer put there since may hold either).
//  - Elsewhere (FUSE, which may number each spelling of one file anew; FAT
//    and exFAT, which number files anew once the kernel forgets them;
//    network file systems, which number files on their own) the folders'
//    listings tell. Two paths whose elements fold alike (assist::NameFold,
//    wider than any file system's fold, trailing dots and spaces dropped)
//    are one file only where, at every element spelled otherwise, the folder
//    holding it does not list both spellings as entries of their own. A
//    name that the folder does not list as it is spelled, and that folds
//    like no entry it lists, reaches an entry by a rule no fold knows: where
//    that folder holds a booked file the key is refused, since which entry
//    it reaches cannot be told.
// Each folder's listing is read once a run, at the first question about it,
// and kept as keyed digests of its entries with the run's own files and
// folders added: a run stays linear in its names. The digests are keyed by
// a random key of the run, so that no writer of a bucket can choose names
// whose digests agree.
//
// The bookings ask the file system through the LocalFiles each step is
// given, the run's; a test hands them a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name to the booking of what was put there, so that no other download
// puts a file in place in between. About 25 bytes a booked file where
// inode numbers tell, about 80 elsewhere, and 30 a listed entry.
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

  // Held around refuseBooked and the book that follows it.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // An AnotherKeysFileError when `name` in the open folder `dir` (the local
  // path `path`, below the run's folder `root`) may reach a file another
  // key booked; `objectKey` wants to put its file there.
  assist::Error refuseBooked(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                             const std::string& root, const std::string& objectKey);
  // Books the file now at the path refuseBooked passed last, open as `fd`.
  void book(LocalFiles& files, int fd);

  // The run made the folder `name` in the folder `parent` (below `root`):
  // a listing read before keeps it. Takes the lock itself.
  void madeFolder(const std::string& root, const std::string& parent, const std::string& name);

  // A key that keeps the file at `path` (below `root`) as it is (its file is
  // up to date) books that file, under the lock; an AnotherKeysFileError
  // when it may be a file another key booked. Nothing there: nothing to
  // book.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                             const std::string& objectKey);

 private:
  // The keyed digests of a path below the run's folder, level by level:
  // level 0 is the folder itself, level i its i-th element.
  struct Levels {
    std::string root;
    std::vector<std::string> names;  // the elements, names[i - 1] at level i
    std::vector<uint64_t> exact;     // of the path up to each level, as spelled
    std::vector<uint64_t> folded;    // of the same, each element folded
    std::vector<uint64_t> entry;     // of each element's name, as a listing holds it
    size_t depth() const { return names.size(); }
  };
  // Open addressing over keyed digests (never 0: 0 marks a free slot), at
  // most 4 in 5 slots taken; a key may be put more than once.
  template <size_t N>
  struct Records {
    struct Record {
      uint64_t key = 0;
      std::array<uint64_t, N> values{};
    };
    std::vector<Record> slots;
    size_t used = 0;
    void put(const Record& r);
    // Calls `each` with every record of `key` until it answers false.
    template <class Each>
    void forEach(uint64_t key, Each each) const;
    bool has(uint64_t key) const;
  };
  struct KeySet {
    std::vector<uint64_t> slots;
    size_t used = 0;
    // False when `key` was there.
    bool put(uint64_t key);
    bool has(uint64_t key) const;
  };
  // A table split by its keys' top byte, so that growing one part copies a
  // 256th of it, never all of it at once (nor holds two copies of it).
  template <class Table>
  struct Sharded {
    std::array<Table, 256> parts;
    Table& of(uint64_t key) { return parts[key >> 56]; }
    const Table& of(uint64_t key) const { return parts[key >> 56]; }
  };
  // A folder's entries as read once, with the run's own added: the digest
  // of each name as spelled, and of each fold, once or more than once.
  struct Listing {
    KeySet names;
    KeySet folds;
    KeySet foldsTwice;
    struct timespec changed {};  // the folder's mtime when read
    size_t entries = 0;
    size_t asked = 0;  // questions since
    void add(uint64_t name, uint64_t fold) {
      names.put(name);
      if (!folds.put(fold)) foldsTwice.put(fold);
    }
  };

  bool begin();
  bool feed(std::string_view bytes);
  bool end(uint64_t* out);
  bool digest(uint64_t chain, char domain, std::string_view bytes, uint64_t* out);
  // The digest of `path` below `root`, each element folded, in one; and of
  // its last element's name as a listing holds it.
  bool flatOf(const std::string& path, const std::string& root, uint64_t* folded, uint64_t* entry);
  uint64_t foldDigest(std::string_view name);
  // Whether inode numbers tell on the device of `st`, whose file system
  // holds `fd` (asked once a device).
  bool numbered(LocalFiles& files, int fd, const struct stat& st);
  bool levelsOf(const std::string& path, const std::string& root, Levels* out);
  // The listing of the folder at `level` of `at`, read at the first
  // question (`dir` is the folder of its last element), or `again` where the
  // folder changed since; null when it cannot be read.
  const Listing* listing(LocalFiles& files, const Levels& at, size_t level, int dir, bool again);
  // The same, read again when it lacks one of `names` (which another writer
  // may have made since).
  const Listing* listingWith(LocalFiles& files, const Levels& at, size_t level, int dir,
                             std::initializer_list<uint64_t> names);
  assist::Error refuse(LocalFiles& files, int dir, bool byNumber, const std::string& path,
                       const std::string& root, const std::string& objectKey);
  bool joinsBooked(LocalFiles& files, const Levels& l, int dir, uint64_t booked);
  void bookFound(const struct stat* st);

  const Guard guard_;
  std::mutex mu_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
  bool keyed_ = false;
  assist::NameFold fold_;
  // Where inode numbers tell: booked files by their folded path (one
  // digest), with the digest of their name.
  Sharded<Records<1>> numberedFiles_;
  // Elsewhere:
  Sharded<Records<2>> nodes_;        // each level of a booked path: its parent and its entry
  Sharded<Records<1>> foldedFiles_;  // booked paths by their folded digest: the path as spelled
  KeySet foldedFolders_;             // folders holding booked files at any depth, folded
  KeySet foldedParents_;             // folders holding booked files themselves, folded
  std::unordered_map<uint64_t, std::unique_ptr<Listing>> listings_;
  // Whether inode numbers tell on each device seen.
  std::unordered_map<dev_t, bool> numbered_;
  // What refuseBooked passed last, for the book that follows.
  struct Passed {
    bool valid = false;
    bool numbered = false;  // inode numbers tell on its file system
    bool existed = false;   // the name reached a file
    std::string path;
    std::string root;
  } passed_;
};

}  // namespace engine
