#include "base/json_strict.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace ombrel {

namespace detail {

// A member name node; it precedes its value among an object's children.
inline constexpr auto kKeyKind = static_cast<StrictKind>(0xff);

// The nodes are in document order: a list or object is followed by its
// children. For a string, number or name, `a` and `b` are the offset and
// length of its text; for a bool, `a` is its value; for a list or object, `a`
// is the index one past its last descendant and `b` its number of children.
struct StrictNode {
  std::uint32_t a;
  std::uint32_t b;
  StrictKind kind;
};

struct StrictTree {
  std::vector<StrictNode> nodes;
  std::string text;

  std::string_view textOf(const StrictNode& n) const { return {text.data() + n.a, n.b}; }
  // The index of the node after `index` and all its descendants.
  std::uint32_t next(std::uint32_t index) const {
    const StrictNode& n = nodes[index];
    return n.kind == StrictKind::kArray || n.kind == StrictKind::kObject ? n.a : index + 1;
  }
};

}  // namespace detail

namespace {

using detail::StrictNode;
using detail::StrictTree;
namespace bj = boost::json;

class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit StrictHandler(std::size_t inputSize) : tree_(std::make_unique<StrictTree>()) {
    // Resolved text is never longer than the input, and every value or name
    // but the first takes at least two input bytes (itself and a separator),
    // so these reservations are never outgrown. Only the pages that are
    // written become resident, so a small document costs little.
    tree_->text.reserve(inputSize);
    tree_->nodes.reserve(inputSize / 2 + 1);
    open_.reserve(64);
  }

  std::unique_ptr<StrictTree> take() { return std::move(tree_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) { return begin(StrictKind::kArray, ec); }
  bool on_array_end(std::size_t n, bj::error_code&) {
    finish(n);
    return true;
  }
  bool on_object_begin(bj::error_code& ec) { return begin(StrictKind::kObject, ec); }
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    const std::uint32_t index = open_.back();
    finish(n);
    if (hasDuplicateName(index)) {
      ec = bj::error::syntax;
      return false;
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    return whole(StrictKind::kString, s);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    return whole(detail::kKeyKind, s);
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { return part(s); }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) {
    return whole(StrictKind::kNumber, s);
  }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) {
    return whole(StrictKind::kNumber, s);
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    return whole(StrictKind::kNumber, s);
  }
  bool on_bool(bool b, bj::error_code&) {
    tree_->nodes.push_back({b ? 1u : 0u, 0, StrictKind::kBool});
    return true;
  }
  bool on_null(bj::error_code&) {
    tree_->nodes.push_back({0, 0, StrictKind::kNull});
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool begin(StrictKind kind, bj::error_code& ec) {
    if (open_.size() >= kStrictJSONMaxDepth) {
      ec = bj::error::too_deep;
      return false;
    }
    open_.push_back(static_cast<std::uint32_t>(tree_->nodes.size()));
    tree_->nodes.push_back({0, 0, kind});
    return true;
  }

  void finish(std::size_t children) {
    StrictNode& n = tree_->nodes[open_.back()];
    n.a = static_cast<std::uint32_t>(tree_->nodes.size());
    n.b = static_cast<std::uint32_t>(children);
    open_.pop_back();
  }

  // The parser hands over long or escaped texts in parts; they are joined in
  // the text buffer, where the text of the node being read begins at `start_`.
  bool part(bj::string_view s) {
    if (!inPart_) {
      start_ = tree_->text.size();
      inPart_ = true;
    }
    tree_->text.append(s.data(), s.size());
    return true;
  }

  bool whole(StrictKind kind, bj::string_view s) {
    part(s);
    inPart_ = false;
    tree_->nodes.push_back({static_cast<std::uint32_t>(start_),
                            static_cast<std::uint32_t>(tree_->text.size() - start_), kind});
    return true;
  }

  bool hasDuplicateName(std::uint32_t object) const {
    const StrictTree& t = *tree_;
    const StrictNode& o = t.nodes[object];
    if (o.b < 2) return false;
    names_.clear();
    for (std::uint32_t i = object + 1; i < o.a; i = t.next(i + 1)) {
      names_.push_back(t.textOf(t.nodes[i]));
    }
    if (names_.size() <= 8) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        for (std::size_t j = i + 1; j < names_.size(); ++j) {
          if (names_[i] == names_[j]) return true;
        }
      }
      return false;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(names_.size());
    for (std::string_view name : names_) {
      if (!seen.insert(name).second) return true;
    }
    return false;
  }

  std::unique_ptr<StrictTree> tree_;
  std::vector<std::uint32_t> open_;  // the lists and objects not yet closed
  std::size_t start_ = 0;
  bool inPart_ = false;
  mutable std::vector<std::string_view> names_;
};

bool isJSONWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

StrictKind StrictValue::kind() const {
  return tree_->nodes[index_].kind;
}

bool StrictValue::boolean() const {
  const StrictNode& n = tree_->nodes[index_];
  return n.kind == StrictKind::kBool && n.a != 0;
}

std::string_view StrictValue::text() const {
  const StrictNode& n = tree_->nodes[index_];
  if (n.kind != StrictKind::kString && n.kind != StrictKind::kNumber) return {};
  return tree_->textOf(n);
}

std::size_t StrictValue::size() const {
  const StrictNode& n = tree_->nodes[index_];
  return n.kind == StrictKind::kArray || n.kind == StrictKind::kObject ? n.b : 0;
}

StrictValue::Iterator StrictValue::begin() const {
  const StrictNode& n = tree_->nodes[index_];
  if (n.kind != StrictKind::kArray && n.kind != StrictKind::kObject) return end();
  return Iterator(tree_, index_ + 1, n.kind == StrictKind::kObject);
}

StrictValue::Iterator StrictValue::end() const {
  return Iterator(tree_, tree_->next(index_), isObject());
}

std::optional<StrictValue> StrictValue::find(std::string_view key) const {
  if (!isObject()) return std::nullopt;
  for (Iterator it = begin(); it != end(); ++it) {
    if (it.key() == key) return it.value();
  }
  return std::nullopt;
}

StrictValue StrictValue::Iterator::value() const {
  return StrictValue(tree_, members_ ? index_ + 1 : index_);
}

std::string_view StrictValue::Iterator::key() const {
  return members_ ? tree_->textOf(tree_->nodes[index_]) : std::string_view();
}

StrictValue::Iterator& StrictValue::Iterator::operator++() {
  index_ = tree_->next(members_ ? index_ + 1 : index_);
  return *this;
}

StrictDocument::StrictDocument(std::unique_ptr<detail::StrictTree> tree) : tree_(std::move(tree)) {}
StrictDocument::StrictDocument(StrictDocument&&) noexcept = default;
StrictDocument& StrictDocument::operator=(StrictDocument&&) noexcept = default;
StrictDocument::~StrictDocument() = default;

StrictValue StrictDocument::root() const {
  return StrictValue(tree_.get(), 0);
}

std::optional<StrictRead> readStrictJSON(std::string_view bytes) {
  if (bytes.size() >= std::size_t{std::numeric_limits<std::int32_t>::max()}) return std::nullopt;
  // Boost's reader would refuse a byte-order mark as a syntax error anyway;
  // refusing it here keeps that rule independent of the library.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bj::parse_options options;
  options.max_depth = kStrictJSONMaxDepth;
  bj::basic_parser<StrictHandler> parser(options, bytes.size());
  bj::error_code ec;
  const std::size_t end = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  const bool trailing =
      std::any_of(bytes.begin() + end, bytes.end(), [](char c) { return !isJSONWhiteSpace(c); });
  return StrictRead{StrictDocument(parser.handler().take()), end, trailing};
}

}  // namespace ombrel
