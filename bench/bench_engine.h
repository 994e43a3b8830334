// What the benchmarks of the transfer engine share: a transfer command on
// given clients, a client of the emulator with the bucket "bench", and the
// texts of part size and workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "command/transfer/transfer.h"
#include "zek/client.h"

namespace bench {

// A transfer command whose main client (and, for cross-endpoint copies,
// source client) the benchmark sets.
class EngineCommand : public command::transferCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> getCrrClient() const override {
    return source ? source : transferCommand::getCrrClient();
  }
  std::shared_ptr<zek::ZekClient> client;
  std::shared_ptr<zek::ZekClient> source;
};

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
