/*
 * Parses Steam's text KeyValues format into a VdfNode tree in one forward pass. Reader holds the
 * text and a cursor. read_block reads key and value pairs until a closing brace or, at the top,
 * the end of text, recursing for each nested block. parse_vdf wraps the top-level entries in an
 * unnamed root, and the first error aborts the whole parse.
 */
#include "gsi/vdf.h"

#include "core/ascii.h"

namespace zentrova::gsi {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  Status read_block(VdfNode& into, std::size_t depth, bool top) {
    // Depth counts nested blocks from 0 at the root, so up to kVdfMaxDepth + 1 levels are accepted
    // and the recursion stays bounded.
    if (depth > kVdfMaxDepth) return error("nested too deeply");
    for (;;) {
      skip_space();
      if (pos_ >= t_.size()) {
        // Only the top level may end with the text; a nested block must meet its closing brace.
        if (top) return {};
        return error("unexpected end of file inside a block");
      }
      if (t_[pos_] == '}') {
        if (top) return error("unexpected '}'");
        ++pos_;
        return {};
      }
      VdfNode node;
      auto key = read_token();
      if (!key) return std::move(key).take_error();
      node.key = std::move(*key);
      skip_space();
      if (pos_ >= t_.size()) return error("a key without a value");
      // The first character after the key decides the entry: a brace opens a child block, a
      // closing brace means the key had no value, and anything else is read as a string.
      if (t_[pos_] == '{') {
        ++pos_;
        node.is_block = true;
        auto st = read_block(node, depth + 1, false);
        if (!st) return st;
      } else if (t_[pos_] == '}') {
        return error("a key without a value");
      } else {
        auto value = read_token();
        if (!value) return std::move(value).take_error();
        node.value = std::move(*value);
      }
      skip_space();
      // A tag such as "[$COND]" after an entry is skipped, and the entry is kept whatever the tag
      // says.
      skip_condition();
      into.children.push_back(std::move(node));
    }
  }

 private:
  void skip_space() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '/') {
        while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
      } else if (pos_ == 0 && t_.substr(0, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
      } else {
        break;
      }
    }
  }

  void skip_condition() {
    if (pos_ < t_.size() && t_[pos_] == '[') {
      std::size_t end = t_.find(']', pos_);
      // A bracket without a closing ']' within 256 characters is left in place, so the next
      // read_token takes it as a bare key.
      if (end != std::string_view::npos && end - pos_ < 256) {
        pos_ = end + 1;
        skip_space();
      }
    }
  }

  Result<std::string> read_token() {
    std::string out;
    if (t_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= t_.size()) return error("unterminated string");
        char c = t_[pos_++];
        if (c == '"') break;
        if (c == '\\' && pos_ < t_.size() && (t_[pos_] == '\\' || t_[pos_] == '"')) {
          out.push_back(t_[pos_++]);
          continue;
        }
        out.push_back(c);
      }
      return out;
    }
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      // A bare token ends at white space, a brace or a quote, so key"value" reads as two tokens.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == '"') break;
      out.push_back(c);
      ++pos_;
    }
    if (out.empty()) return error("expected a key or a value");
    return out;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

const VdfNode* VdfNode::child(std::string_view name) const {
  for (const auto& c : children) {
    // When a key repeats, the first match wins.
    if (ascii_iequal(c.key, name)) return &c;
  }
  return nullptr;
}

const VdfNode* VdfNode::path(std::initializer_list<std::string_view> keys) const {
  // An empty key list answers this node itself.
  const VdfNode* at = this;
  for (auto k : keys) {
    at = at->child(k);
    if (!at) return nullptr;
  }
  return at;
}

Result<VdfNode> parse_vdf(std::string_view text) {
  // The size cap is checked before any parsing.
  if (text.size() > kVdfMaxBytes) return error("file too large");
  VdfNode root;
  root.is_block = true;
  Reader reader(text);
  auto st = reader.read_block(root, 0, true);
  if (!st) return std::move(st).take_error();
  return root;
}

}  // namespace zentrova::gsi
