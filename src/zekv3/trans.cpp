// Serialisation of the input records and the request documents.
#include <string>

#include "assist/gofmt.h"
#include "assist/strings.h"
#include "wire/consts.h"
#include "zekv3/log.h"
#include "zekv3/model.h"

namespace zekv3 {

using assist::Error;
using assist::Result;
using wire::Body;
using wire::HeaderMap;
using wire::LEVEL_DEBUG;
using wire::ParamMap;

namespace {

// Leaves out parameters without a value. Those that must be sent with an empty value, such as
// "versions" or "uploads", are therefore assigned directly by the callers.
void setIf(ParamMap& params, const std::string& name, const std::string& value) {
  if (!value.empty()) params[name] = value;
}

// Replaces whatever values the header had with this single one.
void headerIf(HeaderMap& headers, const std::string& name, const std::string& value) {
  if (!value.empty()) headers[name] = {value};
}

std::string prefixOf(bool native) {
  return native ? "x-zek-" : "x-amz-";
}

std::string esc(const std::string& text) {
  return wire::XmlTranscoding(text);
}

}  // namespace

// An explicit Encryption wins. Without one, isZek picks the name that the addressed header family
// uses.
std::string SseKmsHeader::GetEncryption() const {
  if (!Encryption.empty()) return Encryption;
  return isZek ? "kms" : "aws:kms";
}

// Assigns whole maps instead of adding to them, so entries already in p, h or b are lost.
Error DefaultSerializable::trans(bool, ParamMap& p, HeaderMap& h, Body& b) const {
  p = params;
  h = headers;
  b = data;
  return Error();
}

// The part shared by the object and version listings, which call it first and then add their
// markers. A MaxKeys of 0 or less is not sent, and an Origin of blanks alone is trimmed to nothing
// and left out.
Error ListObjsInput::trans(bool, ParamMap& params, HeaderMap& headers, Body&) const {
  setIf(params, "prefix", Prefix);
  setIf(params, "delimiter", Delimiter);
  if (MaxKeys > 0) params["max-keys"] = std::to_string(MaxKeys);
  setIf(params, "encoding-type", EncodingType);
  headerIf(headers, "Origin", assist::TrimSpace(Origin));
  headerIf(headers, "Access-Control-Request-Headers", assist::TrimSpace(RequestHeader));
  return Error();
}

Error ListObjectsInput::trans(bool native, ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ListObjsInput::trans(native, params, headers, body)) return err;
  setIf(params, "marker", Marker);
  return Error();
}

Error ListVersionsInput::trans(bool native, ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = ListObjsInput::trans(native, params, headers, body)) return err;
  // A key with an empty value, which selects the version listing; setIf would drop it.
  params["versions"] = "";
  setIf(params, "key-marker", KeyMarker);
  setIf(params, "version-id-marker", VersionIdMarker);
  return Error();
}

// Stands apart from ListObjsInput: the limit is called "max-uploads" here and no headers are set.
Error ListMultipartUploadsInput::trans(bool, ParamMap& params, HeaderMap&, Body&) const {
  params["uploads"] = "";
  setIf(params, "prefix", Prefix);
  setIf(params, "delimiter", Delimiter);
  if (MaxUploads > 0) params["max-uploads"] = std::to_string(MaxUploads);
  setIf(params, "key-marker", KeyMarker);
  setIf(params, "upload-id-marker", UploadIdMarker);
  setIf(params, "encoding-type", EncodingType);
  return Error();
}

// The two dialects differ just in the inner element, Location or LocationConstraint. The location
// is escaped, so a '&' in it cannot break the document.
std::string ConvertCreateBucketLocationToXml(const std::string& location, bool native) {
  const char* element = native ? "Location" : "LocationConstraint";
  return assist::Sprintf("<CreateBucketConfiguration><%s>%s</%s></CreateBucketConfiguration>", element,
                         esc(location), element);
}

// Most headers exist in both families and get their prefix from native. The "delivered" grants and
// the file interface flag go out as x-zek- in either mode.
Error CreateBucketInput::trans(bool native, ParamMap&, HeaderMap& headers, Body& body) const {
  const std::string prefix = prefixOf(native);
  headerIf(headers, prefix + "acl", ACL);
  // The native form sends the class as it is. The other form uses a different header and
  // translates warm to "STANDARD_IA" and cold to "GLACIER", the names that
  // ParseStringToStorageClassType maps back.
  if (!StorageClass.empty()) {
    if (native) {
      headers["x-zek-storage-class"] = {StorageClass};
    } else {
      std::string sc = StorageClass;
      if (sc == StorageClassWarm) sc = "STANDARD_IA";
      if (sc == StorageClassCold) sc = "GLACIER";
      headers["x-default-storage-class"] = {sc};
    }
  }
  headerIf(headers, prefix + "holvid", Holvid);
  headerIf(headers, prefix + "az-redundancy", AvailableZone);
  headerIf(headers, prefix + "grant-read", GrantReadId);
  headerIf(headers, prefix + "grant-write", GrantWriteId);
  headerIf(headers, prefix + "grant-read-acp", GrantReadAcpId);
  headerIf(headers, prefix + "grant-write-acp", GrantWriteAcpId);
  headerIf(headers, prefix + "grant-full-control", GrantFullControlId);
  headerIf(headers, "x-zek-grant-read-delivered", GrantReadDeliveredId);
  headerIf(headers, "x-zek-grant-full-control-delivered", GrantFullControlDeliveredId);
  if (IsFSFileInterface) headers["x-zek-fs-file-interface"] = {"Enabled"};
  // A location that is empty after trimming leaves the body unset, so no configuration document is
  // sent.
  const std::string location = assist::TrimSpace(Location);
  if (!location.empty()) body = Body::Text(ConvertCreateBucketLocationToXml(location, native));
  return Error();
}

Error GetBucketMetadataInput::trans(bool, ParamMap&, HeaderMap& headers, Body&) const {
  headerIf(headers, "Origin", assist::TrimSpace(Origin));
  headerIf(headers, "Access-Control-Request-Headers", assist::TrimSpace(RequestHeader));
  return Error();
}

Error SetBucketPolicyInput::trans(bool, ParamMap& params, HeaderMap&, Body& body) const {
  params["policy"] = "";
  // A stream body is not logged.
  body = Body::Bytes(Policy);
  return Error();
}

// The algorithm element is written even when empty, while the key id and project id appear just
// when set.
std::string ConvertEncryptionToXml(const BucketEncryptionConfiguration& config) {
  std::string xml = "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>";
  xml += assist::Sprintf("<SSEAlgorithm>%s</SSEAlgorithm>", esc(config.SSEAlgorithm));
  if (!config.KMSMasterKeyID.empty()) {
    xml += assist::Sprintf("<KMSMasterKeyID>%s</KMSMasterKeyID>", esc(config.KMSMasterKeyID));
  }
  if (!config.ProjectID.empty()) xml += assist::Sprintf("<ProjectID>%s</ProjectID>", esc(config.ProjectID));
  xml += "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>";
  return xml;
}

Error SetBucketEncryptionInput::trans(bool, ParamMap& params, HeaderMap&, Body& body) const {
  params["encryption"] = "";
  body = Body::Text(ConvertEncryptionToXml(*this));
  return Error();
}

Error DeleteObjectInput::trans(bool, ParamMap& params, HeaderMap&, Body&) const {
  setIf(params, "versionId", VersionId);
  return Error();
}

// The encoding type is compared without regard to case, so "URL" encodes the keys too, but the
// element carries the caller's spelling. An empty object list gives a document without Object
// elements.
std::string ConvertDeleteObjectsToXml(const DeleteObjectsInput& input) {
  const bool url = assist::ToLower(input.EncodingType) == "url";
  std::string xml = "<Delete>";
  if (input.Quiet) xml += "<Quiet>true</Quiet>";
  if (!input.EncodingType.empty()) xml += "<EncodingType>" + esc(input.EncodingType) + "</EncodingType>";
  for (const auto& object : input.Objects) {
    // URL encoding comes before the XML escaping below. In the other order the entities made by
    // escaping, such as the one for '&', would themselves be URL encoded and the key would come
    // out changed.
    const std::string key = url ? wire::UrlEncode(object.Key, false) : object.Key;
    xml += "<Object><Key>" + esc(key) + "</Key>";
    if (!object.VersionId.empty()) xml += "<VersionId>" + esc(object.VersionId) + "</VersionId>";
    xml += "</Object>";
  }
  xml += "</Delete>";
  return xml;
}

Error DeleteObjectsInput::trans(bool, ParamMap& params, HeaderMap& headers, Body& body) const {
  params["delete"] = "";
  const std::string xml = ConvertDeleteObjectsToXml(*this);
  // The digest covers the very text that becomes the body, so any change to xml has to be made
  // before this line or the two will not match.
  headers["Content-MD5"] = {wire::Base64Md5(xml)};
  body = Body::Text(xml);
  return Error();
}

// The bulk tier is expressed by leaving RestoreJob out; for Days = 3 the document then holds
// nothing but the Days element.
std::string ConverntZekRestoreToXml(const RestoreObjectInput& input) {
  std::string xml = assist::Sprintf("<RestoreRequest><Days>%d</Days>", input.Days);
  if (input.Tier != RestoreTierBulk) xml += "<RestoreJob><Tier>" + esc(input.Tier) + "</Tier></RestoreJob>";
  xml += "</RestoreRequest>";
  return xml;
}

// Differs from the native form in two ways: the tier sits in GlacierJobParameters, and it is left
// out when empty, not when it is bulk.
Result<std::string> ConvertS3RestoreToXml(const RestoreObjectInput& input) {
  std::string xml = assist::Sprintf("<RestoreRequest><Days>%d</Days>", input.Days);
  if (!input.Tier.empty()) {
    xml += "<GlacierJobParameters><Tier>" + esc(input.Tier) + "</Tier></GlacierJobParameters>";
  }
  xml += "</RestoreRequest>";
  return xml;
}

// Both forms share the parameters and differ in the document. VersionId is optional.
Error RestoreObjectInput::trans(bool native, ParamMap& params, HeaderMap&, Body& body) const {
  params["restore"] = "";
  setIf(params, "versionId", VersionId);
  if (native) {
    body = Body::Text(ConverntZekRestoreToXml(*this));
    return Error();
  }
  auto xml = ConvertS3RestoreToXml(*this);
  if (!xml.ok()) return xml.error();
  // Logged here because the document goes out as Body::Bytes; the native branch uses Body::Text
  // and writes no log line of its own.
  DoLog(LEVEL_DEBUG, "Do http request with data: %s", *xml);
  body = Body::Bytes(*xml);
  return Error();
}

Error GetObjectMetadataInput::trans(bool native, ParamMap& params, HeaderMap& headers, Body&) const {
  setIf(params, "versionId", VersionId);
  headerIf(headers, "Origin", Origin);
  headerIf(headers, "Access-Control-Request-Headers", RequestHeader);
  // The cast picks out customer keys, which have to accompany a read of the object. A null
  // SseHeader or one of another type, such as SseKmsHeader, gives a null pointer and adds no
  // headers.
  if (auto* c = dynamic_cast<const zek::SseCHeader*>(SseHeader.get())) {
    const std::string prefix = prefixOf(native);
    headers[prefix + "server-side-encryption-customer-algorithm"] = {c->GetEncryption()};
    headers[prefix + "server-side-encryption-customer-key"] = {c->GetKey()};
    headers[prefix + "server-side-encryption-customer-key-MD5"] = {c->GetKeyMD5()};
  }
  return Error();
}

// The version, origin and customer key headers come from the metadata input; transOptions then
// adds to the same maps.
Error GetObjectInput::trans(bool native, ParamMap& params, HeaderMap& headers, Body& body) const {
  if (Error err = GetObjectMetadataInput::trans(native, params, headers, body)) return err;
  transOptions(params, headers);
  return Error();
}

Error AbortMultipartUploadInput::trans(bool, ParamMap& params, HeaderMap&, Body&) const {
  // Assigned directly, so the parameter is present even if UploadId is empty.
  params["uploadId"] = UploadId;
  return Error();
}

}  // namespace zekv3
