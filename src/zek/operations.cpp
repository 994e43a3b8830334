// The operations of ZekClient. Each is one Operation: its action name and
// method, where it goes, the request fill that adjusts what the input record
// serialised, and the reply parse that reads the output fields carried in
// headers. One runner does the rest for all of them.
#include <algorithm>
#include <string>

#include "assist/strings.h"
#include "wire/consts.h"
#include "wire/log.h"
#include "zek/client.h"
#include "zek/convert.h"
#include "zek/model.h"

namespace zek {

using assist::Error;
using assist::Result;
using wire::BaseModel;
using wire::Body;
using wire::HeaderMap;
using wire::ParamMap;

// Says which names the runner insists on: none for kService, a bucket that is not blank for
// kBucket, and both bucket and key for kObject. The test runs after the fill, on the request's
// names.
enum class Scope { kService, kBucket, kObject };

// The request of one operation call as the fill sees it.
struct OperationRequest {
  // Copied from the input by the runner, so a fill can change the names without touching the
  // caller's record.
  std::string bucket;
  std::string key;
  ParamMap params;
  HeaderMap headers;
  Body body;
  // Passed to send with the body. It stays true unless capBody finds a reader that cannot be
  // rewound, so a fill that installs a stream has to set it as well.
  bool repeatable = true;
};

// One row of the table below. Rows are constexpr and initialised by position, so the field order
// is fixed by every row. The hooks are plain function pointers, so a lambda used here must not
// capture; a null hook is skipped.
template <class Input, class Output>
struct Operation {
  const char* action;
  const char* method;
  Scope scope;
  // Handed to send with the output. The bucket policy row is the one that sets it to false.
  bool xmlResult = true;
  // Checks the input and adjusts the serialised request; an error ends the
  // call before anything is sent.
  Error (*fill)(const ZekClient& client, const Input& input, OperationRequest& request) = nullptr;
  // Reads the output's fields from the reply headers (and the input).
  void (*parse)(const ZekClient& client, const Input& input, Output& output) = nullptr;
};

namespace {

// Whether the body can be sent again after a failed attempt.
bool isRepeatable(const Body& body) {
  // Text, bytes and an empty body are held in memory, so each attempt can start from the
  // beginning. Only a reader is used up by being sent.
  if (body.kind != Body::Kind::kReader) return true;
  // A null reader has nothing to consume and counts as repeatable; any other must be able to go
  // back to its start.
  return body.reader == nullptr || wire::canRewind(body.reader.get());
}

// A content type from the key's extension when the request has none.
void completeContentType(OperationRequest& request) {
  // A Content-Type that is already present wins, whatever it holds. Without a key there is no
  // extension to look at.
  if (request.headers.count("Content-Type") || request.key.empty()) return;
  auto [type, found] = wire::GetContentType(request.key);
  // An extension the lookup does not know leaves the header out instead of sending a guessed type.
  if (found) request.headers["Content-Type"] = {type};
}

// Caps the body at `count` bytes (count > 0): an in-memory body is cut, a
// stream is wrapped once in a LimitedReader. The body is repeatable as it
// was given.
void capBody(OperationRequest& request, int64_t count) {
  Body& body = request.body;
  // Judged before the wrapping below, so that the question is put to the reader as given, and
  // before the early return, so that an uncapped body gets its flag too.
  request.repeatable = isRepeatable(body);
  // Zero or a negative count means no cap: the whole body is sent.
  if (count <= 0) return;
  if (body.kind == Body::Kind::kText || body.kind == Body::Kind::kBytes) {
    // The count is an upper bound, not an exact size: with a count of 4, ten bytes are cut to
    // four, while three bytes stay three and are not padded.
    if (static_cast<int64_t>(body.data.size()) > count) body.data.resize(static_cast<size_t>(count));
    return;
  }
  // A reader that is already a LimitedReader keeps its own limit. The wrapper replaces only the
  // request's pointer and goes on reading from the same underlying stream.
  if (body.kind == Body::Kind::kReader && body.reader &&
      dynamic_cast<wire::LimitedReader*>(body.reader.get()) == nullptr) {
    body.reader = std::make_shared<wire::LimitedReader>(body.reader, count);
  }
}

// Applying it twice changes nothing: "docs" becomes "docs/", and "docs/" stays as it is. The fill
// and the parse of one operation can therefore each call it and agree on the key.
std::string withSlash(const std::string& key) {
  return assist::HasSuffix(key, "/") ? key : key + "/";
}

// A default Error means success and tests as false, so a fill can return this result directly or
// test it and go on.
Error needUploadId(const std::string& uploadId) {
  return uploadId.empty() ? Error::New("UploadId is empty") : Error();
}

// The bucket is tested first, so when both are missing the bucket is the one reported. Trimming
// serves the test alone; the names themselves are not changed.
Error needCopySource(const std::string& bucket, const std::string& key) {
  if (assist::TrimSpace(bucket).empty()) return Error::New("Source bucket is empty");
  if (assist::TrimSpace(key).empty()) return Error::New("Source key is empty");
  return Error();
}

// Works the address out from the configured endpoint instead of reading it from the reply: bucket
// "b" and key "a/c.txt" give the endpoint followed by "/b/a/c.txt".
std::string objectUrl(const ZekClient& client, const std::string& bucket, const std::string& key) {
  return client.conf().endpoint + "/" + bucket + "/" + key;
}

// A reply parse that reads only the output's headers.
template <auto ParseHeaders>
void headersParse(const ZekClient&, const auto&, auto& output) {
  // ParseHeaders is a template argument, so each instantiation is an ordinary function whose
  // address fits Operation::parse. The two auto parameters are deduced from that pointer type.
  ParseHeaders(output);
}

// The input is ignored and may be of any type, which lets the signed-URL listing share this parse
// although it has no input record.
template <class Output>
void regionParse(const ZekClient&, const auto&, Output& output) {
  wire::CopyHeader(output.ResponseHeaders, "bucket-region", output.Location);
}

template <class Output>
void deleteParse(const ZekClient&, const auto&, Output& output) {
  wire::CopyHeader(output.ResponseHeaders, "version-id", output.VersionId);
  // Without the header DeleteMarker keeps its default. When the header is there the match is
  // exact: "true" gives true, and any other text, "True" included, gives false.
  if (const std::string* v = wire::FirstHeader(output.ResponseHeaders, "delete-marker")) {
    output.DeleteMarker = *v == "true";
  }
}

// The request of a bucket operation that takes a bucket name and options.
DefaultSerializable bucketRequest(const std::string& bucketName, const std::string& subResource,
                                  const std::vector<extensionOptions>& extensions) {
  // Builds the input record for operations that have none of their own. The runner picks up Bucket
  // from it just as it does from a full input type.
  DefaultSerializable serial = newSubResourceSerial(subResource, extensions);
  serial.Bucket = bucketName;
  return serial;
}

// Narrows the runner's BaseOutput to the BaseModel that the public methods promise. The error is
// passed on first, because the result holds a value only on success.
Result<BaseModel> baseOf(Result<BaseOutput> result) {
  if (!result.ok()) return result.error();
  return BaseModel(*result);
}

// ---------------------------------------------------------------------------
// The operations: name, method, scope, result form, request fill, reply parse.

constexpr Operation<ListBucketsInput, ListBucketsOutput> kListBuckets{"ListBuckets", "GET", Scope::kService};

// With neither hook the serialised input is sent unchanged, and the output is just what send puts
// into it. Only the bucket name is checked.
constexpr Operation<CreateBucketInput, BaseOutput> kCreateBucket{"CreateBucket", "PUT", Scope::kBucket};

constexpr Operation<NewBucketInput, BaseOutput> kNewBucket{"NewBucket", "PUT", Scope::kBucket};

constexpr Operation<SetBucketStoragePolicyInput, BaseOutput> kSetBucketStoragePolicy{"SetBucketStoragePolicy",
                                                                                     "PUT", Scope::kBucket};

// The explicit true and nullptr hold the places of xmlResult and fill, since parse can be reached
// only by position.
constexpr Operation<ListObjectsInput, ListObjectsOutput> kListObjects{
    "ListObjects", "GET", Scope::kBucket, true, nullptr, regionParse<ListObjectsOutput>};

constexpr Operation<ListVersionsInput, ListVersionsOutput> kListVersions{
    "ListVersions", "GET", Scope::kBucket, true, nullptr, regionParse<ListVersionsOutput>};

constexpr Operation<ListMultipartUploadsInput, ListMultipartUploadsOutput> kListMultipartUploads{
    "ListMultipartUploads", "GET", Scope::kBucket};

// A HEAD reply has no body, so everything this operation reports has to come from the headers.
constexpr Operation<GetBucketMetadataInput, GetBucketMetadataOutput> kGetBucketMetadata{
    "GetBucketMetadata", "HEAD", Scope::kBucket, true, nullptr, headersParse<ParseGetBucketMetadataOutput>};

constexpr Operation<GetBucketFSStatusInput, GetBucketFSStatusOutput> kGetBucketFSStatus{
    "GetBucketFSStatus", "HEAD", Scope::kBucket, true, nullptr, headersParse<ParseGetBucketFSStatusOutput>};

constexpr Operation<SetBucketAclInput, BaseOutput> kSetBucketAcl{"SetBucketAcl", "PUT", Scope::kBucket};

constexpr Operation<SetBucketPolicyInput, BaseOutput> kSetBucketPolicy{"SetBucketPolicy", "PUT",
                                                                       Scope::kBucket};

// A delete may answer with a version id and a delete marker in its headers, so this row and
// DropFile share deleteParse.
constexpr Operation<DeleteObjectInput, DeleteObjectOutput> kDeleteObject{
    "DeleteObject", "DELETE", Scope::kObject, true, nullptr, deleteParse<DeleteObjectOutput>};

constexpr Operation<DropFileInput, DropFileOutput> kDropFile{
    "DropFile", "DELETE", Scope::kObject, true, nullptr, deleteParse<DropFileOutput>};

// Goes to the bucket, not to one object, so the runner asks for no key.
constexpr Operation<DeleteObjectsInput, DeleteObjectsOutput> kDeleteObjects{"DeleteObjects", "POST",
                                                                            Scope::kBucket};

constexpr Operation<SetObjectAclInput, BaseOutput> kSetObjectAcl{"SetObjectAcl", "PUT", Scope::kObject};

constexpr Operation<GetObjectAclInput, GetObjectAclOutput> kGetObjectAcl{
    "GetObjectAcl",
    "GET",
    Scope::kObject,
    true,
    nullptr,
    [](const ZekClient&, const GetObjectAclInput&, GetObjectAclOutput& out) {
      // Only the version id is taken from the headers; the parse adds nothing else to what send
      // has filled in.
      wire::CopyHeader(out.ResponseHeaders, "version-id", out.VersionId);
    }};

constexpr Operation<RestoreObjectInput, BaseOutput> kRestoreObject{"RestoreObject", "POST", Scope::kObject};

constexpr Operation<GetObjectMetadataInput, GetObjectMetadataOutput> kGetObjectMetadata{
    "GetObjectMetadata", "HEAD", Scope::kObject, true, nullptr, headersParse<ParseGetObjectMetadataOutput>};

constexpr Operation<GetAttributeInput, GetAttributeOutput> kGetAttribute{
    "GetAttribute", "HEAD", Scope::kObject, true, nullptr, headersParse<ParseGetAttributeOutput>};

constexpr Operation<SetObjectMetadataInput, SetObjectMetadataOutput> kSetObjectMetadata{
    "SetObjectMetadata", "PUT", Scope::kObject, true, nullptr, headersParse<ParseSetObjectMetadataOutput>};

constexpr Operation<GetObjectInput, GetObjectOutput> kGetObject{
    "GetObject", "GET", Scope::kObject, true, nullptr, headersParse<ParseGetObjectOutput>};

constexpr Operation<PutObjectInput, PutObjectOutput> kPutObject{
    "PutObject",
    "PUT",
    Scope::kObject,
    true,
    [](const ZekClient&, const PutObjectInput& in, OperationRequest& request) {
      // Runs on the serialised headers, so a type set through the input is already there and is
      // kept.
      completeContentType(request);
      // ContentLength acts as the cap. Left at zero or below, the body goes out whole, but its
      // repeatable flag is still worked out.
      capBody(request, in.ContentLength);
      return Error();
    },
    [](const ZekClient& client, const PutObjectInput& in, PutObjectOutput& out) {
      ParsePutObjectOutput(out);
      // The fill leaves the key alone, so the input's key is the one that was sent.
      out.ObjectUrl = objectUrl(client, in.Bucket, in.Key);
    }};

constexpr Operation<NewFolderInput, NewFolderOutput> kNewFolder{
    "NewFolder",
    "PUT",
    Scope::kObject,
    true,
    [](const ZekClient&, const NewFolderInput&, OperationRequest& request) {
      // The slash is added to the request's copy, so the checked and sent key is the folder form:
      // "docs" goes out as "docs/".
      request.key = withSlash(request.key);
      return Error();
    },
    [](const ZekClient& client, const NewFolderInput& in, NewFolderOutput& out) {
      ParsePutObjectOutput(out);
      // The parse sees the original input and not the adjusted request, so the slash has to be
      // added again for the URL to name the key that was sent.
      out.ObjectUrl = objectUrl(client, in.Bucket, withSlash(in.Key));
    }};

constexpr Operation<CopyObjectInput, CopyObjectOutput> kCopyObject{
    "CopyObject",
    "PUT",
    Scope::kObject,
    true,
    [](const ZekClient&, const CopyObjectInput& in, OperationRequest&) {
      // The fill runs before the runner tests the destination, so when both source and destination
      // are missing the source error is the one returned.
      return needCopySource(in.CopySourceBucket, in.CopySourceKey);
    },
    headersParse<ParseCopyObjectOutput>};

constexpr Operation<AbortMultipartUploadInput, BaseOutput> kAbortMultipartUpload{
    "AbortMultipartUpload", "DELETE", Scope::kObject, true,
    [](const ZekClient&, const AbortMultipartUploadInput& in, OperationRequest&) {
      return needUploadId(in.UploadId);
    }};

constexpr Operation<InitiateMultipartUploadInput, InitiateMultipartUploadOutput> kInitiateMultipartUpload{
    "InitiateMultipartUpload",
    "POST",
    Scope::kObject,
    true,
    [](const ZekClient&, const InitiateMultipartUploadInput&, OperationRequest& request) {
      completeContentType(request);
      return Error();
    },
    headersParse<ParseInitiateMultipartUploadOutput>};

constexpr Operation<UploadPartInput, UploadPartOutput> kUploadPart{
    "UploadPart",
    "PUT",
    Scope::kObject,
    true,
    [](const ZekClient&, const UploadPartInput& in, OperationRequest& request) {
      // An Error tests true when it holds a failure. Returning here ends the call before the
      // part's body is wrapped or sent.
      if (Error err = needUploadId(in.UploadId)) return err;
      // Lets one part be cut from something longer: with a PartSize of 5, at most five bytes of
      // the stream are sent for this part.
      capBody(request, in.PartSize);
      return Error();
    },
    [](const ZekClient&, const UploadPartInput& in, UploadPartOutput& out) {
      ParseUploadPartOutput(out);
      // Copied from the input so that the output can be matched to its part, for instance when the
      // parts were uploaded out of order.
      out.PartNumber = in.PartNumber;
    }};

constexpr Operation<CopyPartInput, CopyPartOutput> kCopyPart{
    "CopyPart",
    "PUT",
    Scope::kObject,
    true,
    [](const ZekClient&, const CopyPartInput& in, OperationRequest&) {
      // The upload id comes first and the source names after it; the first one missing decides the
      // error.
      if (Error err = needUploadId(in.UploadId)) return err;
      return needCopySource(in.CopySourceBucket, in.CopySourceKey);
    },
    [](const ZekClient&, const CopyPartInput& in, CopyPartOutput& out) {
      ParseCopyPartOutput(out);
      out.PartNumber = in.PartNumber;
    }};

constexpr Operation<ListPartsInput, ListPartsOutput> kListParts{
    "ListParts", "GET", Scope::kObject, true,
    [](const ZekClient&, const ListPartsInput& in, OperationRequest&) { return needUploadId(in.UploadId); }};

// Has no fill, so unlike RenameFolder it sends the key and the new name exactly as the input
// serialised them.
constexpr Operation<RenameFileInput, RenameFileOutput> kRenameFile{"RenameFile", "POST", Scope::kObject};

constexpr Operation<RenameFolderInput, RenameFolderOutput> kRenameFolder{
    "RenameFolder", "POST", Scope::kObject, true,
    [](const ZekClient&, const RenameFolderInput& in, OperationRequest& request) {
      request.key = withSlash(request.key);
      // Overwrites whatever the input serialised under "name", which works because the fill runs
      // after trans. Both ends get the slash: renaming "a" to "b" sends key "a/" and name "b/".
      request.params["name"] = withSlash(in.NewObjectKey);
      return Error();
    }};

// From here on several rows take a DefaultSerializable made by bucketRequest. The sub-resource is
// chosen there, not in the row, so a row must be run with the matching request.
constexpr Operation<DefaultSerializable, BaseOutput> kDeleteBucket{"DeleteBucket", "DELETE", Scope::kBucket};

constexpr Operation<DefaultSerializable, GetBucketAclOutput> kGetBucketAcl{"GetBucketAcl", "GET",
                                                                           Scope::kBucket};

constexpr Operation<DefaultSerializable, BaseOutput> kDeleteBucketPolicy{"DeleteBucketPolicy", "DELETE",
                                                                         Scope::kBucket};

constexpr Operation<DefaultSerializable, GetBucketQuotaOutput> kGetBucketQuota{"GetBucketQuota", "GET",
                                                                               Scope::kBucket};

constexpr Operation<DefaultSerializable, GetBucketStorageInfoOutput> kGetBucketStorageInfo{
    "GetBucketStorageInfo", "GET", Scope::kBucket};

constexpr Operation<DefaultSerializable, GetBucketLocationOutput> kGetBucketLocation{"GetBucketLocation",
                                                                                     "GET", Scope::kBucket};

// The policy is the raw reply body, not an XML document.
constexpr Operation<DefaultSerializable, GetBucketPolicyOutput> kGetBucketPolicy{"GetBucketPolicy", "GET",
                                                                                 Scope::kBucket, false};

// The parse runs only when the completion itself succeeds. The recovery in CompleteMultipartUpload
// bypasses this row's parse and fills the output by hand.
constexpr Operation<CompleteMultipartUploadInput, CompleteMultipartUploadOutput> kCompleteMultipartUpload{
    "CompleteMultipartUpload",
    "POST",
    Scope::kObject,
    true,
    [](const ZekClient&, const CompleteMultipartUploadInput& in, OperationRequest&) {
      return needUploadId(in.UploadId);
    },
    headersParse<ParseCompleteMultipartUploadOutput>};

}  // namespace

// The runner: serialise, fill, check the names, run the request loop, parse.
template <class Input, class Output>
Result<Output> ZekClient::run(const Operation<Input, Output>& op, const Input& input) const {
  // A fresh request for each call holds all changes, which is what lets a const input be used
  // again or shared.
  OperationRequest request;
  // Decided at compile time: an input type without the member leaves the name empty, which passes
  // only if the operation's scope does not need that name.
  if constexpr (requires { input.Bucket; }) request.bucket = input.Bucket;
  if constexpr (requires { input.Key; }) request.key = input.Key;
  // Must come before the fill, which adjusts or overrides what is written here.
  if (Error err = input.trans(request.params, request.headers, request.body)) return err;
  if (op.fill) {
    if (Error err = op.fill(*this, input, request)) return err;
  }
  // Tests the request and not the input, since a fill may have changed the names. A name of spaces
  // alone is refused, but an accepted name is sent untrimmed.
  if (op.scope != Scope::kService && assist::TrimSpace(request.bucket).empty()) {
    return Error::New("Bucket is empty");
  }
  if (op.scope == Scope::kObject && assist::TrimSpace(request.key).empty()) return Error::New("Key is empty");

  Output output;
  // Headers and body are moved out, so the request must not be used after this call.
  if (Error err =
          send(op.action, op.method, request.bucket, request.key, request.params, std::move(request.headers),
               std::move(request.body), output, op.xmlResult, request.repeatable)) {
    // Compiled only for outputs with a closable Body. The output is dropped on an error, so a body
    // opened before the failure has to be closed here; the caller never gets to see it.
    if constexpr (requires { output.Body->Close(); }) {
      if (output.Body) output.Body->Close();
    }
    return err;
  }
  // Runs last and only on success, because it reads the reply headers that send has stored in the
  // output.
  if (op.parse) op.parse(*this, input, output);
  return output;
}

// ---------------------------------------------------------------------------
// Service and buckets.

Result<ListBucketsOutput> ZekClient::ListBuckets(const ListBucketsInput& input) const {
  return run(kListBuckets, input);
}

Result<BaseModel> ZekClient::CreateBucket(const CreateBucketInput& input) const {
  return baseOf(run(kCreateBucket, input));
}

Result<BaseModel> ZekClient::NewBucket(const NewBucketInput& input) const {
  return baseOf(run(kNewBucket, input));
}

Result<BaseModel> ZekClient::DeleteBucket(const std::string& bucketName,
                                          const std::vector<extensionOptions>& extensions) const {
  // The request is a temporary that lives until the end of the full expression, so the reference
  // taken by run stays valid for the whole call.
  return baseOf(run(kDeleteBucket, bucketRequest(bucketName, "", extensions)));
}

Result<BaseModel> ZekClient::SetBucketStoragePolicy(const SetBucketStoragePolicyInput& input) const {
  return baseOf(run(kSetBucketStoragePolicy, input));
}

Result<ListObjectsOutput> ZekClient::ListObjects(const ListObjectsInput& input) const {
  return run(kListObjects, input);
}

Result<ListVersionsOutput> ZekClient::ListVersions(const ListVersionsInput& input) const {
  return run(kListVersions, input);
}

Result<ListMultipartUploadsOutput> ZekClient::ListMultipartUploads(
    const ListMultipartUploadsInput& input) const {
  return run(kListMultipartUploads, input);
}

Result<GetBucketQuotaOutput> ZekClient::GetBucketQuota(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  return run(kGetBucketQuota, bucketRequest(bucketName, "quota", extensions));
}

Result<GetBucketMetadataOutput> ZekClient::GetBucketMetadata(const GetBucketMetadataInput& input) const {
  return run(kGetBucketMetadata, input);
}

Result<GetBucketFSStatusOutput> ZekClient::GetBucketFSStatus(const GetBucketFSStatusInput& input) const {
  return run(kGetBucketFSStatus, input);
}

Result<GetBucketStorageInfoOutput> ZekClient::GetBucketStorageInfo(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  return run(kGetBucketStorageInfo, bucketRequest(bucketName, "storageinfo", extensions));
}

Result<GetBucketLocationOutput> ZekClient::GetBucketLocation(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  return run(kGetBucketLocation, bucketRequest(bucketName, "location", extensions));
}

Result<BaseModel> ZekClient::SetBucketAcl(const SetBucketAclInput& input) const {
  return baseOf(run(kSetBucketAcl, input));
}

Result<GetBucketAclOutput> ZekClient::GetBucketAcl(const std::string& bucketName,
                                                   const std::vector<extensionOptions>& extensions) const {
  return run(kGetBucketAcl, bucketRequest(bucketName, "acl", extensions));
}

Result<BaseModel> ZekClient::SetBucketPolicy(const SetBucketPolicyInput& input) const {
  return baseOf(run(kSetBucketPolicy, input));
}

Result<GetBucketPolicyOutput> ZekClient::GetBucketPolicy(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  // Reading and deleting the policy use the same sub-resource; the method in the table row tells
  // them apart.
  return run(kGetBucketPolicy, bucketRequest(bucketName, "policy", extensions));
}

Result<BaseModel> ZekClient::DeleteBucketPolicy(const std::string& bucketName,
                                                const std::vector<extensionOptions>& extensions) const {
  return baseOf(run(kDeleteBucketPolicy, bucketRequest(bucketName, "policy", extensions)));
}

// ---------------------------------------------------------------------------
// Objects.

Result<DeleteObjectOutput> ZekClient::DeleteObject(const DeleteObjectInput& input) const {
  return run(kDeleteObject, input);
}

Result<DropFileOutput> ZekClient::DropFile(const DropFileInput& input) const {
  return run(kDropFile, input);
}

Result<DeleteObjectsOutput> ZekClient::DeleteObjects(const DeleteObjectsInput& input) const {
  return run(kDeleteObjects, input);
}

Result<BaseModel> ZekClient::SetObjectAcl(const SetObjectAclInput& input) const {
  return baseOf(run(kSetObjectAcl, input));
}

Result<GetObjectAclOutput> ZekClient::GetObjectAcl(const GetObjectAclInput& input) const {
  return run(kGetObjectAcl, input);
}

Result<BaseModel> ZekClient::RestoreObject(const RestoreObjectInput& input) const {
  return baseOf(run(kRestoreObject, input));
}

Result<GetObjectMetadataOutput> ZekClient::GetObjectMetadata(const GetObjectMetadataInput& input) const {
  return run(kGetObjectMetadata, input);
}

Result<GetAttributeOutput> ZekClient::GetAttribute(const GetAttributeInput& input) const {
  return run(kGetAttribute, input);
}

Result<SetObjectMetadataOutput> ZekClient::SetObjectMetadata(const SetObjectMetadataInput& input) const {
  return run(kSetObjectMetadata, input);
}

Result<GetObjectOutput> ZekClient::GetObject(const GetObjectInput& input) const {
  return run(kGetObject, input);
}

Result<ListObjectsOutput> ZekClient::ListObjectsWithSignedUrl(const std::string& signedUrl,
                                                              HeaderMap headers) const {
  ListObjectsOutput output;
  // Skips the runner: there is no record to serialise and no bucket or key to check, since the URL
  // already names the target. The headers were taken by value, so changes to them stay in this
  // call's copy.
  if (Error err = doHttpWithSignedUrlInternal("ListObjects", "GET", signedUrl, headers, Body::None(), &output,
                                              true, true)) {
    return err;
  }
  // The URL only fills the input parameter, which regionParse ignores.
  regionParse(*this, signedUrl, output);
  return output;
}

Result<GetObjectOutput> ZekClient::GetObjectWithSignedUrl(const std::string& signedUrl,
                                                          HeaderMap headers) const {
  GetObjectOutput output;
  if (Error err = doHttpWithSignedUrlInternal("GetObject", "GET", signedUrl, headers, Body::None(), &output,
                                              true, true)) {
    // The same duty as in the runner: a failed call returns no output, so an opened body would
    // have no one left to close it.
    if (output.Body) output.Body->Close();
    return err;
  }
  ParseGetObjectOutput(output);
  return output;
}

Result<PutObjectOutput> ZekClient::PutObject(const PutObjectInput& input) const {
  return run(kPutObject, input);
}

Result<NewFolderOutput> ZekClient::NewFolder(const NewFolderInput& input) const {
  return run(kNewFolder, input);
}

Result<CopyObjectOutput> ZekClient::CopyObject(const CopyObjectInput& input) const {
  return run(kCopyObject, input);
}

// ---------------------------------------------------------------------------
// Multipart uploads.

Result<BaseModel> ZekClient::AbortMultipartUpload(const AbortMultipartUploadInput& input) const {
  return baseOf(run(kAbortMultipartUpload, input));
}

Result<InitiateMultipartUploadOutput> ZekClient::InitiateMultipartUpload(
    const InitiateMultipartUploadInput& input) const {
  return run(kInitiateMultipartUpload, input);
}

Result<UploadPartOutput> ZekClient::UploadPart(const UploadPartInput& input) const {
  return run(kUploadPart, input);
}

Result<CompleteMultipartUploadOutput> ZekClient::CompleteMultipartUpload(
    const CompleteMultipartUploadInput& input) const {
  auto completed = run(kCompleteMultipartUpload, input);
  if (completed.ok()) return completed;
  // Kept for every way out below. If the lookup fails or does not match, the caller gets the
  // completion's own error and not the one from the lookup.
  Error err = completed.error();
  // A retried completion whose earlier attempt went through (its reply was
  // lost) is told NoSuchUpload; a success whose reply body broke off leaves
  // a status-0 error. In both cases the object may hold exactly these parts:
  // its ETag is then the multipart ETag of their digests.
  const ZekError* zerr = err.As<ZekError>();
  // Status and code must both match, so a 404 with another code, such as one for a missing bucket,
  // is not taken for a finished upload.
  bool noSuchUpload = zerr != nullptr && zerr->StatusCode == 404 && zerr->Code == "NoSuchUpload";
  bool replyLost = zerr != nullptr && zerr->StatusCode == 0;
  if (!noSuchUpload && !replyLost) return err;
  std::vector<Part> parts = input.Parts;
  // The multipart ETag depends on the order of the digests, so parts given as 3, 1, 2 are first
  // put in the order 1, 2, 3. The input is const, hence the sorted copy.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
  std::string expected = ExpectedMultipartETag(parts);
  // With no expected ETag there is nothing to compare; going on would let an object reported
  // without an ETag count as a match.
  if (expected.empty()) return err;
  GetObjectMetadataInput head;
  head.Bucket = input.Bucket;
  head.Key = input.Key;
  // Carried over so that the lookup is made with the same payer setting as the completion.
  head.RequestPayer = input.RequestPayer;
  auto meta = GetObjectMetadata(head);
  // The order matters: the metadata may be read only once the lookup is known to have succeeded. A
  // different ETag means the key holds some other content, so the original error stands.
  if (!meta.ok() || meta->ETag != expected) return err;
  wire::DoLog(wire::LEVEL_WARN,
              "Upload [%s] of [%s/%s] is gone but the object carries its parts, taking it as completed",
              input.UploadId, input.Bucket, input.Key);
  CompleteMultipartUploadOutput found;
  // Status, request id and headers are those of the lookup, since the completion's own reply is
  // not available as a success.
  found.StatusCode = meta->StatusCode;
  found.RequestId = meta->RequestId;
  found.ResponseHeaders = meta->ResponseHeaders;
  found.VersionId = meta->VersionId;
  found.SseHeader = meta->SseHeader;
  found.Bucket = input.Bucket;
  found.Key = input.Key;
  found.ETag = meta->ETag;
  // Built locally, as there is no completion reply to read the location from.
  found.Location = objectUrl(*this, input.Bucket, input.Key);
  return found;
}

Result<ListPartsOutput> ZekClient::ListParts(const ListPartsInput& input) const {
  return run(kListParts, input);
}

Result<CopyPartOutput> ZekClient::CopyPart(const CopyPartInput& input) const {
  return run(kCopyPart, input);
}

Result<RenameFileOutput> ZekClient::RenameFile(const RenameFileInput& input) const {
  return run(kRenameFile, input);
}

// The folder names may be given with or without the final slash: "a" and "a/" lead to the same
// request, because the fill completes both ends.
Result<RenameFolderOutput> ZekClient::RenameFolder(const RenameFolderInput& input) const {
  return run(kRenameFolder, input);
}

}  // namespace zek
