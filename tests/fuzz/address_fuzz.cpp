// Address cleaning: any typed address is split, checked and cleaned or
// refused cleanly. The resolver is never reached: a text whose host is a name
// is only split and checked (cleaning would look the name up), while one whose
// host is an IP literal goes through the whole cleaning. A stored address
// joins back into a text that splits to the same parts.
#include "base/context.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fleet/address.h"
#include "fuzz_common.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  fleetSafeSSH(text);
  auto parts = fleetAddressParts(text);
  if (parts) {
    const std::string joined = fleetJoinAddress(parts->host, parts->port);
    auto again = fleetAddressParts(joined);
    fuzz::check(again.has_value(), "a joined address splits again");
    fuzz::check(again->host == parts->host && again->port == parts->port,
                "a joined address splits into the same parts");
  }
  // cleanFleetAddress takes schemes and paths too; only literal hosts reach it.
  std::string_view authority = trimWhiteSpace(text);
  if (authority.starts_with("http://") || authority.starts_with("https://")) {
    authority = authority.substr(authority.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  }
  auto host = fleetAddressParts(authority);
  if (!host || !IPAddress::parse(host->host)) return 0;
  const json::value typed = json::string(text);
  auto cleaned = cleanFleetAddress(Context::background(), &typed);
  if (cleaned)
    fuzz::check(fleetAddressParts(cleaned->address).has_value(), "a cleaned address splits");
  return 0;
}
