// The abort command: aborts one multipart upload (bucket, key and -u), or
// every unfinished multipart upload under a prefix (-r), so that the service
// drops the parts it keeps for them.
//
// initAbort runs on the v2 client line, initAbortNew on the v3 line (taken
// while the global feature useNewVersion is on); options, screens, console
// texts and report lines are the same.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"
#include "command/recursive_v3.h"

namespace command {

class AbortCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};

  explicit AbortCommand(bool newVersion);

  void define() override;
  assist::Error action() override;
  void help() const override;

  // One abort; mode as in simpleAction. True when the service accepted it.
  bool abortMultipartUpload(const std::string& bucket, const std::string& objectKey,
                            const std::string& upload, engine::RecordMode mode);
  assist::Error abortMultipartUploads(const std::string& bucket, const std::string& prefix);
  // Lists the uploads under the prefix and hands one job each to the pool.
  ListResult submitAbortTask(const std::string& bucket, const std::string& prefix, concurrent::Pool& pool,
                             progress::SingleBarChan* bar);
  assist::TimePoint recordStartFunc();

  std::string uploadId;  // -u

 private:
  template <class PagerT>
  ListResult walkUploads(PagerT& pager, const std::string& bucket, const std::string& prefix,
                         concurrent::Pool& pool, progress::SingleBarChan* bar);

  bool newVersion_;
  FeatureMap constraints_;
  FeatureMap globals_;
};

std::shared_ptr<Command> initAbort();
std::shared_ptr<Command> initAbortNew();

}  // namespace command
