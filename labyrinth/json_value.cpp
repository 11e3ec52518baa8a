/*
 * Turns JSON text into a tree of values by recursive descent, and looks members up in that tree.
 * parse runs one reader over the text; its single position only moves forward, and the first
 * failure ends the whole read. The tree holds its own copies of keys and strings, so it does not
 * depend on the text afterwards. The typed getters all go through get, so a value that is no
 * object yields their fallback.
 */
#include "labyrinth/json_value.h"

#include <cstdint>
#include <cstdlib>

#include "labyrinth/names.h"

namespace labyrinth::json {

const value* value::get(std::string_view key) const {
  if (type != kind::object) return nullptr;
  // A linear search in text order: the reader keeps duplicate keys, and the first one wins here.
  for (const auto& [name, v] : members)
    if (name == key) return &v;
  return nullptr;
}

int value::integer(std::string_view key, int fallback) const {
  const value* v = get(key);
  // The cast drops the fraction: 2.9 gives 2.
  return v && v->type == kind::number ? static_cast<int>(v->number) : fallback;
}

double value::real(std::string_view key, double fallback) const {
  const value* v = get(key);
  return v && v->type == kind::number ? v->number : fallback;
}

std::string value::string(std::string_view key, const std::string& fallback) const {
  const value* v = get(key);
  return v && v->type == kind::string ? v->text : fallback;
}

bool value::flag(std::string_view key, bool fallback) const {
  const value* v = get(key);
  return v && v->type == kind::boolean ? v->boolean : fallback;
}

namespace {

class reader {
 public:
  explicit reader(std::string_view text) : s_(text) {}

  bool whole(value& out) {
    if (!read(out, 0)) return false;
    skip_spaces();
    // Anything but spaces after the value refuses the text, so "1 2" fails.
    return at_ == s_.size();
  }

 private:
  void skip_spaces() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    skip_spaces();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool read_string(std::string& out) {
    if (!take('"')) return false;
    size_t start = at_;
    bool escaped = false;
    while (at_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        // Steps onto the escaped character, and the increment below steps past it, so the quote in
        // \" does not end the string.
        if (++at_ >= s_.size()) return false;
      } else if (c == '"') {
        std::string_view raw = s_.substr(start, at_ - start);
        ++at_;
        if (!escaped) {
          out.assign(raw);
          return true;
        }
        return decode_json_string(raw, out);
      }
      ++at_;
    }
    return false;
  }

  bool read_number(double& out) {
    size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    while (at_ < s_.size() && ((s_[at_] >= '0' && s_[at_] <= '9') || s_[at_] == '.' || s_[at_] == 'e' ||
                               s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    // strtod needs terminated text, hence the copy. The scan above is loose: "1-2" is collected
    // whole, strtod stops at the second '-', and the check of end refuses it.
    std::string digits(s_.substr(start, at_ - start));
    if (digits.empty() || digits == "-") return false;
    char* end = nullptr;
    out = std::strtod(digits.c_str(), &end);
    return end && *end == '\0';
  }

  bool read(value& out, int depth) {
    // The outermost value has depth 0 and each container adds one, so a value at depth 32 is still
    // read and one at 33 is refused.
    if (depth > kMaxDepth) return false;
    skip_spaces();
    if (at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '{') {
      ++at_;
      out.type = value::kind::object;
      if (take('}')) return true;
      do {
        std::string key;
        value v;
        // A comma must be followed by another member: in {"a":1,} the key read meets '}' and
        // fails.
        if (!read_string(key) || !take(':') || !read(v, depth + 1)) return false;
        out.members.emplace_back(std::move(key), std::move(v));
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++at_;
      out.type = value::kind::array;
      if (take(']')) return true;
      do {
        value v;
        if (!read(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
      } while (take(','));
      return take(']');
    }
    if (c == '"') {
      out.type = value::kind::string;
      return read_string(out.text);
    }
    if (word("true")) {
      out.type = value::kind::boolean;
      out.boolean = true;
      return true;
    }
    if (word("false")) {
      out.type = value::kind::boolean;
      return true;
    }
    // out keeps its default kind, null.
    if (word("null")) return true;
    // Whatever matched nothing above is tried as a number; a stray character leaves no digits and
    // fails, as the ']' in [1,] does.
    out.type = value::kind::number;
    return read_number(out.number);
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<value> parse(std::string_view text) {
  value out;
  reader r(text);
  // A failed read can leave out partly filled, so it is dropped here.
  if (!r.whole(out)) return std::nullopt;
  return out;
}

}  // namespace labyrinth::json
