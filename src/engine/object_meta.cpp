/*
 * Asks the service for one object version's attributes with a single metadata request and copies
 * the answer field by field into a MetaContext, returning either a complete record or an error,
 * never a partly filled one.
 */
#include "engine/object_meta.h"

#include <string>

#include "assist/gofmt.h"
#include "engine/errors.h"
#include "zek/client.h"

namespace engine {

using assist::Error;

assist::Result<MetaContext> getObjectMetadataByClient(const std::string& bucket, const std::string& key,
                                                      const std::string& versionId,
                                                      const zek::ZekClient& client,
                                                      const std::string& payer) {
  zek::GetObjectMetadataInput input;
  input.Bucket = bucket;
  input.Key = key;
  input.VersionId = versionId;
  input.RequestPayer = payer;
  auto output = client.GetObjectMetadata(input);
  // The client's error goes back unchanged, so a caller can still examine its kind and detail.
  if (!output.ok()) return output.error();
  // The client reads a length no object can have as -1: nothing is sized by it.
  if (output->ContentLength < 0) {
    // Failing here keeps a negative Size out of the part planning; a length of 0 passes, since an
    // empty object is valid.
    return Error::New(assist::Sprintf(
        "The reply for key [%s] in the bucket [%s] has no possible object size, request id [%s]", key, bucket,
        output->RequestId));
  }
  MetaContext meta;
  meta.Size = output->ContentLength;
  meta.LastModified = output->LastModified;
  meta.ETag = output->ETag;
  meta.RequestId = output->RequestId;
  // The copy paths carry these over to the destination object.
  meta.ContentType = output->ContentType;
  meta.ContentHeaders = output->ContentHeaders;
  meta.StorageClass = output->StorageClass;
  meta.WebsiteRedirectLocation = output->WebsiteRedirectLocation;
  meta.Metadata = output->Metadata;
  return meta;
}

}  // namespace engine
