// The nlbwmon conversion: an export and a labels file (the input split at
// its first NUL byte) are converted or refused cleanly; a converted document
// is valid JSON text.
#include <sstream>

#include "base/json.h"
#include "fuzz_common.h"
#include "traffic/nlbwmon.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzz::text(data, size);
  const std::size_t cut = all.find('\0');
  std::istringstream input(std::string(all.substr(0, cut)));
  std::istringstream labels(cut == std::string_view::npos ? "" : std::string(all.substr(cut + 1)));
  auto got =
      ImportNLBWWithSkipped(&input, cut == std::string_view::npos ? nullptr : &labels,
                            "2025-12-15T10:00:00Z", "2025-12-01T00:00:00Z", "2025-12-15T10:00:00Z");
  if (got) {
    const std::string text = writeJSON(got->document, JSONStyle{2, true});
    fuzz::check(parseJSON(text).has_value(), "the document is JSON");
  }
  return 0;
}
