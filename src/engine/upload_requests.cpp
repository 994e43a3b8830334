/*
 * Sends the requests that surround an upload through one shared client and turns each answer into
 * a decision for the caller: upload or skip, gone or still there. The pair-returning methods can
 * give true together with an error, so a caller has to test the flag before it reads the error.
 * Cleanup builds in layers: listing the ids of a key feeds the abort of unknown uploads, and that,
 * like dropping a checkpoint, goes through the one abort method, which applies the run's list of
 * accepted statuses. A failure ends a cleanup early, before its checkpoint is removed.
 */
#include "engine/upload_requests.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "assist/timeutil.h"
#include "engine/console.h"
#include "engine/object_meta.h"
#include "engine/parts.h"
#include "engine/settings.h"
#include "zek/client.h"
#include "zek/pager.h"

namespace engine {

using assist::Error;

namespace {

// False for an error without service detail, such as a local one, and `*status` is then left as it
// was; callers set it beforehand.
bool isServiceStatusIn(const Error& err, int low, int high, int* status) {
  const auto* service = err.As<assist::ServiceErrorDetail>();
  if (!service) return false;
  *status = service->status();
  return *status >= low && *status <= high;
}

}  // namespace

// Asks for the object's metadata and compares size first, then time, so a changed size needs no
// look at the clocks.
std::pair<bool, Error> UploadRequests::ensureKeyForFile(const std::string& bucket,
                                                        const std::string& objectKey,
                                                        const struct stat& info) const {
  if (!client_) return {false, Error::New("no client")};
  auto meta = getObjectMetadataByClient(bucket, objectKey, "", *client_, payer_);
  if (!meta.ok()) {
    int status = 0;
    // A 3xx or 4xx answer, such as 404 for a missing object, means the upload is needed, and the
    // error goes along for the caller to see. 408 is a timeout and tells nothing about the object,
    // so like a 503 it gives false with the error.
    if (isServiceStatusIn(meta.error(), 300, 499, &status) && status != 408) return {true, meta.error()};
    return {false, meta.error()};
  }
  if (meta->Size != static_cast<int64_t>(info.st_size)) return {true, Error()};
  const assist::TimePoint local{std::chrono::seconds(info.st_mtim.tv_sec) +
                                std::chrono::nanoseconds(info.st_mtim.tv_nsec)};
  // Strictly newer: equal times count as unchanged. The nanoseconds take part, so a file of 10.5 s
  // is newer than an object of 10 s.
  return {local > meta->LastModified, Error()};
}

std::pair<bool, Error> UploadRequests::abortMultipartUpload(const std::string& bucket,
                                                            const std::string& objectKey,
                                                            const std::string& uploadId) const {
  if (!client_) return {false, Error::New("no client")};
  zek::AbortMultipartUploadInput input;
  input.Bucket = bucket;
  input.Key = objectKey;
  input.UploadId = uploadId;
  input.RequestPayer = payer_;
  auto out = client_->AbortMultipartUpload(input);
  if (out.ok()) {
    assist::DoLog(
        assist::Level::INFO,
        "Abort multipart upload [%s] in the bucket [%s] with upload id [%s] successfully, request id [%s]",
        objectKey, bucket, uploadId, out->RequestId);
    return {true, Error()};
  }
  doLogError(out.error(), assist::Level::WARN,
             assist::Sprintf("Abort multipart upload [%s] in the bucket [%s] with upload id [%s] failed",
                             objectKey, bucket, uploadId));
  // The error is returned even when the status is on the list and the upload counts as gone.
  return {abortsOnStatus(out.error(), abortStatuses_), out.error()};
}

assist::Result<std::vector<std::string>> UploadRequests::uploadIdsOf(const std::string& bucket,
                                                                     const std::string& objectKey) const {
  if (!client_) return Error::New("no client");
  zek::ListMultipartUploadsInput input;
  input.Bucket = bucket;
  input.Prefix = objectKey;
  input.RequestPayer = payer_;
  std::vector<std::string> ids;
  zek::UploadPager pager(*client_, input);
  while (!pager.done()) {
    auto page = pager.Next();
    if (!page.ok()) return page.error();
    for (const auto& upload : page->Uploads) {
      // The prefix also matches longer keys: a listing for "a/b" brings "a/b.txt" too, whose
      // uploads must not be handed to an abort.
      if (upload.Key == objectKey) ids.push_back(upload.UploadId);
    }
  }
  return ids;
}

// Stops at the first upload it can neither examine nor end. settleInitiation then keeps the
// record, so a later run can try the remaining ones again.
Error UploadRequests::abortUnknownUploads(const std::string& bucket, const std::string& objectKey,
                                          const std::vector<std::string>& known) const {
  auto ids = uploadIdsOf(bucket, objectKey);
  if (!ids.ok()) return ids.error();
  if (!client_) return Error::New("no client");
  for (const std::string& id : *ids) {
    if (std::find(known.begin(), known.end(), id) != known.end()) continue;
    // The killed run sent no part to its upload before it recorded the id:
    // an upload with parts is someone else's, begun since.
    zek::ListPartsInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.UploadId = id;
    // One part is enough to tell a used upload from an empty one.
    input.MaxParts = 1;
    input.RequestPayer = payer_;
    auto parts = client_->ListParts(input);
    if (!parts.ok()) {
      // The upload ended between the listing and this request, so nothing is left to abort.
      if (isNoSuchUpload(parts.error())) continue;
      return parts.error();
    }
    if (!parts->Parts.empty()) continue;
    auto [gone, err] = abortMultipartUpload(bucket, objectKey, id);
    if (!gone) return err;
  }
  return Error();
}

// The abort comes before the removal because the file is what names the upload: removed first, a
// failed abort would leave an upload whose id is lost. With bucket, key or id empty there is
// nothing to abort and just the file goes.
Error UploadRequests::dropCheckpoint(const std::string& cpPath, const std::string& bucket,
                                     const std::string& objectKey, const std::string& uploadId) const {
  if (!bucket.empty() && !objectKey.empty() && !uploadId.empty()) {
    auto [gone, abortErr] = abortMultipartUpload(bucket, objectKey, uploadId);
    if (!gone) return abortErr;
  }
  return removeCheckpointFile(*files_, cpPath);
}

assist::Result<std::string> UploadRequests::deleteObject(const std::string& bucket,
                                                         const std::string& objectKey,
                                                         const std::string& version) const {
  if (!client_) return Error::New("no client");
  zek::DeleteObjectInput input;
  input.Bucket = bucket;
  input.Key = objectKey;
  input.VersionId = version;
  input.RequestPayer = payer_;
  auto out = client_->DeleteObject(input);
  if (!out.ok()) return out.error();
  return out->RequestId;
}

assist::Result<std::string> UploadRequests::setObjectMd5(const std::string& bucket,
                                                         const std::string& objectKey,
                                                         const std::string& version, const std::string& md5,
                                                         const Metadata& meta) const {
  if (!client_) return Error::New("no client");
  zek::SetObjectMetadataInput input;
  input.Bucket = bucket;
  input.Key = objectKey;
  input.VersionId = version;
  input.MetadataDirective = "REPLACE_NEW";
  input.Metadata = meta;
  // Set after the copy of `meta`, so it replaces an entry of the same name there; the caller's map
  // stays untouched.
  input.Metadata["md5chksum"] = md5;
  input.RequestPayer = payer_;
  auto out = client_->SetObjectMetadata(input);
  if (!out.ok()) return out.error();
  return out->RequestId;
}

}  // namespace engine
