#include "engine/key_turns.h"

#include <string_view>
#include <utility>

namespace engine {

KeyTurns::Turn::~Turn() {
  if (!left_) turns_->leave(*this, false);
}

std::shared_ptr<KeyTurns::Turn> KeyTurns::enter(const std::string& path, const std::string& root) {
  std::string_view rel(path);
  if (!root.empty() && rel.size() > root.size() && rel.compare(0, root.size(), root) == 0 &&
      rel[root.size()] == '/') {
    rel.remove_prefix(root.size() + 1);
  }
  const std::lock_guard<std::mutex> hold(mu_);
  std::vector<Turn::Element> elements;
  uint64_t folder = 0;
  if (!digest_.of(0, 'r', root, &folder)) return nullptr;
  for (size_t pos = 0;;) {
    const size_t slash = rel.find('/', pos);
    const std::string_view name = rel.substr(pos, slash == std::string_view::npos ? rel.npos : slash - pos);
    if (!name.empty()) {
      Turn::Element e;
      if (!digest_.of(folder, 'g', fold_.Of(name), &e.group) || !digest_.of(0, 's', name, &e.spelling) ||
          !digest_.of(folder, 'x', name, &folder)) {
        return nullptr;
      }
      elements.push_back(e);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::shared_ptr<Turn> turn(new Turn(this));
  turn->seq_ = ++entered_;
  turn->elements_ = std::move(elements);
  for (const Turn::Element& e : turn->elements_) {
    if (Group* g = groups_.find(e.group)) {
      g->mixed = g->mixed || g->spelling != e.spelling;
    } else {
      groups_.put(e.group, Group{e.spelling, low(turn->seq_), First::Working, false});
    }
  }
  return turn;
}

// Whether no earlier key may still make an element of `turn`'s path under
// another spelling.
bool KeyTurns::mayGo(const Turn& turn) {
  if (leftUpTo_ + 1 >= turn.seq_) return true;  // every earlier key has left
  for (const Turn::Element& e : turn.elements_) {
    const Group* g = groups_.find(e.group);
    if (!g || !g->mixed || g->first == low(turn.seq_) || g->state == First::Placed) continue;
    // The first key's spelling may go beside it while it works; another
    // waits for its entry. Once it left without one, the next in the order
    // is any earlier key: all must have left.
    if (g->spelling == e.spelling && g->state == First::Working) continue;
    return false;
  }
  return true;
}

bool KeyTurns::ready(const Turn& turn) {
  const std::lock_guard<std::mutex> hold(mu_);
  return mayGo(turn);
}

void KeyTurns::await(const Turn& turn) {
  std::unique_lock<std::mutex> hold(mu_);
  changed_.wait(hold, [&] { return mayGo(turn); });
}

void KeyTurns::leave(Turn& turn, bool placed) {
  const std::lock_guard<std::mutex> hold(mu_);
  if (turn.left_) return;
  turn.left_ = true;
  for (const Turn::Element& e : turn.elements_) {
    Group* g = groups_.find(e.group);
    if (g && g->first == low(turn.seq_)) g->state = placed ? First::Placed : First::Left;
  }
  leftPast_.insert(turn.seq_);
  while (!leftPast_.empty() && *leftPast_.begin() == leftUpTo_ + 1) {
    leftPast_.erase(leftPast_.begin());
    ++leftUpTo_;
  }
  changed_.notify_all();
}

Outcome runInTurn(const std::shared_ptr<KeyTurns::Turn>& turn, const std::function<Outcome()>& job) {
  if (!turn) return job();
  turn->turns_->await(*turn);
  const Outcome code = job();
  turn->turns_->leave(*turn, code != Outcome::Failed);
  return code;
}

}  // namespace engine
