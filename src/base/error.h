// Errors as values. An `Error` has a text for whoever reads it, an optional
// kind with a code (an HTTP status, an errno value), and an optional cause, so
// that a layer can put its words in front ("load Pi-hole settings: " + cause)
// while callers still find the cause, or an `APIError`, anywhere in the chain.
//
// Errors are immutable after construction and cheap to copy (the cause is
// shared). Any number of threads may read one at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel {

// Identifies a family of errors. Each kind is one object; kinds compare by
// address, so a module defines its own with `inline constexpr ErrorKind`.
struct ErrorKind {
  const char* name;
};

// The kinds that more than one module needs.
inline constexpr ErrorKind kAPIErrorKind{"api"};          // code: HTTP status
inline constexpr ErrorKind kDeadlineKind{"deadline"};     // a context's deadline passed
inline constexpr ErrorKind kCanceledKind{"canceled"};     // a context was cancelled
inline constexpr ErrorKind kSystemKind{"system"};         // code: errno value

class Error {
 public:
  // A plain error whose text is `message`.
  explicit Error(std::string message);
  // An error of `kind` with `code`; the text is `message`.
  Error(const ErrorKind& kind, int code, std::string message);

  // An error whose text is `prefix` followed by the cause's text, and which
  // keeps `cause` findable (the "%w" of the messages).
  static Error wrap(std::string_view prefix, const Error& cause);
  // A copy of `e` that also carries `cause` in its chain, with `e`'s own text.
  static Error withCause(const Error& e, const Error& cause);
  // The error of a failed system call: kSystemKind with `err`, text
  // `what` + ": " + strerror(err), or strerror(err) alone when `what` is empty.
  static Error fromErrno(int err, std::string_view what = {});
  // A deadline error with the given text.
  static Error deadline(std::string message = "context deadline exceeded");

  // The whole text, causes included where they were wrapped in.
  const std::string& text() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  int code() const { return code_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

  // Returns the nearest error of `kind` in this error's chain, or null.
  const Error* find(const ErrorKind& kind) const;
  // Returns true iff the chain holds an error of `kind`.
  bool is(const ErrorKind& kind) const { return find(kind) != nullptr; }
  // Returns true iff the chain holds a deadline error.
  bool isDeadline() const { return is(kDeadlineKind); }
  // Returns true iff the chain holds a system error ENOENT.
  bool isNotExist() const;
  // Returns the nearest APIError in the chain (kind kAPIErrorKind), or null.
  const Error* findAPI() const { return find(kAPIErrorKind); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// `APIError`: an error for the user with an HTTP status. Its text is the
// message alone; the web server answers with the status and the message.
inline Error APIError(int status, std::string message) {
  return Error(kAPIErrorKind, status, std::move(message));
}

template <class T>
using Result = std::expected<T, Error>;

// A result without a value: success, or the error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace ombrel
