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
#include "command/transfer/transfer.h"
#include "zek/client.h"

namespace {

class benchCommand : public command::transferCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> getCrrClient() const override { return source; }
  std::shared_ptr<zek::ZekClient> client;
  std::shared_ptr<zek::ZekClient> source;
};

std::shared_ptr<zek::ZekClient> clientOf(const bench::Emulator& emu) {
  auto made = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(3)});
  if (!made.ok()) return nullptr;
  auto client = std::make_shared<zek::ZekClient>(*made);
  zek::CreateBucketInput bucket;
  bucket.Bucket = "bench";
  if (!client->CreateBucket(bucket).ok()) return nullptr;
  return client;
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
  bench::Emulator source(emuBin, "crr_copy_src");
  bench::Emulator target(emuBin, "crr_copy_dst");
  const std::string file = source.dir() + "/source.bin";
  {
    std::string block = bench::PseudoRandomBytes(1 << 20);
    std::ofstream out(file, std::ios::binary);
    for (int64_t i = 0; i < sizeMb; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (!source.Start() || !target.Start()) return 1;
  auto sourceClient = clientOf(source);
  auto targetClient = clientOf(target);
  if (!sourceClient || !targetClient) return 1;

  // The source object, put in parts by the upload engine.
  {
    benchCommand put;
    put.client = sourceClient;
    put.checkpointDir = source.dir() + "/cp";
    put.parallel = parallel;
    put.partSizeStr = "64MB";
    if (!put.prepareOptions()) return 1;
    struct stat st {};
    ::stat(file.c_str(), &st);
    if (put.uploadFile("bench", "big", "", file, st, {}, "", "", nullptr, nullptr, command::kRecordReport,
                       assist::Error()) != command::kResultDone) {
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
      benchCommand cmd;
      cmd.client = targetClient;
      cmd.source = sourceClient;
      cmd.checkpointDir = target.dir() + "/cp";
      cmd.parallel = parallel;
      cmd.partSizeStr = std::to_string(partMb) + "MB";
      // One streamed PUT: the threshold lies above the object.
      cmd.bigfileThresholdStr = inParts ? "50MB" : std::to_string(sizeMb + 1) + "MB";
      if (!cmd.prepareOptions()) _exit(2);
      const int code = cmd.copyObjectCrr("bench", "big", "", "bench", inParts ? "parts" : "single", {}, "",
                                         "", nullptr, nullptr, command::kRecordReport, assist::Error());
      _exit(code == command::kResultDone ? 0 : 1);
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
