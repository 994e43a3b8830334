// The chattri command: changes one attribute per run — the default storage
// class or the ACL of a bucket, or the storage class, the metadata or the ACL
// of one object, one object version, or every object (or version) under a
// prefix. It always runs on the v2 client line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assist/error.h"
#include "command/recursive.h"
#include "zek/model.h"

namespace command {

// The ACL document of -aclXml, as the user writes it.
struct AclGrantee {
  std::string ID;
  std::string Canned;
};
struct AclGrant {
  AclGrantee Grantee;
  std::string Permission;
  bool Delivered = false;
};
struct AclDocument {
  std::string OwnerID;
  std::vector<AclGrant> Grants;
};

// Reads an -aclXml text: the root must be "AccessControlPolicy"; the owner's
// ID and every Grant inside AccessControlList in document order. The error
// text is the parser's.
assist::Result<AclDocument> parseAccessControlPolicy(const std::string& text);
// The index of the first grant that names neither a grantee ID nor the
// group "Everyone" (both trimmed), or -1 when every grant names one.
int firstEmptyGrantee(const AclDocument& policy);
// The grants as the client sends them: a trimmed ID makes a canonical user,
// else a trimmed Canned "Everyone" the all-users group; the permission is
// upper-cased as written.
std::vector<zek::Grant> transGrants(const AclDocument& policy);

class ChattriCommand : public DefaultCommand {
 public:
  // The parts this command composes, in the order they refer to one another.
  ReportFiles reports_{*this};
  Recursion rec_{*this, reports_};

  ChattriCommand();

  void define() override;
  assist::Error action() override;
  void help() const override;

  bool setBucketStorageClass(const std::string& bucket);
  bool setObjectStorageClass(const std::string& bucket, const std::string& objectKey,
                             const std::string& objectVersionId, engine::RecordMode mode);
  bool setObjectMetadata(const std::string& bucket, const std::string& objectKey,
                         const std::string& objectVersionId, engine::RecordMode mode);
  bool setBucketAcl(const std::string& bucket);
  bool setObjectAcl(const std::string& bucket, const std::string& objectKey,
                    const std::string& objectVersionId, engine::RecordMode mode);
  // The recursive changes; `kind` picks the change.
  enum class Change { kStorageClass, kMetadata, kAcl };
  assist::Error setObjects(const std::string& bucket, const std::string& prefix, Change kind);
  // UnsupportedError (after printing why) when the bucket's service cannot
  // change the attributes of objects in place (the storage class or the
  // metadata, named by `what`): other S3-style servers lack the operation and
  // would take its request for an upload of an empty object.
  assist::Error isNewVersionBucket(const std::string& bucket, const char* what);
  assist::TimePoint recordStartFunc();

  // The options, as typed.
  std::string sc;         // -sc
  std::string acl;        // -acl
  bool version = false;   // -v
  std::string versionId;  // -versionId
  std::string aclXml;     // -aclXml
  std::string metadata;   // -meta
  std::string direct;     // -direct

 private:
  // The option check; false after printing the reason (or after the user
  // declined to wipe every grant, see declined_).
  bool checkParams(const std::string& objectKey);
  // A change of a bucket: `call` sends it; the lines tell that the `what`
  // was set ("Set the <what> successfully, request id [..]").
  bool bucketChange(const std::string& what,
                    const std::function<ReportFiles::ActionResult(zek::ZekClient& client)>& call);
  // A SetObjectMetadata call on one object, `fill` adding what changes;
  // the lines tell that its `what` was set to `value`.
  bool metadataChange(const std::string& bucket, const std::string& objectKey,
                      const std::string& objectVersionId, engine::RecordMode mode, const char* what,
                      const std::string& value,
                      const std::function<void(zek::SetObjectMetadataInput&)>& fill);
  // The owner ID of the ACL to send: the document's, else the target's current one.
  std::string ownerFor(const std::string& bucket, const std::string* objectKey,
                       const std::string& objectVersionId) const;

  std::string scValue_;
  std::string aclValue_;
  std::optional<AclDocument> aclDoc_;
  std::map<std::string, std::string> meta_;
  bool declined_ = false;
  FeatureMap constraints_;
  FeatureMap globals_;
};

std::shared_ptr<Command> initChattri();

}  // namespace command
