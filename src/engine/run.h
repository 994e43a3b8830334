// One run of the transfer engine: the settled settings, the clients and what
// the drivers need of the command that runs them (the roles of engine/host.h).
// The drivers take the TransferRun by reference; they never see the command.
//
//   TransferRun run(settings, options, host);   // the command builds it once settled
//   Outcome code = uploadFile(run, job);
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "engine/error_info.h"
#include "engine/errors.h"
#include "engine/host.h"
#include "engine/job.h"
#include "engine/settings.h"

namespace zek {
class ZekClient;
}

namespace engine {

// The options of a run that are not settings of the transfer itself.
struct RunOptions {
  bool matchFolder = false;       // -mf: the filters apply to folders too
  bool disableDirObject = false;  // no folder objects
  bool followLinks = false;       // -link
  bool crossEndpoint = false;     // -crr
  bool force = false;             // -f: no questions
  bool recursive = false;         // -r: a folder among listed sources is uploaded
  bool accessTimeFilter = false;  // -at: the time range is one of access times
  std::string timeRange;          // -timeRange as given, for messages
};

// (Not named Run: command::Run is the program's entry.)
class TransferRun {
 public:
  TransferRun(TransferSettings settings, RunOptions options, const RunRoles& roles)
      : settings_(std::move(settings)), options_(options), roles_(roles) {}
  // A host that answers every role.
  template <EveryRole H>
  TransferRun(TransferSettings settings, RunOptions options, H& host)
      : TransferRun(std::move(settings), options, rolesOf(host)) {}

  const TransferSettings& settings() const { return settings_; }
  const RunOptions& options() const { return options_; }

  ServiceRole& service() const { return *roles_.service; }
  LinesRole& lines() const { return *roles_.lines; }
  ControlRole& control() const { return *roles_.control; }
  FilterRole& filters() const { return *roles_.filters; }
  LocalRole& local() const { return *roles_.local; }
  // The local file system (engine/local_files.h), of the local role.
  LocalFiles& files() const { return roles_.local->files(); }
  ProgressRole& progress() const { return *roles_.progress; }

  std::shared_ptr<zek::ZekClient> client() const { return roles_.service->mainClient(); }
  // The client of the source endpoint of a cross-endpoint copy; may be null.
  std::shared_ptr<zek::ZekClient> sourceClient() const { return roles_.service->sourceClient(); }

  std::atomic<int32_t>& abortFlag() const { return roles_.control->abortFlag(); }
  bool aborted() const { return roles_.control->abortFlag().load() == 1; }

  // Whether the main endpoint was found unable to judge a server-side
  // copy's source condition (it refused one on a source its HEAD showed
  // unchanged): the run's later copies go without it, checked by HEADs.
  bool copyConditionsUnjudged() const { return copyConditionsUnjudged_.load(); }
  void noteCopyConditionsUnjudged() const { copyConditionsUnjudged_.store(true); }

 private:
  TransferSettings settings_;
  RunOptions options_;
  RunRoles roles_;
  mutable std::atomic<bool> copyConditionsUnjudged_{false};
};

}  // namespace engine
