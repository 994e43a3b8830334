// What the benchmarks of the transfer engine share: a transfer command on
// given clients, a client of the emulator with the bucket "bench", and the
// texts of part size and workers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "command/transfer/transfer_command.h"
#include "engine/download.h"
#include "engine/upload.h"
#include "zek/client.h"

namespace bench {

// A transfer command whose main client (and, for cross-endpoint copies,
// source client) the benchmark sets.
class EngineCommand : public command::DefaultCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;

  // The transfer core whose source client is `source` once set.
  class Core : public ::command::TransferCore {
   public:
    using TransferCore::TransferCore;
    std::shared_ptr<zek::ZekClient> getCrrClient() const override {
      return source ? source : TransferCore::getCrrClient();
    }
    std::shared_ptr<zek::ZekClient> source;
  };

  ::command::ReportFiles reports_{*this};
  ::command::Recursion rec_{*this, reports_};
  ::command::ParallelContext par_{*this, reports_, rec_};
  Core core_{*this, reports_, rec_, par_};
};

// The upload of the local file `path` into bench/`key` on the command's
// run, booked into the reports; its outcome.
inline engine::Outcome UploadFile(EngineCommand& cmd, const std::string& key, const std::string& path) {
  engine::ObjectJob job;
  job.object = {"bench", key, ""};
  job.localPath = path;
  job.hasStat = ::stat(path.c_str(), &job.localStat) == 0;
  job.recordMode = engine::RecordMode::Report;
  return engine::uploadFile(cmd.par_.run(), job);
}

// The download of bench/`key` into the new file `path` on the command's
// run, booked into the reports; its outcome.
inline engine::Outcome DownloadFile(EngineCommand& cmd, const std::string& key, const std::string& path) {
  engine::ObjectJob job;
  job.object = {"bench", key, ""};
  job.localPath = path;
  job.recordMode = engine::RecordMode::Report;
  return engine::downloadFile(cmd.par_.run(), job);
}

// A client of the emulator at `endpoint` (credentials AK:SK, 3 retries)
// once the bucket "bench" is made; null when either fails.
inline std::shared_ptr<zek::ZekClient> ClientWithBucket(const std::string& endpoint) {
  auto made = zek::New("AK", "SK", endpoint, {zek::WithMaxRetryCount(3)});
  if (!made.ok()) return nullptr;
  auto client = std::make_shared<zek::ZekClient>(*made);
  zek::CreateBucketInput bucket;
  bucket.Bucket = "bench";
  if (!client->CreateBucket(bucket).ok()) return nullptr;
  return client;
}

// "16 MiB", or with 0 "the default size".
inline std::string PartsText(int64_t partMb) {
  return partMb > 0 ? std::to_string(partMb) + " MiB" : std::string("the default size");
}
// "8", or with 0 "the default number of".
inline std::string WorkersText(int parallel) {
  return parallel > 0 ? std::to_string(parallel) : std::string("the default number of");
}

}  // namespace bench
