// A file system that folds names, for the engine's tests on a machine that
// cannot mount one: while a FoldingNames lives, the engine's look at a name
// (engine::NameLookup) finds an entry of the folder whose name folds to what
// the asked name folds to, as a case-insensitive folder's lookup does. The
// fold: ASCII case, and the Latin-1 letters with an accent as one code point
// or as the letter and a combining accent ("caf\xc3\xa9" and "cafe\xcc\x81").
//
// Only the look folds: creating and renaming still go to the real file
// system, so a name the engine does not ask about first becomes a file of its
// own. Of several entries that fold alike (which a folding file system
// cannot hold) the one changed last is found, as if it had replaced the
// others.
//
//   testsupport::FoldingNames folding;
//   ... a folder download: "p/Readme" and "p/README" are one file now ...
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>

#include "engine/download_claims.h"

namespace testsupport {

// `name` with ASCII letters in lower case and the composed Latin-1 letters
// with an accent decomposed.
inline std::string FoldName(std::string_view name) {
  // From U+00C0: the base letter ('.' for none) and the low byte of the
  // combining accent (U+0300 + 0, 1, 2, 3, 8, A; 'c' for the cedilla U+0327).
  static constexpr std::string_view kBase =
      "AAAAAA.CEEEEIIII.NOOOOO..UUUUY..aaaaaa.ceeeeiiii.nooooo..uuuuy.y";
  static constexpr std::string_view kMark =
      "01238A.c01280128.301238..01281..01238A.c01280128.301238..01281.8";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == 0xC3 && i + 1 < name.size()) {
      const unsigned char next = static_cast<unsigned char>(name[i + 1]);
      const size_t at = next >= 0x80 && next <= 0xBF ? next - 0x80 : kBase.size();
      if (at < kBase.size() && kBase[at] != '.') {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(kBase[at])));
        const char mark = kMark[at];
        out += '\xcc';
        out += static_cast<char>(0x80 + (mark == 'c' ? 0x27 : mark == 'A' ? 0x0A : mark - '0'));
        ++i;
        continue;
      }
    }
    out += c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  }
  return out;
}

// engine::NameLookup through the fold: `name` may hold folders, which are
// looked up as they are; its last element is folded.
inline int FoldingLookup(int dir, const char* name, struct stat* st) {
  const std::string path(name);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string wanted = FoldName(slash == std::string::npos ? path : path.substr(slash + 1));
  const int fd = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* entries = ::fdopendir(fd);
  if (!entries) {
    ::close(fd);
    return -1;
  }
  bool found = false;
  while (const dirent* e = ::readdir(entries)) {
    struct stat each {};
    if (FoldName(e->d_name) != wanted || ::fstatat(fd, e->d_name, &each, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto later = [](const struct stat& a, const struct stat& b) {
      if (a.st_ctim.tv_sec != b.st_ctim.tv_sec) return a.st_ctim.tv_sec > b.st_ctim.tv_sec;
      return a.st_ctim.tv_nsec > b.st_ctim.tv_nsec;
    };
    if (!found || later(each, *st)) *st = each;
    found = true;
  }
  ::closedir(entries);
  if (!found) errno = ENOENT;
  return found ? 0 : -1;
}

// Puts FoldingLookup in the engine's place for its lifetime.
class FoldingNames {
 public:
  FoldingNames() : before_(engine::swapNameLookup(&FoldingLookup)) {}
  ~FoldingNames() { engine::swapNameLookup(before_); }
  FoldingNames(const FoldingNames&) = delete;
  FoldingNames& operator=(const FoldingNames&) = delete;

 private:
  engine::NameLookup before_;
};

}  // namespace testsupport
