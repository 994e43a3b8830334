// Throughput and memory of the cross-endpoint copy: an object on one
// emulator (the source endpoint) is copied to another through this process,
// once as one streamed PUT and once in parts. Each copy runs in a child
// process whose peak memory is read when it ends: it should stay flat, a few
// MiB of transport buffers per stream, whatever the object's size.
//
// usage: crr_copy --emu bin/zekemu [--size-mb 1024] [--part-mb 16] [--parallel 8]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_emulator.h"
#include "bench_engine.h"
#include "command/transfer/transfer_command.h"
#include "engine/copy.h"
#include "zek/client.h"

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string emuBin = args.Str("--emu", "bin/zekemu");
  const int64_t sizeMb = args.Int64("--size-mb", 1024), partMb = args.Int64("--part-mb", 16);
  const int parallel = args.Int("--parallel", 8);
  const int64_t size = sizeMb << 20;
  bench::Emulator source(emuBin, "crr_copy_src");
  bench::Emulator target(emuBin, "crr_copy_dst");
  const std::string file = source.dir() + "/source.bin";
  bench::WritePatternFile(file, sizeMb);
  if (!source.Start() || !target.Start()) return 1;
  auto sourceClient = bench::ClientWithBucket(source.endpoint());
  auto targetClient = bench::ClientWithBucket(target.endpoint());
  if (!sourceClient || !targetClient) return 1;

  // The source object, put in parts by the upload engine.
  {
    bench::EngineCommand put;
    put.client = sourceClient;
    put.par_.checkpointDir = source.dir() + "/cp";
    put.par_.parallel = parallel;
    put.par_.partSizeStr = "64MB";
    if (!put.par_.prepareOptions()) return 1;
    if (bench::UploadFile(put, "big", file) != engine::Outcome::Done) {
      std::fprintf(stderr, "cannot put the source object\n");
      return 1;
    }
    ::unlink(file.c_str());
  }

  int failures = 0;
  for (const bool inParts : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      bench::EngineCommand cmd;
      cmd.client = targetClient;
      cmd.core_.source = sourceClient;
      cmd.par_.checkpointDir = target.dir() + "/cp";
      cmd.par_.parallel = parallel;
      cmd.par_.partSizeStr = std::to_string(partMb) + "MB";
      // One streamed PUT: the threshold lies above the object.
      cmd.par_.bigfileThresholdStr = inParts ? "50MB" : std::to_string(sizeMb + 1) + "MB";
      if (!cmd.par_.prepareOptions()) _exit(2);
      engine::ObjectJob job;
      job.object = {"bench", "big", ""};
      job.destination = {"bench", inParts ? "parts" : "single", ""};
      job.recordMode = engine::RecordMode::Report;
      const engine::Outcome code = engine::copyObjectCrr(cmd.par_.run(), job);
      _exit(code == engine::Outcome::Done ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    failures += ok ? 0 : 1;
    std::printf(
        "crr_copy: %lld MiB %s in %.2f s, %.2f GB/s, %s, max RSS of the copy %ld MiB\n",
        static_cast<long long>(sizeMb),
        inParts
            ? ("in parts of " + std::to_string(partMb) + " MiB on " + std::to_string(parallel) + " workers")
                  .c_str()
            : "as one streamed PUT",
        seconds, static_cast<double>(size) / seconds / 1e9, ok ? "done" : "FAILED", usage.ru_maxrss / 1024);
  }
  return failures == 0 ? 0 : 1;
}
