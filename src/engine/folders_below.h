// The folders below a run's folders, opened element by element without
// following a link below the run's folder: what the bookings ask about a
// path's folders is asked of the very folders the run writes into. Each
// run's folder is opened once, through the files that first asked for it
// (a re-run may write below more than one). Not thread-safe: its owner
// holds a lock around it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/local_files.h"

namespace engine {

class FoldersBelow {
 public:
  FoldersBelow() = default;
  ~FoldersBelow();
  FoldersBelow(const FoldersBelow&) = delete;
  FoldersBelow& operator=(const FoldersBelow&) = delete;

  // The folder `level` elements of `names` below `root` (level 0: `root`
  // itself), opened for the caller to close; -1 with errno when it cannot
  // be.
  int open(LocalFiles& files, const std::string& root, const std::vector<std::string>& names, size_t level);

 private:
  struct Root {
    int fd = -1;
    LocalFiles* files = nullptr;
  };
  std::unordered_map<std::string, Root> roots_;
};

}  // namespace engine
