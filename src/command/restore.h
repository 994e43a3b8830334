// The restore command: asks the service to make archived objects readable
// again for some days, for one object, one version, or every archived object
// (or version) under a prefix.
//
// initRestore runs on the v2 client line, initRestoreNew on the v3 line
// (taken while the global feature useNewVersion is on); options, screens,
// console texts and report lines are the same.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"
#include "command/recursive_v3.h"

namespace command {

class RestoreCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};

  explicit RestoreCommand(bool newVersion);

  void define() override;
  assist::Error action() override;
  void help() const override;

  // One restore request; mode as in simpleAction (Console a single object,
  // Both a single object with -fr, Report a job of a recursive run). True
  // when the service accepted it.
  bool restoreObject(const std::string& bucket, const std::string& objectKey,
                     const std::string& objectVersionId, engine::RecordMode mode);
  // The recursive run over a prefix.
  assist::Error restoreObjects(const std::string& bucket, const std::string& prefix);
  // Lists the archived objects (or versions) and hands one job each to the pool.
  ListResult submitRestoreTask(const std::string& bucket, const std::string& prefix, concurrent::Pool& pool,
                               progress::SingleBarChan* bar);
  assist::TimePoint recordStartFunc();

  // Whether the recursive run takes an entry of this storage class.
  bool isArchived(const std::string& storageClass) const;

  // The options.
  int days = 1;           // -d
  std::string tier;       // -t, as typed
  bool version = false;   // -v
  std::string versionId;  // -versionId

 private:
  bool checkOptions();

  bool newVersion_;
  std::string mappedTier_;  // the service value of -t (empty for an empty -t)
  FeatureMap constraints_;
  FeatureMap globals_;
};

std::shared_ptr<Command> initRestore();
std::shared_ptr<Command> initRestoreNew();

}  // namespace command
