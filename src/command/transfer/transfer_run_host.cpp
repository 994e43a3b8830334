#include "command/transfer/transfer_run_host.h"

#include <memory>
#include <mutex>
#include <string>

#include "command/transfer/transfer_command.h"

namespace command {

using assist::Error;

using engine::RunKind;

// --- the host of a command with the transfer options ---------------------------

std::unique_ptr<CommandRunHost> ParallelContext::makeHost() {
  if (core_) return core_->makeHost();
  return std::make_unique<ParallelRunHost>(*this);
}

void ParallelRunHost::bookWarning(const std::string& logText, const std::string& reportText) {
  cmd_.recordWarnMessage(logText, reportText);
}

Error ParallelRunHost::firstWarning() const {
  return cmd_.firstWarning();
}

assist::TimePoint ParallelRunHost::recordRunStart(RunKind kind) {
  switch (kind) {
    case RunKind::Download:
      return cmd_.recordStartFuncForDownload();
    case RunKind::Copy:
      return cmd_.recordStartFuncForCopy();
    case RunKind::Upload:
      break;
  }
  return cmd_.recordStartFuncForUpload();
}

// --- the host of a transfer command ---------------------------------------------

namespace {

// The command as the host of its engine run: the shared host over its
// report, filter and warning state, and what only a transfer command keeps.
class TransferRunHost final : public ParallelRunHost {
 public:
  explicit TransferRunHost(TransferCore& cmd) : ParallelRunHost(cmd.parallelContext()), cmd_(cmd) {}

  std::shared_ptr<zek::ZekClient> sourceClient() const override { return cmd_.getCrrClient(); }
  void rememberFolder(const std::string& key, const std::string& folder) override {
    std::lock_guard<std::mutex> lock(cmd_.folderMapLock);
    cmd_.folderMap[key] = folder;
  }

 private:
  TransferCore& cmd_;
};

}  // namespace

std::unique_ptr<CommandRunHost> TransferCore::makeHost() {
  return std::make_unique<TransferRunHost>(*this);
}

}  // namespace command
