// The error kinds of the engine and the commands: the shared kinds of assist under
// their command names, the wrappers that carry a request id or an integrity
// failure, and the sentinels that steer control flow inside a run.
#pragma once

#include <string>
#include <utility>

#include "assist/error.h"

namespace engine {

// An error together with the request id of the failed call.
class ErrorWrapper : public assist::ErrorDetail {
 public:
  ErrorWrapper(assist::Error inner, std::string id) : err(std::move(inner)), requestId(std::move(id)) {}
  std::string Text() const override { return err ? err.Text() : "Unknown error"; }
  assist::Error err;
  std::string requestId;
};

// Integrity failures of transfers.
class VerifyLengthError : public assist::ErrorDetail {
 public:
  explicit VerifyLengthError(std::string detail) : msg(std::move(detail)) {}
  std::string Text() const override { return "VerifyLengthError, detail:" + msg; }
  std::string msg;
};
class VerifyMd5Error : public assist::ErrorDetail {
 public:
  explicit VerifyMd5Error(std::string detail) : msg(std::move(detail)) {}
  std::string Text() const override { return "VerifyMd5Error, detail:" + msg; }
  std::string msg;
};
class VerifyEtagError : public assist::ErrorDetail {
 public:
  explicit VerifyEtagError(std::string detail) : msg(std::move(detail)) {}
  std::string Text() const override { return "VerifyEtagError, detail:" + msg; }
  std::string msg;
};

// Sentinels that steer control flow inside a run.
inline const assist::Error AbortError = assist::Error::New("AbortError");
inline const assist::Error EmptyArgsError = assist::Error::New("EmptyArgsError");
inline const assist::Error SkipError = assist::Error::New("SkipError");

}  // namespace engine
