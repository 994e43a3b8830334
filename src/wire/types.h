// Types shared by the request loop and the request and response records of
// the v2 client line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assist/error.h"
#include "assist/io.h"

namespace wire {

// The largest object a multipart upload can make: 10000 parts of 5 GiB. A
// size from a reply beyond it, or below 0, is not believed: sizes size
// buffers, files and part plans.
inline constexpr int64_t kMaxObjectSize = int64_t{10000} * (int64_t{5} << 30);

// Header name -> values, names as given (no case folding).
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Query parameter name -> value; a sub-resource is a name with an empty value.
using ParamMap = std::map<std::string, std::string>;

// The contract of a request body that can rewind itself before a retry.
using IRepeatable = assist::Rewindable;

// A request body: absent, a text, a byte string, or a reader. A reader that
// is also IRepeatable can be sent again; any other reader is sent once.
struct Body {
  enum class Kind { kNone, kText, kBytes, kReader };
  Kind kind = Kind::kNone;
  std::string data;                            // kText, kBytes
  std::shared_ptr<assist::ByteReader> reader;  // kReader

  static Body None() { return Body{}; }
  static Body Text(std::string text) { return Body{Kind::kText, std::move(text), nullptr}; }
  static Body Bytes(std::string bytes) { return Body{Kind::kBytes, std::move(bytes), nullptr}; }
  static Body Stream(std::shared_ptr<assist::ByteReader> r) { return Body{Kind::kReader, "", std::move(r)}; }
};

// The body of a reply, read by its consumer piece by piece and then closed.
// Closing before the end abandons the rest of the reply.
class ResponseBody : public assist::ByteReader {
 public:
  // Takes one piece of the body; an error stops the body and is returned.
  using Take = std::function<assist::Error(const char* data, size_t size)>;

  virtual void Close() = 0;

  // Hands the rest of the body to `take`, in order, until its end: each
  // piece is what one Read into `scratch` (of `size` bytes at most) brought.
  // A body that breaks off is an error, as for Read.
  assist::Error Drain(const Take& take, char* scratch, size_t size);
};

// One reply of the service as the request loop hands it over.
struct HttpResponse {
  int StatusCode = 0;
  std::string Status;                  // "200 OK": the code, a blank and the reason phrase
  HeaderMap Header;                    // names as received
  std::shared_ptr<ResponseBody> Body;  // never null for a returned response
};

// Status code, request id and cleaned response headers of every output
// record and of ZekError.
struct BaseModel {
  int StatusCode = 0;
  std::string RequestId;
  HeaderMap ResponseHeaders;
  virtual ~BaseModel() = default;
};

// What every input record offers the request loop: its query parameters,
// headers and body (the request-payer header and the other options included).
class IInput {
 public:
  virtual ~IInput() = default;
  virtual assist::Error trans(ParamMap& params, HeaderMap& headers, Body& body) const = 0;
};

// What every output record offers the response parsing: decoding of an XML
// (or raw) body, and taking the body stream for object downloads.
class IOutput : public BaseModel {
 public:
  // Decodes a successful reply's body into the record. The default accepts
  // an empty body and anything else for records without an XML document.
  virtual assist::Error decodeBody(const std::string& body, bool xmlResult);
  // GetObjectOutput takes the stream; every other record returns false, so
  // the body is read whole and decoded.
  virtual bool setReadCloser(std::shared_ptr<ResponseBody> body) {
    (void)body;
    return false;
  }
};

// A request body sent with a declared length: never more than `totalCount`
// bytes (0: nothing; negative: no limit). Rewinding starts the count and the
// inner reader over.
class LimitedReader : public assist::ByteReader, public assist::Rewindable {
 public:
  LimitedReader(std::shared_ptr<assist::ByteReader> inner, int64_t limit)
      : reader(std::move(inner)), totalCount(limit) {}
  assist::Result<size_t> Read(char* buffer, size_t size) override;
  assist::Error Reset() override;

  std::shared_ptr<assist::ByteReader> reader;
  int64_t totalCount;
  int64_t readedCount = 0;
};

// Whether a request body can start over: an in-memory or IRepeatable reader,
// or a LimitedReader over one.
bool canRewind(const assist::ByteReader* body);

}  // namespace wire
