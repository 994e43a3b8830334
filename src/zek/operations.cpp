// The operations of ZekClient: input checks, the request loop, and the
// output fields that come from the reply headers.
#include <algorithm>
#include <string>

#include "assist/strings.h"
#include "zek/client.h"
#include "zek/consts.h"
#include "zek/convert.h"
#include "zek/log.h"
#include "zek/model.h"

namespace zek {

namespace {

Error nilInput(const std::string& name) {
  return Error::New(name + " is nil");
}

const std::string* firstHeader(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Fills an empty content type from the key's extension.
void completeContentType(std::string& contentType, const std::string& key) {
  if (!contentType.empty() || key.empty()) return;
  auto [type, found] = GetContentType(key);
  if (found) contentType = type;
}

// Whether the body can be sent again after a failed attempt.
bool isRepeatable(const Body& body) {
  if (body.kind != Body::Kind::kReader) return true;
  return body.reader == nullptr || canRewind(body.reader.get());
}

// Caps the body at `count` bytes (count > 0): an in-memory body is cut, a
// stream is wrapped once in a readerWrapper.
void capBody(Body& body, int64_t count) {
  if (count <= 0) return;
  if (body.kind == Body::Kind::kText || body.kind == Body::Kind::kBytes) {
    if (static_cast<int64_t>(body.data.size()) > count) body.data.resize(static_cast<size_t>(count));
    return;
  }
  if (body.kind == Body::Kind::kReader && body.reader &&
      dynamic_cast<readerWrapper*>(body.reader.get()) == nullptr) {
    body.reader = std::make_shared<readerWrapper>(body.reader, count);
  }
}

void appendSlash(std::string& key) {
  if (!assist::HasSuffix(key, "/")) key += "/";
}

void fillDeleteOutput(DeleteObjectOutput& output) {
  if (const std::string* v = firstHeader(output.ResponseHeaders, "version-id")) output.VersionId = *v;
  if (const std::string* v = firstHeader(output.ResponseHeaders, "delete-marker"))
    output.DeleteMarker = *v == "true";
}

template <class Output>
Result<Output> done(Error err, Output& output) {
  if (err) return err;
  return std::move(output);
}

Result<BaseModel> doneBase(Error err, BaseOutput& output) {
  if (err) return err;
  return BaseModel(output);
}

}  // namespace

Result<ListBucketsOutput> ZekClient::ListBuckets(ListBucketsInput* input) const {
  ListBucketsInput empty;
  if (input == nullptr) input = &empty;
  ListBucketsOutput output;
  Error err = doAction("ListBuckets", "GET", "", "", *input, output, true, true);
  return done(err, output);
}

Result<BaseModel> ZekClient::CreateBucket(CreateBucketInput* input) const {
  if (input == nullptr) return nilInput("CreateBucketInput");
  BaseOutput output;
  return doneBase(doActionWithBucket("CreateBucket", "PUT", input->Bucket, *input, output), output);
}

Result<BaseModel> ZekClient::NewBucket(NewBucketInput* input) const {
  if (input == nullptr) return nilInput("NewBucketInput");
  BaseOutput output;
  return doneBase(doActionWithBucket("NewBucket", "PUT", input->Bucket, *input, output), output);
}

Result<BaseModel> ZekClient::DeleteBucket(const std::string& bucketName,
                                          const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("", extensions);
  BaseOutput output;
  return doneBase(doActionWithBucket("DeleteBucket", "DELETE", bucketName, serial, output), output);
}

Result<BaseModel> ZekClient::SetBucketStoragePolicy(SetBucketStoragePolicyInput* input) const {
  if (input == nullptr) return nilInput("SetBucketStoragePolicyInput");
  BaseOutput output;
  return doneBase(doActionWithBucket("SetBucketStoragePolicy", "PUT", input->Bucket, *input, output), output);
}

Result<ListObjectsOutput> ZekClient::ListObjects(ListObjectsInput* input) const {
  if (input == nullptr) return nilInput("ListObjectsInput");
  ListObjectsOutput output;
  if (Error err = doActionWithBucket("ListObjects", "GET", input->Bucket, *input, output)) return err;
  if (const std::string* v = firstHeader(output.ResponseHeaders, "bucket-region")) output.Location = *v;
  return output;
}

Result<ListVersionsOutput> ZekClient::ListVersions(ListVersionsInput* input) const {
  if (input == nullptr) return nilInput("ListVersionsInput");
  ListVersionsOutput output;
  if (Error err = doActionWithBucket("ListVersions", "GET", input->Bucket, *input, output)) return err;
  if (const std::string* v = firstHeader(output.ResponseHeaders, "bucket-region")) output.Location = *v;
  return output;
}

Result<ListMultipartUploadsOutput> ZekClient::ListMultipartUploads(ListMultipartUploadsInput* input) const {
  if (input == nullptr) return nilInput("ListMultipartUploadsInput");
  ListMultipartUploadsOutput output;
  return done(doActionWithBucket("ListMultipartUploads", "GET", input->Bucket, *input, output), output);
}

Result<GetBucketQuotaOutput> ZekClient::GetBucketQuota(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("quota", extensions);
  GetBucketQuotaOutput output;
  return done(doActionWithBucket("GetBucketQuota", "GET", bucketName, serial, output), output);
}

Result<GetBucketMetadataOutput> ZekClient::GetBucketMetadata(GetBucketMetadataInput* input) const {
  if (input == nullptr) return nilInput("GetBucketMetadataInput");
  GetBucketMetadataOutput output;
  if (Error err = doActionWithBucket("GetBucketMetadata", "HEAD", input->Bucket, *input, output)) return err;
  ParseGetBucketMetadataOutput(output);
  return output;
}

Result<GetBucketFSStatusOutput> ZekClient::GetBucketFSStatus(GetBucketFSStatusInput* input) const {
  if (input == nullptr) return nilInput("GetBucketFSStatusInput");
  GetBucketFSStatusOutput output;
  if (Error err = doActionWithBucket("GetBucketFSStatus", "HEAD", input->Bucket, *input, output)) return err;
  ParseGetBucketFSStatusOutput(output);
  return output;
}

Result<GetBucketStorageInfoOutput> ZekClient::GetBucketStorageInfo(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("storageinfo", extensions);
  GetBucketStorageInfoOutput output;
  return done(doActionWithBucket("GetBucketStorageInfo", "GET", bucketName, serial, output), output);
}

Result<GetBucketLocationOutput> ZekClient::GetBucketLocation(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("location", extensions);
  GetBucketLocationOutput output;
  return done(doActionWithBucket("GetBucketLocation", "GET", bucketName, serial, output), output);
}

Result<BaseModel> ZekClient::SetBucketAcl(SetBucketAclInput* input) const {
  if (input == nullptr) return nilInput("SetBucketAclInput");
  BaseOutput output;
  return doneBase(doActionWithBucket("SetBucketAcl", "PUT", input->Bucket, *input, output), output);
}

Result<GetBucketAclOutput> ZekClient::GetBucketAcl(const std::string& bucketName,
                                                   const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("acl", extensions);
  GetBucketAclOutput output;
  return done(doActionWithBucket("GetBucketAcl", "GET", bucketName, serial, output), output);
}

Result<BaseModel> ZekClient::SetBucketPolicy(SetBucketPolicyInput* input) const {
  if (input == nullptr) return Error::New("SetBucketPolicy is nil");
  BaseOutput output;
  return doneBase(doActionWithBucket("SetBucketPolicy", "PUT", input->Bucket, *input, output), output);
}

Result<GetBucketPolicyOutput> ZekClient::GetBucketPolicy(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("policy", extensions);
  GetBucketPolicyOutput output;
  return done(doActionWithBucketV2("GetBucketPolicy", "GET", bucketName, serial, output), output);
}

Result<BaseModel> ZekClient::DeleteBucketPolicy(const std::string& bucketName,
                                                const std::vector<extensionOptions>& extensions) const {
  DefaultSerializable serial = newSubResourceSerial("policy", extensions);
  BaseOutput output;
  return doneBase(doActionWithBucket("DeleteBucketPolicy", "DELETE", bucketName, serial, output), output);
}

// ---------------------------------------------------------------------------
// Objects.

Result<DeleteObjectOutput> ZekClient::DeleteObject(DeleteObjectInput* input) const {
  if (input == nullptr) return nilInput("DeleteObjectInput");
  DeleteObjectOutput output;
  if (Error err = _doActionWithBucketAndKey("DeleteObject", "DELETE", input->Bucket, input->Key, *input,
                                            output, true)) {
    return err;
  }
  fillDeleteOutput(output);
  return output;
}

Result<DropFileOutput> ZekClient::DropFile(DropFileInput* input) const {
  if (input == nullptr) return nilInput("DropFileInput");
  DropFileOutput output;
  if (Error err =
          _doActionWithBucketAndKey("DropFile", "DELETE", input->Bucket, input->Key, *input, output, true)) {
    return err;
  }
  fillDeleteOutput(output);
  return output;
}

Result<DeleteObjectsOutput> ZekClient::DeleteObjects(DeleteObjectsInput* input) const {
  if (input == nullptr) return nilInput("DeleteObjectsInput");
  DeleteObjectsOutput output;
  return done(doActionWithBucket("DeleteObjects", "POST", input->Bucket, *input, output), output);
}

Result<BaseModel> ZekClient::SetObjectAcl(SetObjectAclInput* input) const {
  if (input == nullptr) return nilInput("SetObjectAclInput");
  BaseOutput output;
  return doneBase(
      _doActionWithBucketAndKey("SetObjectAcl", "PUT", input->Bucket, input->Key, *input, output, true),
      output);
}

Result<GetObjectAclOutput> ZekClient::GetObjectAcl(GetObjectAclInput* input) const {
  if (input == nullptr) return nilInput("GetObjectAclInput");
  GetObjectAclOutput output;
  if (Error err =
          _doActionWithBucketAndKey("GetObjectAcl", "GET", input->Bucket, input->Key, *input, output, true)) {
    return err;
  }
  if (const std::string* v = firstHeader(output.ResponseHeaders, "version-id")) output.VersionId = *v;
  return output;
}

Result<BaseModel> ZekClient::RestoreObject(RestoreObjectInput* input) const {
  if (input == nullptr) return nilInput("RestoreObjectInput");
  BaseOutput output;
  return doneBase(
      _doActionWithBucketAndKey("RestoreObject", "POST", input->Bucket, input->Key, *input, output, true),
      output);
}

Result<GetObjectMetadataOutput> ZekClient::GetObjectMetadata(GetObjectMetadataInput* input) const {
  if (input == nullptr) return nilInput("GetObjectMetadataInput");
  GetObjectMetadataOutput output;
  if (Error err = _doActionWithBucketAndKey("GetObjectMetadata", "HEAD", input->Bucket, input->Key, *input,
                                            output, true)) {
    return err;
  }
  ParseGetObjectMetadataOutput(output);
  return output;
}

Result<GetAttributeOutput> ZekClient::GetAttribute(GetAttributeInput* input) const {
  if (input == nullptr) return nilInput("GetAttributeInput");
  GetAttributeOutput output;
  if (Error err = _doActionWithBucketAndKey("GetAttribute", "HEAD", input->Bucket, input->Key, *input, output,
                                            true)) {
    return err;
  }
  ParseGetAttributeOutput(output);
  return output;
}

Result<SetObjectMetadataOutput> ZekClient::SetObjectMetadata(SetObjectMetadataInput* input) const {
  if (input == nullptr) return nilInput("SetObjectMetadataInput");
  SetObjectMetadataOutput output;
  if (Error err = _doActionWithBucketAndKey("SetObjectMetadata", "PUT", input->Bucket, input->Key, *input,
                                            output, true)) {
    return err;
  }
  ParseSetObjectMetadataOutput(output);
  return output;
}

Result<GetObjectOutput> ZekClient::GetObject(GetObjectInput* input) const {
  if (input == nullptr) return nilInput("GetObjectInput");
  GetObjectOutput output;
  if (Error err =
          _doActionWithBucketAndKey("GetObject", "GET", input->Bucket, input->Key, *input, output, true)) {
    if (output.Body) output.Body->Close();
    return err;
  }
  ParseGetObjectOutput(output);
  return output;
}

Result<ListObjectsOutput> ZekClient::ListObjectsWithSignedUrl(const std::string& signedUrl,
                                                              HeaderMap headers) const {
  ListObjectsOutput output;
  if (Error err = doHttpWithSignedUrlInternal("ListObjects", "GET", signedUrl, headers, Body::None(), &output,
                                              true, true)) {
    return err;
  }
  if (auto it = output.ResponseHeaders.find("bucket-region");
      it != output.ResponseHeaders.end() && !it->second.empty()) {
    output.Location = it->second.front();
  }
  return output;
}

Result<GetObjectOutput> ZekClient::GetObjectWithSignedUrl(const std::string& signedUrl,
                                                          HeaderMap headers) const {
  GetObjectOutput output;
  if (Error err = doHttpWithSignedUrlInternal("GetObject", "GET", signedUrl, headers, Body::None(), &output,
                                              true, true)) {
    if (output.Body) output.Body->Close();
    return err;
  }
  ParseGetObjectOutput(output);
  return output;
}

Result<PutObjectOutput> ZekClient::PutObject(PutObjectInput* input) const {
  if (input == nullptr) return nilInput("PutObjectInput");
  completeContentType(input->ContentType, input->Key);
  bool repeatable = isRepeatable(input->Body);
  capBody(input->Body, input->ContentLength);
  PutObjectOutput output;
  if (Error err = _doActionWithBucketAndKey("PutObject", "PUT", input->Bucket, input->Key, *input, output,
                                            repeatable)) {
    return err;
  }
  ParsePutObjectOutput(output);
  output.ObjectUrl = conf().endpoint + "/" + input->Bucket + "/" + input->Key;
  return output;
}

Result<NewFolderOutput> ZekClient::NewFolder(NewFolderInput* input) const {
  if (input == nullptr) return nilInput("NewFolderInput");
  appendSlash(input->Key);
  NewFolderOutput output;
  if (Error err =
          _doActionWithBucketAndKey("NewFolder", "PUT", input->Bucket, input->Key, *input, output, true)) {
    return err;
  }
  ParsePutObjectOutput(output);
  output.ObjectUrl = conf().endpoint + "/" + input->Bucket + "/" + input->Key;
  return output;
}

Result<CopyObjectOutput> ZekClient::CopyObject(CopyObjectInput* input) const {
  if (input == nullptr) return nilInput("CopyObjectInput");
  if (assist::TrimSpace(input->CopySourceBucket).empty()) return Error::New("Source bucket is empty");
  if (assist::TrimSpace(input->CopySourceKey).empty()) return Error::New("Source key is empty");
  CopyObjectOutput output;
  if (Error err =
          _doActionWithBucketAndKey("CopyObject", "PUT", input->Bucket, input->Key, *input, output, true)) {
    return err;
  }
  ParseCopyObjectOutput(output);
  return output;
}

// ---------------------------------------------------------------------------
// Multipart uploads.

Result<BaseModel> ZekClient::AbortMultipartUpload(AbortMultipartUploadInput* input) const {
  if (input == nullptr) return nilInput("AbortMultipartUploadInput");
  if (input->UploadId.empty()) return Error::New("UploadId is empty");
  BaseOutput output;
  return doneBase(_doActionWithBucketAndKey("AbortMultipartUpload", "DELETE", input->Bucket, input->Key,
                                            *input, output, true),
                  output);
}

Result<InitiateMultipartUploadOutput> ZekClient::InitiateMultipartUpload(
    InitiateMultipartUploadInput* input) const {
  if (input == nullptr) return nilInput("InitiateMultipartUploadInput");
  completeContentType(input->HttpHeader.ContentType, input->Key);
  InitiateMultipartUploadOutput output;
  if (Error err = _doActionWithBucketAndKey("InitiateMultipartUpload", "POST", input->Bucket, input->Key,
                                            *input, output, true)) {
    return err;
  }
  ParseInitiateMultipartUploadOutput(output);
  return output;
}

Result<UploadPartOutput> ZekClient::UploadPart(UploadPartInput* input) const {
  if (input == nullptr) return nilInput("UploadPartInput");
  if (input->UploadId.empty()) return Error::New("UploadId is empty");
  bool repeatable = isRepeatable(input->Body);
  capBody(input->Body, input->PartSize);
  UploadPartOutput output;
  if (Error err = _doActionWithBucketAndKey("UploadPart", "PUT", input->Bucket, input->Key, *input, output,
                                            repeatable)) {
    return err;
  }
  ParseUploadPartOutput(output);
  output.PartNumber = input->PartNumber;
  return output;
}

Result<CompleteMultipartUploadOutput> ZekClient::CompleteMultipartUpload(
    CompleteMultipartUploadInput* input) const {
  if (input == nullptr) return nilInput("CompleteMultipartUploadInput");
  if (input->UploadId.empty()) return Error::New("UploadId is empty");
  std::sort(input->Parts.begin(), input->Parts.end(),
            [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
  CompleteMultipartUploadOutput output;
  Error err = _doActionWithBucketAndKey("CompleteMultipartUpload", "POST", input->Bucket, input->Key, *input,
                                        output, true);
  if (!err) {
    ParseCompleteMultipartUploadOutput(output);
    return output;
  }
  // A retried completion whose earlier attempt went through (its reply was
  // lost) is told NoSuchUpload; a success whose reply body broke off leaves
  // a status-0 error. In both cases the object may hold exactly these parts:
  // its ETag is then the multipart ETag of their digests.
  const ZekError* zerr = err.As<ZekError>();
  bool noSuchUpload = zerr != nullptr && zerr->StatusCode == 404 && zerr->Code == "NoSuchUpload";
  bool replyLost = zerr != nullptr && zerr->StatusCode == 0;
  if (!noSuchUpload && !replyLost) return err;
  std::string expected = ExpectedMultipartETag(input->Parts);
  if (expected.empty()) return err;
  GetObjectMetadataInput head;
  head.Bucket = input->Bucket;
  head.Key = input->Key;
  head.RequestPayer = input->RequestPayer;
  auto meta = GetObjectMetadata(&head);
  if (!meta.ok() || meta->ETag != expected) return err;
  doLog(LEVEL_WARN, "Upload [%s] of [%s/%s] is gone but the object carries its parts, taking it as completed",
        input->UploadId, input->Bucket, input->Key);
  CompleteMultipartUploadOutput found;
  found.StatusCode = meta->StatusCode;
  found.RequestId = meta->RequestId;
  found.ResponseHeaders = meta->ResponseHeaders;
  found.VersionId = meta->VersionId;
  found.SseHeader = meta->SseHeader;
  found.Bucket = input->Bucket;
  found.Key = input->Key;
  found.ETag = meta->ETag;
  found.Location = conf().endpoint + "/" + input->Bucket + "/" + input->Key;
  return found;
}

Result<CopyPartOutput> ZekClient::CopyPart(CopyPartInput* input) const {
  if (input == nullptr) return nilInput("CopyPartInput");
  if (input->UploadId.empty()) return Error::New("UploadId is empty");
  if (assist::TrimSpace(input->CopySourceBucket).empty()) return Error::New("Source bucket is empty");
  if (assist::TrimSpace(input->CopySourceKey).empty()) return Error::New("Source key is empty");
  CopyPartOutput output;
  if (Error err =
          _doActionWithBucketAndKey("CopyPart", "PUT", input->Bucket, input->Key, *input, output, true)) {
    return err;
  }
  ParseCopyPartOutput(output);
  output.PartNumber = input->PartNumber;
  return output;
}

Result<RenameFileOutput> ZekClient::RenameFile(RenameFileInput* input) const {
  if (input == nullptr) return nilInput("RenameFileInput");
  RenameFileOutput output;
  return done(
      _doActionWithBucketAndKey("RenameFile", "POST", input->Bucket, input->Key, *input, output, true),
      output);
}

Result<RenameFolderOutput> ZekClient::RenameFolder(RenameFolderInput* input) const {
  if (input == nullptr) return nilInput("RenameFolderInput");
  appendSlash(input->Key);
  appendSlash(input->NewObjectKey);
  RenameFolderOutput output;
  return done(
      _doActionWithBucketAndKey("RenameFolder", "POST", input->Bucket, input->Key, *input, output, true),
      output);
}

}  // namespace zek
