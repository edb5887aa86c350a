// RFC 3339 times: a text that reads names an instant in years 1 to 9999,
// whose whole-second UTC text reads back to that instant's second.
#include <chrono>

#include "base/rfc3339.h"
#include "fuzz_common.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = parseRFC3339(fuzz::text(data, size));
  if (!t) return 0;
  const std::string written = formatRFC3339Seconds(*t);
  fuzz::check(written.size() == 20, "the UTC text has 20 characters");
  auto back = parseRFC3339(written);
  fuzz::check(back.has_value(), "the UTC text reads");
  fuzz::check(*back == std::chrono::floor<std::chrono::seconds>(*t),
              "the UTC text is the same second");
  return 0;
}
