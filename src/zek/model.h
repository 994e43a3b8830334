// Request and result records of the v2 client line.
//
// Every input record turns itself into query parameters, headers and a body
// (IInput::trans); every output record is a BaseModel that the response
// parsing fills from the reply's headers and, for result documents, from the
// XML body. Records that extend another one derive from it, so the inner
// record's fields and serialisation come first; every concept is one field,
// declared once (a derived record never redeclares a field of its base).
// Serialising never changes a record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/timeutil.h"
#include "wire/types.h"

namespace zek {

// The record vocabulary of the HTTP core that this line's records are made of.
// Times are assist::TimePoint; the zero value (epoch) counts as unset.

// Enumerations: each a text type; the constants are the values the system uses.
using StorageClassType = std::string;
using AclType = std::string;
using RestoreTierType = std::string;
using FSStatusType = std::string;
using AvailableZoneType = std::string;
using MetadataDirectiveType = std::string;
using GranteeType = std::string;
using PermissionType = std::string;
using GroupUriType = std::string;

inline const StorageClassType StorageClassStandard = "STANDARD";
inline const StorageClassType StorageClassWarm = "STANDARD_IA";
inline const StorageClassType StorageClassCold = "GLACIER";

inline const AclType AclPrivate = "private";
inline const AclType AclPublicRead = "public-read";
inline const AclType AclPublicReadWrite = "public-read-write";
inline const AclType AclBucketOwnerFullControl = "bucket-owner-full-control";

inline const RestoreTierType RestoreTierStandard = "Standard";
inline const RestoreTierType RestoreTierExpedited = "Expedited";

inline const FSStatusType FSStatusEnabled = "Enabled";
inline const FSStatusType FSStatusDisabled = "Disabled";

inline const AvailableZoneType AvailableZoneMultiAz = "3az";

inline const MetadataDirectiveType CopyMetadata = "COPY";
inline const MetadataDirectiveType ReplaceMetadata = "REPLACE";
inline const MetadataDirectiveType ReplaceNew = "REPLACE_NEW";

inline const GranteeType GranteeUser = "CanonicalUser";
inline const GranteeType GranteeGroup = "Group";

inline const GroupUriType GroupAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";

// A header option of the operations that take only a bucket name (made by
// setHeaderPrefix in client.h): adds request headers; an error drops every
// option header of the request.
using extensionOptions = std::function<assist::Error(wire::HeaderMap& headers, wire::ParamMap& params)>;

// ---------------------------------------------------------------------------
// Server-side encryption settings.

class ISseHeader {
 public:
  virtual ~ISseHeader() = default;
  virtual std::string GetEncryption() const = 0;
  virtual std::string GetKey() const = 0;
};

// Encryption with a key the customer supplies (Base64 key and key MD5).
struct SseCHeader : ISseHeader {
  std::string Encryption;
  std::string Key;
  std::string KeyMD5;
  std::string GetEncryption() const override;  // "AES256" when empty
  std::string GetKey() const override { return Key; }
  // KeyMD5, else the Base64 MD5 of the decoded key; empty for a key that is
  // not valid Base64.
  std::string GetKeyMD5() const;
};

// Encryption with a key of the key-management service.
struct SseKmsHeader : ISseHeader {
  std::string Encryption;
  std::string Key;
  std::string GetEncryption() const override;  // "aws:kms" when empty
  std::string GetKey() const override { return Key; }
};

// Adds the encryption headers of `sse` (none for null). With
// customerKeyOnly, key-management settings add nothing.
void setSseHeader(wire::HeaderMap& headers, const std::shared_ptr<ISseHeader>& sse, bool customerKeyOnly);

// ---------------------------------------------------------------------------
// Shared element records.

struct Owner {
  std::string ID;
  std::string DisplayName;
};

struct Initiator {
  std::string ID;
  std::string DisplayName;
};

struct Grantee {
  GranteeType Type;
  std::string ID;
  std::string DisplayName;
  GroupUriType URI;
};

struct Grant {
  struct Grantee Grantee;
  PermissionType Permission;
};

struct AccessControlPolicy {
  struct Owner Owner;
  std::vector<Grant> Grants;
};

struct BucketLocation {
  std::string Location;  // element LocationConstraint
};

struct BucketQuota {
  int64_t Quota = 0;  // element StorageQuota
};

struct BucketStoragePolicy {
  StorageClassType StorageClass;  // element DefaultStorageClass
};

struct Bucket {
  std::string Name;
  assist::TimePoint CreationDate{};
  std::string Location;
  std::string BucketType;
};

struct Content {
  struct Owner Owner;
  std::string ETag;
  std::string Key;
  assist::TimePoint LastModified{};
  int64_t Size = 0;
  StorageClassType StorageClass;  // as it comes
};

struct DeleteMarker {
  std::string Key;
  std::string VersionId;
  bool IsLatest = false;
  assist::TimePoint LastModified{};
  struct Owner Owner;
  StorageClassType StorageClass;
};

struct Version : DeleteMarker {
  std::string ETag;
  int64_t Size = 0;
};

struct Upload {
  std::string Key;
  std::string UploadId;
  assist::TimePoint Initiated{};
  StorageClassType StorageClass;
  struct Owner Owner;
  struct Initiator Initiator;
};

struct Deleted {
  std::string Key;
  std::string VersionId;
  bool DeleteMarker = false;
  std::string DeleteMarkerVersionId;
};

struct DeleteError {  // element "Error" of a delete result
  std::string Key;
  std::string VersionId;
  std::string Code;
  std::string Message;
};

// The standard content headers of an object.
struct HttpHeader {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string Expires;
  std::string ContentType;
};

// Splits user metadata: the six content header names (exact case) fill the
// record, every other entry is returned unchanged in the map.
std::pair<HttpHeader, std::map<std::string, std::string>> GetHttpHeader(
    const std::map<std::string, std::string>& metadata);

// ---------------------------------------------------------------------------
// Input records: service and bucket family.

// The request description of the operations that take only a bucket name.
struct DefaultSerializable : wire::IInput {
  std::string Bucket;
  wire::ParamMap params;
  wire::HeaderMap headers;
  wire::Body data;
  assist::Error trans(wire::ParamMap& p, wire::HeaderMap& h, wire::Body& b) const override;
};

// Sub-resource `subResource` (may be empty) plus the headers of `options`;
// when an option fails, the request carries no option headers at all.
DefaultSerializable newSubResourceSerial(const std::string& subResource,
                                         const std::vector<extensionOptions>& options);

struct ListBucketsInput : wire::IInput {
  bool QueryLocation = false;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct CreateBucketInput : wire::IInput, BucketLocation {
  std::string Bucket;
  AclType ACL;
  StorageClassType StorageClass;
  AvailableZoneType AvailableZone;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct NewBucketInput : CreateBucketInput {
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct SetBucketStoragePolicyInput : wire::IInput, BucketStoragePolicy {
  std::string Bucket;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct SetBucketAclInput : wire::IInput, AccessControlPolicy {
  std::string Bucket;
  AclType ACL;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct SetBucketPolicyInput : wire::IInput {
  std::string Bucket;
  std::string Policy;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct GetBucketMetadataInput : wire::IInput {
  std::string Bucket;
  std::string Origin;
  std::string RequestHeader;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct GetBucketFSStatusInput : GetBucketMetadataInput {};

struct ListObjsInput : wire::IInput {
  std::string Prefix;
  int MaxKeys = 0;
  std::string Delimiter;
  std::string Origin;
  std::string RequestHeader;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct ListObjectsInput : ListObjsInput {
  std::string Bucket;
  std::string Marker;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct ListVersionsInput : ListObjsInput {
  std::string Bucket;
  std::string KeyMarker;
  std::string VersionIdMarker;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct ListMultipartUploadsInput : wire::IInput {
  std::string Bucket;
  std::string Prefix;
  int MaxUploads = 0;
  std::string Delimiter;
  std::string KeyMarker;
  std::string UploadIdMarker;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

// ---------------------------------------------------------------------------
// Input records: objects and multipart uploads.

// The header name of one metadata entry: "x-amz-meta-" + the trimmed key,
// unless the trimmed key is longer than 10 characters and already starts so.
std::string metadataHeaderName(const std::string& key);

struct ObjectOperationInput : wire::IInput, HttpHeader {
  std::string Bucket;
  std::string Key;
  AclType ACL;
  StorageClassType StorageClass;
  std::string WebsiteRedirectLocation;
  std::shared_ptr<ISseHeader> SseHeader;
  std::map<std::string, std::string> Metadata;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

// The embedded content headers that are set are sent with the object.
struct PutObjectBasicInput : ObjectOperationInput {
  std::string ContentMD5;
  int64_t ContentLength = 0;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct PutObjectInput : PutObjectBasicInput {
  // The object data (absent: an empty object). An in-memory body is a Text
  // or Bytes body; a stream that is also IRepeatable can be sent again.
  wire::Body Body;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

// A folder object: the key gets a trailing "/" when it has none.
struct NewFolderInput : ObjectOperationInput {};

struct CopyObjectInput : ObjectOperationInput {
  std::string CopySourceBucket;
  std::string CopySourceKey;
  std::string CopySourceVersionId;
  std::string CopySourceIfMatch;
  std::string CopySourceIfNoneMatch;
  assist::TimePoint CopySourceIfUnmodifiedSince{};
  assist::TimePoint CopySourceIfModifiedSince{};
  std::shared_ptr<ISseHeader> SourceSseHeader;
  // The content headers of the embedded HttpHeader are sent only with the
  // REPLACE directive.
  MetadataDirectiveType MetadataDirective;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct GetObjectMetadataInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string Origin;
  std::string RequestHeader;
  std::shared_ptr<ISseHeader> SseHeader;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct GetAttributeInput : GetObjectMetadataInput {};

// A ranged download: the inclusive byte range [RangeStart, RangeEnd] is
// asked for whenever 0 <= RangeStart <= RangeEnd (one byte when they are
// equal). A fresh record has RangeStart -1 and asks for the whole object.
// The conditions, range and response overrides of a GET, which both client
// lines send alike.
struct GetObjectOptions {
  std::string IfMatch;
  std::string IfNoneMatch;
  assist::TimePoint IfUnmodifiedSince{};
  assist::TimePoint IfModifiedSince{};
  int64_t RangeStart = -1;
  int64_t RangeEnd = -1;
  std::string ImageProcess;
  std::string ResponseCacheControl;
  std::string ResponseContentDisposition;
  std::string ResponseContentEncoding;
  std::string ResponseContentLanguage;
  std::string ResponseContentType;
  std::string ResponseExpires;
  // Adds the options that are set to the query and the headers.
  void transOptions(wire::ParamMap& params, wire::HeaderMap& headers) const;
};

struct GetObjectInput : GetObjectMetadataInput, GetObjectOptions {
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct SetObjectMetadataInput : wire::IInput, HttpHeader {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  MetadataDirectiveType MetadataDirective;
  std::string WebsiteRedirectLocation;
  StorageClassType StorageClass;
  std::map<std::string, std::string> Metadata;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct SetObjectAclInput : wire::IInput, AccessControlPolicy {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  AclType ACL;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct GetObjectAclInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct DeleteObjectInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct DropFileInput : DeleteObjectInput {};

struct ObjectToDelete {
  std::string Key;
  std::string VersionId;
};

struct DeleteObjectsInput : wire::IInput {
  std::string Bucket;
  bool Quiet = false;
  std::vector<ObjectToDelete> Objects;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct RestoreObjectInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string VersionId;
  int Days = 0;
  RestoreTierType Tier;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct RenameFileInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string NewObjectKey;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct RenameFolderInput : RenameFileInput {};

// The embedded content headers that are set are sent; the object made by
// the completion keeps them.
struct InitiateMultipartUploadInput : ObjectOperationInput {
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct UploadPartInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  int PartNumber = 0;
  std::string UploadId;
  std::string ContentMD5;  // not sent
  std::shared_ptr<ISseHeader> SseHeader;
  wire::Body Body;
  std::string SourceFile;  // not sent
  int64_t Offset = 0;      // not sent
  int64_t PartSize = 0;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct Part {
  int PartNumber = 0;
  std::string ETag;
  assist::TimePoint LastModified{};
  int64_t Size = 0;
};

struct CompleteMultipartUploadInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::vector<Part> Parts;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

struct AbortMultipartUploadInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

// A ranged part copy: the inclusive source range is sent whenever
// 0 <= start <= end; a fresh record (start -1) copies the whole source.
struct CopyPartInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  int PartNumber = 0;
  std::string CopySourceBucket;
  std::string CopySourceKey;
  std::string CopySourceVersionId;
  // Copies only while the source still has this ETag (else 412).
  std::string CopySourceIfMatch;
  int64_t CopySourceRangeStart = -1;
  int64_t CopySourceRangeEnd = -1;
  std::shared_ptr<ISseHeader> SseHeader;
  std::shared_ptr<ISseHeader> SourceSseHeader;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

// The parts of one multipart upload, a page from PartNumberMarker on.
struct ListPartsInput : wire::IInput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  int MaxParts = 0;
  int PartNumberMarker = 0;
  std::string RequestPayer;
  assist::Error trans(wire::ParamMap& params, wire::HeaderMap& headers, wire::Body& body) const override;
};

// ---------------------------------------------------------------------------
// Output records.

// The result of the operations that return only the reply's basics.
struct BaseOutput : wire::IOutput {};

// The error of a failed service call.
struct ZekError : wire::IOutput, assist::ServiceErrorDetail {
  std::string Status;  // "404 Not Found"
  std::string Code;
  std::string Message;
  std::string Resource;
  std::string HostId;

  // "zek: service returned error: Status=%s, Code=%s, Message=%s, RequestId=%s"
  std::string Error() const;
  std::string Text() const override { return Error(); }
  int status() const override { return StatusCode; }
  std::string code() const override { return Code; }
  std::string message() const override { return Message; }
  std::string requestId() const override { return RequestId; }
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetObjectMetadataOutput : wire::IOutput {
  std::string VersionId;
  std::string WebsiteRedirectLocation;
  std::string Expiration;
  std::string Restore;
  StorageClassType StorageClass;
  int64_t ContentLength = 0;
  std::string ContentType;
  std::string ETag;
  std::string AllowOrigin;
  std::string AllowHeader;
  std::string AllowMethod;
  std::string ExposeHeader;
  int MaxAgeSeconds = 0;
  assist::TimePoint LastModified{};
  std::shared_ptr<ISseHeader> SseHeader;
  // The six content headers of the object (ContentType repeated), which a
  // copy carries over to its destination.
  HttpHeader ContentHeaders;
  std::map<std::string, std::string> Metadata;
};

struct GetAttributeOutput : GetObjectMetadataOutput {
  int Mode = 0;
};

// The reply of a GET: the metadata record of a line (`Metadata`) with the
// response overrides and the unread body. Both client lines use it.
template <class Metadata>
struct GetObjectOutputOf : Metadata {
  bool DeleteMarker = false;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string Expires;
  // The reply body, unread; the caller reads and closes it.
  std::shared_ptr<wire::ResponseBody> Body;
  bool setReadCloser(std::shared_ptr<wire::ResponseBody> body) override {
    Body = std::move(body);
    return true;
  }
};

struct GetObjectOutput : GetObjectOutputOf<GetObjectMetadataOutput> {};

struct SetObjectMetadataOutput : wire::IOutput {
  MetadataDirectiveType MetadataDirective;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string Expires;
  std::string WebsiteRedirectLocation;
  StorageClassType StorageClass;
  std::map<std::string, std::string> Metadata;
};

struct GetBucketMetadataOutput : wire::IOutput {
  StorageClassType StorageClass;
  std::string Location;
  std::string ZekVersion;
  std::string AllowOrigin;
  std::string AllowMethod;
  std::string AllowHeader;
  int MaxAgeSeconds = 0;
  std::string ExposeHeader;
  AvailableZoneType AvailableZone;
};

struct GetBucketFSStatusOutput : GetBucketMetadataOutput {
  FSStatusType FSStatus;
};

struct PutObjectOutput : wire::IOutput {
  std::string VersionId;
  std::shared_ptr<ISseHeader> SseHeader;
  StorageClassType StorageClass;
  std::string ETag;
  std::string ObjectUrl;
};

struct NewFolderOutput : PutObjectOutput {};

struct CopyObjectOutput : wire::IOutput {
  std::string CopySourceVersionId;
  std::string VersionId;
  std::shared_ptr<ISseHeader> SseHeader;
  assist::TimePoint LastModified{};
  std::string ETag;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct InitiateMultipartUploadOutput : wire::IOutput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::shared_ptr<ISseHeader> SseHeader;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct UploadPartOutput : wire::IOutput {
  int PartNumber = 0;
  std::string ETag;
  std::shared_ptr<ISseHeader> SseHeader;
};

struct CompleteMultipartUploadOutput : wire::IOutput {
  std::string VersionId;
  std::shared_ptr<ISseHeader> SseHeader;
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct CopyPartOutput : wire::IOutput {
  int PartNumber = 0;
  std::string ETag;
  assist::TimePoint LastModified{};
  std::shared_ptr<ISseHeader> SseHeader;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct DeleteObjectOutput : wire::IOutput {
  std::string VersionId;
  bool DeleteMarker = false;
};

struct DropFileOutput : DeleteObjectOutput {};
struct RenameFileOutput : wire::IOutput {};
struct RenameFolderOutput : wire::IOutput {};

// Result documents.

struct ListBucketsOutput : wire::IOutput {
  struct Owner Owner;
  std::vector<struct Bucket> Buckets;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct ListObjectsOutput : wire::IOutput {
  std::string Delimiter;
  bool IsTruncated = false;
  std::string Marker;
  std::string NextMarker;
  int MaxKeys = 0;
  std::string Name;
  std::string Prefix;
  std::vector<Content> Contents;
  std::vector<std::string> CommonPrefixes;
  std::string Location;  // from the bucket-region header
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct ListVersionsOutput : wire::IOutput {
  std::string Delimiter;
  bool IsTruncated = false;
  std::string KeyMarker;
  std::string NextKeyMarker;
  std::string VersionIdMarker;
  std::string NextVersionIdMarker;
  int MaxKeys = 0;
  std::string Name;
  std::string Prefix;
  std::vector<Version> Versions;
  std::vector<struct DeleteMarker> DeleteMarkers;
  std::vector<std::string> CommonPrefixes;
  std::string Location;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct ListMultipartUploadsOutput : wire::IOutput {
  std::string Bucket;
  std::string KeyMarker;
  std::string NextKeyMarker;
  std::string UploadIdMarker;
  std::string NextUploadIdMarker;
  std::string Delimiter;
  bool IsTruncated = false;
  int MaxUploads = 0;
  std::string Prefix;
  std::vector<Upload> Uploads;
  std::vector<std::string> CommonPrefixes;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct ListPartsOutput : wire::IOutput {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  int PartNumberMarker = 0;
  int NextPartNumberMarker = 0;
  int MaxParts = 0;
  bool IsTruncated = false;
  std::vector<Part> Parts;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetBucketQuotaOutput : wire::IOutput, BucketQuota {
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetBucketStorageInfoOutput : wire::IOutput {
  int64_t Size = 0;
  int64_t ObjectNumber = 0;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetBucketLocationOutput : wire::IOutput, BucketLocation {
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetBucketAclOutput : wire::IOutput, AccessControlPolicy {
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetObjectAclOutput : wire::IOutput, AccessControlPolicy {
  std::string VersionId;  // from the version-id header
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct GetBucketPolicyOutput : wire::IOutput {
  std::string Policy;  // the whole reply body
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

struct DeleteObjectsOutput : wire::IOutput {
  std::vector<struct Deleted> Deleteds;
  std::vector<DeleteError> Errors;
  assist::Error decodeBody(const std::string& body, bool xmlResult) override;
};

// ---------------------------------------------------------------------------
// Header parse routines: fill an output from its cleaned ResponseHeaders.

void ParseGetObjectMetadataOutput(GetObjectMetadataOutput& output);
void ParseGetAttributeOutput(GetAttributeOutput& output);
void ParseGetObjectOutput(GetObjectOutput& output);
void ParseSetObjectMetadataOutput(SetObjectMetadataOutput& output);
void ParseGetBucketMetadataOutput(GetBucketMetadataOutput& output);
void ParseGetBucketFSStatusOutput(GetBucketFSStatusOutput& output);
void ParsePutObjectOutput(PutObjectOutput& output);
void ParseCopyObjectOutput(CopyObjectOutput& output);
void ParseInitiateMultipartUploadOutput(InitiateMultipartUploadOutput& output);
void ParseUploadPartOutput(UploadPartOutput& output);
void ParseCompleteMultipartUploadOutput(CompleteMultipartUploadOutput& output);
void ParseCopyPartOutput(CopyPartOutput& output);

struct CorsHeaders {
  std::string AllowOrigin, AllowHeader, AllowMethod, ExposeHeader;
  int MaxAgeSeconds = 0;
};
CorsHeaders parseCorsHeader(const wire::HeaderMap& cleaned);

// ---------------------------------------------------------------------------
// Request documents.

// The ACL document; with returnMd5 also its Base64 MD5 (else empty).
std::pair<std::string, std::string> ConvertAclToXml(const AccessControlPolicy& policy, bool returnMd5);
std::string convertGrantToXml(const Grant& grant);
// The complete-multipart document of the parts in list order.
std::pair<std::string, std::string> ConvertCompleteMultipartUploadInputToXml(
    const CompleteMultipartUploadInput& input, bool returnMd5);

// The multipart ETag the service gives an object completed from `parts`:
// the hex MD5 of the concatenated binary part MD5s, "-" and the part count,
// in double quotes. Empty when a part's ETag is not an MD5 in hex.
std::string ExpectedMultipartETag(const std::vector<Part>& parts);

// An RFC 3339 date-time (fractional seconds allowed), as result documents
// carry them.
assist::Result<assist::TimePoint> ParseRfc3339(const std::string& text);

}  // namespace zek
