#pragma once
// Error values: a text, an optional wrapped cause and a kind that callers can test.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace tlx::core {

enum class ErrorKind {
  generic,
  cancelled,          // the context was cancelled
  deadline_exceeded,  // the context's deadline passed
  not_found,          // a file or object does not exist
  permission,         // access denied
  already_exists,
  timeout,            // an operation's own time limit (not the context's)
};

// Base of typed details, recognisable through is<T>() / as<T>() anywhere in the chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::generic)
      : text_(std::move(text)), kind_(kind) {}

  template <class D>
    requires std::derived_from<D, ErrorDetail>
  static Error with_detail(std::string text, D detail, ErrorKind kind = ErrorKind::generic) {
    Error e(std::move(text), kind);
    e.detail_ = std::make_shared<D>(std::move(detail));
    return e;
  }

  // Full rendered text, "prefix: inner" for wrapped errors.
  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind own_kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* own_detail() const { return detail_.get(); }

  Error& set_errno(int e) {
    errno_ = e;
    return *this;
  }

  friend Error wrap(const Error& inner, std::string_view prefix);
  friend Error wrap_as(const Error& inner, std::string text);

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::generic;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// "prefix: inner" with inner kept as the recognisable cause.
Error wrap(const Error& inner, std::string_view prefix);
// A new text that keeps inner as the recognisable cause (for formats where the cause is not at the end).
Error wrap_as(const Error& inner, std::string text);

// True if err or any error it wraps has this kind.
bool is(const Error& err, ErrorKind kind);
// errno of the innermost system error in the chain, 0 if none.
int sys_errno(const Error& err);

template <class D>
const D* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const D*>(e->own_detail())) return d;
  }
  return nullptr;
}
template <class D>
bool is(const Error& err) {
  return as<D>(err) != nullptr;
}

// An error from a system call: "<what>: <strerror>", with its kind derived from errno.
Error errno_error(std::string_view what, int err);
// Only the strerror text (as Go's *PathError shows it after the operation), kind from errno.
ErrorKind kind_from_errno(int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::generic) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tlx::core
