// The operations of the v3 client: each is its input record, its target and
// method, and the finishing of its output; one runner does the rest.
#include <string>

#include "assist/strings.h"
#include "wire/reply.h"
#include "zekv3/client.h"
#include "zekv3/log.h"

namespace zekv3 {

using assist::Error;
using assist::Result;
using wire::BaseModel;

// Finishing of the listing outputs (parse.cpp).
Error finishListObjects(ListObjectsOutput& output);
Error finishListVersions(ListVersionsOutput& output);
Error finishListMultipartUploads(ListMultipartUploadsOutput& output);
Error finishDeleteObjects(DeleteObjectsOutput& output);

namespace {

// Input for operations that need no record: "quota" gives a single query parameter of that name,
// and null gives none, which addresses the bucket itself.
DefaultSerializable subResource(const char* name) {
  DefaultSerializable input;
  // The null test must stay, since building the map's string key from a null pointer is undefined.
  if (name) input.params[name] = "";
  return input;
}

}  // namespace

// Picks the runner from `key` and `xmlResult`. A null `key` means a bucket operation, whereas a
// pointer to an empty string is an object operation that fails with "Key is empty"; object
// operations therefore pass the address of their field without testing it. `xmlResult` counts only
// when `key` is null. The template is defined in this source file, so its uses belong here as
// well.
template <class Output>
Result<Output> ZekClient::run(const char* action, const char* method, const std::string& bucket,
                              const std::string* key, const ISerializable& input,
                              const std::vector<extensionHeaders>& extensions, bool xmlResult) const {
  Output output;
  Error err;
  if (key) {
    err = doActionWithBucketAndKey(action, method, bucket, *key, input, output, extensions);
  } else if (xmlResult) {
    err = doActionWithBucket(action, method, bucket, input, output, extensions);
  } else {
    err = doActionWithBucketV2(action, method, bucket, input, output, extensions);
  }
  // The output is dropped on failure, so a caller never sees a half-filled record.
  if (err) return err;
  return output;
}

// The reply has no result document to offer, so only the BaseModel part is handed back: status,
// headers and request id. The other operations that run with BaseOutput do the same.
Result<BaseModel> ZekClient::CreateBucket(const CreateBucketInput& input,
                                          const std::vector<extensionHeaders>& extensions) const {
  auto out = run<BaseOutput>("CreateBucket", "PUT", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

// The temporary input lives until the whole call expression ends, so passing it to `run` by
// reference is sound.
Result<BaseModel> ZekClient::DeleteBucket(const std::string& bucketName,
                                          const std::vector<extensionHeaders>& extensions) const {
  auto out = run<BaseOutput>("DeleteBucket", "DELETE", bucketName, nullptr, subResource(nullptr), extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

// The page is finished after the request has succeeded, and an error there replaces the page, so a
// caller can get an error although the service answered well.
Result<ListObjectsOutput> ZekClient::ListObjects(const ListObjectsInput& input,
                                                 const std::vector<extensionHeaders>& extensions) const {
  auto out = run<ListObjectsOutput>("ListObjects", "GET", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  if (Error err = finishListObjects(*out)) return err;
  return out;
}

// VersionsPaging fetches its pages through this method, with both KeyMarker and VersionIdMarker
// carrying the position.
Result<ListVersionsOutput> ZekClient::ListVersions(const ListVersionsInput& input,
                                                   const std::vector<extensionHeaders>& extensions) const {
  auto out = run<ListVersionsOutput>("ListVersions", "GET", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  if (Error err = finishListVersions(*out)) return err;
  return out;
}

// UploadsPaging fetches its pages here; the position is the pair KeyMarker and UploadIdMarker.
Result<ListMultipartUploadsOutput> ZekClient::ListMultipartUploads(
    const ListMultipartUploadsInput& input, const std::vector<extensionHeaders>& extensions) const {
  auto out = run<ListMultipartUploadsOutput>("ListMultipartUploads", "GET", input.Bucket, nullptr, input,
                                             extensions);
  if (!out.ok()) return out.error();
  if (Error err = finishListMultipartUploads(*out)) return err;
  return out;
}

// No finishing step follows, so the result of `run` is returned directly, error or not.
Result<zek::GetBucketQuotaOutput> ZekClient::GetBucketQuota(
    const std::string& bucketName, const std::vector<extensionHeaders>& extensions) const {
  return run<zek::GetBucketQuotaOutput>("GetBucketQuota", "GET", bucketName, nullptr, subResource("quota"),
                                        extensions);
}

// A HEAD reply has no body, so the fields are filled after the run from what the headers brought;
// without that step they would keep their defaults.
Result<GetBucketMetadataOutput> ZekClient::GetBucketMetadata(
    const GetBucketMetadataInput& input, const std::vector<extensionHeaders>& extensions) const {
  auto out =
      run<GetBucketMetadataOutput>("GetBucketMetadata", "HEAD", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  ParseGetBucketMetadataOutput(*out);
  return out;
}

Result<BaseModel> ZekClient::SetBucketPolicy(const SetBucketPolicyInput& input,
                                             const std::vector<extensionHeaders>& extensions) const {
  auto out = run<BaseOutput>("SetBucketPolicy", "PUT", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

Result<zek::GetBucketPolicyOutput> ZekClient::GetBucketPolicy(
    const std::string& bucketName, const std::vector<extensionHeaders>& extensions) const {
  // The final false sends this through doActionWithBucketV2, because the policy document is not
  // XML.
  return run<zek::GetBucketPolicyOutput>("GetBucketPolicy", "GET", bucketName, nullptr, subResource("policy"),
                                         extensions, false);
}

Result<BaseModel> ZekClient::DeleteBucketPolicy(const std::string& bucketName,
                                                const std::vector<extensionHeaders>& extensions) const {
  // The "policy" parameter is all that separates this request from DeleteBucket, which sends
  // DELETE to the same bucket. Dropping it would ask for the bucket itself to be deleted.
  auto out =
      run<BaseOutput>("DeleteBucketPolicy", "DELETE", bucketName, nullptr, subResource("policy"), extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

Result<BaseModel> ZekClient::SetBucketEncryption(const SetBucketEncryptionInput& input,
                                                 const std::vector<extensionHeaders>& extensions) const {
  auto out = run<BaseOutput>("SetBucketEncryption", "PUT", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

// The version id and the delete marker come from headers, not from a document. Their names are
// looked up in lower case and without prefix because parsing has cleaned them: "x-amz-version-id"
// and "x-zek-version-id" both arrive as "version-id".
Result<zek::DeleteObjectOutput> ZekClient::DeleteObject(
    const DeleteObjectInput& input, const std::vector<extensionHeaders>& extensions) const {
  auto out =
      run<zek::DeleteObjectOutput>("DeleteObject", "DELETE", input.Bucket, &input.Key, input, extensions);
  if (!out.ok()) return out.error();
  wire::CopyHeader(out->ResponseHeaders, "version-id", out->VersionId);
  if (const std::string* v = wire::FirstHeader(out->ResponseHeaders, "delete-marker")) {
    // Only the exact text "true" sets the flag; without the header the field keeps its earlier
    // value.
    out->DeleteMarker = *v == "true";
  }
  return out;
}

Result<DeleteObjectsOutput> ZekClient::DeleteObjects(const DeleteObjectsInput& input,
                                                     const std::vector<extensionHeaders>& extensions) const {
  // This is a bucket request although it deletes objects: the keys travel in the body, so no key
  // pointer is given.
  auto out = run<DeleteObjectsOutput>("DeleteObjects", "POST", input.Bucket, nullptr, input, extensions);
  if (!out.ok()) return out.error();
  if (Error err = finishDeleteObjects(*out)) return err;
  return out;
}

Result<BaseModel> ZekClient::RestoreObject(const RestoreObjectInput& input,
                                           const std::vector<extensionHeaders>& extensions) const {
  auto out = run<BaseOutput>("RestoreObject", "POST", input.Bucket, &input.Key, input, extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

Result<GetObjectOutput> ZekClient::GetObject(const GetObjectInput& input,
                                             const std::vector<extensionHeaders>& extensions) const {
  // The action name is more than a log label here: doHTTP compares it with "GetObject" to keep
  // compression off, so renaming it would change how object bodies are fetched.
  auto out = run<GetObjectOutput>("GetObject", "GET", input.Bucket, &input.Key, input, extensions);
  if (!out.ok()) return out.error();
  ParseGetObjectOutput(*out);
  return out;
}

Result<BaseModel> ZekClient::AbortMultipartUpload(const AbortMultipartUploadInput& input,
                                                  const std::vector<extensionHeaders>& extensions) const {
  // Checked before anything is sent, because DeleteObject also sends DELETE to the same bucket and
  // key, and the upload id is what makes this request a different one.
  if (input.UploadId.empty()) return Error::New("UploadId is empty");
  auto out = run<BaseOutput>("AbortMultipartUpload", "DELETE", input.Bucket, &input.Key, input, extensions);
  if (!out.ok()) return out.error();
  return BaseModel(*out);
}

}  // namespace zekv3
