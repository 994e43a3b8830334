// The order in which the keys of a folder download may put the entries of
// their paths in place, so that where several keys spell one entry
// otherwise (folders "p/Σ/", "p/ς/", "p/σ/"; files "p/README", "p/Readme")
// and none of those spellings is there yet, the first key in listing order
// takes the entry whatever order the run's workers take the keys in: the
// run, its dry run and every re-run then agree on which key owns it. The
// file system answers for the others once that entry is there (a spelling
// that reaches it is an alias of it and refused; one it keeps apart makes
// an entry of its own).
//
// Keys enter in listing order, before their jobs are queued. A key waits
// (await) only at an element whose folder some earlier key spells
// otherwise, under a fold at least as wide as any file system's
// (assist::NameFold), and only until the first key of that element has put
// its path in place, or, where it left without doing so, until every
// earlier key has left. A key never waits for a later one, and the run's
// pool takes jobs in the order they were queued, so some key that others
// wait for is always running. A key that leaves without awaiting (a job
// dropped, a failure before it started) counts as having left unplaced.
//
// The digests are keyed by a random key of the run (KeyedDigest): no writer
// of a bucket can choose names whose digests agree. About 30 bytes for each
// folder and file the keys name, kept for the run.
//
//   KeyTurns turns;
//   auto turn = turns.enter(localPath, root);  // listing order
//   ...in the job:
//   turns.await(*turn);
//   const bool placed = ...the key's download, skip or plan...;
//   turns.leave(*turn, placed);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "assist/name_fold.h"
#include "engine/digest_table.h"
#include "engine/job_result.h"
#include "engine/keyed_digest.h"

namespace engine {

class KeyTurns {
 public:
  // One key's place in the order; leaves unplaced when it goes unless left.
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class KeyTurns;
    struct Element {
      uint64_t group = 0;     // its folder and its fold
      uint64_t spelling = 0;  // its name as spelled
    };
    friend Outcome runInTurn(const std::shared_ptr<Turn>& turn, const std::function<Outcome()>& job);
    explicit Turn(KeyTurns* turns) : turns_(turns) {}
    KeyTurns* turns_;
    uint64_t seq_ = 0;
    bool left_ = false;
    std::vector<Element> elements_;
  };

  KeyTurns() = default;
  KeyTurns(const KeyTurns&) = delete;
  KeyTurns& operator=(const KeyTurns&) = delete;

  // The turn of the key whose local path is `path`, below the run's folder
  // `root`; called in listing order. Null where no digest can be made: that
  // key waits for nobody.
  std::shared_ptr<Turn> enter(const std::string& path, const std::string& root);
  // Returns once the key may put the entries of its path in place.
  void await(const Turn& turn);
  // Whether await would return at once.
  bool ready(const Turn& turn);
  // The key is done; `placed`: every element of its path is there as it
  // spells it (written, kept as up to date, or a dry run's plan passed).
  void leave(Turn& turn, bool placed);

 private:
  // An element's group: the spelling and the turn of its first key, and
  // what became of that key.
  enum class First : uint8_t { Working, Placed, Left };
  struct Group {
    uint64_t spelling = 0;
    uint32_t first = 0;  // the low bits of its turn: 24 bytes a slot
    First state = First::Working;
    bool mixed = false;  // a later key spells it otherwise
  };
  static uint32_t low(uint64_t seq) { return static_cast<uint32_t>(seq); }
  bool mayGo(const Turn& turn);

  std::mutex mu_;
  std::condition_variable changed_;
  KeyedDigest digest_;
  assist::NameFold fold_;
  DigestTable<Group, 256> groups_;
  uint64_t entered_ = 0;
  uint64_t leftUpTo_ = 0;        // every turn up to it has left
  std::set<uint64_t> leftPast_;  // turns past it that have left
};

// Runs a key's job (its download, skip or dry run) in its turn (none: at
// once); the key leaves with its entries placed where the job is done or
// skipped.
Outcome runInTurn(const std::shared_ptr<KeyTurns::Turn>& turn, const std::function<Outcome()>& job);

}  // namespace engine
