// Folder downloads into a folder that keeps every spelling of a name apart
// (ext4, tmpfs): keys whose names other file systems fold to one each keep
// their own file.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/name_pairs.h"
#include "transfer_e2e.h"

namespace e2e {
namespace {

class FolderSpellingsTest : public TransferE2E {};

// The names created in a folder, from the events of an inotify watch.
class CreatedNames {
 public:
  explicit CreatedNames(const std::string& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreatedNames() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  // Every name created since the watch began (the run has ended, so its
  // events are queued).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0) out.emplace_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// Both spellings of each pair are there, up to date: `cp -r -u` and `sync`
// keep every one of them as it is, exit 0, and create nothing in the folder.
TEST_F(FolderSpellingsTest, BothSpellingsAlreadyThereAreKept) {
  std::set<std::string> names;
  for (const testsupport::NamePair& p : testsupport::kFoldingPairs) {
    names.insert(p.a);
    names.insert(p.b);
  }
  // The object of each name and a local file of its length, each its own.
  const auto content = [](const std::string& name, char fill) { return name + std::string(8, fill); };
  for (const std::string& name : names) put("bkt", "h/" + name, content(name, 'o'));
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::string out = local("out");
  const Case cases[] = {
      {"cp -r -u", {"cp", "zek://bkt/h/", out, "-r", "-f", "-u"}},
      {"sync", {"sync", "zek://bkt/h/", out + "/h/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out);
    for (const std::string& name : names) writeLocal("out/h/" + name, content(name, 'l'));
    // This folder must keep the spellings apart for the case to mean anything.
    ASSERT_EQ(tree(out).size(), names.size());
    const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
    for (const std::string& name : names) std::filesystem::last_write_time(out + "/h/" + name, later);
    CreatedNames created(out + "/h");
    ASSERT_TRUE(created.watching());
    emu_.ClearJournal();
    const RunResult r = zek(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(objectReads(), 0);
    std::map<std::string, std::string> want;
    for (const std::string& name : names) want["h/" + name] = content(name, 'l');
    EXPECT_EQ(tree(out), want);
    EXPECT_EQ(created.names(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
