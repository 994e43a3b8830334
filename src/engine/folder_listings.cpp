/*
 * Answers which names a folder holds from listings kept in memory, and what a device's file system
 * allows. A question goes to the kept listing first; a miss may open the folder, and FolderSeen
 * then decides from its status whether the names must be read again. Exact questions use digests
 * in store_, reached through the indexes in read_, while namesOfFold keeps real spellings apart in
 * names_. Both limit how often a large folder is looked at again.
 */
#include "engine/folder_listings.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "assist/files.h"
#include "engine/file_identity.h"

namespace engine {

FolderSeen FolderSeen::of(const struct stat& st) {
  FolderSeen seen;
  seen.device = st.st_dev;
  seen.inode = st.st_ino;
  seen.modified = st.st_mtim;
  seen.changed = st.st_ctim;
  // The wall clock is used because readAt is later subtracted from file times.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  seen.readAt = now.tv_sec;
  return seen;
}

bool FolderSeen::mayHaveChanged(const struct stat& st) const {
  // Read at 100, a folder last changed at 98 gives 2 and stays in doubt; one changed at 97 gives 3
  // and is trusted if nothing else moved. A folder time ahead of the clock gives a negative
  // difference and stays in doubt too.
  return st.st_dev != device || st.st_ino != inode || !sameTime(st.st_mtim, modified) ||
         !sameTime(st.st_ctim, changed) || readAt - std::max(modified.tv_sec, changed.tv_sec) <= 2;
}

void FolderListings::Listing::add(uint64_t name, uint64_t fold) {
  if (!many_ && fewUsed_ < few_.size()) {
    few_[fewUsed_++] = {name, fold};
    return;
  }
  // The third entry moves the two kept in place into the tables; from then on many_ alone is
  // asked, so few_ must not be filled again.
  if (!many_) {
    many_ = std::make_unique<Many>();
    for (uint32_t i = 0; i < fewUsed_; ++i) {
      many_->names.put(few_[i].name);
      many_->folds.putOnce(few_[i].fold);
    }
  }
  many_->names.put(name);
  // Names that differ only in spelling share one fold, so the same fold digest can come more than
  // once.
  many_->folds.putOnce(fold);
}

bool FolderListings::Listing::has(uint64_t name) const {
  if (many_) return many_->names.has(name);
  for (uint32_t i = 0; i < fewUsed_; ++i) {
    if (few_[i].name == name) return true;
  }
  return false;
}

bool FolderListings::Listing::hasFold(uint64_t fold) const {
  if (many_) return many_->folds.has(fold);
  for (uint32_t i = 0; i < fewUsed_; ++i) {
    if (few_[i].fold == fold) return true;
  }
  return false;
}

uint64_t FolderListings::entryOf(std::string_view name) {
  uint64_t d = 0;
  return digest_.of(0, 'e', name, &d) ? d : 0;
}

uint64_t FolderListings::foldOf(std::string_view name) {
  uint64_t d = 0;
  // The name is folded before it is digested, so spellings that fold alike get one digest. Zero is
  // kept for failure, and callers must not store it.
  return digest_.of(0, 'g', fold_.Of(name), &d) ? d : 0;
}

const FolderListings::Listing* FolderListings::with(LocalFiles& files, uint64_t folder,
                                                    const std::function<Folder()>& open,
                                                    std::initializer_list<uint64_t> names) {
  const uint32_t* at = read_.find(folder);
  if (!at) return read(files, folder, open, nullptr);
  Listing& was = store_[*at];
  bool all = true;
  for (const uint64_t n : names) all = all && was.has(n);
  if (all) return &was;
  // Read before another writer made the names, perhaps: again where the
  // folder may have changed since (read() asks), and no more often than a
  // quarter of its entries' questions pay for.
  ++was.asked;
  // With 4000 entries, misses 1 to 999 get the old listing and the 1000th goes on to read(). Below
  // 1024 entries every miss does. A new listing starts its count at zero, but one found unchanged
  // keeps its count, so later misses look at the folder's status again.
  if (was.entries >= 1024 && was.asked * 4 < was.entries) return &was;
  return read(files, folder, open, &was);
}

const FolderListings::Listing* FolderListings::read(LocalFiles& files, uint64_t folder,
                                                    const std::function<Folder()>& open, Listing* was) {
  const Folder f = open();
  const int fd = f.fd;
  if (fd < 0) return nullptr;
  const assist::File held(f.owned ? fd : -1, "");
  struct stat st {};
  if (f.st) {
    st = *f.st;
  } else if (files.statOf(fd, &st) != 0) {
    return nullptr;
  }
  if (was && !was->seen.mayHaveChanged(st)) return was;
  Listing listing;
  // Recorded before the names are read, so a change made during the reading shows up as a moved or
  // too recent time at the next check.
  listing.seen = FolderSeen::of(st);
  bool failed = false;
  const int rc = files.forEachNameOf(fd, [&](const char* each) {
    if (std::strcmp(each, ".") == 0 || std::strcmp(each, "..") == 0) return true;
    const uint64_t name = entryOf(each);
    const uint64_t fold = foldOf(each);
    // One name without a digest gives up the whole listing, since a partial one would deny a name
    // that is there. The old listing, if any, stays as it was.
    if (name == 0 || fold == 0) {
      failed = true;
      return false;
    }
    listing.add(name, fold);
    ++listing.entries;
    return true;
  });
  if (rc != 0 || failed) return nullptr;
  if (was) {
    *was = std::move(listing);
    return was;
  }
  // The index is taken before push_back, so it names the slot about to be filled. Indexes are
  // stored rather than pointers because the vector may move its listings as it grows.
  read_.put(folder, static_cast<uint32_t>(store_.size()));
  store_.push_back(std::move(listing));
  return &store_.back();
}

void FolderListings::made(uint64_t folder, std::string_view name) {
  const uint32_t* at = read_.find(folder);
  // A folder not read yet needs no note: its first read will find the name on disk.
  if (!at) return;
  const uint64_t entry = entryOf(name);
  const uint64_t fold = foldOf(name);
  if (entry != 0 && fold != 0) store_[*at].add(entry, fold);
}

const std::vector<std::string>* FolderListings::namesOfFold(LocalFiles& files, uint64_t folder,
                                                            const std::function<Folder()>& open,
                                                            uint64_t fold, bool again) {
  // An empty list means the folder was read and nothing folds so; null is left for a folder that
  // could not be read.
  static const std::vector<std::string> none;
  const auto at = names_.find(folder);
  if (at != names_.end() && again) {
    Names& was = at->second;
    // The count rises only for folders of 1024 entries or more: with 2048, 511 repeat questions
    // are answered from memory and the 512th looks at the folder.
    if (was.entries >= 1024 && ++was.asked * 4 < was.entries) again = false;
  }
  if (at != names_.end() && !again) {
    const auto found = at->second.byFold.find(fold);
    return found == at->second.byFold.end() ? &none : &found->second;
  }
  const Folder f = open();
  if (f.fd < 0) return nullptr;
  const assist::File held(f.owned ? f.fd : -1, "");
  struct stat st {};
  if (f.st) {
    st = *f.st;
  } else if (files.statOf(f.fd, &st) != 0) {
    return nullptr;
  }
  // A folder found unchanged falls through to the names already kept, at the cost of one open and
  // at most one stat.
  if (at == names_.end() || at->second.seen.mayHaveChanged(st)) {
    Names read;
    read.seen = FolderSeen::of(st);
    bool failed = false;
    const int rc = files.forEachNameOf(f.fd, [&](const char* each) {
      if (std::strcmp(each, ".") == 0 || std::strcmp(each, "..") == 0) return true;
      const uint64_t d = foldOf(each);
      if (d == 0) {
        failed = true;
        return false;
      }
      read.byFold[d].emplace_back(each);
      ++read.entries;
      return true;
    });
    if (rc != 0 || failed) return nullptr;
    names_[folder] = std::move(read);
  }
  const Names& names = names_[folder];
  const auto found = names.byFold.find(fold);
  return found == names.byFold.end() ? &none : &found->second;
}

const Devices::Description& Devices::of(LocalFiles& files, int dir, const struct stat& st) {
  // The entry is made before the file system is asked, so a failed query is remembered as well,
  // with all three flags false, and is not repeated for that device.
  const auto [at, fresh] = known_.try_emplace(st.st_dev);
  if (!fresh) return at->second;
  struct statfs fs {};
  if (files.fileSystemKindOf(dir, &fs) == 0) {
    const uint64_t kind = static_cast<uint64_t>(fs.f_type) & 0xffffffffU;
    switch (kind) {
      case EXT4_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
        at->second.spellingsApart = true;
        break;
      default:
        break;
    }
    at->second.numbersTell = kind != FUSE_SUPER_MAGIC && kind != CIFS_SUPER_MAGIC && kind != SMB2_SUPER_MAGIC;
    at->second.neverFolds = !files.mayFoldNames(dir, fs);
  }
  return at->second;
}

}  // namespace engine
