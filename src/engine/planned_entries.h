// What a dry run of a folder download would make: each entry (folder or
// file) that is not there yet, under its folder and the fold of its name,
// with the spelling of the first key that would make it. A key that would
// make an entry of that folder and fold under another spelling would, where
// the file system may join the two, reach the first key's entry: an alias,
// refused as the run refuses it. The keys come in listing order where names
// fold alike (engine/key_turns.h), so the first key is the run's.
//
// Not thread-safe: its owner holds a lock around it.
#pragma once

#include <cstdint>

#include "engine/digest_table.h"

namespace engine {

class PlannedEntries {
 public:
  // Whether the entry `group` (the digest of its folder and its fold) would
  // be made by another key under a spelling other than `spelling`.
  bool madeOtherwise(uint64_t group, uint64_t spelling) const {
    const uint64_t* first = planned_.find(group);
    return first && *first != spelling;
  }
  // The entry `group` would be made under `spelling`, unless a key before
  // would make it.
  void make(uint64_t group, uint64_t spelling) { planned_.putOnce(group, spelling); }

 private:
  DigestTable<uint64_t, 256> planned_;
};

}  // namespace engine
