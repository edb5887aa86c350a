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
// string is refused as invalid JSON). The result is a compact read-only tree
// that owns the bytes (move them in to avoid a copy): one flat table of 8-byte
// nodes whose texts point into the bytes (only texts with escapes are copied).
// One long list can also be read element by element and left out of the tree
// (`StrictListReader`), so that an export of 200000 rows stays small in memory.
// A `StrictValue` is a cheap handle into a document and is valid while the
// document lives (moving the document keeps handles valid). Reading is pure; a
// document may be read by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

enum class StrictKind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct StrictRead;
struct StrictListReader;
class StrictValue;

namespace detail {

// A member name node; it precedes its value among an object's children.
inline constexpr auto kKeyKind = static_cast<StrictKind>(7);

// The nodes are in document order: a list or object is followed by its
// children. The top bits of `b` hold the kind and, for a text, whether the
// text lies in the copied texts rather than in the input; the low bits hold a
// text's length or a container's number of children. For a string, number or
// name, `a` is the offset of its text; for a bool, its value; for a list or
// object, the index one past its last descendant.
struct StrictNode {
  static constexpr int kKindShift = 29;
  static constexpr std::uint32_t kCopiedBit = 1u << 28;
  static constexpr std::uint32_t kSizeMask = kCopiedBit - 1;

  std::uint32_t a;
  std::uint32_t b;

  StrictKind kind() const { return static_cast<StrictKind>(b >> kKindShift); }
  std::uint32_t size() const { return b & kSizeMask; }
  bool copied() const { return (b & kCopiedBit) != 0; }
  bool isContainer() const { return kind() == StrictKind::kArray || kind() == StrictKind::kObject; }
};

struct StrictTree {
  std::string input;   // the bytes read; texts without escapes are views into them
  std::string copied;  // texts that had escapes, with them resolved
  std::vector<StrictNode> nodes;

  std::string_view textOf(const StrictNode& n) const {
    return std::string_view(n.copied() ? copied : input).substr(n.a, n.size());
  }
  // The index of the node after `index` and all its descendants.
  std::uint32_t next(std::uint32_t index) const {
    const StrictNode& n = nodes[index];
    return n.isContainer() ? n.a : index + 1;
  }
  // A handle to the value whose node is at `index`.
  StrictValue value(std::uint32_t index) const;
};

std::optional<StrictRead> readStrictTree(std::unique_ptr<StrictTree> tree,
                                         const StrictListReader* list);

}  // namespace detail

class StrictValue {
 public:
  StrictKind kind() const { return tree_->nodes[index_].kind(); }
  bool isNull() const { return kind() == StrictKind::kNull; }
  bool isBool() const { return kind() == StrictKind::kBool; }
  bool isNumber() const { return kind() == StrictKind::kNumber; }
  bool isString() const { return kind() == StrictKind::kString; }
  bool isArray() const { return kind() == StrictKind::kArray; }
  bool isObject() const { return kind() == StrictKind::kObject; }

  // The value of a bool; false for every other kind.
  bool boolean() const { return isBool() && node().a != 0; }
  // A string's content (escapes resolved) or a number's literal text; empty
  // for every other kind.
  std::string_view text() const {
    return isString() || isNumber() ? tree_->textOf(node()) : std::string_view();
  }
  // The number of elements of a list or members of an object; 0 otherwise.
  std::size_t size() const { return node().isContainer() ? node().size() : 0; }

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
    StrictValue value() const { return StrictValue(tree_, members_ ? index_ + 1 : index_); }
    // The member name here; only for the members of an object.
    std::string_view key() const {
      return members_ ? tree_->textOf(tree_->nodes[index_]) : std::string_view();
    }
    StrictValue operator*() const { return value(); }
    Iterator& operator++() {
      index_ = tree_->next(members_ ? index_ + 1 : index_);
      return *this;
    }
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
  Iterator begin() const {
    return node().isContainer() ? Iterator(tree_, index_ + 1, isObject()) : end();
  }
  Iterator end() const { return Iterator(tree_, tree_->next(index_), isObject()); }

  // The value of the member named `key` of an object; none when absent or when
  // this is not an object.
  std::optional<StrictValue> find(std::string_view key) const;

 private:
  friend struct detail::StrictTree;
  StrictValue(const detail::StrictTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const detail::StrictNode& node() const { return tree_->nodes[index_]; }
  const detail::StrictTree* tree_;
  std::uint32_t index_;
};

inline StrictValue detail::StrictTree::value(std::uint32_t index) const {
  return StrictValue(this, index);
}

class StrictDocument {
 public:
  StrictDocument(StrictDocument&&) noexcept;
  StrictDocument& operator=(StrictDocument&&) noexcept;
  ~StrictDocument();

  // The value that was read.
  StrictValue root() const;

 private:
  friend std::optional<StrictRead> detail::readStrictTree(std::unique_ptr<detail::StrictTree>,
                                                          const StrictListReader*);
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

// Reading a long list element by element, so that it need not be kept whole:
// `onElement` gets each element of the list that is the value of the member
// `member` of the top-level object as soon as the element has been read, with
// its position in the list and the top-level object as read so far (its
// members before the list, complete). When it returns false the element is
// dropped from the document, which keeps the elements it returned true for.
// The handles it gets are valid only during the call, and what it learns is
// provisional: the bytes after the element may still turn out not to be JSON.
struct StrictListReader {
  std::string_view member;
  std::function<bool(StrictValue element, std::size_t index, StrictValue rootSoFar)> onElement;
};

// Reads the first JSON value of `bytes`, after any leading white space, with
// the elements of one list handed over as they are read when `list` is given.
// None when the bytes do not begin with one valid value: empty or blank input,
// a byte-order mark, a syntax error (an escape of a lone UTF-16 surrogate
// among them), a value cut short, nesting deeper than
// kStrictJSONMaxDepth, a member name twice in one object, or input of 256 MiB
// or more.
std::optional<StrictRead> readStrictJSON(std::string bytes, const StrictListReader* list = nullptr);

}  // namespace ombrel
