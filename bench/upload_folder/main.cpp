// Throughput of the transfer engine's folder upload against the emulator:
// a folder of many small files (2000 x 16 KiB by default) is written to
// tmpfs, then uploaded through uploadDir: the scan, the job pool, one PUT per
// file and one folder object. Objects per second and peak memory are printed.
//
// usage: upload_folder --emu bin/zekemu [--files 2000] [--kib 16] [--jobs 16]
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

#include "assist/log.h"
#include "bench_emulator.h"
#include "bench_engine.h"
#include "command/config_file.h"
#include "command/transfer/transfer_command.h"
#include "progress/context.h"
#include "zek/client.h"

namespace {

// Report lines are dropped: the benchmark measures the transfer.
class NullRecorder : public assist::Recorder {
 public:
  void doClose() override {}
  void doRecordText(std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string emuBin = args.Str("--emu", "bin/zekemu");
  const int files = args.Int("--files", 2000), kib = args.Int("--kib", 16), jobs = args.Int("--jobs", 16);
  const int64_t size = static_cast<int64_t>(files) * kib * 1024;
  bench::Emulator emu(emuBin, "upload_folder");
  const std::string& dir = emu.dir();
  const std::string folder = dir + "/source";
  {
    std::string block = bench::PseudoRandomBytes(static_cast<size_t>(kib) * 1024);
    // 100 files per sub-folder, as trees usually are.
    for (int i = 0; i < files; ++i) {
      const std::string sub = folder + "/d" + std::to_string(i / 100);
      std::filesystem::create_directories(sub);
      std::ofstream out(sub + "/f" + std::to_string(i), std::ios::binary);
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (!emu.Start()) return 1;
  auto client = bench::ClientWithBucket(emu.endpoint());
  if (!client) return 1;

  {
    command::ConfigMap values = command::config();
    values["showProgressBar"] = "false";
    command::setRunConfig(std::move(values));
  }
  bench::EngineCommand cmd;
  cmd.client = client;
  cmd.par_.checkpointDir = dir + "/cp";
  cmd.rec_.jobs = jobs;
  cmd.rec_.force = true;
  cmd.rec_.recursive = true;
  cmd.par_.bigfileThresholdStr = "50MB";
  cmd.reports_.succeedLogger = std::make_shared<NullRecorder>();
  cmd.reports_.failedLogger = std::make_shared<NullRecorder>();
  cmd.reports_.warningLogger = std::make_shared<NullRecorder>();
  if (!cmd.par_.prepareOptions()) {
    return 1;
  }
  cmd.rec_.jobs = jobs;
  cmd.par_.resettle();
  progress::ResetContext();
  const auto start = std::chrono::steady_clock::now();
  const assist::Error err = engine::uploadDir(cmd.par_.run(), "bench", "", "", folder, false, {}, "", "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "\nupload_folder: %d files of %d KiB in %.2f s, %.0f objects/s, %.2f MB/s, failed %lld, on %d jobs, "
      "max RSS "
      "%ld MiB\n",
      files, kib, seconds, files / seconds, static_cast<double>(size) / seconds / 1e6,
      static_cast<long long>(progress::GetFailedCount()), jobs, bench::MaxRssMb());
  return err ? 1 : 0;
}
