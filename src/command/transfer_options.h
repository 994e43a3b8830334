// The values of the transfer options as given on the command line (-p,
// -threshold, -ps, -cpd, ...), which defineOptions (options.h) fills.
// ParallelContext (transfer/parallel_context_command.h) holds them and
// settles them into the engine's TransferSettings; they live here, beside
// options.h, so that the shared options need nothing of transfer/.
#pragma once

#include <string>

namespace command {

struct TransferOptionValues {
  int parallel = 0;
  std::string bigfileThresholdStr;
  std::string partSizeStr;
  std::string checkpointDir;
  std::string tempFileDir;
  std::string arcDir;
  std::string snapshot;
  bool verifyLength = false;
  bool verifyMd5 = false;
  bool dryRun = false;
  bool flat = false;
  bool update = false;
};

}  // namespace command
