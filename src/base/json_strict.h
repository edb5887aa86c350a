// The strict JSON reader (RFC 8259) for the files that outside tools write: the
// traffic file, the nlbwmon export and its labels file. Unlike `parseJSON` it
// refuses a byte-order mark, an object that names a member twice (at any depth,
// names compared after their escapes are resolved) and nesting deeper than
// 10000 objects and lists, and it keeps every number as its exact literal text,
// never converted ("1.0", "1e0", "-0" and 100-digit numbers stay as written).
//
//   auto read = readStrictJSON(bytes);
//   if (!read) ...                       // not valid JSON
//   if (read->trailing) ...              // more than white space after the value
//   StrictValue root = read->document.root();
//
// `readStrictJSON` reads only the first value of the bytes and reports where it
// ended, so that a caller can tell trailing content from bad JSON. The bytes
// are expected to be UTF-8 (callers check that first; bad UTF-8 inside a
// string is refused as invalid JSON). The result is a compact read-only tree:
// one flat table of nodes and one text buffer, about 12 bytes per value, so an
// 8 MiB export stays small in memory. A `StrictValue` is a cheap handle into a
// document and is valid while the document lives (moving the document keeps
// handles valid). Reading is pure; a document may be read by any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace ombrel {

enum class StrictKind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

namespace detail {
struct StrictTree;
}

struct StrictRead;
class StrictDocument;
std::optional<StrictRead> readStrictJSON(std::string_view bytes);

class StrictValue {
 public:
  StrictKind kind() const;
  bool isNull() const { return kind() == StrictKind::kNull; }
  bool isBool() const { return kind() == StrictKind::kBool; }
  bool isNumber() const { return kind() == StrictKind::kNumber; }
  bool isString() const { return kind() == StrictKind::kString; }
  bool isArray() const { return kind() == StrictKind::kArray; }
  bool isObject() const { return kind() == StrictKind::kObject; }

  // The value of a bool; false for every other kind.
  bool boolean() const;
  // A string's content (escapes resolved) or a number's literal text; empty
  // for every other kind.
  std::string_view text() const;
  // The number of elements of a list or members of an object; 0 otherwise.
  std::size_t size() const;

  // Walks the elements of a list, or the members of an object, in document
  // order. Begins at the first child; `end` is past the last one.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = StrictValue;
    using reference = StrictValue;
    using pointer = void;

    Iterator() = default;
    // The element (of a list) or the member value (of an object) here.
    StrictValue value() const;
    // The member name here; only for the members of an object.
    std::string_view key() const;
    StrictValue operator*() const { return value(); }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class StrictValue;
    Iterator(const detail::StrictTree* tree, std::uint32_t index, bool members)
        : tree_(tree), index_(index), members_(members) {}
    const detail::StrictTree* tree_ = nullptr;
    std::uint32_t index_ = 0;  // a list element, or the name node of a member
    bool members_ = false;
  };
  // The children of a list or an object; an empty range for other kinds.
  Iterator begin() const;
  Iterator end() const;

  // The value of the member named `key` of an object; none when absent or when
  // this is not an object.
  std::optional<StrictValue> find(std::string_view key) const;

 private:
  friend class StrictDocument;
  StrictValue(const detail::StrictTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const detail::StrictTree* tree_;
  std::uint32_t index_;
};

class StrictDocument {
 public:
  StrictDocument(StrictDocument&&) noexcept;
  StrictDocument& operator=(StrictDocument&&) noexcept;
  ~StrictDocument();

  // The value that was read.
  StrictValue root() const;

 private:
  friend std::optional<StrictRead> readStrictJSON(std::string_view bytes);
  explicit StrictDocument(std::unique_ptr<detail::StrictTree> tree);
  std::unique_ptr<detail::StrictTree> tree_;
};

struct StrictRead {
  StrictDocument document;  // the first value of the bytes
  std::size_t end;          // where reading stopped: past that value and white space after it
  bool trailing;            // something other than JSON white space follows it
};

// The largest nesting of objects and lists that `readStrictJSON` accepts.
inline constexpr std::size_t kStrictJSONMaxDepth = 10000;

// Reads the first JSON value of `bytes`, after any leading white space. None
// when the bytes do not begin with one valid value: empty or blank input, a
// byte-order mark, a syntax error, a value cut short, nesting deeper than
// kStrictJSONMaxDepth, a member name twice in one object, or input of 2 GiB
// or more.
std::optional<StrictRead> readStrictJSON(std::string_view bytes);

}  // namespace ombrel
