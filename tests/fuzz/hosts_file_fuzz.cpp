// The hosts file: whatever loads is saved into a text that loads again to
// the same records, which save to the same text.
#include <optional>
#include <vector>

#include "base/json.h"
#include "fleet/hosts_file.h"
#include "fuzz_common.h"

using namespace ombrel;

namespace {

// The records of a hosts file's text, or nothing when it does not load.
std::optional<std::vector<hostConfig>> load(std::string_view text) {
  auto value = parseJSON(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::value* records = value->get_object().if_contains("hosts");
  if (records == nullptr) return std::nullopt;
  auto hosts = loadHostRecords(*records);
  if (!hosts) return std::nullopt;
  return std::move(*hosts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hosts = load(fuzz::text(data, size));
  if (!hosts) return 0;
  // The first save may change texts: invalid UTF-8 becomes U+FFFD.
  const std::string saved = encodeHostsFile(*hosts);
  auto reloaded = load(saved);
  fuzz::check(reloaded.has_value(), "the saved text loads");
  const std::string again = encodeHostsFile(*reloaded);
  auto thrice = load(again);
  fuzz::check(thrice.has_value(), "the text saved again loads");
  fuzz::check(encodeHostsFile(*thrice) == again, "saving again gives the same text");
  return 0;
}
