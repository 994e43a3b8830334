// The reply documents of the v3 line: its listing and delete records (which
// URL-decode the names when the reply says so) and its error document in
// both forms, XML and JSON. The first byte picks the record.
#include "fuzz_input.h"
#include "zekv3/model.h"

namespace {

template <class Record>
void decode(const std::string& body, bool xmlResult) {
  Record record;
  (void)record.decodeBody(body, xmlResult);
}

void decodeJsonError(const std::string& body, bool xmlResult) {
  zekv3::ZekError record;
  record.json = true;
  (void)record.decodeBody(body, xmlResult);
}

using Decoder = void (*)(const std::string&, bool);
constexpr Decoder kDecoders[] = {
    decode<zekv3::ZekError>,
    decodeJsonError,
    decode<zekv3::ListObjectsOutput>,
    decode<zekv3::ListVersionsOutput>,
    decode<zekv3::ListMultipartUploadsOutput>,
    decode<zekv3::DeleteObjectsOutput>,
    decode<zek::GetBucketQuotaOutput>,
    decode<zek::GetBucketPolicyOutput>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  const std::string body = in.rest();
  kDecoders[(pick & 0x7f) % std::size(kDecoders)](body, (pick & 0x80) == 0);
  // The URL decoding of listed names on its own.
  (void)zekv3::QueryUnescape(body);
  return 0;
}
