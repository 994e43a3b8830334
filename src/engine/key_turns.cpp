/*
 * Numbers keys as they enter, derives each key's waits from what earlier keys left in the group
 * table, and later tests those waits against the set of keys not yet left.
 */
#include "engine/key_turns.h"

namespace engine {

uint64_t KeyTurns::enter(const std::vector<Element>& elements, bool late, std::vector<Wait>* waits,
                         bool* runsLate) {
  const uint64_t seq = ++entered_;
  waits->clear();
  *runsLate = late;
  const auto waitFor = [&](uint64_t before, uint64_t group) {
    // 0 means no such key, since numbers start at 1.
    if (before == 0 || !unleft_.count(before)) return;
    waits->push_back({before, group});
    // A key that waits for one run late runs late too.
    if (late_.count(before)) *runsLate = true;
  };
  for (const Element& e : elements) {
    const Group* g = groups_.find(e.group);
    if (!g) continue;
    waitFor(e.leaf ? g->lastAny : g->lastLeaf, 0);
    if (!e.leaf && !e.there && !g->made && g->firstFolder != 0 && g->spelling != e.spelling) {
      waitFor(g->firstFolder, e.group);
    }
  }
  // Recorded after all waits are taken, so that a key never waits for its own number.
  for (const Element& e : elements) {
    Group* g = groups_.find(e.group);
    if (!g) {
      groups_.put(e.group, Group{});
      g = groups_.find(e.group);
    }
    g->lastAny = seq;
    if (e.leaf) g->lastLeaf = seq;
    if (!e.leaf && !e.there && g->firstFolder == 0) {
      g->firstFolder = seq;
      g->spelling = e.spelling;
    }
  }
  unleft_.insert(seq);
  if (*runsLate) late_.insert(seq);
  return seq;
}

bool KeyTurns::mayGo(const std::vector<Wait>& waits) const {
  for (const Wait& w : waits) {
    if (!unleft_.count(w.seq)) continue;
    // A plain wait ends by leave() alone; a folder wait also ends once made() marks the group.
    if (w.group == 0) return false;
    const Group* g = groups_.find(w.group);
    if (!g || !g->made) return false;
  }
  return true;
}

}  // namespace engine
