// The owner table of a folder download's destination: which key owns each
// file, where the file system takes several names for one entry: a folder
// that folds case ("p/Readme" and "p/README") or Unicode forms ("σ", "ς",
// "Σ" on exFAT), drops trailing dots ("notes.txt." is "notes.txt" on vfat),
// or reaches an entry by a second, short name ("LONGFI~1.TXT"), each by
// rules of its own. The path claims (engine/download_claims.h) cannot see
// that, since they compare names as they are. One table decides for the
// write, the skip (-u, sync), the early look, the re-run of failed items,
// folder objects and the dry run alike.
//
// A key owns a file, never a folder. A folder is shared by every key whose
// path passes through it under a spelling the file system joins ("Photos/a"
// and "photos/b": one folder, two files). Each element that is there is
// named as its folder lists it: a spelling the folder lists, or one that
// reaches an entry it lists under a name folding alike (the file system's
// own join); a name that reaches an entry but folds like nothing listed (a
// DOS short name) is an alias, and its key fails (AnotherKeysFileError).
// Where several keys reach one file, exactly one owns it: the key whose
// path is the file's path as listed, where one is in the run; else the
// first in listing order to reach it. The others fail.
//
// The order: keys enter in listing order (enter, in the listing's thread)
// and each runs in its turn (runInTurn; engine/key_turns.h), so that the
// first key of a file decides before any later one looks. A key whose file
// is there under a path no key before it spells may belong to a key later
// in the listing: it runs late, once the listing is done.
//
// The listing of a folder is the file system's own answer, read once a run
// for each folder asked about and kept as keyed digests (FolderListings,
// read again only where the folder may have changed since). Where no
// folder of the destination's file system can fold names (tmpfs without
// casefold, btrfs, ext4 without the kernel's casefold), nothing is asked,
// no key waits and no key is entered: every name is its own entry. A
// kernel's folder without the casefold flag answers without its listing.
//
// The table asks the file system through the LocalFiles each step is
// given, the run's; a test hands it a file system that folds names.
//
// The lock orders the last steps of the run's downloads: from the look at
// the name (refuseBooked) to the booking of what was put there (book), so
// that no other download puts a file in place in between.
//
//   auto entered = bookings.enter(files, path, root, marker);  // listing order
//   ...in the job, runInTurn(entered.turn, ...):
//   const auto hold = bookings.hold();
//   auto passed = bookings.refuseBooked(files, dir, name, path, root, key);
//   if (!passed.ok()) return passed.error();
//   ...put the file in place...
//   bookings.book(std::move(*passed));
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assist/error.h"
#include "assist/files.h"
#include "assist/name_fold.h"
#include "engine/another_keys_file.h"
#include "engine/digest_table.h"
#include "engine/folder_listings.h"
#include "engine/folders_below.h"
#include "engine/job_result.h"
#include "engine/key_turns.h"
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
    std::vector<uint64_t> folded;    // of the path up to each level, folded
    std::vector<uint64_t> entry;     // of each level's name, as a listing holds it
    size_t depth() const { return names.size(); }
  };

 public:
  // `partial`: the run's keys are some of a listing's (a re-run of failed
  // items), so a file listed under another spelling than a key's is the
  // key's that spells it so, as the run that listed them all decided,
  // whether or not that key is among them.
  DownloadFileBookings() : DownloadFileBookings(false) {}
  explicit DownloadFileBookings(bool partial) : partial_(partial) {}
  DownloadFileBookings(const DownloadFileBookings&) = delete;
  DownloadFileBookings& operator=(const DownloadFileBookings&) = delete;

  // A key's place in the order; it leaves when its job is done, or when
  // the turn goes.
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class DownloadFileBookings;
    friend Outcome runInTurn(const std::shared_ptr<Turn>& turn, const std::function<Outcome()>& job);
    explicit Turn(DownloadFileBookings* owner) : owner_(owner) {}
    DownloadFileBookings* owner_;
    uint64_t seq_ = 0;
    std::vector<KeyTurns::Wait> waits_;
    bool left_ = false;
  };
  struct Entered {
    std::shared_ptr<Turn> turn;  // null: the key waits for nobody
    bool late = false;           // to run once the listing is done
  };
  // The key whose local path is `path` (a folder where `folder`, as a
  // folder object makes), below the run's folder `root`, in listing order.
  Entered enter(LocalFiles& files, const std::string& path, const std::string& root, bool folder);
  // Returns once the key may look at its path.
  void await(const Turn& turn);
  // Whether await would return at once.
  bool ready(const Turn& turn);
  void leave(Turn& turn);

  // What refuseBooked passed: the path a file may now be put at, for the
  // book that follows it under the same hold.
  class Booking {
   public:
    Booking() = default;

   private:
    friend class DownloadFileBookings;
    bool existed = false;   // the name reached a file
    bool asked = false;     // the folder may fold: the file is booked
    uint64_t listedAs = 0;  // the file's path as listed (where it existed)
    LocalFiles* files = nullptr;
    int dir = -1;  // held by the caller until the booking
    Path path;
  };

  // Held around refuseBooked and the book that follows it.
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

  // The booking of `name` in the open folder `dir` (the local path `path`,
  // below the run's folder `root`), which `objectKey` wants to put its file
  // at; an AnotherKeysFileError where the file is another key's or an
  // element of the path is an alias.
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

  // A key that keeps the file at `path` (below `root`; `leaf` its stat
  // where the caller has it) as it is (its file is up to date), under the
  // lock; an AnotherKeysFileError where it is not the key's. Nothing there:
  // nothing to refuse.
  assist::Error keepExisting(LocalFiles& files, const std::string& path, const std::string& root,
                             const std::string& objectKey, const struct stat* leaf = nullptr);

  // A key about to download its file to `path` (below `root`), under the
  // lock: an AnotherKeysFileError where what is there is not the key's, so
  // that it fails before its bytes are fetched. The look at the name when
  // the file is put in place (refuseBooked) still decides.
  assist::Error refuseReached(LocalFiles& files, const std::string& path, const std::string& root,
                              const std::string& objectKey);

  // A dry run's key that would write the file (or make the folder, where
  // `folder`) at `path` (below `root`), under the lock, writing nothing:
  // an AnotherKeysFileError where the run would refuse it; else what the
  // run would make is planned.
  assist::Error plan(LocalFiles& files, const std::string& path, const std::string& root,
                     const std::string& objectKey, bool folder = false);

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
  // `folderLeaf`: the path ends in a folder (a folder object's).
  bool reach(LocalFiles& files, const Path& p, Reach* r, bool folderLeaf);

  bool split(const std::string& path, const std::string& root, Path* out);
  // The first `there` elements of `p`, which are there, as their folders
  // list them: the digest of that path, or 0 where an element is an alias.
  uint64_t listedPath(LocalFiles& files, const Path& p, size_t there, const Here& here);
  // The name of the element `level` of `p` (there) as its folder lists it,
  // chained after `up`; 0 where it is an alias.
  uint64_t listedAt(LocalFiles& files, const Path& p, size_t level, const Here& here, uint64_t up);
  // Whether the file `st`, which `p` reaches and whose path as listed is
  // `listed`, is another key's: a key of the run spells `listed`, or
  // another key put it in place or kept it in this run.
  bool anotherKeys(const Path& p, uint64_t listed, const struct stat& st);
  void bookFile(const Path& p, uint64_t listed, const struct stat& st);
  // Whether the folder at `level` of `p` reaches its entries only by their
  // names as listed; asked once a run for each folder.
  bool apart(LocalFiles& files, const Path& p, size_t level, const Here& here);
  bool apartAt(LocalFiles& files, int dir, const struct stat& st);
  // Whether no folder of the run's folder `root`'s file system can fold
  // names; asked once a run for each root.
  bool neverFolds(LocalFiles& files, const std::string& root, dev_t* device = nullptr);
  // The folder at `level` of `p` opened for a question (`here`'s where it
  // is that folder; else `owned` is set and the caller closes it).
  int folderAt(LocalFiles& files, const Path& p, size_t level, const Here& here, bool* owned);
  // Whether `a` and `b`, two names' stats in one folder, are one entry.
  static bool sameEntry(const struct stat& a, const struct stat& b, const Devices::Description& device);
  assist::Error refuseAt(LocalFiles& files, const Path& p, const Reach& r, const std::string& objectKey,
                         const std::string& path, uint64_t* listed);

  const bool partial_;
  std::mutex mu_;
  std::condition_variable turned_;
  KeyedDigest digest_;
  assist::NameFold fold_;
  FolderListings listings_{digest_, fold_};
  Devices devices_;
  FoldersBelow folders_;
  KeyTurns turns_;
  DigestTable<> made_;     // folders the run made, by their paths
  DigestTable<> entered_;  // the files of the keys entered, by their paths
  // The files put in place or kept where the folder may fold names: by
  // their paths as listed, the path of the key that has it.
  DigestTable<uint64_t, 256> taken_;
  // The same by their paths folded, with the file's numbers, where the
  // numbers tell.
  struct BookedFile {
    uint64_t exact = 0;
    dev_t device = 0;
    ino_t inode = 0;
  };
  DigestTable<BookedFile, 256> files_;
  DigestTable<bool, 256> apart_;  // folders asked whether they fold, by their paths
  struct Root {
    bool never = false;
    dev_t device = 0;
  };
  std::unordered_map<std::string, Root> roots_;
  PlannedEntries planned_;  // a dry run's
  Path lastSplit_;          // the path split() digested last
};

// Runs a key's job (its download, skip or dry run) in its turn (none: at
// once).
Outcome runInTurn(const std::shared_ptr<DownloadFileBookings::Turn>& turn,
                  const std::function<Outcome()>& job);

}  // namespace engine
