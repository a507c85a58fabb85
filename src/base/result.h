// Errors as values: an Error carries a message that reads as a chain of
// causes ("invalid charter rules JSON: unexpected end of JSON input").
#ifndef QUARN_BASE_RESULT_H_
#define QUARN_BASE_RESULT_H_

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarn {

// A failure: a message for people and, where a caller may need to tell one
// failure from another, a code for the program. The code is an errno value
// (ENOENT for something missing, EWOULDBLOCK for a lock another process
// holds, ...) or 0 when the failure has no such kind. Callers branch on the
// code, never on the message; wrapping keeps it.
class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  const std::string& message() const { return message_; }
  int code() const { return code_; }

  // "prefix: cause", with the cause's code.
  Error Wrap(std::string_view prefix) const {
    std::string m(prefix);
    m += ": ";
    m += message_;
    return Error(std::move(m), code_);
  }

 private:
  std::string message_;
  int code_ = 0;
};

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)), ok_(false) {}  // NOLINT: implicit by design
  static Status OK() { return Status(); }

  bool ok() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }

 private:
  Error error_{""};
  bool ok_ = true;
};

// A value of T, or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status::OK() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quarn

#endif  // QUARN_BASE_RESULT_H_
