// What the benchmarks share: a scratch folder on tmpfs, the emulator serving
// from it on a free loopback port, and the process's peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// Peak resident memory of this process, in MiB.
inline long MaxRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// `size` bytes of a fixed pseudo-random pattern (xorshift), so that no
// layer can shortcut the data.
inline std::string PseudoRandomBytes(size_t size) {
  std::string bytes(size, '\0');
  uint64_t x = 88172645463325252ULL;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Writes `sizeMb` MiB of the pattern to `path`, each MiB marked by its
// number so that no two blocks are alike.
inline void WritePatternFile(const std::string& path, int64_t sizeMb) {
  std::string block = PseudoRandomBytes(1 << 20);
  std::ofstream out(path, std::ios::binary);
  for (int64_t i = 0; i < sizeMb; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The "--name value" pairs of a benchmark's command line; a later pair wins
// over an earlier one and unknown names are ignored.
class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
  }
  std::string Str(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  int64_t Int64(const std::string& name, int64_t fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::atoll(it->second.c_str());
  }
  int Int(const std::string& name, int fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::atoi(it->second.c_str());
  }

 private:
  std::map<std::string, std::string> values_;
};

// A scratch folder (under /dev/shm when there is one) and an emulator that
// serves from it with the credentials AK:SK. BENCH_JOURNAL=FILE keeps the
// emulator's journal of the run in FILE. Stopping it, or its end, stops the
// emulator and removes the folder.
class Emulator {
 public:
  Emulator(std::string emuBin, const std::string& name)
      : bin_(std::move(emuBin)),
        dir_((std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/" +
             name + "." + std::to_string(getpid())) {
    std::filesystem::create_directories(dir_);
  }
  ~Emulator() { Stop(); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& dir() const { return dir_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // False when the emulator did not start or named no port.
  bool Start() {
    const std::string portFile = dir_ + "/port";
    std::vector<std::string> args = {bin_,          "--listen", "127.0.0.1:0", "--data", dir_ + "/data",
                                     "--port-file", portFile,   "--cred",      "AK:SK"};
    if (const char* journal = std::getenv("BENCH_JOURNAL")) {
      args.push_back("--journal");
      args.push_back(journal);
    }
    // The emulator exits when this program's end of the pipe closes, so a
    // bench that crashes leaves no server behind.
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) return false;
    if (lifeline[0] == 3) {
      // dup2 onto itself would keep close-on-exec.
      const int moved = fcntl(lifeline[0], F_DUPFD_CLOEXEC, 4);
      close(lifeline[0]);
      lifeline[0] = moved;
    }
    args.push_back("--lifeline");
    args.push_back("3");
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], 3);
    const int spawned = posix_spawn(&pid_, bin_.c_str(), &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(lifeline[0]);
    lifeline_ = lifeline[1];
    if (spawned != 0) {
      pid_ = 0;
      std::fprintf(stderr, "cannot start %s\n", bin_.c_str());
      return false;
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(portFile);
      in >> port_;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) std::fprintf(stderr, "%s named no port\n", bin_.c_str());
    return port_ != 0;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string bin_;
  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  int lifeline_ = -1;
};

}  // namespace bench
