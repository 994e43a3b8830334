// A flat table of 64-bit digests, each with a small value: open addressing,
// at most 4 in 5 slots taken, a digest of 0 never stored (0 marks a free
// slot; KeyedDigest never makes one). A digest may be put more than once,
// each with its own value. With `Shards` above 1 the table is split by the
// digest's top byte, so that growing one part copies a 256th of it, never
// the whole table at once (nor holds two copies of it at the peak).
//
//   DigestTable<Folder, 256> folders;
//   folders.put(d, {parent, entry});
//   folders.forEach(d, [&](const Folder& f) { ...; return true; });  // false stops
//
// A set is DigestTable<> (no value): 8 bytes a slot.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

struct NoValue {};

template <class Value = NoValue, size_t Shards = 1>
class DigestTable {
  static_assert(Shards == 1 || Shards == 256, "one table, or one a top byte");

 public:
  // Adds `value` under `digest` (never 0), beside any there already.
  void put(uint64_t digest, const Value& value = Value()) {
    std::vector<Slot>& part = partOf(digest);
    size_t& used = used_[shardOf(digest)];
    if ((used + 1) * 5 > part.size() * 4) grow(part);
    place(part, Slot{digest, value});
    ++used;
  }
  // Adds `digest` unless it is there; whether it was added.
  bool putOnce(uint64_t digest, const Value& value = Value()) {
    if (has(digest)) return false;
    put(digest, value);
    return true;
  }
  // Calls `each` with the value of every slot of `digest` until it answers
  // false.
  template <class Each>
  void forEach(uint64_t digest, Each each) const {
    const std::vector<Slot>& part = partOf(digest);
    if (part.empty()) return;
    const size_t mask = part.size() - 1;
    for (size_t i = start(digest, mask); part[i].digest != 0; i = (i + 1) & mask) {
      if (part[i].digest == digest && !each(part[i].value)) return;
    }
  }
  // The value of the first slot of `digest`, or null; changed in place
  // through the second form.
  Value* find(uint64_t digest) { return const_cast<Value*>(std::as_const(*this).find(digest)); }
  const Value* find(uint64_t digest) const {
    const Value* found = nullptr;
    forEach(digest, [&](const Value& v) {
      found = &v;
      return false;
    });
    return found;
  }
  bool has(uint64_t digest) const { return find(digest) != nullptr; }

 private:
  struct Slot {
    uint64_t digest = 0;
    [[no_unique_address]] Value value{};
  };
  static size_t shardOf(uint64_t digest) { return Shards == 1 ? 0 : static_cast<size_t>(digest >> 56); }
  // The low bits pick the slot (the top byte picked the part).
  static size_t start(uint64_t digest, size_t mask) { return static_cast<size_t>(digest >> 1) & mask; }
  std::vector<Slot>& partOf(uint64_t digest) { return parts_[shardOf(digest)]; }
  const std::vector<Slot>& partOf(uint64_t digest) const { return parts_[shardOf(digest)]; }
  static void place(std::vector<Slot>& into, const Slot& slot) {
    const size_t mask = into.size() - 1;
    size_t i = start(slot.digest, mask);
    while (into[i].digest != 0) i = (i + 1) & mask;
    into[i] = slot;
  }
  static void grow(std::vector<Slot>& part) {
    std::vector<Slot> grown(std::max<size_t>(8, part.size() * 2));
    for (const Slot& each : part) {
      if (each.digest != 0) place(grown, each);
    }
    part = std::move(grown);
  }

  std::array<std::vector<Slot>, Shards> parts_;
  std::array<size_t, Shards> used_{};
};

}  // namespace engine
