#include "engine/key_turns.h"

namespace engine {

uint64_t KeyTurns::enter(const std::vector<Element>& elements, bool late, std::vector<uint64_t>* waits,
                         bool* runsLate) {
  const uint64_t seq = ++entered_;
  waits->clear();
  *runsLate = late;
  for (const Element& e : elements) {
    const Group* g = groups_.find(e.group);
    if (!g) continue;
    const uint64_t before = e.leaf ? g->lastAny : g->lastLeaf;
    if (before == 0 || !unleft_.count(before)) continue;
    waits->push_back(before);
    // A key that waits for one run late runs late too.
    if (late_.count(before)) *runsLate = true;
  }
  for (const Element& e : elements) {
    Group* g = groups_.find(e.group);
    if (!g) {
      groups_.put(e.group, Group{});
      g = groups_.find(e.group);
    }
    g->lastAny = seq;
    if (e.leaf) g->lastLeaf = seq;
  }
  unleft_.insert(seq);
  if (*runsLate) late_.insert(seq);
  return seq;
}

bool KeyTurns::mayGo(const std::vector<uint64_t>& waits) const {
  for (const uint64_t seq : waits) {
    if (unleft_.count(seq)) return false;
  }
  return true;
}

}  // namespace engine
