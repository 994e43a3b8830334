/*
 * Lets the engine reach a command's reports, filters, scan state and console through one
 * interface. CommandRunHost holds little logic of its own: most calls go to the command behind
 * cmd_ or to its reports, and the rest serve the terminal. The references it returns point into
 * the command's own state, so changes made through them are seen by the command.
 */
#include "command/command_run_host.h"

#include "assist/hint.h"
#include "command/misc.h"
#include "progress/bar.h"

namespace command {

using engine::ErrorInfo;

using assist::Error;

namespace {

class TerminalHint final : public engine::BusyHint {
 public:
  explicit TerminalHint(const engine::HintText& text) {
    hint_.Message = text.message;
    hint_.MessageFunc = text.live;
    hint_.WipeOnEnd = text.wipe;
    // Started last, so the hint has its settings from the beginning.
    hint_.Start();
  }
  void end() override { hint_.End(); }

 private:
  assist::HintV2 hint_;
};

}  // namespace

std::shared_ptr<zek::ZekClient> CommandRunHost::mainClient() const {
  return cmd_.frame().getMainClient();
}
void CommandRunHost::consoleLine(const std::string& text) {
  writeStdout(text + "\n");
}
void CommandRunHost::succeedLine(const std::string& text) {
  // Without a success log the line is dropped silently; failedLine treats a missing failure log
  // the same way.
  if (auto report = cmd_.reports().succeedLogger) report->doRecordText(text);
}
void CommandRunHost::failedLine(const std::string& text) {
  if (auto report = cmd_.reports().failedLogger) report->doRecordText(text);
}
void CommandRunHost::bookRequestCost(int64_t cost) {
  cmd_.reports().bookCost(cost);
}
std::atomic<int32_t>& CommandRunHost::abortFlag() {
  return cmd_.reports().abort;
}

ErrorInfo CommandRunHost::abortRule(const Error& err, const std::vector<int>& statuses) {
  return cmd_.reports().checkAbort(err, statuses);
}

bool CommandRunHost::included(const std::string& text) const {
  return cmd_.matchInclude(text);
}
bool CommandRunHost::excluded(const std::string& text) const {
  return cmd_.matchExclude(text);
}
bool CommandRunHost::inUploadTimeRange(const struct stat& info) const {
  return cmd_.matchUploadTimeRange(info);
}

// The wrapped test is already negative: true means that the key does not match, so the result is
// passed on without inversion.
bool CommandRunHost::listedKeyExcluded(const std::string& key, assist::TimePoint lastModified) const {
  return cmd_.ifNotMatchDownload(key, lastModified);
}

bool CommandRunHost::ask(const engine::Question& question) {
  return confirm(question);
}

int64_t CommandRunHost::recordRunEnd(assist::TimePoint start, int64_t jobCount, int64_t succeedBytes,
                                     int64_t totalBytes) {
  return cmd_.reports().recordEndWithMetricsV2(start, jobCount, succeedBytes, totalBytes);
}

std::string CommandRunHost::bucketVersion(const std::string& bucket) {
  return cmd_.checkBucketVersion(bucket);
}

// Only looks into the map: find adds no entry, and an unknown bucket gives an empty string,
// whereas bucketVersion goes through checkBucketVersion.
std::string CommandRunHost::knownBucketVersion(const std::string& bucket) const {
  auto it = cmd_.bucketsVersionMap.find(bucket);
  return it == cmd_.bucketsVersionMap.end() ? std::string() : it->second;
}

engine::ScanContext& CommandRunHost::scan() {
  return cmd_.scan;
}

std::shared_ptr<progress::SingleBarChan> CommandRunHost::newBar(bool show) {
  return progress::NewSingleBarChanFor(show);
}
// The hint is already running when this returns; the caller owns it and stops it with end().
std::unique_ptr<engine::BusyHint> CommandRunHost::startHint(const engine::HintText& text) {
  return std::make_unique<TerminalHint>(text);
}

}  // namespace command
