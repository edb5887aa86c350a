/*
 * Errors form a chain through cause_: wrap and withCause attach a copy of the cause, and find and
 * isNotExist walk from this error down. A kind matches by the address of its ErrorKind object.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace ombrel {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const ErrorKind& kind, int code, std::string message)
    : message_(std::move(message)), kind_(&kind), code_(code) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  // The wrapper has no kind of its own; the cause's kind stays reachable through find.
  Error e(std::string(prefix) + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(const Error& e, const Error& cause) {
  Error out = e;
  out.cause_ = std::make_shared<const Error>(cause);
  return out;
}

Error Error::fromErrno(int err, std::string_view what) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return Error(kSystemKind, err, std::move(text));
}

Error Error::deadline(std::string message) { return Error(kDeadlineKind, 0, std::move(message)); }

const Error* Error::find(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return e;
  }
  return nullptr;
}

bool Error::isNotExist() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // ENOENT anywhere in the chain counts, so a wrapped system error still reports that the file
    // does not exist.
    if (e->kind_ == &kSystemKind && e->code_ == ENOENT) return true;
  }
  return false;
}

}  // namespace ombrel
