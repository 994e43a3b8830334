// What a run has read of the local folders it writes into, kept beside the
// file-system seam so that the rules asking about names never list a folder
// themselves:
//  - FolderListings: each folder's entries, read once a run at the first
//    question about it and kept as keyed digests (each name as listed, and
//    its fold), with the names the run made there added; a run stays linear
//    in its names. A listing that lacks a name the folder reaches is read
//    again only where the folder may have changed since (FolderSeen: another
//    folder at its path, its mtime or ctime moved, or a time too close to
//    the read to tell), and at most as often as a quarter of its entries'
//    questions pay for (another writer's files).
//  - FolderSeen: the one rule of "may have changed", for every reader that
//    keeps what it read of a folder.
//  - Devices: what a device's file system lets the rules skip, asked once a
//    device by the device of the very folder asked about.
// None is thread-safe: the bookings hold their lock around them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assist/name_fold.h"
#include "engine/digest_table.h"
#include "engine/keyed_digest.h"
#include "engine/local_files.h"

namespace engine {

// What a read of a folder's names saw of the folder itself, so that a later
// question can tell whether the folder may have changed since: which folder
// it was (device and inode), its mtime and ctime, and when it was read.
//
//   const FolderSeen seen = FolderSeen::of(st);  // fstat before the read
//   ...
//   if (seen.mayHaveChanged(now)) ...            // now: fstat of the folder
struct FolderSeen {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  struct timespec changed {};
  int64_t readAt = 0;  // in seconds

  // The folder whose fstat(2), taken before its names are read, is `st`,
  // read now.
  static FolderSeen of(const struct stat& st);
  // Whether the folder at the same path, `st` its fstat(2) now, may hold
  // entries the read did not see: another folder (device or inode; a FUSE
  // file system may number the same one anew: one read more), its mtime
  // moved (an entry made or removed), its ctime moved (the mtime put back,
  // where the file system keeps a ctime apart: exFAT does not), or either
  // time within two seconds of the read (exFAT keeps whole seconds, FAT
  // two: a change just after the read shows the time read).
  bool mayHaveChanged(const struct stat& st) const;
};

class FolderListings {
 public:
  // A folder's entries: the digest of each name as listed, and of its
  // fold. Two are kept in place (most folders of a tree hold a few
  // entries, many one), more in tables.
  class Listing {
   public:
    void add(uint64_t name, uint64_t fold);
    bool has(uint64_t name) const;
    bool hasFold(uint64_t fold) const;

    FolderSeen seen;
    uint32_t entries = 0;
    uint32_t asked = 0;  // questions since

   private:
    struct Entry {
      uint64_t name = 0;
      uint64_t fold = 0;
    };
    struct Many {
      DigestTable<> names;
      DigestTable<> folds;
    };
    std::array<Entry, 2> few_{};
    uint32_t fewUsed_ = 0;
    std::unique_ptr<Many> many_;
  };

  // Digests are made with `digest`, folds with `fold`: the owner's, shared.
  FolderListings(KeyedDigest& digest, assist::NameFold& fold) : digest_(digest), fold_(fold) {}

  // The digest of `name` as a listing holds it, and of its fold; 0 when
  // no digest can be made.
  uint64_t entryOf(std::string_view name);
  uint64_t foldOf(std::string_view name);

  // A folder to read: its descriptor (closed after the read where
  // `owned`), and its stat where the caller has it.
  struct Folder {
    int fd = -1;
    bool owned = true;
    const struct stat* st = nullptr;
  };
  // The listing of the folder named by the digest `folder`, read at the
  // first question through the folder `open` gives, or read again where it
  // lacks one of `names` and the folder `open` gives may have changed since
  // (see above); null when it cannot be read. Valid until the next
  // question.
  const Listing* with(LocalFiles& files, uint64_t folder, const std::function<Folder()>& open,
                      std::initializer_list<uint64_t> names);

  // The run made `name` in the folder `folder`: a listing read before
  // holds it from now on.
  void made(uint64_t folder, std::string_view name);

  // The names the folder named by `folder` lists whose fold digest is
  // `fold`, as spelled: read through the folder `open` gives at the first
  // such question about the folder (a spelling it does not list that
  // folds like one it does), and, where `again` (the names read did not
  // answer), again where the folder may have changed since, as often as
  // a listing is. Kept only of folders asked so: a run that finds every
  // name as listed keeps no name. Null when the folder cannot be read.
  const std::vector<std::string>* namesOfFold(LocalFiles& files, uint64_t folder,
                                              const std::function<Folder()>& open, uint64_t fold, bool again);

 private:
  const Listing* read(LocalFiles& files, uint64_t folder, const std::function<Folder()>& open, Listing* was);

  KeyedDigest& digest_;
  assist::NameFold& fold_;
  // Listings side by side (a run may list as many folders as it has keys),
  // found by their folder's digest.
  std::vector<Listing> store_;
  DigestTable<uint32_t> read_;
  struct Names {
    FolderSeen seen;
    uint32_t entries = 0;
    uint32_t asked = 0;  // questions since
    std::unordered_map<uint64_t, std::vector<std::string>> byFold;
  };
  std::unordered_map<uint64_t, Names> names_;
};

class Devices {
 public:
  struct Description {
    // A name reaches an entry only as the folder lists it, unless the
    // folder has the casefold flag (asked of each folder): ext4 (and
    // ext2/3), btrfs and tmpfs. Every other file system may fold names by
    // rules of its own (xfs's ascii-ci mode shows no flag), or reach an
    // entry by a name never listed (FAT, exFAT, NTFS, FUSE, network file
    // systems).
    bool spellingsApart = false;
    // No folder of it folds names (LocalFiles::mayFoldNames).
    bool neverFolds = false;
    // A file keeps one inode number for every name of it while it is
    // there: a kernel file system. A FUSE one may number each name anew.
    bool numbersTell = false;
  };
  // The description of the device of the open folder `dir`, `st` its stat.
  const Description& of(LocalFiles& files, int dir, const struct stat& st);
  // The description of `dev` where asked before, else null.
  const Description* known(dev_t dev) const {
    const auto at = known_.find(dev);
    return at == known_.end() ? nullptr : &at->second;
  }

 private:
  std::unordered_map<dev_t, Description> known_;
};

}  // namespace engine
