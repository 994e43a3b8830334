// The host of an engine run over a command with report files and filters
// (its Recursion part and, through it, the report files and the frame), every role of engine/host.h in one
// class: its clients, console, report files, counters, abort flag, filters, bucket versions, scan context and
// the terminal's bars and busy hints. What only a transfer command keeps (the warnings, the result counters,
// the start lines, the source endpoint, the folder map) its subclass answers.
//
//   class myHost final : public CommandRunHost { ... the rest ... };
//   TransferRun run(settings, options, host);
#pragma once

#include "command/recursive.h"
#include "engine/host.h"
#include "engine/run.h"

namespace command {

class CommandRunHost : public engine::ServiceRole,
                       public engine::LinesRole,
                       public engine::ControlRole,
                       public engine::FilterRole,
                       public engine::LocalRole,
                       public engine::ProgressRole {
 public:
  explicit CommandRunHost(Recursion& rec) : cmd_(rec) {}

  std::shared_ptr<zek::ZekClient> mainClient() const override;
  // Standard output; the report files the command has open when the line
  // comes (none yet: the line is dropped).
  void consoleLine(const std::string& text) override;
  void succeedLine(const std::string& text) override;
  void failedLine(const std::string& text) override;
  void bookRequestCost(int64_t cost) override;
  std::atomic<int32_t>& abortFlag() override;
  engine::ErrorInfo abortRule(const assist::Error& err, const std::vector<int>& statuses) override;
  bool included(const std::string& text) const override;
  bool excluded(const std::string& text) const override;
  bool inUploadTimeRange(const struct stat& info) const override;
  bool listedKeyExcluded(const std::string& key, assist::TimePoint lastModified) const override;
  bool ask(const engine::Question& question) override;
  int64_t recordRunEnd(assist::TimePoint start, int64_t jobCount, int64_t succeedBytes,
                       int64_t totalBytes) override;
  std::string bucketVersion(const std::string& bucket) override;
  std::string knownBucketVersion(const std::string& bucket) const override;
  engine::ScanContext& scan() override;
  // A bar on standard error when `show` and standard error is a terminal,
  // else a silent one.
  std::shared_ptr<progress::SingleBarChan> newBar(bool show) override;
  // A hint on standard output, redrawn about once a second.
  std::unique_ptr<engine::BusyHint> startHint(const engine::HintText& text) override;

 private:
  Recursion& cmd_;
};

}  // namespace command
