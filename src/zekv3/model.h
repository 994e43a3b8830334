// Request and result records of the v3 client line.
//
// An input record turns itself into query parameters, headers and a body for
// the signing style of the client that sends it (ISerializable::trans with
// the native flag: true for the service's own style, "x-zek-" headers and
// native documents; false for the S3 V2 style, "x-amz-" headers). Output
// records are the v2 line's BaseModel records where the two lines read the
// same document, extended where the v3 line reads more; the service error of
// this line is its own type, distinct from the v2 line's.
// Serialising never changes a record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "wire/types.h"
#include "zek/model.h"

namespace zekv3 {

// Times are assist::TimePoint; the zero value (epoch) counts as unset.

// This line names the colder classes by its own words.
inline const zek::StorageClassType StorageClassStandard = "STANDARD";
inline const zek::StorageClassType StorageClassWarm = "WARM";
inline const zek::StorageClassType StorageClassCold = "COLD";

inline const zek::RestoreTierType RestoreTierBulk = "Bulk";

// What every input record offers the request pipeline.
class ISerializable {
 public:
  virtual ~ISerializable() = default;
  virtual assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                              wire::Body& body) const = 0;
};

// Fixed parts, handed over unchanged.
struct DefaultSerializable : ISerializable {
  wire::ParamMap params;
  wire::HeaderMap headers;
  wire::Body data;
  assist::Error trans(bool native, wire::ParamMap& p, wire::HeaderMap& h, wire::Body& b) const override;
};

// ---------------------------------------------------------------------------
// Server-side encryption headers.

// A key held by the key-management service.
struct SseKmsHeader : zek::ISseHeader {
  std::string Encryption;
  std::string Key;  // the key id
  bool isZek = false;
  std::string GetEncryption() const override;  // "kms" (isZek) or "aws:kms" when empty
  std::string GetKey() const override { return Key; }
};

// ---------------------------------------------------------------------------
// Input records.

struct ListObjsInput : ISerializable {
  std::string Prefix;
  int64_t MaxKeys = 0;
  std::string Delimiter;
  std::string Origin;
  std::string RequestHeader;
  std::string EncodingType;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct ListObjectsInput : ListObjsInput {
  std::string Bucket;
  std::string Marker;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct ListVersionsInput : ListObjsInput {
  std::string Bucket;
  std::string KeyMarker;
  std::string VersionIdMarker;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct ListMultipartUploadsInput : ISerializable {
  std::string Bucket;
  std::string Prefix;
  int64_t MaxUploads = 0;
  std::string Delimiter;
  std::string KeyMarker;
  std::string UploadIdMarker;
  std::string EncodingType;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct BucketLocation {
  std::string Location;
};

struct CreateBucketInput : ISerializable, BucketLocation {
  std::string Bucket;
  zek::AclType ACL;
  zek::StorageClassType StorageClass;
  std::string GrantReadId;
  std::string GrantWriteId;
  std::string GrantReadAcpId;
  std::string GrantWriteAcpId;
  std::string GrantFullControlId;
  std::string GrantReadDeliveredId;
  std::string GrantFullControlDeliveredId;
  std::string Holvid;
  zek::AvailableZoneType AvailableZone;
  bool IsFSFileInterface = false;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct GetBucketMetadataInput : ISerializable {
  std::string Bucket;
  std::string Origin;
  std::string RequestHeader;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct SetBucketPolicyInput : ISerializable {
  std::string Bucket;
  std::string Policy;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct BucketEncryptionConfiguration {
  std::string SSEAlgorithm;
  std::string KMSMasterKeyID;
  std::string ProjectID;
};

struct SetBucketEncryptionInput : ISerializable, BucketEncryptionConfiguration {
  std::string Bucket;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct DeleteObjectInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct ObjectToDelete {
  std::string Key;
  std::string VersionId;
};

struct DeleteObjectsInput : ISerializable {
  std::string Bucket;
  bool Quiet = false;
  std::vector<ObjectToDelete> Objects;
  std::string EncodingType;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct RestoreObjectInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  int64_t Days = 0;
  zek::RestoreTierType Tier;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct GetObjectMetadataInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string Origin;
  std::string RequestHeader;
  std::shared_ptr<zek::ISseHeader> SseHeader;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct GetObjectInput : GetObjectMetadataInput, zek::GetObjectOptions {
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

struct AbortMultipartUploadInput : ISerializable {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  assist::Error trans(bool native, wire::ParamMap& params, wire::HeaderMap& headers,
                      wire::Body& body) const override;
};

// The request documents.
std::string ConvertCreateBucketLocationToXml(const std::string& location, bool native);
std::string ConvertEncryptionToXml(const BucketEncryptionConfiguration& config);
std::string ConvertDeleteObjectsToXml(const DeleteObjectsInput& input);
std::string ConverntZekRestoreToXml(const RestoreObjectInput& input);
// The S3 V2 restore document; an error when it cannot be encoded.
assist::Result<std::string> ConvertS3RestoreToXml(const RestoreObjectInput& input);

// ---------------------------------------------------------------------------
// Output records.

struct ListObjectsOutput : zek::ListObjectsOutput {
  std::string EncodingType;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct ListVersionsOutput : zek::ListVersionsOutput {
  std::string EncodingType;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct ListMultipartUploadsOutput : zek::ListMultipartUploadsOutput {
  std::string EncodingType;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct DeleteObjectsOutput : zek::DeleteObjectsOutput {
  std::string EncodingType;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

// A record without a result document.
struct BaseOutput : wire::IOutput {};

struct GetBucketMetadataOutput : wire::IOutput {
  zek::StorageClassType StorageClass;
  std::string Location;
  std::string Version;
  std::string AllowOrigin;
  std::string AllowMethod;
  std::string AllowHeader;
  int64_t MaxAgeSeconds = 0;
  std::string ExposeHeader;
  std::string Holvid;
  std::string AZRedundancy;
  zek::FSStatusType FSStatus;
};

struct GetObjectMetadataOutput : wire::IOutput {
  std::string VersionId;
  std::string WebsiteRedirectLocation;
  std::string Expiration;
  std::string Restore;
  std::string ObjectType;
  std::string NextAppendPosition;
  zek::StorageClassType StorageClass;
  int64_t ContentLength = 0;
  std::string ContentType;
  std::string ETag;
  std::string AllowOrigin;
  std::string AllowHeader;
  std::string AllowMethod;
  std::string ExposeHeader;
  int64_t MaxAgeSeconds = 0;
  assist::TimePoint LastModified{};
  std::shared_ptr<zek::ISseHeader> SseHeader;
  std::map<std::string, std::string> Metadata;
};

struct GetObjectOutput : zek::GetObjectOutputOf<GetObjectMetadataOutput> {};

// An error reply of the service, as this line reads it.
struct ZekError : wire::IOutput, assist::ServiceErrorDetail {
  std::string Status;  // "404 Not Found"
  std::string Code;
  std::string Message;
  std::string Resource;
  std::string HostId;
  bool json = false;  // the reply's document is JSON

  std::string Error() const;
  std::string Text() const override { return Error(); }
  int status() const override { return StatusCode; }
  std::string code() const override { return Code; }
  std::string message() const override { return Message; }
  std::string requestId() const override { return RequestId; }
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

// ---------------------------------------------------------------------------
// Reply parsing.

// Fills `out` from a successful reply: a record that takes the stream gets it
// unread; otherwise the body is read whole, decoded (as XML when
// `xmlResult`) and closed; then the status, the cleaned headers and the
// request id (the header wins over the document).
assist::Error ParseResponseToBaseModel(wire::HttpResponse& resp, wire::IOutput& out, bool xmlResult);
// The ZekError of a failed reply (JSON when the content type is exactly
// "application/json", else XML). Reads and closes the body.
assist::Error ParseResponseToZekError(wire::HttpResponse& resp, bool native);
// Lower-cases the names and strips one leading "x-amz-" or "x-zek-".
wire::HeaderMap cleanHeaderPrefix(const wire::HeaderMap& header);
// A storage class header value as this line names it ("STANDARD_IA" reads
// as "WARM", "GLACIER" as "COLD"; anything unknown as empty).
zek::StorageClassType ParseStringToStorageClassType(const std::string& value);

void ParseGetBucketMetadataOutput(GetBucketMetadataOutput& output);
void ParseGetObjectMetadataOutput(GetObjectMetadataOutput& output);
void ParseGetObjectOutput(GetObjectOutput& output);

// Undo the URL encoding of a reply's names (EncodingType "url").
assist::Error decodeListObjectsOutput(ListObjectsOutput& output);
assist::Error decodeListVersionsOutput(ListVersionsOutput& output);
assist::Error decodeListMultipartUploadsOutput(ListMultipartUploadsOutput& output);
assist::Error decodeDeleteObjectsOutput(DeleteObjectsOutput& output);

// A URL query component decoded ("+" is a blank); an error on a bad escape.
assist::Result<std::string> QueryUnescape(const std::string& text);

}  // namespace zekv3
