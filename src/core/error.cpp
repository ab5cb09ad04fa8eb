#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace tlx::core {

Error wrap(const Error& inner, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.text().size());
  text.append(prefix).append(": ").append(inner.text());
  return wrap_as(inner, std::move(text));
}

Error wrap_as(const Error& inner, std::string text) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->own_kind() == kind) return true;
  }
  return false;
}

int sys_errno(const Error& err) {
  int found = 0;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() != 0) found = e->sys_errno();
  }
  return found;
}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::permission;
    case EEXIST:
      return ErrorKind::already_exists;
    case ETIMEDOUT:
      return ErrorKind::timeout;
    default:
      return ErrorKind::generic;
  }
}

Error errno_error(std::string_view what, int err) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  Error e(std::move(text), kind_from_errno(err));
  e.set_errno(err);
  return e;
}

}  // namespace tlx::core
