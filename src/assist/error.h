// Error values shared by every module.
//
// An Error is empty on success. A failure holds an immutable detail object;
// copying an Error shares that object, so the process-wide error kinds below
// are single objects compared by identity: only that very object counts as
// the kind, never another error with the same text or one that wraps it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace assist {

// The payload of a failure. Subclasses add fields (a service error carries its
// status, code and request id) and are reached through Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A plain failure with the given text.
  static Error New(std::string text);

  bool ok() const { return detail_ == nullptr; }
  // True when the value holds a failure: `if (err) return err;`.
  explicit operator bool() const { return detail_ != nullptr; }

  // The failure's text; "<nil>" for success, as a %v of no error prints.
  std::string Text() const { return detail_ ? detail_->Text() : "<nil>"; }

  // Identity: two errors are the same only when they share one detail object.
  bool Is(const Error& other) const { return detail_ != nullptr && detail_ == other.detail_; }
  bool operator==(const Error& other) const { return detail_ == other.detail_; }

  // The detail as a T, or null. Only on a named error: the pointer lives as
  // long as that error (or a copy of it) does, never past a temporary's end.
  template <class T>
  const T* As() const& {
    return dynamic_cast<const T*>(detail_.get());
  }
  template <class T>
  const T* As() const&& = delete;

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// The detail of Error::New.
class TextError : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The shape every failed service call shares, whichever client line made it:
// the console and log helpers print status, code, message and request id.
class ServiceErrorDetail : public ErrorDetail {
 public:
  virtual int status() const = 0;
  virtual std::string code() const = 0;
  virtual std::string message() const = 0;
  virtual std::string requestId() const = 0;
};

inline Error Error::New(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text)));
}

// The text of a caught exception (pass std::current_exception()): an Error's
// own text, a standard exception's what(), a thrown text, or "unknown
// exception".
inline std::string ExceptionText(std::exception_ptr failure) {
  if (!failure) return "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const Error& err) {
    return err.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// The kinds that decide the exit code of a run (see exit.h). Each is one
// object, created once, whose text is its own name.
inline const Error FileNotFoundError = Error::New("FileNotFoundError");
inline const Error TaskNotFoundError = Error::New("TaskNotFoundError");
inline const Error InvalidArgsError = Error::New("InvalidArgsError");
inline const Error CheckBucketStatusError = Error::New("CheckBucketStatusError");
inline const Error InitializingError = Error::New("InitializingError");
inline const Error ExecutedError = Error::New("ExecutedError");
inline const Error UnsupportedError = Error::New("UnsupportedError");
inline const Error UncompeletedError = Error::New("UncompeletedError");
inline const Error InterruptedError = Error::New("InterruptedError");

namespace internal {
[[noreturn]] inline void EmptyErrorResult() {
  std::fputs("programming error: a Result was built from an empty error\n", stderr);
  std::abort();
}
}  // namespace internal

// Result of an operation that yields a value or fails.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A failure; building one from an empty error is a programming error (the
  // caller would read a value nobody produced) and aborts.
  Result(Error err) : err_(std::move(err)) {  // NOLINT: implicit on purpose
    if (err_.ok()) internal::EmptyErrorResult();
  }

  bool ok() const { return err_.ok(); }
  const Error& error() const& { return err_; }
  Error error() && { return std::move(err_); }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace assist
