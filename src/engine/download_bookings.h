// Which key of a folder download owns the entries of its local path, so that
// no key writes, keeps (-u, sync) or plans (a dry run) a file it reaches
// under a name other than its own where the file system takes several names
// for one entry: a folder that folds case ("p/Readme" and "p/README",
// "p/Dir/f" and "p/dir/f") or Unicode forms ("σ", "ς", "Σ" on exFAT), drops
// trailing dots ("notes.txt." is "notes.txt" on vfat), or reaches an entry
// by a second, short name ("LONGFI~1.TXT", "LONGFO~1"), each by rules of its
// own. The path claims (engine/download_claims.h) cannot see that, since
// they compare names as they are.
//
// One question, asked of every element of the path, folders and file alike,
// for the write, the skip and the dry run: a key owns an element that is
// there only where the element is spelled as the folder holding it lists it,
// or as this run made it. Any other name that reaches an entry is an alias
// of that entry, whichever key's bytes it holds: the key is a failed item
// (AnotherKeysFileError), in the first run and in every re-run. An element
// that is not there is made under the key's own spelling, so it is the
// key's. Where no spelling of an entry is there yet, the first key in
// listing order makes it (engine/key_turns.h orders the run's keys), and the
// file system then answers for the others. Where the file system keeps the
// spellings apart, each key keeps an entry of its own.
//
// The listing is the file system's own answer, read once a run for each
// folder asked about and kept as keyed digests (FolderListings, read again
// only where the folder may have changed since). A folder whose file system
// reaches an entry only by its name as listed (a kernel file system that
// folds no names, in a folder without the casefold flag) answers without
// its listing: the walk skips the read there, never changes its answer.
//
// A dry run (plan) asks the same question of the elements that are there;
// of those it would make, one that another key would make first under
// another spelling of its fold is refused where the file system may join
// them (PlannedEntries).
//
// The bookings ask the file system through the LocalFiles each step is
// given, the run's; a test hands them a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name (refuseBooked) to the booking of what was put there (book), so
// that no other download puts a file in place in between; what the look
// passed is handed to the booking as a value.
//
//   const auto hold = bookings.hold();
//   auto passed = bookings.refuseBooked(files, dir, name, path, root, key);
//   if (!passed.ok()) return passed.error();
//   ...put the file in place...
//   bookings.book(std::move(*passed));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/files.h"
#include "assist/name_fold.h"
#include "engine/another_keys_file.h"
#include "engine/digest_table.h"
#include "engine/folder_listings.h"
#include "engine/folders_below.h"
#include "engine/keyed_digest.h"
#include "engine/local_files.h"
#include "engine/planned_entries.h"

namespace engine {

class DownloadFileBookings {
  // A path below the run's folder, element by element: level 0 is the
  // folder itself, level i its i-th element.
  struct Path {
    std::string root;
    std::vector<std::string> names;  // names[i - 1] at level i
    std::vector<uint64_t> exact;     // of the path up to each level, as spelled
    std::vector<uint64_t> entry;     // of each level's name, as a listing holds it
    size_t depth() const { return names.size(); }
  };

 public:
  DownloadFileBookings() = default;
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
    bool apart = false;    // its folder reaches entries only as listed
    LocalFiles* files = nullptr;
    int dir = -1;  // held by the caller until the booking
    Path path;
  };

  // Held around refuseBooked and the book that follows it.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // The booking of `name` in the open folder `dir` (the local path `path`,
  // below the run's folder `root`), which `objectKey` wants to put its file
  // at; an AnotherKeysFileError where an element of the path is there under
  // a name that is not its own.
  assist::Result<Booking> refuseBooked(LocalFiles& files, int dir, const std::string& name,
                                       const std::string& path, const std::string& root,
                                       const std::string& objectKey);
  // The file is now at the path `passed` names.
  void book(Booking passed);

  // Makes the folder `name` in the open folder `dir` (the path `parent`,
  // below `root`), under the lock: a folder the run made is the entry of
  // its spelling before any other download can reach it. Whether it was
  // made (errno tells why not).
  bool makeFolder(LocalFiles& files, int dir, const std::string& root, const std::string& parent,
                  const std::string& name);

  // A key that keeps the file at `path` (below `root`) as it is (its file is
  // up to date), under the lock; an AnotherKeysFileError where an element
  // of the path is there under a name that is not its own. Nothing there:
  // nothing to refuse.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                             const std::string& objectKey);

  // A key about to download its file to `path` (below `root`), under the
  // lock: an AnotherKeysFileError where an element of the path is there
  // under a name that is not its own, so that it fails before its bytes
  // are fetched. The look at the name when the file is put in place
  // (refuseBooked) still decides.
  assist::Error refuseReached(LocalFiles& files, const std::string& path, const std::string& root,
                              const std::string& objectKey);

  // A dry run's key that would write the file at `path` (below `root`),
  // under the lock, writing nothing: an AnotherKeysFileError where the run
  // would refuse it; else the entries the run would make are planned.
  assist::Error plan(LocalFiles& files, const std::string& path, const std::string& root,
                     const std::string& objectKey);

 private:
  // The open folder of a path's last element, and its stat.
  struct Here {
    int dir = -1;
    const struct stat* st = nullptr;
  };

  // What of a path is there: its nearest folder that is there, held open,
  // and how many of its leading elements are there (the file as well,
  // `leaf` its stat, where it is).
  struct Reach {
    assist::File held;
    struct stat folder {};
    struct stat leaf {};
    size_t there = 0;
    bool leafFolder = false;  // `held` is the folder of the path's file
    Here here() const { return leafFolder ? Here{held.fd(), &folder} : Here{}; }
  };
  bool reach(LocalFiles& files, const Path& p, Reach* r);
  // Whether every element of `p` that `r` found there is the key's.
  bool ownsReached(LocalFiles& files, const Path& p, const Reach& r);

  bool split(const std::string& path, const std::string& root, Path* out);
  // The element `level` of `p`, which is there: whether it is the key's.
  bool owns(LocalFiles& files, const Path& p, size_t level, const Here& here);
  // The first `there` elements of `p`, which are there: whether each is the
  // key's.
  bool ownsAll(LocalFiles& files, const Path& p, size_t there, const Here& here);
  // Whether the file `st`, which `p` reaches, is one another key's path
  // spelled otherwise put in place or kept in this run (a folder listing
  // names otherwise than they were made, as lowntfs-3g's ignore_case lists
  // them in lower case, shows both spellings as listed).
  bool anotherKeys(const Path& p, const struct stat& st);
  void bookFile(const Path& p, const struct stat& st);
  uint64_t foldedOf(const Path& p);
  // Whether the folder at `level` of `p` reaches its entries only by their
  // names as listed; asked once a run for each folder.
  bool apart(LocalFiles& files, const Path& p, size_t level, const Here& here);
  bool apartAt(LocalFiles& files, int dir, const struct stat& st);
  // The folder at `level` of `p` opened for a question (`here`'s where it
  // is that folder; else `owned` is set and the caller closes it).
  int folderAt(LocalFiles& files, const Path& p, size_t level, const Here& here, bool* owned);
  uint64_t groupOf(const Path& p, size_t level);

  std::mutex mu_;
  KeyedDigest digest_;
  assist::NameFold fold_;
  FolderListings listings_{digest_, fold_};
  Devices devices_;
  FoldersBelow folders_;
  DigestTable<> made_;  // folders the run made, by their paths
  // The files put in place or kept where the folder may fold names, by
  // their paths folded, element by element.
  struct BookedFile {
    uint64_t exact = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  DigestTable<BookedFile, 256> files_;
  DigestTable<bool, 256> apart_;  // folders asked whether they fold, by their paths
  PlannedEntries planned_;        // a dry run's
  Path lastSplit_;                // the path split() digested last
};

}  // namespace engine
