// Throughput of the transfer engine's upload of one file against the
// emulator: the file is written to tmpfs first, then uploaded through
// uploadFile in parts on the part pool, with its checkpoint. Peak memory is
// printed too (it should not grow with the file).
//
// usage: upload_engine --emu bin/zekemu [--size-mb 1024] [--part-mb 16] [--parallel 8]
// (--part-mb 0 and --parallel 0: the defaults)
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

#include "command/transfer/transfer.h"
#include "zek/client.h"

extern char** environ;

namespace {

class benchCommand : public command::transferCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

long MaxRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::string emuBin = "bin/zekemu";
  int64_t sizeMb = 1024, partMb = 16;
  int parallel = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--emu") emuBin = argv[i + 1];
    if (a == "--size-mb") sizeMb = std::atoll(argv[i + 1]);
    if (a == "--part-mb") partMb = std::atoll(argv[i + 1]);
    if (a == "--parallel") parallel = std::atoi(argv[i + 1]);
  }
  const int64_t size = sizeMb << 20;
  const std::string dir =
      (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
      "/upload_engine." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/source.bin";
  {
    std::vector<char> block(1 << 20);
    uint64_t x = 88172645463325252ULL;
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream out(file, std::ios::binary);
    for (int64_t i = 0; i < sizeMb; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string portFile = dir + "/port";
  std::vector<std::string> args = {emuBin,        "--listen", "127.0.0.1:0", "--data", dir + "/data",
                                   "--port-file", portFile,   "--cred",      "AK:SK"};
  // BENCH_JOURNAL=FILE keeps the emulator's journal of the run in FILE.
  if (const char* journal = std::getenv("BENCH_JOURNAL")) {
    args.push_back("--journal");
    args.push_back(journal);
  }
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

  benchCommand cmd;
  cmd.client = client;
  cmd.checkpointDir = dir + "/cp";
  cmd.parallel = parallel;
  // 0 leaves the part size and the parallelism at their defaults.
  if (partMb > 0) cmd.partSizeStr = std::to_string(partMb) + "MB";
  cmd.bigfileThresholdStr = "50MB";
  if (!cmd.prepareOptions()) {
    cleanup();
    return 1;
  }
  struct stat st {};
  ::stat(file.c_str(), &st);
  const auto start = std::chrono::steady_clock::now();
  const int code = cmd.uploadFile("bench", "big", "", file, st, {}, "", "", nullptr, nullptr,
                                  command::kRecordReport, assist::Error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string parts = partMb > 0 ? std::to_string(partMb) + " MiB" : std::string("the default size");
  const std::string workers = parallel > 0 ? std::to_string(parallel) : std::string("the default number of");
  std::printf(
      "upload_engine: %lld MiB in %.2f s, %.2f GB/s, result %d, parts of %s on %s workers, max RSS %ld MiB\n",
      static_cast<long long>(sizeMb), seconds, static_cast<double>(size) / seconds / 1e9, code, parts.c_str(),
      workers.c_str(), MaxRssMb());
  cleanup();
  return code == command::kResultDone ? 0 : 1;
}
