// The readers of Pi-hole answers: any answer body the client accepts (one
// JSON object) and any pending-updates output are read without failing, and
// what they give can be written.
#include "base/json.h"
#include "fleet/poll.h"
#include "fuzz_common.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  writeJSON(fleetPendingUpdates(text));
  auto answer = parseJSON(text);
  if (!answer || !answer->is_object()) return 0;
  const json::object version = fleetVersionObject(answer->get_object());
  fuzz::check(parseJSON(writeJSON(version)).has_value(), "the version object is JSON");
  return 0;
}
