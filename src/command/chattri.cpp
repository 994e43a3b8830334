/*
 * Changes one property, the storage class, the ACL or the metadata, of a bucket, of one object or
 * of the objects under a prefix. action() gives rec_ a set of callbacks; the key check among them,
 * checkParams, parses the options into members that the change methods read later, so it has to
 * run before them. Bucket changes are sent and reported by bucketChange. Object changes go through
 * reports_.objectAction, one at a time or from the tasks of a recursive listing. An ACL given as
 * XML takes the place of a named ACL wherever aclDoc_ is set.
 */
#include "command/chattri.h"

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

#include "assist/gofmt.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/result.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using engine::getErrorInfo;

using assist::Error;
using assist::ExecutedError;
using assist::UnsupportedError;

using engine::RecordMode;

namespace {

// An element name without its namespace prefix: the document is read by
// local names.
std::string localName(const pugi::xml_node& node) {
  // "a:Grant" gives "Grant"; a name without a colon is returned whole.
  const std::string name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match. Without one it returns a null node,
// which pugixml lets callers walk like an empty one, so textOf(child(...)) yields an empty string
// for a missing element and needs no test.
pugi::xml_node child(const pugi::xml_node& parent, const char* name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && localName(n) == name) return n;
  }
  return {};
}

// The character data of an element (its text and CDATA children).
std::string textOf(const pugi::xml_node& node) {
  std::string out;
  // Pieces are joined in document order and nested elements are passed over: the text "ab"
  // followed by a CDATA section "cd" gives "abcd".
  for (pugi::xml_node n = node.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  }
  return out;
}

// Accepts only the listed spellings once outer blanks are removed. Empty text, "yes" or "tRUE" is
// an error and does not count as false, so a caller can tell a bad value from a negative one.
assist::Result<bool> parseBool(const std::string& raw) {
  const std::string text = assist::TrimSpace(raw);
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return Error::New(assist::Sprintf("strconv.ParseBool: parsing \"%s\": invalid syntax", text));
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

const char* const kStandardHeaders[] = {"Cache-Control",    "Content-Disposition",
                                        "Content-Encoding", "Content-Language",
                                        "Expires",          "Content-Type"};

}  // namespace

// ---- The ACL document and the metadata text ------------------------------------

assist::Result<AclDocument> parseAccessControlPolicy(const std::string& text) {
  // Only the root name is enforced. Missing elements leave their fields empty and unknown ones are
  // ignored, so the rules on grantees are left to firstEmptyGrantee. The first error ends the
  // parse and no partial document is returned.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_string(text.c_str());
  if (!parsed) return Error::New(parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return Error::New("EOF");
  if (localName(root) != "AccessControlPolicy") {
    return Error::New(
        assist::Sprintf("expected element type <AccessControlPolicy> but have <%s>", localName(root)));
  }
  AclDocument policy;
  // Without an owner in the text OwnerID stays empty, and ownerFor later takes the owner from the
  // target's current ACL.
  if (pugi::xml_node owner = child(root, "Owner")) policy.OwnerID = textOf(child(owner, "ID"));
  // A missing list and an empty list both end as zero grants, which checkParams treats as a
  // request to remove them all.
  if (pugi::xml_node list = child(root, "AccessControlList")) {
    for (pugi::xml_node g = list.first_child(); g; g = g.next_sibling()) {
      if (g.type() != pugi::node_element || localName(g) != "Grant") continue;
      AclGrant grant;
      if (pugi::xml_node grantee = child(g, "Grantee")) {
        grant.Grantee.ID = textOf(child(grantee, "ID"));
        grant.Grantee.Canned = textOf(child(grantee, "Canned"));
      }
      grant.Permission = textOf(child(g, "Permission"));
      if (pugi::xml_node delivered = child(g, "Delivered")) {
        // An element that is present but holds no valid boolean refuses the whole document; an
        // absent one leaves the field at its initial value.
        auto value = parseBool(textOf(delivered));
        if (!value.ok()) return value.error();
        grant.Delivered = *value;
      }
      policy.Grants.push_back(std::move(grant));
    }
  }
  return policy;
}

// Returns the zero-based index of the first grant with a blank ID and a canned value other than
// "Everyone", or -1 if there is none, as for an empty list. With an ID "a" in the first grant and
// only blanks in the second it returns 1, which checkParams prints as grant [2].
int firstEmptyGrantee(const AclDocument& policy) {
  for (size_t i = 0; i < policy.Grants.size(); ++i) {
    const AclGrantee& grantee = policy.Grants[i].Grantee;
    if (assist::TrimSpace(grantee.ID).empty() && assist::TrimSpace(grantee.Canned) != "Everyone") {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Expects a document that firstEmptyGrantee has passed, since a grant with neither an ID nor
// "Everyone" would get no grantee type here. If both are given the ID wins.
std::vector<zek::Grant> transGrants(const AclDocument& policy) {
  std::vector<zek::Grant> grants;
  grants.reserve(policy.Grants.size());
  for (const AclGrant& source : policy.Grants) {
    zek::Grant grant;
    const std::string id = assist::TrimSpace(source.Grantee.ID);
    if (!id.empty()) {
      grant.Grantee.Type = zek::GranteeUser;
      grant.Grantee.ID = id;
    } else if (assist::TrimSpace(source.Grantee.Canned) == "Everyone") {
      grant.Grantee.Type = zek::GranteeGroup;
      grant.Grantee.URI = zek::GroupAllUsers;
    }
    // The permission may be written in any case in the XML: "full_control" is sent as
    // "FULL_CONTROL".
    grant.Permission = upper(source.Permission);
    grants.push_back(std::move(grant));
  }
  return grants;
}

// ---- The command -----------------------------------------------------------------

ChattriCommand::ChattriCommand() {
  key = "chattri";
  usage = std::string("cloud_url [options...]");
  description = "set bucket or object properties";
  std::tie(constraints_, globals_) = getFeatureConstrains(key);
}

void ChattriCommand::define() {
  rec_.init();
  defineOptions(*flagSet, {&reports_, &rec_},
                {Option::Recursive, Option::Force, Option::Jobs, Option::ForceRecord, Option::Out});
  definePayer(*flagSet, *this, globals_);
  flagSet->Bool("v", &version, false);
  // The empty defaults carry meaning: checkParams and action() tell which property was asked for
  // by which of these strings is not empty, so an option given with an empty value counts as not
  // given.
  flagSet->String("acl", &acl, "");
  flagSet->String("aclXml", &aclXml, "");
  defineVersionId(*flagSet, versionId);
  flagSet->String("meta", &metadata, "");
  flagSet->String("direct", &direct, "");
  StringFlagSet(*flagSet, constraints_, &sc, "sc", "");
}

void ChattriCommand::help() const {
  const PrinterWrapper printer = GetCurrentPrinter();
  const std::string tail = commonSyntaxTail(globals_);
  // The -sc part depends on constraints_, so it is built once and placed in all three syntax
  // lines; the option entry further down is printed under the same constraints.
  const std::string scTail = CommonSyntaxWithFeatureParams(constraints_, {{"sc", "-sc=xxx"}});
  printer.Printf("Summary:");
  printf("%2s%s", "", printer.Sprintf(description));
  printf("");
  printf("");
  printer.Printf("Syntax 1:");
  printf("%2s%s", "",
         "zektool chattri zek://bucket [-acl=xxx] [-aclXml=xxx]" + scTail + " [-config=xxx]" + tail);
  printf("");
  printer.Printf("Syntax 2:");
  printf("%2s%s", "",
         "zektool chattri zek://bucket/key [-acl=xxx] [-aclXml=xxx] [-versionId=xxx] [-fr] [-o=xxx]" +
             scTail + " [-config=xxx]" + tail);
  printf("");
  printer.Printf("Syntax 3:");
  printf("%2s%s", "",
         "zektool chattri zek://bucket/[prefix] -r [-f] [-v]" + scTail +
             " [-acl=xxx] [-aclXml=xxx] [-o=xxx] [-j=1] [-config=xxx]" + tail);
  printf("");
  printer.Printf("Options:");
  const auto entry = [&](const std::string& option, const std::string& text) {
    printOptionEntry(printer, option, text);
  };
  entry("-r", "batch set the properties of objects by prefix");
  entry("-f", "force mode, the progress will not be suspended while an object is to be changed");
  entry("-v", "batch set properties of versions of objects by prefix");
  entry(
      "-j=1",
      "the maximum number of concurrent jobs for setting object properties, the default value can be set in "
      "the config file");
  PrintfWithFeatureParams(
      printer, "-sc=xxx",
      "the storage class that can be specified for a bucket or objects, possible values are "
      "[standard|warm|cold]",
      "sc", constraints_);
  entry("-acl=xxx",
        "the ACL that can be specified for a bucket or objects, possible values are "
        "[private|public-read|public-read-write] for a bucket or "
        "[private|public-read|public-read-write|bucket-owner-full-control] for objects");
  entry("-aclXml=xxx", "Bucket or object ACL, in XML format");
  entry("-fr", "force to generate the record files when setting the properties of a single object");
  entry("-versionId=xxx", "the version ID of the object to be made change upon");
  entry("-o=xxx", "the output dir, used to record the results for setting object properties");
  entry("-config=xxx", "the path to the custom config file when running this command");
  commandCommonHelp(printer, globals_);
  commandRequestPayerHelp(printer, globals_);
}

// Checks the options against the target and stores the results in scValue_, aclValue_, aclDoc_ and
// meta_. An empty objectKey without -r means the bucket itself. A false return stands for refused
// options or for a declined question; declined_ tells the two apart.
bool ChattriCommand::checkParams(const std::string& objectKey) {
  // The comparisons add up as 0 or 1 each: no option gives 0, -sc together with -acl gives 2, and
  // both are refused. Later code relies on this and tests the options one after another without
  // looking for a second one.
  const int given = !sc.empty() + !acl.empty() + !aclXml.empty() + !metadata.empty();
  if (given != 1) {
    printf("Error: Invalid options, must provide only one of [sc|acl|aclXml|meta]");
    return false;
  }
  if (!getRequestPayerType(payer).ok) return false;
  // Under -r the target is a set of objects even when the prefix is empty, so the object rules
  // apply to it.
  const bool onObjects = !objectKey.empty() || rec_.recursive;
  if (!sc.empty()) {
    const TypeCheck checked = getStorageClassType(sc);
    if (!checked.ok) return false;
    scValue_ = checked.value;
  }
  if (!acl.empty()) {
    // Buckets and objects accept different named ACLs, hence two checkers. Their result goes into
    // aclValue_, which is what gets sent; the typed text is not used again.
    const TypeCheck checked = onObjects ? getObjectAclType(acl) : getBucketAclType(acl);
    if (!checked.ok) return false;
    aclValue_ = checked.value;
  }
  if (!aclXml.empty()) {
    auto parsed = parseAccessControlPolicy(aclXml);
    if (!parsed.ok()) {
      printf("Error: aclXml is not in well-format, %s", parsed.error().Text());
      return false;
    }
    // A grant without a grantee is refused by the service or, worse, taken as
    // some other principal: say so before anything is sent.
    if (const int index = firstEmptyGrantee(*parsed); index >= 0) {
      printf(
          "Error: aclXml is not in well-format, the grantee of grant [%d] has neither an ID nor the canned "
          "value [Everyone]",
          index + 1);
      return false;
    }
    // Stored only after the grantee check, as transGrants depends on it. From here on a set
    // aclDoc_ also tells the ACL methods to send the document and not aclValue_.
    aclDoc_ = std::move(*parsed);
  }
  if (!metadata.empty()) {
    // The value goes into the request as typed, so it must match one of the two words exactly. It
    // is looked at only together with -meta; a storage class change uses a fixed directive.
    if (direct != "REPLACE_NEW" && direct != "REPLACE") {
      printf(
          "Error: Invalid options, must provide [meta&direct] together and direct value must provide only "
          "one of "
          "[REPLACE_NEW|REPLACE]");
      return false;
    }
    auto parsed = parseMetadata(metadata, false);
    if (!parsed) {
      printf("Error: Invalid metadata [%s]", metadata);
      return false;
    }
    meta_ = std::move(*parsed);
    // Buckets carry no metadata: a run that would send nothing must not
    // report a change.
    if (!onObjects) {
      printf("Error: Invalid options, metadata can only be set on objects, specify a key or use -r");
      return false;
    }
  }
  if (aclDoc_ && aclDoc_->Grants.empty() && !rec_.force) {
    // An empty grant list removes every grant of the target, the owner's own
    // access included.
    if (!confirm("The aclXml contains no grant, every grant of the target will be removed. Do you want to "
                 "continue? Please input (y/n) to confirm:")) {
      // The false below looks the same to the caller as a refused option. This flag lets action()
      // end the run without an error when the user answered no.
      declined_ = true;
      return false;
    }
  }
  return true;
}

// Finds the owner to send with a document: the one it names, otherwise the owner in the target's
// current ACL. A null objectKey selects the bucket. aclDoc_ must be set, which callers ensure by
// calling this only in their document branch. When the XML has no owner, a recursive run makes
// this lookup for each object it changes.
std::string ChattriCommand::ownerFor(const std::string& bucket, const std::string* objectKey,
                                     const std::string& objectVersionId) const {
  std::string owner = assist::TrimSpace(aclDoc_->OwnerID);
  if (!owner.empty()) return owner;
  auto client = getMainClient();
  if (!client) return owner;
  if (objectKey == nullptr) {
    std::vector<zek::extensionOptions> extensions;
    if (!payer.empty()) extensions.push_back(zek::setHeaderPrefix("request-payer", payer));
    auto output = client->GetBucketAcl(bucket, extensions);
    // A failed lookup is not reported here: the owner stays empty, and the outcome shown to the
    // user is that of the set request that follows.
    return output.ok() ? output->Owner.ID : owner;
  }
  zek::GetObjectAclInput input;
  input.Bucket = bucket;
  input.Key = *objectKey;
  input.VersionId = objectVersionId;
  input.RequestPayer = payer;
  auto output = client->GetObjectAcl(input);
  return output.ok() ? output->Owner.ID : owner;
}

assist::TimePoint ChattriCommand::recordStartFunc() {
  return reports_.recordStartObjects("version id");
}

// Gate for the changes sent with SetObjectMetadata, which covers storage class and metadata but
// not ACLs. It returns an error both for a version that is too low and for one that could not be
// found out; `what` only completes the message.
Error ChattriCommand::isNewVersionBucket(const std::string& bucket, const char* what) {
  const std::string serviceVersion = rec_.checkBucketVersion(bucket);
  if (serviceVersion == "unknown") {
    printf(
        "Error: Bucket [%s] cannot support setObjectMetadata interface, due to check zek version failed, "
        "skip the %s action",
        bucket, what);
    return UnsupportedError;
  }
  if (!engine::bucketVersionAtLeast(serviceVersion, "3.0")) {
    printf("Error: Bucket [%s] cannot support setObjectMetadata interface, skip the %s action", bucket, what);
    return UnsupportedError;
  }
  return Error();
}

// ---- Bucket changes --------------------------------------------------------------

namespace {

// A success line printed and logged; the log line may differ.
void printSuccess(const std::string& printed, const std::string& logged) {
  // The text is passed as an argument and not as the format, because an object key in it may
  // contain a percent sign.
  printf("%s", printed);
  assist::DoLog(assist::Level::INFO, "%s", logged);
}

}  // namespace

// Common frame of the bucket changes: takes the client, runs the call and reports the reply.
// `what` has to fit both sentences, so "acl of bucket [b] to [private]" becomes "Set the acl of
// bucket [b] to [private] failed" or "... successfully, request id [...]".
bool ChattriCommand::bucketChange(
    const std::string& what, const std::function<ReportFiles::ActionResult(zek::ZekClient& client)>& call) {
  auto client = getMainClient();
  // A missing client is turned into a failed reply, so it takes the same reporting path as an
  // error from the service.
  const ReportFiles::ActionResult reply =
      client ? call(*client)
             : ReportFiles::ActionResult{"", Error::New("the storage client is not initialised")};
  if (reply.err) {
    logError(reply.err, assist::Level::INFO, assist::Sprintf("Set the %s failed", what));
    return false;
  }
  const std::string line = assist::Sprintf("Set the %s successfully, request id [%s]", what, reply.result);
  printSuccess(line, line);
  return true;
}

bool ChattriCommand::setBucketStorageClass(const std::string& bucket) {
  return bucketChange(assist::Sprintf("default storage class of bucket [%s] to [%s]", bucket, sc),
                      [&](zek::ZekClient& client) {
                        zek::SetBucketStoragePolicyInput input;
                        input.Bucket = bucket;
                        // The request carries the checked value, while the message above shows the
                        // word the user typed.
                        input.StorageClass = scValue_;
                        input.RequestPayer = payer;
                        return reports_.replyOf(client.SetBucketStoragePolicy(input));
                      });
}

bool ChattriCommand::setBucketAcl(const std::string& bucket) {
  // With a document there is no single value to name, so the message stops after the bucket.
  const std::string what = aclDoc_ ? assist::Sprintf("acl of bucket [%s]", bucket)
                                   : assist::Sprintf("acl of bucket [%s] to [%s]", bucket, aclValue_);
  return bucketChange(what, [&](zek::ZekClient& client) {
    zek::SetBucketAclInput input;
    input.Bucket = bucket;
    input.RequestPayer = payer;
    // Either owner and grants or a named ACL is filled in, never both. The owner lookup may send a
    // request of its own before this one.
    if (aclDoc_) {
      input.Owner.ID = ownerFor(bucket, nullptr, "");
      input.Grants = transGrants(*aclDoc_);
    } else {
      input.ACL = aclValue_;
    }
    return reports_.replyOf(client.SetBucketAcl(input));
  });
}

// ---- Object changes --------------------------------------------------------------

namespace {

// The lines of setting the `what` of one object to `value`: the printed
// lines name the version, the logged success line does not.
ReportFiles::ResultCallback setLines(const char* what, const std::string& bucket,
                                     const std::string& objectKey, const std::string& objectVersionId,
                                     const std::string& value) {
  // Captures by copy, so the callback stays usable after this function has returned. `what` is
  // copied as a pointer only and must outlive the callback, which the string literals passed by
  // the callers do.
  return [=](int64_t, const std::string& requestId, const Error& err) {
    const std::string object = ReportFiles::objectText(objectKey, "");
    const std::string target = ReportFiles::objectText(objectKey, objectVersionId);
    if (err) {
      logError(
          err, assist::Level::INFO,
          assist::Sprintf("Set the %s of %s in the bucket [%s] to [%s] failed", what, target, bucket, value));
      return;
    }
    const char* success = "Set the %s of %s in the bucket [%s] to [%s] successfully, request id [%s]";
    printSuccess(assist::Sprintf(success, what, target, bucket, value, requestId),
                 assist::Sprintf(success, what, object, bucket, value, requestId));
  };
}

}  // namespace

// Shared path of the storage class and metadata changes, which use the same service call and
// differ only in what `fill` sets. `value` is just the text for the messages; the values really
// sent come from `fill`.
bool ChattriCommand::metadataChange(const std::string& bucket, const std::string& objectKey,
                                    const std::string& objectVersionId, RecordMode mode, const char* what,
                                    const std::string& value,
                                    const std::function<void(zek::SetObjectMetadataInput&)>& fill) {
  // The client is fetched and the input built anew on each call, so one invocation leaves nothing
  // behind for the next. The lambda refers to this call's parameters and must not be kept once it
  // returns.
  auto request = [&](int* statusCode) -> ReportFiles::ActionResult {
    auto client = getMainClient();
    if (!client) return {"", Error::New("the storage client is not initialised")};
    zek::SetObjectMetadataInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.VersionId = objectVersionId;
    input.RequestPayer = payer;
    // Runs after the common fields are set, so a `fill` must leave bucket, key, version and payer
    // alone.
    fill(input);
    return reports_.replyOf(client->SetObjectMetadata(input), statusCode);
  };
  return reports_.objectAction(mode, bucket, objectKey, reports_.versionField(objectVersionId), request,
                               getErrorInfo, setLines(what, bucket, objectKey, objectVersionId, value));
}

bool ChattriCommand::setObjectStorageClass(const std::string& bucket, const std::string& objectKey,
                                           const std::string& objectVersionId, RecordMode mode) {
  return metadataChange(bucket, objectKey, objectVersionId, mode, "storage class", sc,
                        [this](zek::SetObjectMetadataInput& input) {
                          input.StorageClass = scValue_;
                          input.MetadataDirective = "REPLACE_NEW";
                        });
}

bool ChattriCommand::setObjectMetadata(const std::string& bucket, const std::string& objectKey,
                                       const std::string& objectVersionId, RecordMode mode) {
  return metadataChange(bucket, objectKey, objectVersionId, mode, "metadata", metadata,
                        [this](zek::SetObjectMetadataInput& input) {
                          input.MetadataDirective = direct;
                          // Splits meta_ into standard HTTP headers and user metadata. meta_ is
                          // not moved from, because a recursive run needs it again for the next
                          // object.
                          auto [headers, userMeta] = zek::GetHttpHeader(meta_);
                          // The cast assigns only the HttpHeader base of the input, so members
                          // declared in the input type itself, such as the object key, keep their
                          // values.
                          static_cast<zek::HttpHeader&>(input) = headers;
                          input.Metadata = std::move(userMeta);
                        });
}

// Does not go through metadataChange because it uses another service call and needs no version
// gate. The request is built in the same way, with the document or the named ACL chosen as for
// buckets.
bool ChattriCommand::setObjectAcl(const std::string& bucket, const std::string& objectKey,
                                  const std::string& objectVersionId, RecordMode mode) {
  auto request = [&](int* statusCode) -> ReportFiles::ActionResult {
    auto client = getMainClient();
    if (!client) return {"", Error::New("the storage client is not initialised")};
    zek::SetObjectAclInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.VersionId = objectVersionId;
    input.RequestPayer = payer;
    if (aclDoc_) {
      input.Owner.ID = ownerFor(bucket, &objectKey, objectVersionId);
      input.Grants = transGrants(*aclDoc_);
    } else {
      input.ACL = aclValue_;
    }
    return reports_.replyOf(client->SetObjectAcl(input), statusCode);
  };
  // Fills the last slot of the messages: " to [private]" for -acl=private, nothing for a document,
  // so one format serves both.
  const std::string aclPart = aclDoc_ ? std::string() : assist::Sprintf(" to [%s]", aclValue_);
  // Unlike setLines this captures by reference, including aclPart, so it is valid only until this
  // method returns.
  auto lines = [&](int64_t, const std::string& requestId, const Error& err) {
    if (err) {
      logError(err, assist::Level::INFO,
               assist::Sprintf("Set the acl of object [%s] in the bucket [%s]%s failed", objectKey, bucket,
                               aclPart));
      return;
    }
    const std::string line =
        objectVersionId.empty()
            ? assist::Sprintf("Set the acl of object [%s] in the bucket [%s]%s successfully, request id [%s]",
                              objectKey, bucket, aclPart, requestId)
            : assist::Sprintf(
                  "Set the acl of object [%s] with version id [%s] in the bucket [%s]%s successfully, "
                  "request id "
                  "[%s]",
                  objectKey, objectVersionId, bucket, aclPart, requestId);
    printSuccess(line, line);
  };
  return reports_.objectAction(mode, bucket, objectKey, reports_.versionField(objectVersionId), request,
                               getErrorInfo, lines);
}

// ---- Recursive changes -----------------------------------------------------------

Error ChattriCommand::setObjects(const std::string& bucket, const std::string& prefix, Change kind) {
  const char* actionName = kind == Change::kStorageClass ? "change the storage class"
                           : kind == Change::kMetadata   ? "set the metadata of object"
                                                         : "change the acl";
  const char* listFailure =
      kind == Change::kStorageClass ? "\nList objects in the bucket [%s] to change the storage "
                                      "class failed"
      : kind == Change::kMetadata   ? "\nList objects in the bucket [%s] to set the object "
                                      "metadata failed"
                                    : "\nList objects in the bucket [%s] to change the acl failed";
  // Captures by copy, since it is copied again into the listing callback below and may be called
  // from pool tasks; it then needs nothing of this stack frame but the command object, which has
  // to outlive the tasks.
  auto change = [this, kind](const std::string& b, const std::string& k, const std::string& v) {
    switch (kind) {
      case Change::kStorageClass:
        return setObjectStorageClass(b, k, v, RecordMode::Report);
      case Change::kMetadata:
        return setObjectMetadata(b, k, v, RecordMode::Report);
      case Change::kAcl:
        // Leaves the switch for the ACL call below it, so the function has a return on every path.
        break;
    }
    return setObjectAcl(b, k, v, RecordMode::Report);
  };
  // Objects already in the target storage class are left out.
  const bool skipSame = kind == Change::kStorageClass;
  // Both filters stay empty for metadata and ACL changes, where the listing gives no value to
  // compare with.
  Recursion::ContentFilter skipContent;
  Recursion::VersionFilter skipVersion;
  if (skipSame) {
    // Compared with scValue_, the value a request would send, and not with the word typed for -sc.
    skipContent = [this](const zek::Content& content) { return content.StorageClass == scValue_; };
    skipVersion = [this](const zek::Version& entry) { return entry.StorageClass == scValue_; };
  }
  // With -v the listing supplies the version id of each entry. Without it objects are listed and
  // the change gets an empty version id, as for a single object without -versionId.
  auto list = [&](concurrent::Pool& pool, progress::SingleBarChan* bar) {
    if (version) {
      return rec_.submitListVersionsTask(bucket, prefix, actionName, pool, bar, change, skipVersion, nullptr,
                                         false);
    }
    return rec_.submitListObjectsTask(
        bucket, prefix, actionName, pool, bar,
        [change](const std::string& b, const std::string& k) { return change(b, k, ""); }, skipContent);
  };
  return rec_.recursiveAction(
      bucket, prefix, list,
      [&](const Error& err) { logError(err, assist::Level::ERROR, assist::Sprintf(listFailure, bucket)); },
      [this] { return recordStartFunc(); }, true);
}

// ---- The action --------------------------------------------------------------------

Error ChattriCommand::action() {
  // Drops what an earlier run of the same command object parsed. A leftover aclDoc_ would be sent
  // in place of a new -acl value, because the ACL methods test it first.
  declined_ = false;
  aclDoc_.reset();
  meta_.clear();
  auto keyCheck = [this](const std::string& objectKey) { return checkParams(objectKey); };
  auto bucketAction = [this](const std::string& bucket) -> Error {
    // Starts as true, but one of the branches is expected to set it: checkParams refuses -meta
    // when the target is a bucket.
    bool done = true;
    if (!sc.empty()) {
      done = setBucketStorageClass(bucket);
    } else if (!acl.empty() || !aclXml.empty()) {
      done = setBucketAcl(bucket);
    }
    return done ? Error() : ExecutedError;
  };
  auto single = [this](const std::string& bucket, const std::string& objectKey, RecordMode mode) -> Error {
    bool done = false;
    if (!sc.empty()) {
      // The gate comes before the change, so a bucket that does not support the call gets one
      // clear message and no change request.
      if (Error gate = isNewVersionBucket(bucket, "storage class")) return gate;
      done = setObjectStorageClass(bucket, objectKey, versionId, mode);
    } else if (!metadata.empty()) {
      if (Error gate = isNewVersionBucket(bucket, "metadata")) return gate;
      done = setObjectMetadata(bucket, objectKey, versionId, mode);
    } else {
      // Only the two ACL options are left here, since checkParams lets exactly one of the four
      // through.
      done = setObjectAcl(bucket, objectKey, versionId, mode);
    }
    return done ? Error() : ExecutedError;
  };
  auto prefixAction = [this](const std::string& bucket, const std::string& prefix) -> Error {
    if (!sc.empty()) {
      // Asked once for the bucket before anything is listed, so an unsupported bucket ends the run
      // at once and not with one failure per object.
      if (Error gate = isNewVersionBucket(bucket, "storage class")) return gate;
      return setObjects(bucket, prefix, Change::kStorageClass);
    }
    if (!metadata.empty()) {
      if (Error gate = isNewVersionBucket(bucket, "metadata")) return gate;
      return setObjects(bucket, prefix, Change::kMetadata);
    }
    return setObjects(bucket, prefix, Change::kAcl);
  };
  Error err = rec_.chooseAction(keyCheck, bucketAction, nullptr, single, prefixAction,
                                [this] { return recordStartFunc(); });
  // The user chose to keep the target's grants: nothing was asked of the service.
  if (declined_) return Error();
  return err;
}

std::shared_ptr<Command> initChattri() {
  return std::make_shared<ChattriCommand>();
}

}  // namespace command
