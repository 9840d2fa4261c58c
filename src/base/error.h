#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace strandel::base {

// What kind of failure an error (or one of its causes) is, for callers that
// must react to it: a stop signal ends waits quietly, a 502 is retried, a
// refused client certificate leads to a new enrolment.
enum class ErrorKind {
  kGeneric,
  kStopped,     // the stop signal fired while waiting
  kTimeout,     // a deadline passed
  kHttpStatus,  // a peer answered with an HTTP status; Code() holds it
  kClosed,      // the peer closed a WebSocket; Code() holds the close code
  kNotFound,    // a file or tool does not exist
  kTlsAlert,    // the TLS peer sent an alert; Code() holds its number (RFC 8446 6.2)
};

// An error is a text plus an optional cause. Wrap("connect", err) gives
// "connect: <err text>" and keeps err reachable through Cause().
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  int Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

  // Whether this error or any cause has the kind; the first match is returned.
  const Error* Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }

 private:
  std::string message_;
  ErrorKind kind_;
  int code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace strandel::base
