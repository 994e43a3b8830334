// The hosts of the engine runs of the commands with the transfer options:
// ParallelRunHost, and the transfer command's own host (transfer_run_host.cpp).
#pragma once

#include <memory>
#include <string>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "command/command_run_host.h"
#include "command/transfer/parallel_context_command.h"
#include "engine/run.h"

namespace zek {
class ZekClient;
}

namespace command {

// The host of the engine run of a command with the transfer options that
// is no transfer command (archive, share-cp, download; see
// ParallelContext::run): the shared host, and the command's warnings
// and report start lines. It has no source endpoint and keeps no folder
// map.
class ParallelRunHost : public CommandRunHost {
 public:
  explicit ParallelRunHost(ParallelContext& cmd) : CommandRunHost(cmd.recursion()), cmd_(cmd) {}

  std::shared_ptr<zek::ZekClient> sourceClient() const override { return nullptr; }
  void bookWarning(const std::string& logText, const std::string& reportText) override;
  assist::Error firstWarning() const override;
  assist::TimePoint recordRunStart(engine::RunKind kind) override;
  void rememberFolder(const std::string& /*key*/, const std::string& /*folder*/) override {}

 private:
  ParallelContext& cmd_;
};

}  // namespace command
