/*
 * Opens folders by their path below a root, keeping each root's descriptor in roots_ until the
 * destructor closes it.
 */
#include "engine/folders_below.h"

#include <fcntl.h>

#include <cerrno>

namespace engine {

FoldersBelow::~FoldersBelow() {
  for (const auto& [path, root] : roots_) root.files->close(root.fd);
}

int FoldersBelow::open(LocalFiles& files, const std::string& root, const std::vector<std::string>& names,
                       size_t level) {
  auto [at, fresh] = roots_.try_emplace(root);
  if (fresh) at->second = {files.openPath(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0), &files};
  // A failed root is dropped so that a later call tries again; errno is saved because erasing may
  // change it.
  if (at->second.fd < 0) {
    const int failed = errno;
    roots_.erase(at);
    errno = failed;
    return -1;
  }
  std::string below;
  // For names a, b, c, level 2 gives "a/b".
  for (size_t i = 0; i < level && i < names.size(); ++i) {
    if (i > 0) below += '/';
    below += names[i];
  }
  return files.openFolderBelow(at->second.fd, below);
}

}  // namespace engine
