// IP literals: a literal that parses is written in its canonical (RFC 5952)
// text, which parses to the same address and is written the same again.
#include "base/ip.h"
#include "fuzz_common.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ip = IPAddress::parse(fuzz::text(data, size));
  if (!ip) return 0;
  const std::string canonical = ip->toString();
  auto again = IPAddress::parse(canonical);
  fuzz::check(again.has_value(), "the canonical text parses");
  fuzz::check(*again == *ip, "the canonical text is the same address");
  fuzz::check(again->toString() == canonical, "the canonical text is stable");
  if (ip->is6()) {
    fuzz::check(
        canonical.find(":0:0:") == std::string::npos || canonical.find("::") != std::string::npos,
        "the longest run of zero fields is shortened");
    for (char c : canonical) fuzz::check(!(c >= 'A' && c <= 'F'), "hex digits in lower case");
  }
  ip->unmap().toString();
  return 0;
}
