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
// about 20 bytes a key, never by the length of its name. So a refusal's
// message cannot name the earlier key.
//
// Two paths sharing a digest (a chance of about 2^-96 a pair, and keyed:
// no writer can aim at one) only make the later key a failed item; a path
// is never taken twice.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assist/error.h"
#include "assist/name_fold.h"
#include "engine/digest_table.h"
#include "engine/folder_listings.h"
#include "engine/keyed_digest.h"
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
  // 96 bits of a keyed digest: `hi` is the table's, `lo` 32 bits more, and
  // what claimed it: the kind in the low 2 bits of `tag`, above them 30
  // bits of the claiming key's digest (of a file: tells a key listed twice
  // from two keys of one file).
  struct Claimed {
    uint32_t lo = 0;
    uint32_t tag = 0;
  };
  struct Digest {
    uint64_t hi = 0;
    uint32_t lo = 0;
  };
  enum Kind : uint32_t { kFile = 0, kFolder = 1, kMarkerKey = 2 };
  static uint32_t kindOf(const Claimed& c) { return c.tag & 3; }

  // False when no digest can be made (the library failed).
  bool digest(char domain, std::string_view bytes, Digest* out);
  const Claimed* find(const Digest& d) const;
  void insert(const Digest& d, uint32_t tag) { claims_.put(d.hi, {d.lo, tag}); }

  KeyedDigest digest_;
  DigestTable<Claimed, 256> claims_;
};

// The files a folder download has put in place, or left in place as up to
// date (-u, sync), so that no key replaces another key's file where the file
// system takes two names for one file: a folder that folds case ("p/Readme"
// and "p/README", or "p/Dir/f" and "p/dir/f") or Unicode forms, drops
// trailing dots ("notes.txt." is "notes.txt" on vfat), or gives an entry a
// second, short name ("LONGFI~1.TXT", "LONGFO~1"), each by rules of its own.
// The path claims cannot see that, since they compare names as they are. Of
// two keys of one file the first to book it keeps it; the later one is a
// failed item (AnotherKeysFileError). Where the file system keeps the names
// apart, each key keeps a file of its own.
//
// Which file a name reaches is the file system's answer, asked about the
// very names at the moment the file is put in place, by one walk over the
// elements of the path on every file system:
//  - Each element the path reaches is looked up in the listing of the folder
//    holding it (FolderListings): listed as it is spelled, it is an entry of
//    its own; not listed, but a listed entry folds like it
//    (assist::NameFold, wider than any file system's fold), it is that entry
//    spelled otherwise; neither, it is an alias (a DOS name), an entry
//    reached by a name the user never sees: refused, whatever the run has
//    put there.
//  - A path that reaches a file and folds like a booked path (element by
//    element) is that booked file only where, at every element spelled
//    otherwise, the folder holding it does not list both spellings as
//    entries of their own: "Dir/F" and "dir/f" are two files where the
//    folder keeps "Dir" and "dir" apart, whatever their leaves fold to.
//  - A name that reaches nothing is no key's file; a folder this run made
//    (makeFolder, under the lock) is an entry of its own.
// Where inode numbers tell (Devices), no alias exists and no fold is wider
// than assist::NameFold: the walk is skipped where no booked path folds
// alike, which changes no answer. Elsewhere each folder a path reaches is
// listed once a run.
//
// The digests are keyed by a random key of the run (KeyedDigest), so that
// no writer of a bucket can choose names whose digests agree; each element
// is digested apart from the next, whatever a fold makes of it ("p/a/b"
// and "p/a\xef\xbc\x8f" "b" differ in their elements).
//
// The bookings ask the file system through the LocalFiles each step is
// given, the run's; a test hands them a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name to the booking of what was put there, so that no other download
// puts a file in place in between. About 30 bytes a booked file, as much
// again a folder above one; 16 to 40 a listed entry.
class DownloadFileBookings {
 public:
  // Whose files the folder may hold under other names. A folder run knows
  // every file its keys put in place or kept. A re-run of a report's failed
  // items does not know the files the run before it kept: there a name
  // that reaches a file under a spelling the folder does not list is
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
  // key booked, or reaches an entry by a name no fold joins with its own;
  // `objectKey` wants to put its file there.
  assist::Error refuseBooked(LocalFiles& files, int dir, const std::string& name, const std::string& path,
                             const std::string& root, const std::string& objectKey);
  // Books the file now at the path refuseBooked passed last.
  void book();

  // Makes the folder `name` in the open folder `dir` (the path `parent`,
  // below `root`), under the lock: a folder the run made is an entry of its
  // own before any other download can reach it. Whether it was made (errno
  // tells why not).
  bool makeFolder(LocalFiles& files, int dir, const std::string& root, const std::string& parent,
                  const std::string& name);

  // A key that keeps the file at `path` (below `root`) as it is (its file is
  // up to date) books that file, under the lock; an AnotherKeysFileError
  // when it may be a file another key booked. Nothing there: nothing to
  // book.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                             const std::string& objectKey);

 private:
  // A path below the run's folder, element by element: level 0 is the
  // folder itself, level i its i-th element.
  struct Path {
    std::string root;
    std::vector<std::string> names;  // names[i - 1] at level i
    uint64_t folded = 0;             // of all elements, each folded
    // Made by chains() only:
    std::vector<uint64_t> exact;  // of the path up to each level, as spelled
    std::vector<uint64_t> entry;  // of each level's name, as a listing holds it
    size_t depth() const { return names.size(); }
  };
  // An element of a booked path: the path of its folder and its name.
  struct Node {
    uint64_t parent = 0;
    uint64_t entry = 0;
  };

  bool split(const std::string& path, const std::string& root, Path* out);
  int openLevel(LocalFiles& files, const Path& p, size_t level);
  bool chains(Path* p);
  // The listing of the folder at `level` of `p`, read again where it lacks
  // one of `names`.
  // The open folder of a path's last element, and its stat.
  struct Here {
    int dir = -1;
    const struct stat* st = nullptr;
  };
  const FolderListings::Listing* listingOf(LocalFiles& files, const Path& p, size_t level, const Here& here,
                                           std::initializer_list<uint64_t> names);
  // The walk: whether `p` (whose last element `reached` a file or not, in
  // the open folder `dir`) may be another key's file.
  bool skipsWalk(bool numbersTell, uint64_t folded) const;
  bool refused(LocalFiles& files, const Here& here, bool numbersTell, bool reached, Path* p);
  bool joins(LocalFiles& files, const Path& p, const Here& here, const Node& booked);

  const Guard guard_;
  std::mutex mu_;
  KeyedDigest digest_;
  assist::NameFold fold_;
  FolderListings listings_{digest_, fold_};
  Devices devices_;
  DigestTable<Node, 256> files_;    // booked files by their folded path
  DigestTable<Node, 256> folders_;  // the folders above them, by their paths
  DigestTable<> made_;              // folders the run made, by their paths
  Path lastChained_;                // the path chains() digested last
  // The run's folders, open (a re-run may have more than one).
  std::unordered_map<std::string, int> roots_;
  // What refuseBooked passed last, for the book that follows.
  struct Passed {
    bool valid = false;
    bool existed = false;  // the name reached a file
    Path path;             // path.exact and path.entry made where the walk went
  } passed_;
};

}  // namespace engine
