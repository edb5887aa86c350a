#include "base/json_strict.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace ombrel {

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

  StrictHandler(std::unique_ptr<StrictTree> tree, const StrictListReader* list)
      : tree_(std::move(tree)), list_(list) {
    // Every value or name but the first takes at least two input bytes
    // (itself and a separator), so this reservation is never outgrown. Only
    // the pages that are written become resident, so a small document costs
    // little.
    tree_->nodes.reserve(tree_->input.size() / 2 + 1);
    open_.reserve(64);
  }

  std::unique_ptr<StrictTree> take() { return std::move(tree_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) { return begin(StrictKind::kArray, ec); }
  bool on_array_end(std::size_t n, bj::error_code&) {
    const std::uint32_t index = open_.back();
    finish(index == streamed_ ? kept_ : n);
    elementRead(index);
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
    elementRead(index);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    return whole(StrictKind::kString, s);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (open_.size() == 1) ++topMembers_;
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
    push(StrictKind::kBool, b ? 1 : 0, 0);
    return valueRead();
  }
  bool on_null(bj::error_code&) {
    push(StrictKind::kNull, 0, 0);
    return valueRead();
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void push(StrictKind kind, std::size_t a, std::size_t size, bool copied = false) {
    tree_->nodes.push_back({static_cast<std::uint32_t>(a),
                            (static_cast<std::uint32_t>(kind) << StrictNode::kKindShift) |
                                (copied ? StrictNode::kCopiedBit : 0u) |
                                static_cast<std::uint32_t>(size)});
  }

  bool begin(StrictKind kind, bj::error_code& ec) {
    if (open_.size() >= kStrictJSONMaxDepth) {
      ec = bj::error::too_deep;
      return false;
    }
    if (kind == StrictKind::kArray && isListMember()) {
      streamed_ = static_cast<std::uint32_t>(tree_->nodes.size());
      membersBefore_ = topMembers_ - 1;
      copiedMark_ = tree_->copied.size();
      // A repeated member's list is refused at the object's end, but until
      // then it is read as a list of its own.
      elementCount_ = 0;
      kept_ = 0;
    }
    open_.push_back(static_cast<std::uint32_t>(tree_->nodes.size()));
    push(kind, 0, 0);
    return true;
  }

  void finish(std::size_t children) {
    StrictNode& n = tree_->nodes[open_.back()];
    n.a = static_cast<std::uint32_t>(tree_->nodes.size());
    n.b |= static_cast<std::uint32_t>(children);
    open_.pop_back();
  }

  // True when the list that begins now is the value of the top-level member
  // that the caller reads element by element (its name is the last node).
  bool isListMember() const {
    if (!list_ || open_.size() != 1 || tree_->nodes[0].kind() != StrictKind::kObject) return false;
    const StrictNode& name = tree_->nodes.back();
    return name.kind() == detail::kKeyKind && tree_->textOf(name) == list_->member;
  }

  bool valueRead() {
    elementRead(static_cast<std::uint32_t>(tree_->nodes.size() - 1));
    return true;
  }

  // Hands the value at `index` over when it is an element of the streamed
  // list, and drops it unless the caller keeps it.
  void elementRead(std::uint32_t index) {
    if (open_.empty() || open_.back() != streamed_) return;
    // The top-level object as read so far: its members before the list.
    StrictNode& root = tree_->nodes[0];
    const StrictNode saved = root;
    root.a = streamed_ - 1;
    root.b |= static_cast<std::uint32_t>(membersBefore_);
    const bool keep = list_->onElement(tree_->value(index), elementCount_++, tree_->value(0));
    root = saved;
    if (keep) {
      ++kept_;
    } else {
      tree_->nodes.resize(index);
      tree_->copied.resize(copiedMark_);
    }
    copiedMark_ = tree_->copied.size();
  }

  // A text that the parser hands over in parts (it had escapes, which the
  // parser resolves into a buffer of its own) is joined in the copied texts,
  // where it begins at `start_`.
  bool part(bj::string_view s) {
    if (!inPart_) {
      start_ = tree_->copied.size();
      inPart_ = true;
    }
    tree_->copied.append(s.data(), s.size());
    return true;
  }

  // A whole text is kept as a view into the input when it lies there.
  bool whole(StrictKind kind, bj::string_view s) {
    const std::string_view input = tree_->input;
    const std::less_equal<const char*> atOrBefore;
    if (!inPart_ && atOrBefore(input.data(), s.data()) &&
        atOrBefore(s.data() + s.size(), input.data() + input.size())) {
      push(kind, static_cast<std::size_t>(s.data() - input.data()), s.size());
    } else {
      part(s);
      inPart_ = false;
      push(kind, start_, tree_->copied.size() - start_, true);
    }
    return kind == detail::kKeyKind || valueRead();
  }

  bool hasDuplicateName(std::uint32_t object) const {
    const StrictTree& t = *tree_;
    const StrictNode& o = t.nodes[object];
    if (o.size() < 2) return false;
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

  // Reading one list element by element.
  const StrictListReader* list_;
  std::uint32_t streamed_ = std::uint32_t(-1);  // the list's node, once it began
  std::size_t topMembers_ = 0;                  // names of the top-level object so far
  std::size_t membersBefore_ = 0;               // its members before the list
  std::size_t elementCount_ = 0;
  std::size_t kept_ = 0;
  std::size_t copiedMark_ = 0;  // the copied texts before the element being read
  mutable std::vector<std::string_view> names_;
};

bool isJSONWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Reads the first value of the tree's input into its nodes.
std::optional<StrictRead> detail::readStrictTree(std::unique_ptr<StrictTree> tree,
                                                 const StrictListReader* list) {
  const std::string_view bytes = tree->input;
  if (bytes.size() > StrictNode::kSizeMask) return std::nullopt;
  // Boost's reader would refuse a byte-order mark as a syntax error anyway;
  // refusing it here keeps that rule independent of the library.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bj::parse_options options;
  options.max_depth = kStrictJSONMaxDepth;
  bj::basic_parser<StrictHandler> parser(options, std::move(tree), list);
  bj::error_code ec;
  const std::size_t end = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (ec || !parser.done()) return std::nullopt;
  const bool trailing =
      std::any_of(bytes.begin() + end, bytes.end(), [](char c) { return !isJSONWhiteSpace(c); });
  return StrictRead{StrictDocument(parser.handler().take()), end, trailing};
}

std::optional<StrictValue> StrictValue::find(std::string_view key) const {
  if (!isObject()) return std::nullopt;
  for (Iterator it = begin(); it != end(); ++it) {
    if (it.key() == key) return it.value();
  }
  return std::nullopt;
}

StrictDocument::StrictDocument(std::unique_ptr<detail::StrictTree> tree) : tree_(std::move(tree)) {}
StrictDocument::StrictDocument(StrictDocument&&) noexcept = default;
StrictDocument& StrictDocument::operator=(StrictDocument&&) noexcept = default;
StrictDocument::~StrictDocument() = default;

StrictValue StrictDocument::root() const {
  return tree_->value(0);
}

std::optional<StrictRead> readStrictJSON(std::string bytes, const StrictListReader* list) {
  auto tree = std::make_unique<StrictTree>();
  tree->input = std::move(bytes);
  return detail::readStrictTree(std::move(tree), list);
}

}  // namespace ombrel
