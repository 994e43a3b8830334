/*
 * Lets a reply body be pumped piece by piece into a callback, and a request body be cut to its
 * declared length and started over for a retry.
 */
#include "wire/types.h"

#include <algorithm>

namespace wire {

using assist::Error;
using assist::Result;

Error ResponseBody::Drain(const Take& take, char* scratch, size_t size) {
  for (;;) {
    auto n = Read(scratch, size);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error();
    if (Error err = take(scratch, *n)) return err;
  }
}

Error IOutput::decodeBody(const std::string& body, bool xmlResult) {
  (void)body;
  (void)xmlResult;
  return Error();
}

Result<size_t> LimitedReader::Read(char* buffer, size_t size) {
  if (totalCount == 0) return size_t{0};
  if (totalCount > 0) {
    const int64_t remaining = totalCount - readedCount;
    if (remaining <= 0) return size_t{0};
    // Never ask the inner reader for more than may be sent.
    size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), remaining));
  }
  auto r = reader->Read(buffer, size);
  if (!r.ok()) return r;
  // Counts bytes received, not asked for: with a limit of 10 and full reads of 4, the third read
  // asks for 2 and the fourth returns 0.
  if (totalCount > 0) readedCount += static_cast<int64_t>(*r);
  return r;
}

bool canRewind(const assist::ByteReader* body) {
  // LimitedReader is itself Rewindable, so it must be unwrapped first; the general test below
  // would accept it over any inner reader.
  if (auto* w = dynamic_cast<const LimitedReader*>(body)) return canRewind(w->reader.get());
  return body != nullptr && dynamic_cast<const assist::Rewindable*>(body) != nullptr;
}

Error LimitedReader::Reset() {
  readedCount = 0;
  if (auto* rw = dynamic_cast<assist::Rewindable*>(reader.get())) return rw->Reset();
  return Error::New("the request body cannot be rewound");
}

}  // namespace wire
