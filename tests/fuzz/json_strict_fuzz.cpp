// The strict JSON reader, whole and with one list read element by element:
// any input reads or fails cleanly; a value read, written out and read again
// is the same value.
#include <string>

#include "base/json.h"
#include "base/json_strict.h"
#include "fuzz_common.h"

using namespace ombrel;

namespace {

// Writes a strict value as JSON: numbers as their literal text, strings and
// names through the JSON writer.
void write(StrictValue v, std::string& out) {
  switch (v.kind()) {
    case StrictKind::kNull:
      out += "null";
      break;
    case StrictKind::kBool:
      out += v.boolean() ? "true" : "false";
      break;
    case StrictKind::kNumber:
      out += v.text();
      break;
    case StrictKind::kString:
      out += writeJSON(json::string(v.text()));
      break;
    case StrictKind::kArray: {
      out += '[';
      bool first = true;
      for (StrictValue e : v) {
        if (!first) out += ',';
        first = false;
        write(e, out);
      }
      out += ']';
      break;
    }
    case StrictKind::kObject: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += writeJSON(json::string(it.key()));
        out += ':';
        write(*it, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::text(data, size));
  std::size_t handed = 0;
  StrictListReader list{"data",
                        [&handed](StrictValue element, std::size_t index, StrictValue root) {
                          fuzz::check(index == handed++, "elements are counted in order");
                          std::string ignored;
                          write(element, ignored);
                          write(root, ignored);
                          return index % 2 == 0;
                        }};
  auto streamed = readStrictJSON(bytes, &list);
  if (streamed) {
    std::string ignored;
    write(streamed->document.root(), ignored);
  }
  auto read = readStrictJSON(bytes);
  if (!read) return 0;
  std::string once;
  write(read->document.root(), once);
  auto again = readStrictJSON(once);
  fuzz::check(again.has_value() && !again->trailing, "the written value reads again");
  std::string twice;
  write(again->document.root(), twice);
  fuzz::check(once == twice, "the value read back is the same value");
  return 0;
}
