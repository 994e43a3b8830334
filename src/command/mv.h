// The `mv` command: moves one object, or every object under a prefix, from
// a cloud URL to a cloud URL. In a bucket with the file-system feature a
// move within the bucket is a rename on the service side; everywhere else
// it is a server-side copy followed by the deletion of the source. A local
// file moves into a bucket by an upload, an object into a local file by a
// download, each verified before its source is deleted.
//
// A source is deleted only after its destination holds the same object:
// after a successful copy made by this run, or, with -u, when the
// destination already has the source's size and ETag (or stored MD5). A
// move onto the object itself is refused, and so is a folder move whose
// destination lies inside the listed source prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "command/listing.h"
#include "command/transfer/transfer_command.h"

namespace progress {
class SingleBarChan;
}

namespace command {

// One side of a move.
struct ZekObjectCtx {
  std::string bucket;
  std::string key;
  std::string versionId;  // source side only
  std::string aclType;    // destination side only
  std::string storageClassType;
  engine::Metadata metadata;
  std::string objectSizeStr = "n/a";
  int64_t count = 1;                                       // progress units of the object in a folder move
  std::shared_ptr<const engine::MetaContext> metaContext;  // source attributes, null when unknown
};

// One move request; copied by value for every object of a folder move.
struct MoveRequestInput {
  ZekObjectCtx src;
  ZekObjectCtx dst;
  bool isPosix = false;    // the source bucket has the file-system feature enabled
  bool canRename = false;  // isPosix and one bucket
};

class MvCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};
  ParallelContext par_{*this, reports_, rec_};
  TransferCore core_{*this, reports_, rec_, par_};

  MvCommand();
  void define() override;
  assist::Error action() override;
  void help() const override;

  // The move of one named object.
  assist::Error moveWithoutRecursive(MoveRequestInput& input);
  // HEAD of the source, the destination's folder objects once the source is
  // found, then moveObjectWithMetaContext.
  engine::Outcome moveObject(std::shared_ptr<progress::SingleBarChan> barCh, engine::RecordMode recordMode,
                             MoveRequestInput input);
  // The per-object move; returns its outcome.
  engine::Outcome moveObjectWithMetaContext(const assist::Error& headErr,
                                            std::shared_ptr<progress::SingleBarChan> barCh,
                                            engine::RecordMode recordMode, const MoveRequestInput& input);

  // The folder moves (mv_folder.cpp).
  assist::Error moveIfCanRename(const MoveRequestInput& input);
  assist::Error movePosixDir(const MoveRequestInput& input, const std::string& newKey);
  // The move by listing; the destination's folder objects are written once
  // the listing found an object to move, before its move.
  assist::Error moveDir(const MoveRequestInput& input);
  // Deletes the folder objects under the source prefix that a listing shows
  // empty, deepest first; the first listing error, if any.
  assist::Error cleanEmptyDir(const std::string& bucket, const std::string& prefix,
                              std::atomic<int64_t>* deleted);

  // The listing prefix of a folder move and the part cut from each listed
  // key before it joins the destination prefix.
  static std::string relativePrefixOf(const std::string& srcKey, bool flatMode);

 private:
  struct StepOutcome {
    int status = 0;
    std::string requestId;
    assist::Error err;
  };
  // None to move; else the final outcome.
  std::optional<engine::Outcome> checkCloudUrlIfChange(const assist::Error& headErr,
                                                       progress::SingleBarChan* barCh,
                                                       engine::RecordMode recordMode, const std::string& vs,
                                                       const MoveRequestInput& input);
  engine::Outcome moveDryRun(const std::string& vs, progress::SingleBarChan* barCh,
                             engine::RecordMode recordMode, const assist::Error& headErr,
                             const MoveRequestInput& input);
  StepOutcome doMove(std::shared_ptr<progress::SingleBarChan> barCh, const std::string& vs,
                     const MoveRequestInput& input);
  // Deletes the source; on a refusal (status 300 or more) a copy made by
  // this run (`copiedNow`, of version `copyVersionId`) is deleted again.
  StepOutcome cleanSource(const std::string& vs, const MoveRequestInput& input, bool copiedNow,
                          const std::string& copyVersionId);
  StepOutcome doRename(progress::SingleBarChan* barCh, const MoveRequestInput& input);
  engine::Outcome recordMoveRate(const std::string& vs, const assist::Error& err, int64_t cost, int status,
                                 const std::string& requestId, const MoveRequestInput& input,
                                 engine::RecordMode recordMode);

  FeatureMap constraints_;
  FeatureMap globals_;
};

std::shared_ptr<Command> initMv();

}  // namespace command
