// The order of a folder download's keys where the destination may join
// names: the part of the owner table (engine/download_bookings.h) that says
// which key may look at a file when. Where several keys reach one file
// ("p/README" and "p/Readme"; "p/Σ/x" and "p/σ/x"), the first in listing
// order decides what becomes of it before any later one looks, whatever
// order the run's workers take the keys in: the run, its dry run and every
// re-run then credit the same key.
//
// Folders are shared, never owned: keys whose paths only pass through
// folders that fold alike ("d/Σ/x", "d/σ/y") wait for each other only
// where the folder is not there yet and spelled otherwise: the later
// spelling waits until the first key in listing order has made it (or has
// left), so that the folder takes the first key's spelling in every run.
// A key waits for the earlier keys whose path ends in an element of the
// same folder and fold as one of its own path ("p/A" and "p/a/x": a file
// and a folder there may be one entry), and, for its file, for every
// earlier key that names an element of that folder and fold, until each
// has left. Groups are made by a fold at least as wide as any file
// system's (assist::NameFold): the file system answers for the names once
// a key's turn comes.
//
// A key whose file may belong to a key later in the listing (its file is
// there, listed under another spelling) is run late, once the listing is
// done (see DownloadFileBookings::enter); so is every later key of the
// same group, so that the listing order holds within it.
//
// Keys enter in listing order, before their jobs are queued; a key never
// waits for a later one and the pools take jobs in the order they were
// queued, so some key that others wait for is always running. Memory: one
// slot of about 30 bytes for each folder and file the keys name, and one
// for each key not yet done.
//
// Not thread-safe: the owner table holds its lock around it.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/digest_table.h"

namespace engine {

class KeyTurns {
 public:
  // One element of a key's path: the digest of its folder and its fold
  // (every element above folded too), and whether it is the key's file.
  struct Element {
    uint64_t group = 0;
    uint64_t spelling = 0;  // its name as spelled
    bool leaf = false;
    bool there = false;  // there when the key entered
  };
  // An earlier key waited for: until it has left, or, where `group` is
  // set, until that folder is made.
  struct Wait {
    uint64_t seq = 0;
    uint64_t group = 0;
  };

  // Enters the key whose path has `elements` (in order); `late` where the
  // key is to run once the listing is done. Its number, the earlier keys
  // it waits for (`waits`), and whether it runs late (`late` or a late
  // group).
  uint64_t enter(const std::vector<Element>& elements, bool late, std::vector<Wait>* waits, bool* runsLate);
  // Whether every wait of `waits` is over.
  bool mayGo(const std::vector<Wait>& waits) const;
  // The folder of `group` is made.
  void made(uint64_t group) {
    if (Group* g = groups_.find(group)) g->made = true;
  }
  void leave(uint64_t seq) {
    unleft_.erase(seq);
    late_.erase(seq);
  }

 private:
  struct Group {
    uint64_t lastAny = 0;      // the last key to name an element of the group
    uint64_t lastLeaf = 0;     // the last whose file is in it
    uint64_t firstFolder = 0;  // the first to name it as a folder not there
    uint64_t spelling = 0;     // that key's spelling of it
    bool made = false;
  };
  DigestTable<Group, 256> groups_;
  std::unordered_set<uint64_t> unleft_;
  std::unordered_set<uint64_t> late_;  // run late, not yet left
  uint64_t entered_ = 0;
};

}  // namespace engine
