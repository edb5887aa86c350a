// The traffic snapshot: any bytes are validated or refused cleanly.
#include <chrono>

#include "fuzz_common.h"
#include "traffic/snapshot.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1765800000));
  auto got = validateTrafficJSON(std::string(fuzz::text(data, size)), now);
  if (got) {
    for (const auto& device : got->devices) fuzz::check(device.is_object(), "devices are objects");
  }
  return 0;
}
