// Throughput of the transfer engine's folder upload against the emulator:
// a folder of many small files (2000 x 16 KiB by default) is written to
// tmpfs, then uploaded through uploadDir: the scan, the job pool, one PUT per
// file and one folder object. Objects per second and peak memory are printed.
//
// usage: upload_folder --emu bin/zekemu [--files 2000] [--kib 16] [--jobs 16]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "assist/log.h"
#include "command/config_file.h"
#include "command/transfer/transfer.h"
#include "progress/context.h"
#include "zek/client.h"

extern char** environ;

namespace {

class benchCommand : public command::transferCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

// Report lines are dropped: the benchmark measures the transfer.
class nullRecorder : public assist::recorder {
 public:
  void doClose() override {}
  void doRecordText(std::string) override {}
};

long MaxRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::string emuBin = "bin/zekemu";
  int files = 2000, kib = 16, jobs = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--emu") emuBin = argv[i + 1];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--kib") kib = std::atoi(argv[i + 1]);
    if (a == "--jobs") jobs = std::atoi(argv[i + 1]);
  }
  const int64_t size = static_cast<int64_t>(files) * kib * 1024;
  const std::string dir =
      (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
      "/upload_folder." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string folder = dir + "/source";
  {
    std::vector<char> block(static_cast<size_t>(kib) * 1024);
    uint64_t x = 88172645463325252ULL;
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // 100 files per sub-folder, as trees usually are.
    for (int i = 0; i < files; ++i) {
      const std::string sub = folder + "/d" + std::to_string(i / 100);
      std::filesystem::create_directories(sub);
      std::ofstream out(sub + "/f" + std::to_string(i), std::ios::binary);
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string portFile = dir + "/port";
  std::vector<std::string> args = {emuBin,        "--listen", "127.0.0.1:0", "--data", dir + "/data",
                                   "--port-file", portFile,   "--cred",      "AK:SK"};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, emuBin.c_str(), &actions, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", emuBin.c_str());
    return 1;
  }
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(portFile);
    in >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto cleanup = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  auto made = zek::New("AK", "SK", "http://127.0.0.1:" + std::to_string(port), {zek::WithMaxRetryCount(3)});
  if (!made.ok()) {
    cleanup();
    return 1;
  }
  auto client = std::make_shared<zek::ZekClient>(*made);
  zek::CreateBucketInput bucket;
  bucket.Bucket = "bench";
  if (!client->CreateBucket(bucket).ok()) {
    cleanup();
    return 1;
  }

  {
    command::ConfigMap values = command::config();
    values["showProgressBar"] = "false";
    command::setRunConfig(std::move(values));
  }
  benchCommand cmd;
  cmd.client = client;
  cmd.checkpointDir = dir + "/cp";
  cmd.jobs = jobs;
  cmd.force = true;
  cmd.recursive = true;
  cmd.bigfileThresholdStr = "50MB";
  cmd.succeedLogger = std::make_shared<nullRecorder>();
  cmd.failedLogger = std::make_shared<nullRecorder>();
  cmd.warningLogger = std::make_shared<nullRecorder>();
  if (!cmd.prepareOptions()) {
    cleanup();
    return 1;
  }
  cmd.jobs = jobs;
  progress::ResetContext();
  const auto start = std::chrono::steady_clock::now();
  const assist::Error err = cmd.uploadDir("bench", "", "", folder, false, {}, "", "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "\nupload_folder: %d files of %d KiB in %.2f s, %.0f objects/s, %.2f MB/s, failed %lld, on %d jobs, "
      "max RSS "
      "%ld MiB\n",
      files, kib, seconds, files / seconds, static_cast<double>(size) / seconds / 1e6,
      static_cast<long long>(progress::GetFailedCount()), jobs, MaxRssMb());
  cleanup();
  return err ? 1 : 0;
}
