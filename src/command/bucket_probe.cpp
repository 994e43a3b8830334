// The bucket probes of the command base, over the v2 client.
#include "assist/gofmt.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/listing.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using assist::Error;

// Null stands for a client that is not initialised, so callers test the pointer before they send a
// request.
std::shared_ptr<zek::ZekClient> DefaultCommand::getMainClient() const {
  zek::ZekClient client = zekClient();
  if (!client) return nullptr;
  return std::make_shared<zek::ZekClient>(std::move(client));
}

namespace {

// Both probes start from this error, so a null client runs into the same failure message as a
// request that failed.
const Error kNoClientError = Error::New("the storage client is not initialised");

// The status of a service error of the v2 line; -1 for any other failure.
int serviceStatus(const Error& err) {
  if (const auto* service = err.As<zek::ZekError>()) return service->status();
  return -1;
}

}  // namespace

Error DefaultCommand::ensureBucketByClient(const std::string& bucket, zek::ZekClient* client) const {
  Error err = kNoClientError;
  if (client) {
    auto output = client->GetBucketQuota(bucket, {zek::setHeaderPrefix("request-payer", payer)});
    if (output.ok()) return Error();
    err = output.error();
  }
  // A failed request can still show that the bucket exists. The quota itself is of no interest:
  // success, or a status that isBucketPresentStatus() accepts, counts as present.
  if (isBucketPresentStatus(serviceStatus(err))) return Error();
  return Error::New(assist::Sprintf("Check the status of bucket [%s] failed, %s", bucket, err.Text()));
}

FSStatusResult DefaultCommand::checkBucketFSStatus(const std::string& bucket) const {
  Error err = kNoClientError;
  if (auto client = getMainClient()) {
    zek::GetBucketFSStatusInput input;
    input.Bucket = bucket;
    input.RequestPayer = payer;
    auto output = client->GetBucketFSStatus(input);
    if (output.ok()) return {transFSStatusType(output->FSStatus), Error()};
    err = output.error();
  }
  // The bucket is there but its status could not be read. The word is "unknown" here and in the
  // failure below, so callers must look at the error to tell the two apart.
  if (isBucketPresentStatus(serviceStatus(err))) return {"unknown", Error()};
  return {"unknown",
          Error::New(assist::Sprintf("Check the fs status of bucket [%s] failed, %s", bucket, err.Text()))};
}

}  // namespace command
