/*
 * Builds the callbacks through which a listing walk reaches back into its command; the transfer
 * variant starts from the recursion variant and adds only the refusal of listed keys.
 */
#include "command/transfer/walk_hooks.h"

#include "assist/log.h"
#include "command/misc.h"
#include "command/transfer/transfer_command.h"
#include "progress/context.h"

namespace command {

using assist::Error;

engine::WalkHooks recursiveWalkHooks(Recursion& cmd, assist::TimePoint start) {
  engine::WalkHooks hooks;
  // The lambdas hold `cmd` by reference, so it must outlive the returned hooks.
  hooks.aborted = [&cmd] { return cmd.reports().isAborted(); };
  hooks.excluded = [&cmd](const std::string& key, assist::TimePoint lastModified) {
    return cmd.ifNotMatchDownload(key, lastModified);
  };
  hooks.confirm = [](const engine::Question& question) { return confirm(question); };
  hooks.logListError = [](const Error& err, const std::string& context) {
    logError(err, assist::Level::ERROR, context);
  };
  hooks.end = [&cmd, start](int64_t count) {
    cmd.reports().recordEndWithMetricsV2(start, count, progress::GetSucceedStream(),
                                         progress::GetTotalStream());
  };
  return hooks;
}

engine::WalkHooks commandWalkHooks(TransferCore& cmd, const std::string& bucket, assist::TimePoint start) {
  engine::WalkHooks hooks = recursiveWalkHooks(cmd.recursion(), start);
  // `bucket` is captured by value, as the hooks may outlive the caller's string; `cmd` is again a
  // reference.
  hooks.refuse = [&cmd, bucket](const zek::Content& content, const Error& why) {
    cmd.refuseListedKey(bucket, content.Key, content.Size, why);
  };
  return hooks;
}

}  // namespace command
