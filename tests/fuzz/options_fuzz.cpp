// The server's options: arguments (the input split at NUL bytes) are read or
// refused cleanly.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "server/options.h"

using namespace ombrel;

// Each NUL-separated piece of the input becomes one argument; leading, doubled or inner NULs give
// empty arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string_view rest = fuzz::text(data, size);
  // At most 64 arguments are taken, and any bytes after the 64th piece are dropped.
  while (!rest.empty() && arguments.size() < 64) {
    const std::size_t cut = rest.find('\0');
    arguments.emplace_back(rest.substr(0, cut));
    // A trailing NUL leaves `rest` empty, so no empty argument follows it.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  std::ostringstream output;
  auto got = parseOptions(arguments, output);
  if (got) {
    fuzz::check(got->port >= 0 && got->port <= 65535, "the port is a port");
    fuzz::check(got->poll.count() > 0, "the poll interval is positive");
  }
  return 0;
}
