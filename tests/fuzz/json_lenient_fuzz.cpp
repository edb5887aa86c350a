// The lenient JSON reader: any input reads or fails cleanly; what it reads,
// written and read again, is the same value (once invalid UTF-8 has become
// U+FFFD), every double bit for bit.
#include <bit>
#include <cstdint>

#include "base/json.h"
#include "fuzz_common.h"

using namespace ombrel;

namespace {

bool same(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_:
      return std::bit_cast<std::uint64_t>(a.get_double()) ==
             std::bit_cast<std::uint64_t>(b.get_double());
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const json::object& x = a.get_object();
      const json::object& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const json::value* other = y.if_contains(member.key());
        if (other == nullptr || !same(member.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = parseJSON(fuzz::text(data, size));
  if (!first) return 0;
  writeJSON(*first, JSONStyle{2, true});
  auto second = parseJSON(writeJSON(*first));
  fuzz::check(second.has_value(), "the writer's text reads again");
  auto third = parseJSON(writeJSON(*second));
  fuzz::check(third.has_value() && same(*third, *second), "the value read back is the same value");
  return 0;
}
