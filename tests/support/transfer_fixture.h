// Shared pieces of the tests of the transfer commands on the engine: a report
// sink that keeps its lines, a transfer command that talks through a given
// client, the file helpers and the jobs of the drivers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/log.h"
#include "command/transfer/transfer_command.h"
#include "command/transfer/walk_hooks.h"
#include "engine/download.h"
#include "engine/download_folder.h"
#include "engine/job.h"
#include "engine/upload.h"
#include "support/engine_jobs.h"
#include "support/memory_recorder.h"
#include "support/sandbox.h"
#include "zek/client.h"

namespace command {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A report sink that keeps its lines.
using memoryRecorder = testsupport::MemoryRecorder;

// A transfer command whose main client the test sets: the parts of cp, sync
// and mv without their front.
class ClientTransferCommand : public DefaultCommand {
 public:
  assist::Error action() override { return assist::Error(); }
  std::shared_ptr<zek::ZekClient> getMainClient() const override { return client; }
  std::shared_ptr<zek::ZekClient> client;
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  TransferCore core_{*this, reports_, rec_, par_};
};

// The jobs of the drivers, as the engine's tests make them.
using engine::copyJobOf;
using engine::downloadJobOf;
using engine::lstatOf;
using engine::uploadJobOf;

}  // namespace command
