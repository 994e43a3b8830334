// The error kinds of the engine and the commands: the shared kinds of assist under
// their command names, the wrappers that carry a request id or an integrity
// failure, and the sentinels that steer control flow inside a run.
#pragma once

#include <string>
#include <utility>

#include "assist/error.h"

namespace engine {

using assist::CheckBucketStatusError;
using assist::Error;
using assist::ExecutedError;
using assist::FileNotFoundError;
using assist::InitializingError;
using assist::InterruptedError;
using assist::InvalidArgsError;
using assist::TaskNotFoundError;
using assist::UncompeletedError;
using assist::UnsupportedError;

// An error together with the request id of the failed call.
class errorWrapper : public assist::ErrorDetail {
 public:
  errorWrapper(Error inner, std::string id) : err(std::move(inner)), requestId(std::move(id)) {}
  std::string Text() const override { return err ? err.Text() : "Unknown error"; }
  Error err;
  std::string requestId;
};

// Integrity failures of transfers.
class verifyLengthError : public assist::ErrorDetail {
 public:
  explicit verifyLengthError(std::string detail) : msg(std::move(detail)) {}
  std::string Text() const override { return "VerifyLengthError, detail:" + msg; }
  std::string msg;
};
class verifyMd5Error : public assist::ErrorDetail {
 public:
  explicit verifyMd5Error(std::string detail) : msg(std::move(detail)) {}
  std::string Text() const override { return "VerifyMd5Error, detail:" + msg; }
  std::string msg;
};
class verifyEtagError : public assist::ErrorDetail {
 public:
  explicit verifyEtagError(std::string detail) : msg(std::move(detail)) {}
  std::string Text() const override { return "VerifyEtagError, detail:" + msg; }
  std::string msg;
};

// Sentinels that steer control flow inside a run.
inline const Error AbortError = Error::New("AbortError");
inline const Error EmptyArgsError = Error::New("EmptyArgsError");
inline const Error SkipError = Error::New("SkipError");

}  // namespace engine
