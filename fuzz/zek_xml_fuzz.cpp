// The reply documents of the v2 line: every record that decodes an XML body,
// and the service's error document. The first byte picks the record.
#include "fuzz_input.h"
#include "zek/model.h"

namespace {

template <class Record>
void decode(const std::string& body, bool xmlResult) {
  Record record;
  (void)record.decodeBody(body, xmlResult);
}

using Decoder = void (*)(const std::string&, bool);
constexpr Decoder kDecoders[] = {
    decode<zek::ZekError>,
    decode<zek::CopyObjectOutput>,
    decode<zek::InitiateMultipartUploadOutput>,
    decode<zek::CompleteMultipartUploadOutput>,
    decode<zek::CopyPartOutput>,
    decode<zek::ListBucketsOutput>,
    decode<zek::ListObjectsOutput>,
    decode<zek::ListVersionsOutput>,
    decode<zek::ListMultipartUploadsOutput>,
    decode<zek::ListPartsOutput>,
    decode<zek::GetBucketQuotaOutput>,
    decode<zek::GetBucketStorageInfoOutput>,
    decode<zek::GetBucketLocationOutput>,
    decode<zek::GetBucketAclOutput>,
    decode<zek::GetObjectAclOutput>,
    decode<zek::GetBucketPolicyOutput>,
    decode<zek::DeleteObjectsOutput>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  const std::string body = in.rest();
  kDecoders[(pick & 0x7f) % std::size(kDecoders)](body, (pick & 0x80) == 0);
  return 0;
}
