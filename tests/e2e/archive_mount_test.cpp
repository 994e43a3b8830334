// The archive step of a real upload (-arcDir) on ext4, tmpfs, exFAT through
// fuse-exfat, NTFS through ntfs-3g and FAT through fusefat, each mounted for
// the test, with the archive folder on the same file system (renames) and on
// another (a copy): a twin renamed over the source just as the run takes the
// source's name away, a third file put at the name just as the twin is to
// go back, and bytes of the source changed and put back while the copy
// passes them. The run is watched through a seccomp filter that stops each
// rename, link and removal of the run (and, where asked, each write of the
// copy's buffer size) until this test has acted, so the event lands exactly
// there, with no timing involved. An earlier archived
// file survives every race, and the user's newer file is never left in the
// archive folder nor removed nor written over. Needs root, /dev/fuse, a loop
// device and the tools of each file system; a mount that cannot be made says
// why and is skipped.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/transfer_e2e.h"
#include "support/mounts.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::Mount;

// Set for this very program when it is started as the launcher of a
// watched run: the path of the socket to hand the filter's listener to.
constexpr const char* kWatchSocket = "ZEK_TEST_WATCH_SOCKET";
// And, where set, the size of the writes to stop as well (the copy's buffer).
constexpr const char* kWatchWrites = "ZEK_TEST_WATCH_WRITES";

#if defined(__x86_64__)
constexpr bool kCanWatch = true;
// The calls that take a name away or put a file at one.
constexpr long kWatched[] = {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link,
                             SYS_linkat, SYS_unlink,   SYS_unlinkat};

// One byte over a Unix socket, carrying one descriptor.
struct DescriptorMessage {
  char data = 'l';
  struct iovec io {
    &data, 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};

  DescriptorMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  void carry(int fd) {
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  // The descriptor a received message carries, or -1.
  int carried() const {
    int fd = -1;
    const struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd;
  }
};

// The launcher: installs a filter that stops the watched calls until the
// listener answers, hands the listener over the socket, and runs the rest of
// its command line. Never returns.
[[noreturn]] void Launch(const char* socketPath) {
  std::vector<std::string> args;
  {
    std::string all;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    if (fd >= 0) ::close(fd);
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\0', at);
      args.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
  }
  if (args.size() < 2) ::_exit(125);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  if (sock < 0 || ::connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) ::_exit(125);

  const char* writes = std::getenv(kWatchWrites);
  const __u32 writeSize = writes != nullptr ? static_cast<__u32>(std::strtoul(writes, nullptr, 10)) : 0;
  std::vector<struct sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  // The jumps to the notification, set once its place is known.
  std::vector<size_t> notifying;
  for (const long nr : kWatched) {
    notifying.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 0));
  }
  if (writeSize > 0) {
    // A write of that many bytes (the low half of the count).
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 2));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                            static_cast<__u32>(offsetof(struct seccomp_data, args) + 2 * sizeof(__u64))));
    notifying.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, writeSize, 0, 0));
    // Or a pwrite of that many bytes (the archive's copy writes at offsets).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 0, 2));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                            static_cast<__u32>(offsetof(struct seccomp_data, args) + 2 * sizeof(__u64))));
    notifying.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, writeSize, 0, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const size_t notify = code.size();
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  for (const size_t at : notifying) code[at].jt = static_cast<__u8>(notify - at - 1);
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(code.size());
  program.filter = code.data();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(125);
  const int listener = static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) ::_exit(125);

  DescriptorMessage message;
  message.carry(listener);
  if (::sendmsg(sock, &message.msg, 0) != 1) ::_exit(125);
  ::close(listener);
  ::close(sock);
  ::unsetenv(kWatchSocket);
  ::unsetenv(kWatchWrites);
  std::vector<char*> argv;
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Before main: this program started as a launcher launches.
[[maybe_unused]] const bool kLaunched = [] {
  if (const char* socketPath = std::getenv(kWatchSocket)) Launch(socketPath);
  return false;
}();

// A path argument of a stopped call, read from the memory of its process.
std::string PathAt(pid_t pid, uint64_t address) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[4096] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, static_cast<off_t>(address));
  ::close(fd);
  return n > 0 ? std::string(buffer) : std::string();
}

// The file a descriptor of a stopped process is open on.
std::string FileOf(pid_t pid, uint64_t fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}
#else
constexpr bool kCanWatch = false;
#endif

// Runs of zektool whose renames, links and removals stop until `before`,
// called with the name the call takes and the one it makes ("" for a
// removal), has returned; and, with a `writeSize`, whose writes of that many
// bytes stop until `beforeWrite`, called with the file written, has.
class WatchedRuns {
 public:
  using Before = std::function<void(const std::string& from, const std::string& to)>;
  using BeforeWrite = std::function<void(const std::string& file)>;

  WatchedRuns(const Sandbox& box, std::string socketPath) : box_(box), socketPath_(std::move(socketPath)) {}

  RunResult run(const std::vector<std::string>& args, const Before& before, size_t writeSize = 0,
                const BeforeWrite& beforeWrite = nullptr) {
#if defined(__x86_64__)
    ::unlink(socketPath_.c_str());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(server, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    EXPECT_EQ(::listen(server, 1), 0);
    const int done = ::eventfd(0, EFD_CLOEXEC);
    std::thread watcher([&] { serve(server, done, before, beforeWrite); });

    std::vector<std::string> all = {ZEKTOOL_BIN};
    all.insert(all.end(), args.begin(), args.end());
    testsupport::RunOptions options;
    options.env[kWatchSocket] = socketPath_;
    if (writeSize > 0) options.env[kWatchWrites] = std::to_string(writeSize);
    RunResult r = box_.Run(fs::read_symlink("/proc/self/exe").string(), all, options);
    const uint64_t one = 1;
    EXPECT_EQ(::write(done, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    watcher.join();
    ::close(done);
    ::close(server);
    return r;
#else
    (void)args;
    (void)before;
    (void)writeSize;
    (void)beforeWrite;
    return {};
#endif
  }

 private:
#if defined(__x86_64__)
  // Takes the listener from the launcher and answers each stopped call once
  // `before` is done with it, until the run is over.
  void serve(int server, int done, const Before& before, const BeforeWrite& beforeWrite) {
    struct pollfd waitConnect[2] = {{server, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(waitConnect, 2, -1) <= 0 || (waitConnect[0].revents & POLLIN) == 0) return;
    const int conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    DescriptorMessage message;
    const int listener = ::recvmsg(conn, &message.msg, 0) == 1 ? message.carried() : -1;
    ::close(conn);
    if (listener < 0) return;
    for (;;) {
      struct pollfd fds[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) == 0) {
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 || (fds[1].revents & POLLIN) != 0) break;
        continue;
      }
      struct seccomp_notif request {};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      const auto& a = request.data.args;
      std::string from, to;
      bool write = false;
      switch (request.data.nr) {
        case SYS_write:
        case SYS_pwrite64:
          write = true;
          from = FileOf(request.pid, a[0]);
          break;
        case SYS_rename:
        case SYS_link:
          from = PathAt(request.pid, a[0]);
          to = PathAt(request.pid, a[1]);
          break;
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_linkat:
          from = PathAt(request.pid, a[1]);
          to = PathAt(request.pid, a[3]);
          break;
        case SYS_unlink:
          from = PathAt(request.pid, a[0]);
          break;
        case SYS_unlinkat:
          from = PathAt(request.pid, a[1]);
          break;
      }
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0) {
        if (!write) {
          before(from, to);
        } else if (beforeWrite) {
          beforeWrite(from);
        }
      }
      struct seccomp_notif_resp response {};
      response.id = request.id;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    ::close(listener);
  }
#endif

  const Sandbox& box_;
  const std::string socketPath_;
};

class ArchiveMountTest : public TransferE2E {
 protected:
  void SetUp() override {
    writeConfig({{"maxRetryCount", "0"}, {"showProgressBar", "false"}, {"showStartTime", "false"}});
  }
};

// The files of `folder` and what each holds.
std::vector<std::pair<std::string, std::string>> Contents(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    out.emplace_back(e.path().string(), ReadFile(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ArchiveMountTest, AnEarlierArchiveAndTheUsersNewerFileSurviveEveryRaceOfTheArchiveStep) {
  if (!kCanWatch) GTEST_SKIP() << "the seccomp filter of this test is written for x86-64";
  struct Row {
    const char* name;
    Mount::Kind kind;
    bool links;  // hard links: a file that cannot go back by a no-replace rename goes back by a link
  };
  const Row rows[] = {
      {"ext4", Mount::kExt4, true},         {"tmpfs", Mount::kTmpfs, true},
      {"fuse-exfat", Mount::kExfat, false}, {"ntfs-3g", Mount::kNtfs, true},
      {"fusefat", Mount::kFusefat, false},
  };
  enum class Race { None, Twin, TwinThenThird };
  const std::string old(5000, 'o');
  const std::string twin(old.size(), 'T');
  WatchedRuns runs(box_, box_.path("watch.sock"));
  std::string skipped;
  int ran = 0;
  int n = 0;
  for (const Row& row : rows) {
    Mount m;
    if (const std::string why = m.mount(row.kind, box_.path(std::string("fs-") + row.name)); !why.empty()) {
      skipped += std::string(row.name) + ": " + why + "; ";
      continue;
    }
    ++ran;
    for (bool elsewhere : {false, true}) {
      for (Race race : {Race::None, Race::Twin, Race::TwinThenThird}) {
        SCOPED_TRACE(std::string(row.name) + (elsewhere ? ", archive on another file system" : ", renamed") +
                     (race == Race::None   ? ""
                      : race == Race::Twin ? ", a twin at the name"
                                           : ", a twin, then a third file at the name"));
        std::string name = "c";
        name += std::to_string(++n);
        const std::string up = m.dir() + "/" + name;
        const std::string path = up + "/a.txt";
        const std::string other = m.dir() + "/twin-" + name;
        const std::string arc = elsewhere ? box_.path("arc-" + name) : m.dir() + "/arc-" + name;
        fs::create_directories(up);
        fs::create_directories(arc);
        WriteFile(path, old);
        WriteFile(arc + "/a.txt", "earlier");
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        WriteFile(other, twin);
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);

        bool twinPut = false;
        bool thirdPut = false;
        const RunResult r =
            runs.run({"cp", path, "zek://bkt/" + name + "/a.txt", "-f", "-arcDir=" + arc},
                     [&](const std::string& from, const std::string& to) {
                       if (race == Race::None) return;
                       // Across file systems the rename into the archive is refused
                       // and the copy comes first: the race is at the removal.
                       const bool intoArchive = to.rfind(arc + "/", 0) == 0;
                       if (!twinPut && from == path && !(elsewhere && intoArchive)) {
                         twinPut = true;
                         EXPECT_EQ(::rename(other.c_str(), path.c_str()), 0) << std::strerror(errno);
                       } else if (race == Race::TwinThenThird && twinPut && !thirdPut && to == path) {
                         thirdPut = true;
                         WriteFile(path, "third");
                       }
                     });
        const std::vector<std::pair<std::string, std::string>> archived = Contents(arc);
        const std::vector<std::pair<std::string, std::string>> left = Contents(up);
        if (race == Race::None) {
          EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
          EXPECT_EQ(archived, (std::vector<std::pair<std::string, std::string>>{{arc + "/a.txt", old}}));
          EXPECT_TRUE(left.empty()) << left.size() << " files left in the source folder";
          EXPECT_EQ(get("bkt", name + "/a.txt"), old);
          continue;
        }
        ASSERT_TRUE(twinPut) << "the run never took the source's name: " << r.out << r.err;
        EXPECT_EQ(thirdPut, race == Race::TwinThenThird);
        EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
        EXPECT_NE(r.out.find("Try to archive file but source file [" + path + "] changed"), std::string::npos)
            << r.out;
        EXPECT_EQ(status("bkt", name + "/a.txt"), 404) << "the object of the file read is left";
        // The archive holds the earlier file, or where it was copied first,
        // the file read; never the twin, and nothing else.
        EXPECT_EQ(archived, (std::vector<std::pair<std::string, std::string>>{
                                {arc + "/a.txt", elsewhere ? old : "earlier"}}));
        // The twin is whole in its own folder: at its name, or beside it
        // where the name was taken or no way back could keep from replacing.
        std::string twinAt;
        for (const auto& [file, bytes] : left) {
          if (bytes == twin) twinAt = file;
        }
        ASSERT_FALSE(twinAt.empty()) << "the twin is gone";
        EXPECT_EQ(left.size(), race == Race::TwinThenThird ? 2u : 1u);
        if (race == Race::TwinThenThird) {
          EXPECT_EQ(ReadFile(path), "third") << "the third file was written over";
        }
        if (race == Race::Twin && row.links) {
          EXPECT_EQ(twinAt, path) << "the twin did not go back";
        }
        if (twinAt != path) {
          EXPECT_NE(r.out.find("is at [" + twinAt + "]"), std::string::npos)
              << "where the twin is: " << r.out;
        }
      }
    }
  }
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("skipped: %s\n", skipped.c_str());
}

// A file uploaded in parts from fuse-exfat (which keeps no change time) is
// archived as a copy: on another file system, or, with -link, as the file a
// link reached. While the copy grows, another program writes other bytes in
// the middle of the source, putting the times back: the copy takes them.
// The old bytes come back (times put back too) once the copy has passed
// them, or only when the copy, compared and synced, is renamed into place,
// or never (with -vmd5, which shows the parts' ETags to be MD5s of the
// bytes). Each event is taken between two writes of the copy (the writes of
// its buffer's size stop until the test has acted) or at that rename. The
// copy is held to the parts' ETags whatever the source says afterwards: not
// archived, the item fails as changed and its object is deleted, the source
// (and the link) stay where they are, and no temporary file is left.
TEST_F(ArchiveMountTest, ACopyOfBytesChangedAndPutBackWhileItIsMadeIsNotArchived) {
  if (!kCanWatch) GTEST_SKIP() << "the seccomp filter of this test is written for x86-64";
  Mount m;
  if (const std::string why = m.mount(Mount::kExfat, box_.path("fs-exfat")); !why.empty())
    GTEST_SKIP() << why;
  constexpr size_t kPart = 5 * 1024 * 1024;  // the service's smallest part
  constexpr size_t kBuffer = 65536 + 4096;   // no other write of the run is of this size
  constexpr size_t kChanged = kPart + kPart / 2;
  const std::string other(64 * 1024, '#');
  writeConfig({{"maxRetryCount", "0"},
               {"showProgressBar", "false"},
               {"showStartTime", "false"},
               {"writeBufferIoSize", std::to_string(kBuffer)}});
  std::string data(2 * kPart + kPart / 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::string changedData = data.substr(0, kChanged) + other + data.substr(kChanged + other.size());
  enum class Back { OnceCopiedPast, WhenPlaced, NeverWithVmd5 };
  WatchedRuns runs(box_, box_.path("watch.sock"));
  int n = 0;
  for (const bool link : {false, true}) {
    for (const Back back : {Back::OnceCopiedPast, Back::WhenPlaced, Back::NeverWithVmd5}) {
      SCOPED_TRACE(std::string(link ? "-link, the archive on the file's file system"
                                    : "the archive on another file system") +
                   (back == Back::OnceCopiedPast ? ", put back once the copy is past"
                    : back == Back::WhenPlaced   ? ", put back as the copy is placed"
                                                 : ", never put back, -vmd5"));
      // Appended: GCC 12 at -O3 takes a literal plus a new string for an
      // overlapping copy.
      std::string name = link ? "l" : "f";
      name += std::to_string(++n);
      const std::string path = m.dir() + "/" + name + ".bin";
      // exFAT holds no links: the link lies outside the mount.
      const std::string entry = link ? box_.path(name + "-link.bin") : path;
      const std::string arc = link ? m.dir() + "/arc-" + name : box_.path("arc-" + name);
      WriteFile(path, data);
      if (link) fs::create_symlink(path, entry);
      fs::create_directories(arc);

      // Writes `bytes` over the source at kChanged and puts its times back.
      const auto overwrite = [&](const std::string& bytes) {
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), kChanged), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      };
      bool changed = false;
      bool putBack = false;
      std::vector<std::string> args = {"cp", entry, "zek://bkt/" + name + ".bin", "-f", "-arcDir=" + arc,
                                       "-threshold=" + std::to_string(kPart), "-ps=" + std::to_string(kPart),
                                       // One range of the copy at a time: its size
                                       // tells how far the copy has come.
                                       "-p=1"};
      if (link) args.push_back("-link");
      if (back == Back::NeverWithVmd5) args.push_back("-vmd5");
      const RunResult r = runs.run(
          args,
          [&](const std::string& from, const std::string&) {
            if (back == Back::WhenPlaced && changed && !putBack &&
                from.find(".zek.temp") != std::string::npos) {
              overwrite(data.substr(kChanged, other.size()));
              putBack = true;
            }
          },
          kBuffer,
          [&](const std::string& file) {
            if (file.find(".zek.temp") == std::string::npos || putBack) return;
            struct stat copy {};
            if (::stat(file.c_str(), &copy) != 0) return;
            if (!changed) {
              overwrite(other);
              changed = true;
            } else if (back == Back::OnceCopiedPast &&
                       static_cast<size_t>(copy.st_size) >= kChanged + other.size()) {
              overwrite(data.substr(kChanged, other.size()));
              putBack = true;
            }
          });
      ASSERT_TRUE(changed) << "the copy never began: " << r.out << r.err;
      if (back == Back::OnceCopiedPast) {
        ASSERT_TRUE(putBack) << "the copy never passed the changed bytes: " << r.out << r.err;
      }
      EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out, "Try to archive file but source file [" + path + "] changed")) << r.out;
      EXPECT_EQ(status("bkt", name + ".bin"), 404) << "the object of a file that was not archived is left";
      EXPECT_TRUE(ReadFile(path) == (putBack ? data : changedData)) << "the source is not as it was";
      if (link) {
        EXPECT_TRUE(fs::is_symlink(entry)) << "the link went";
      }
      EXPECT_TRUE(Contents(arc).empty()) << Contents(arc).size() << " files in the archive folder";
      fs::remove(path);  // room for the next row
    }
  }
}

// `cp s/ zek://bkt/p/ -r -link -arcDir=arc` with s/lk.txt a link to ../lt.txt
// and s/ld a link to s/sub: what each link reached is archived as a copy,
// the links go with the emptied folder, and lt.txt stays where it is.
TEST_F(ArchiveMountTest, WithLinksFollowedALinksArchiveIsACopyAndOnlyTheLinkGoes) {
  writeLocal("lt.txt", "outside");
  writeLocal("s/sub/in.txt", "inside");
  fs::create_symlink("../lt.txt", local("s/lk.txt"));
  fs::create_symlink("sub", local("s/ld"));
  const RunResult r =
      zek({"cp", local("s") + "/", "zek://bkt/p/", "-r", "-f", "-link", "-j=1", "-arcDir=" + local("arc")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(get("bkt", "p/s/lk.txt"), "outside");
  EXPECT_EQ(ReadFile(local("lt.txt")), "outside") << "the file outside the folder was taken";
  EXPECT_FALSE(fs::is_symlink(local("arc/s/lk.txt")));
  EXPECT_EQ(ReadFile(local("arc/s/lk.txt")), "outside");
  EXPECT_EQ(ReadFile(local("arc/s/ld/in.txt")), "inside");
  EXPECT_EQ(ReadFile(local("arc/s/sub/in.txt")), "inside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(local("s")))) << "the source folder is left";

  // One link given as the source, by cp and by sync: the same.
  for (const std::string command : {"cp", "sync"}) {
    SCOPED_TRACE(command);
    const std::string target = command + "-target.txt";
    const std::string link = command + "-link.txt";
    writeLocal(target, command);
    fs::create_symlink(target, local(link));
    std::vector<std::string> args = {command, local(link), "zek://bkt/" + command + "/", "-link",
                                     "-arcDir=" + local(command + "-arc")};
    if (command == "cp") args.push_back("-f");  // sync never asks
    const RunResult one = zek(args);
    EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
    EXPECT_EQ(ReadFile(local(target)), command) << "the file the link reached was taken";
    EXPECT_FALSE(fs::exists(fs::symlink_status(local(link)))) << "the link is left";
    const std::string archived = local(command + "-arc/" + target);
    EXPECT_FALSE(fs::is_symlink(archived));
    EXPECT_EQ(ReadFile(archived), command);
  }
}

}  // namespace
}  // namespace e2e
