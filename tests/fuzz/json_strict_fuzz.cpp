// The strict JSON reader, whole and with one list read element by element:
// any input reads or fails cleanly; the elements of each list handed over are
// counted in order, and a document that names the list twice is refused; a
// value read, written out and read again is the same value.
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
  // A repeated member "data" hands a list over once per occurrence, each one
  // counted from 0; the members read before it tell one list from the next.
  std::size_t lists = 0;
  std::size_t membersBefore = 0;
  std::size_t handed = 0;
  StrictListReader list{
      "data", [&](StrictValue element, std::size_t index, StrictValue root) {
        if (lists == 0 || root.size() != membersBefore) {
          fuzz::check(lists == 0 || root.size() > membersBefore, "a later list has more before it");
          ++lists;
          membersBefore = root.size();
          handed = 0;
        }
        fuzz::check(index == handed++, "each list's elements are counted in order from 0");
        std::string ignored;
        write(element, ignored);
        write(root, ignored);
        return index % 2 == 0;
      }};
  auto streamed = readStrictJSON(bytes, &list);
  fuzz::check(!streamed || lists <= 1, "a document whose list came twice is refused");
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
