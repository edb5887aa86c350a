// The command-line option parser of the server and of its import command; its
// forms, messages and defaults listing are what users see. A parse error writes
// its message, a line break and the usage text to the output and is returned
// with the message as its text; -h, -help, --h and --help (unless defined) write
// the usage and return `helpRequestedError()`. A FlagSet and its variables
// belong to one thread; the free functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ombrel {

// The kind of the error that a request for help returns.
inline constexpr ErrorKind kHelpRequestedKind{"flag help requested"};

// The help-requested error, text "flag: help requested". Tell it apart with
// `error.is(kHelpRequestedKind)`.
Error helpRequestedError();

// Reads a boolean: 1 t T TRUE true True, or 0 f F FALSE false False.
// The error text is "parse error".
Result<bool> parseFlagBool(std::string_view text);

// Reads a signed 64-bit integer: an optional sign, then decimal digits, or the
// prefixes 0x, 0o, 0b (either case) or a leading 0 for octal; underscores only
// between digits or after a prefix. The error text is "parse error" or, for a
// number beyond 64 bits, "value out of range".
Result<std::int64_t> parseFlagInt(std::string_view text);

// Reads a duration: an optional sign and a sequence of decimal numbers, each
// with an optional fraction and one of the units ns, us, µs, μs, ms, s, m, h
// ("17s", "1m30s", "500ms", "1.5h"). "0" alone is zero; any other number
// needs a unit. The error text is "parse error".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest text of a duration in hours, minutes and seconds ("17s",
// "1m0s", "1h30m0s"), below one second in ms, µs or ns ("500ms"), "0s" for zero.
std::string formatDuration(std::chrono::nanoseconds d);

class FlagSet {
 public:
  // A parser named `name` that writes its messages and usage to `output`.
  // Without `setUsage` the usage is "Usage of <name>:" and the defaults listing.
  FlagSet(std::string name, std::ostream& output);

  // Define an option that fills `*target`, which is set to `value` at once.
  // `usage` is the help text of the defaults listing. Names are unique.
  void boolVar(bool* target, std::string_view name, bool value, std::string_view usage);
  void intVar(std::int64_t* target, std::string_view name, std::int64_t value,
              std::string_view usage);
  void durationVar(std::chrono::nanoseconds* target, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  void stringVar(std::string* target, std::string_view name, std::string_view value,
                 std::string_view usage);

  // Replaces the usage function, called for help and after each parse error.
  void setUsage(std::function<void()> usage);

  // Parses `arguments` (without the program name): -name or --name; a value
  // after "=" or as the next argument; a boolean alone means true. Parsing
  // stops at the first argument that is not an option, at a lone "-" (which
  // stays) and after "--" (which is dropped). A later occurrence of an option
  // replaces the earlier value.
  Status parse(std::span<const std::string> arguments);

  // The arguments left over after the options.
  const std::vector<std::string>& args() const { return args_; }

  // Writes the defaults listing, options sorted by name: for each
  //   "  -name[ kind]\n    \t<usage>[ (default …)]\n"
  // where kind is "string", "int" or "duration" (none for a boolean) and the
  // default is shown when it differs from false, "", 0 or 0s (quoted for text).
  void printDefaults() const;

  std::ostream& output() const { return output_; }

 private:
  struct Flag {
    std::variant<bool*, std::int64_t*, std::chrono::nanoseconds*, std::string*> target;
    std::string usage;
    std::string defaultText;  // the default's text when the option was defined
  };

  void define(std::string_view name, Flag flag);
  // Parses the option at the front of the remaining arguments. Returns true
  // when one was consumed, false when the options have ended.
  Result<bool> parseOne();
  // Writes `message` and the usage, and returns it as the error.
  Error fail(std::string message);
  void usage() const;

  std::string name_;
  std::ostream& output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace ombrel
