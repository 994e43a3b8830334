// The files a folder download has put in place, or left in place as up to
// date (-u, sync), so that no key replaces another key's file where the file
// system takes two names for one file: a folder that folds case ("p/Readme"
// and "p/README", or "p/Dir/f" and "p/dir/f") or Unicode forms, drops
// trailing dots ("notes.txt." is "notes.txt" on vfat), or gives an entry a
// second, short name ("LONGFI~1.TXT", "LONGFO~1"), each by rules of its own.
// The path claims (engine/download_claims.h) cannot see that, since they
// compare names as they are. Of two keys of one file the first to book it
// keeps it; the later one is a failed item (AnotherKeysFileError). Where the
// file system keeps the names apart, each key keeps a file of its own.
//
// Which file a name reaches is the file system's answer, asked about the
// very names at the moment the file is put in place, by one walk over the
// elements of the path on every file system:
//  - Each element the path reaches is looked up in the listing of the folder
//    holding it (FolderListings): listed as it is spelled, it is an entry of
//    its own. Not listed, it is a listed entry spelled otherwise only where
//    a listed entry folds like it (assist::NameFold, wider than any file
//    system's fold) and the name reaches that very entry: the same device
//    and inode, both names asked through the held folder one after the
//    other (a folder on the way, where the file system numbers each
//    spelling anew, by what it keeps of the folder: size, times, mode).
//    Otherwise it is an alias (a DOS name, which may fold like an entry of
//    its own: "LONGFO~1" beside a folder "longfo~1" while it reaches
//    "Longfoldername"), an entry reached by a name the user never sees:
//    refused, whatever the run has put there. A file system that numbers
//    each spelling anew (fuse-exfat) never shows a file under the same
//    inode, so there a file reached by a name the folder does not list is
//    refused: the key whose spelling the folder lists owns the file, in
//    every run and whatever the order the run's workers take the keys in.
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
// A dry run (plan) books what the run would write by the same walk. Where
// the file or folders are not there yet, no name can be asked about: the
// file system's rules stand in for the answer. A kernel file system whose
// inode numbers tell keeps two spellings apart unless the folder folds
// case (ext4 and tmpfs casefold folders, as the folder above says: a new
// folder takes its parent's); any other file system may fold by rules no
// table predicts, and there names that fold alike are taken for one entry
// (of a file: another key's; of a folder: the folder the keys below go
// into).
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
// the name (refuseBooked) to the booking of what was put there (book), so
// that no other download puts a file in place in between; what the look
// passed is handed to the booking as a value. About 30 bytes a booked file,
// as much again a folder above one; 16 to 40 a listed entry.
//
//   const auto hold = bookings.hold();
//   auto passed = bookings.refuseBooked(files, dir, name, path, root, key);
//   if (!passed.ok()) return passed.error();
//   ...put the file in place...
//   bookings.book(std::move(*passed));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <list>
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

class DownloadFileBookings {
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

  // What refuseBooked passed: the path a file may now be put at, for the
  // book that follows it under the same hold.
  class Booking {
   public:
    Booking() = default;

   private:
    friend class DownloadFileBookings;
    bool existed = false;  // the name reached a file
    Path path;             // path.exact and path.entry made where the walk went
  };

  // Held around refuseBooked and the book that follows it.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // The booking of `name` in the open folder `dir` (the local path `path`,
  // below the run's folder `root`), which `objectKey` wants to put its file
  // at; an AnotherKeysFileError when the name may reach a file another key
  // booked, or reaches an entry by a name that is no listed entry's.
  assist::Result<Booking> refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                       const std::string& path, const std::string& root,
                                       const std::string& objectKey);
  // Books the file now at the path `passed` names.
  void book(Booking passed);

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

  // A dry run's key that would write the file at `path` (below `root`)
  // books it as the run would, under the lock, writing nothing: a file
  // there as keepExisting does, else the file and the folders above it the
  // run would make; an AnotherKeysFileError where the run would refuse it.
  assist::Error plan(LocalFiles& files, const std::string& path, const std::string& root,
                     const std::string& objectKey);

 private:
  // An element of a booked path: the path of its folder and its name.
  struct Node {
    uint64_t parent = 0;
    uint64_t entry = 0;
  };
  // The open folder of a path's last element, and its stat.
  struct Here {
    int dir = -1;
    const struct stat* st = nullptr;
  };
  // What a dry run knows of the elements its path would make: how many
  // lead elements are there (folders, the file where it is there too), and
  // whether the file system keeps names that fold alike apart.
  struct Planned {
    size_t there = 0;
    bool apart = false;
  };

  bool split(const std::string& path, const std::string& root, Path* out);
  int openLevel(LocalFiles& files, const Path& p, size_t level);
  bool chains(Path* p);
  // The listing of the folder at `level` of `p`, read again where it lacks
  // one of `names`.
  const FolderListings::Listing* listingOf(LocalFiles& files, const Path& p, size_t level, const Here& here,
                                           std::initializer_list<uint64_t> names);
  // Whether the element `level` of `p`, which its folder does not list,
  // reaches an entry listed under a spelling that folds like it.
  bool reachesListed(LocalFiles& files, const Path& p, size_t level, const Here& here);
  // The walk: whether `p` (whose last element `reached` a file or not, in
  // the open folder `dir`) may be another key's file. `planned`: a dry
  // run's path, whose elements past `there` are not there yet.
  bool skipsWalk(bool numbersTell, uint64_t folded) const;
  bool refused(LocalFiles& files, const Here& here, bool numbersTell, bool reached, Path* p,
               const Planned* planned = nullptr);
  bool refusedPlanned(const Path& p, const Planned& planned);
  bool joins(LocalFiles& files, const Path& p, const Here& here, const Node& booked);
  // The digest that files an element the dry run would make under its
  // folder and fold.
  uint64_t plannedKey(const Path& p, size_t level);
  void bookPlanned(const Path& p, const Planned& planned);
  // Whether a dry run would make the element `level` of `p`, in its folder
  // and of its fold, under the name whose digest is `entry`.
  bool plannedAs(const Path& p, size_t level, uint64_t entry);

  // The names of a folder, by the digest of their fold, read for the names
  // it does not list: kept for the few folders asked last, read again where
  // the folder may have changed since, as its listing is.
  struct Spellings {
    uint64_t folder = 0;
    FolderSeen seen;
    uint32_t entries = 0;
    uint32_t asked = 0;  // questions since the read
    std::unordered_multimap<uint64_t, std::string> byFold;
  };
  const Spellings* spellingsOf(LocalFiles& files, uint64_t folder, int fd, bool again);
  // The run made `name` in the folder `folder`: what was read of it holds
  // the name from now on.
  void made(uint64_t folder, const std::string& name);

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
  // A dry run's: the elements it would make, under plannedKey, with the
  // digest of their names; its files that are not there, by their folded
  // paths, with their paths as spelled.
  bool dryRun_ = false;
  DigestTable<uint64_t> planned_;
  DigestTable<uint64_t> plannedFiles_;
  std::list<Spellings> spellings_;  // the last asked first
  // The run's folders, open (a re-run may have more than one), and the
  // files that opened each.
  struct Root {
    int fd = -1;
    LocalFiles* files = nullptr;
  };
  std::unordered_map<std::string, Root> roots_;
};

}  // namespace engine
