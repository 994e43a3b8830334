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
#include "command/transfer/transfer.h"
#include "zek/client.h"

namespace {

class benchCommand : public command::transferCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
};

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
  bench::Emulator emu(emuBin, "upload_engine");
  const std::string& dir = emu.dir();
  const std::string file = dir + "/source.bin";
  {
    std::string block = bench::PseudoRandomBytes(1 << 20);
    std::ofstream out(file, std::ios::binary);
    for (int64_t i = 0; i < sizeMb; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  if (!emu.Start()) return 1;
  auto made = zek::New("AK", "SK", emu.endpoint(), {zek::WithMaxRetryCount(3)});
  if (!made.ok()) {
    return 1;
  }
  auto client = std::make_shared<zek::ZekClient>(*made);
  zek::CreateBucketInput bucket;
  bucket.Bucket = "bench";
  if (!client->CreateBucket(bucket).ok()) {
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
      workers.c_str(), bench::MaxRssMb());
  return code == command::kResultDone ? 0 : 1;
}
