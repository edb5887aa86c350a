// Runs a piece of clean-up when a scope ends, on every way out, unless it
// was dismissed: for what has no owner type of its own (a C library's handle,
// a context to cancel, a fleet to close).
//
//   std::FILE* file = ::fdopen(fd, "w");
//   ScopeGuard closeFile([file] { std::fclose(file); });
//
// The clean-up must not throw. Not thread-safe; it belongs to its scope.
#pragma once

#include <utility>

namespace ombrel {

template <class Fn>
class ScopeGuard {
 public:
  explicit ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) fn_();
  }

  // The clean-up will not run.
  void dismiss() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace ombrel
