// What a dry run of a folder download would make: each entry (folder or
// file) that is not there yet, under its folder and the fold of its name
// (the folders above folded too), with the path of the first key that
// would make it and whether that is its file. Folders are shared: keys
// whose paths only pass through one never meet here. A key that would make
// a file of that group under another path, or a folder where another key's
// file goes, would reach that key's entry where the file system joins the
// two: refused, as the run refuses it. The keys come in listing order
// where names fold alike (engine/key_turns.h), so the first key is the
// run's.
//
// Not thread-safe: its owner holds a lock around it.
#pragma once

#include <cstdint>

#include "engine/digest_table.h"

namespace engine {

class PlannedEntries {
 public:
  // Whether the entry `group` would be made by another key than the one
  // whose path is `exact`, where one of the two is a file (`leaf`).
  bool madeOtherwise(uint64_t group, uint64_t exact, bool leaf) const {
    const Planned* first = planned_.find(group);
    return first && (first->leaf || leaf) && first->exact != exact;
  }
  // The entry `group` would be made for `exact`, unless a key before
  // would make it.
  void make(uint64_t group, uint64_t exact, bool leaf) { planned_.putOnce(group, Planned{exact, leaf}); }

 private:
  struct Planned {
    uint64_t exact = 0;
    bool leaf = false;
  };
  DigestTable<Planned, 256> planned_;
};

}  // namespace engine
