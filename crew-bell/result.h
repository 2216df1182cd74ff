// The program's one error type: a code saying what kind of failure it was, so
// that callers decide on the kind and never on the wording, and the message
// that logs and replies show as it is.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace crew {

enum class ErrorCode {
  ok,
  io,         // a file or descriptor could not be read or written
  parse,      // bytes that are not what they should be (JSON, a reply's framing)
  http,       // a reply came with a status of 400 or more: httpStatus() has it
  timeout,    // a deadline passed
  cancelled,  // another thread stopped the work
  tls,        // the TLS handshake or the certificate failed
  connect,    // no connection: refused, unreachable, no such host
  invalid,    // an argument, URL or setting that cannot be used
  signedOut,  // no sign-in to call with: none stored, or its renewal refused
};

class Status {
 public:
  Status() = default;
  Status(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  // An HTTP error: the message is "HTTP " and the status.
  static Status http(int status, std::string retryAfter = {}) {
    Status s(ErrorCode::http, "HTTP " + std::to_string(status));
    s.httpStatus_ = status;
    s.retryAfter_ = std::move(retryAfter);
    return s;
  }

  // A refusal with the other side's own words as the message.
  static Status refused(int status, std::string words) {
    Status s(ErrorCode::http, std::move(words));
    s.httpStatus_ = status;
    return s;
  }

  bool ok() const { return code_ == ErrorCode::ok; }
  bool failed() const { return !ok(); }
  ErrorCode code() const { return code_; }
  // The status of an HTTP error, else 0.
  int httpStatus() const { return httpStatus_; }
  // The reply's Retry-After of an HTTP error, when it had one.
  const std::string& retryAfter() const { return retryAfter_; }
  const std::string& message() const { return message_; }

 private:
  ErrorCode code_ = ErrorCode::ok;
  int httpStatus_ = 0;
  std::string message_;
  std::string retryAfter_;
};

// A value or the error that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  Result(Status error) : error_(std::move(error)) {
    // A failure without a code would read as success with no value.
    if (error_.ok()) error_ = Status(ErrorCode::invalid, "no value");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T valueOr(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Status error_;
};

}  // namespace crew
