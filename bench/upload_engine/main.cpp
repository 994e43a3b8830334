// Throughput of the transfer engine's upload of one file against the
// emulator: the file is written to tmpfs first, then uploaded through
// uploadFile in parts on the part pool, with its checkpoint. Peak memory is
// printed too (it should not grow with the file).
//
// usage: upload_engine --emu bin/zekemu [--size-mb 1024] [--part-mb 16] [--parallel 8]
// (--part-mb 0 and --parallel 0: the defaults)
#include <sys/stat.h>
#include <unistd.h>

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
#include "command/transfer/transfer_command.h"
#include "zek/client.h"

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string emuBin = args.Str("--emu", "bin/zekemu");
  const int64_t sizeMb = args.Int64("--size-mb", 1024), partMb = args.Int64("--part-mb", 16);
  const int parallel = args.Int("--parallel", 8);
  const int64_t size = sizeMb << 20;
  bench::Emulator emu(emuBin, "upload_engine");
  const std::string& dir = emu.dir();
  const std::string file = dir + "/source.bin";
  bench::WritePatternFile(file, sizeMb);
  if (!emu.Start()) return 1;
  auto client = bench::ClientWithBucket(emu.endpoint());
  if (!client) return 1;

  bench::EngineCommand cmd;
  cmd.client = client;
  cmd.par_.checkpointDir = dir + "/cp";
  cmd.par_.parallel = parallel;
  // 0 leaves the part size and the parallelism at their defaults.
  if (partMb > 0) cmd.par_.partSizeStr = std::to_string(partMb) + "MB";
  cmd.par_.bigfileThresholdStr = "50MB";
  if (!cmd.par_.prepareOptions()) {
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const engine::Outcome code = bench::UploadFile(cmd, "big", file);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string parts = bench::PartsText(partMb);
  const std::string workers = bench::WorkersText(parallel);
  std::printf(
      "upload_engine: %lld MiB in %.2f s, %.2f GB/s, result %d, parts of %s on %s workers, max RSS %ld MiB\n",
      static_cast<long long>(sizeMb), seconds, static_cast<double>(size) / seconds / 1e9,
      engine::resultCode(code), parts.c_str(), workers.c_str(), bench::MaxRssMb());
  return code == engine::Outcome::Done ? 0 : 1;
}
