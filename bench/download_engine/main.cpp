// Throughput of the transfer engine's downloads from the emulator to tmpfs:
// one object through downloadFile (ranged parts on the part pool into a
// temporary file, checkpointed, then renamed into place), or many small
// objects through the folder download (listing, job pool, one GET each).
// The objects are put in a child process first, so that the peak memory
// printed is the download's alone (it should not grow with the object).
//
// usage: download_engine --emu bin/zekemu [--size-mb 1024] [--part-mb 128] [--parallel 8]
//        download_engine --emu bin/zekemu --files 2000 --kib 16 [--jobs 16]
// (--part-mb 0 and --parallel 0: the defaults)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_emulator.h"
#include "bench_engine.h"
#include "command/transfer/download_folder_of.h"
#include "command/transfer/transfer_command.h"
#include "progress/context.h"
#include "zek/client.h"

namespace {

// Puts the objects of the run; returns false on any failure.
bool putObjects(const std::string& endpoint, const std::string& dir, int64_t sizeMb, int files, int kib) {
  auto client = bench::ClientWithBucket(endpoint);
  if (!client) return false;
  if (files > 0) {
    const std::string body = bench::PseudoRandomBytes(static_cast<size_t>(kib) << 10);
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < files; i = next++) {
          zek::PutObjectInput in;
          in.Bucket = "bench";
          in.Key = "f/" + std::to_string(i / 100) + "/" + std::to_string(i);
          in.Body = wire::Body::Text(body);
          if (!client->PutObject(in).ok()) ok = false;
        }
      });
    }
    for (auto& t : threads) t.join();
    return ok;
  }
  const std::string file = dir + "/source.bin";
  bench::WritePatternFile(file, sizeMb);
  bench::EngineCommand cmd;
  cmd.client = client;
  cmd.par_.checkpointDir = dir + "/cp-up";
  cmd.par_.parallel = 8;
  cmd.par_.partSizeStr = "64MB";
  cmd.par_.bigfileThresholdStr = "50MB";
  if (!cmd.par_.prepareOptions()) return false;
  const engine::Outcome code = bench::UploadFile(cmd, "big", file);
  std::filesystem::remove(file);
  return code == engine::Outcome::Done;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string emuBin = args.Str("--emu", "bin/zekemu");
  const int64_t sizeMb = args.Int64("--size-mb", 1024), partMb = args.Int64("--part-mb", 128);
  const int parallel = args.Int("--parallel", 8), files = args.Int("--files", 0), kib = args.Int("--kib", 16),
            jobs = args.Int("--jobs", 16);
  bench::Emulator emu(emuBin, "download_engine");
  const std::string& dir = emu.dir();
  if (!emu.Start()) return 1;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(putObjects(emu.endpoint(), dir, sizeMb, files, kib) ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "download_engine: the objects could not be put\n");
    return 1;
  }

  auto made = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(3)});
  if (!made.ok()) return 1;
  bench::EngineCommand cmd;
  cmd.client = std::make_shared<zek::ZekClient>(*made);
  cmd.par_.checkpointDir = dir + "/cp";
  cmd.par_.parallel = parallel;
  cmd.rec_.jobs = jobs;
  cmd.rec_.force = true;
  if (partMb > 0) cmd.par_.partSizeStr = std::to_string(partMb) + "MB";
  cmd.par_.bigfileThresholdStr = "50MB";
  if (!cmd.par_.prepareOptions()) return 1;
  cmd.rec_.jobs = jobs;
  const std::string out = dir + "/out";
  std::filesystem::create_directories(out);

  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  int64_t bytes = 0;
  if (files > 0) {
    ok = !command::downloadFolderOf(cmd.core_, "bench", "f/", out);
    bytes = static_cast<int64_t>(files) * kib * 1024;
  } else {
    ok = bench::DownloadFile(cmd, "big", out + "/big") == engine::Outcome::Done;
    bytes = sizeMb << 20;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (files > 0) {
    std::printf(
        "download_engine: %d objects of %d KiB in %.2f s, %.0f objects/s, %d jobs, ok %d, max RSS %ld MiB\n",
        files, kib, seconds, files / seconds, jobs, ok ? 1 : 0, bench::MaxRssMb());
  } else {
    struct stat st {};
    ok = ok && ::stat((out + "/big").c_str(), &st) == 0 && st.st_size == bytes;
    const std::string parts = bench::PartsText(partMb);
    const std::string workers = bench::WorkersText(parallel);
    std::printf(
        "download_engine: %lld MiB in %.2f s, %.2f GB/s, ok %d, parts of %s on %s workers, max RSS %ld MiB\n",
        static_cast<long long>(sizeMb), seconds, static_cast<double>(bytes) / seconds / 1e9, ok ? 1 : 0,
        parts.c_str(), workers.c_str(), bench::MaxRssMb());
  }
  return ok ? 0 : 1;
}
