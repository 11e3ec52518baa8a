#include "labyrinth/names.h"

#include <cstdint>

namespace labyrinth {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at raw[at..at+3], or -1.
long hex4(std::string_view raw, size_t at) {
  // Too few characters left is a failure like a bad digit, so callers need no length check of
  // their own.
  if (at + 4 > raw.size()) return -1;
  long v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = hex_value(raw[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte carries the top bits and each following byte six more: U+00E9 becomes c3 a9.
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// Returns the byte length of the character at at, or 0 if it is malformed or cut off. at must be
// below s.size().
size_t utf8_length(const std::string& s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(at);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + i) & 0x3f);
  }
  // Overlong forms, surrogates and values beyond Unicode are no text.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: c0 af decodes to 0x2f, below the 0x80 that two bytes must reach, so
  // it is refused.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool valid_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t n = utf8_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

bool decode_json_string(std::string_view raw, std::string& out) {
  // raw must not view out's own text, which is lost here. After a false return out holds the part
  // decoded so far.
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case '"':
        out += '"';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        long cp = hex4(raw, i + 1);
        if (cp < 0) return false;
        // Leaves i on the last hex digit; the loop's own step then moves past it.
        i += 4;
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes.
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u') return false;
          long low = hex4(raw, i + 3);
          // A failed hex4() gives -1, which the lower bound refuses as well.
          if (low < 0xdc00 || low > 0xdfff) return false;
          i += 6;
          // Each half gives ten bits: d83d and de00 make 0x10000 + 0xf400 + 0x200 = 0x1f600.
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string name_problem(const std::string& name) {
  if (name.empty()) return "bad name";
  // The limit counts bytes, not characters, so accented letters use it up faster.
  if (name.size() > kMaxNameBytes) return "name too long";
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return "bad name";
    size_t n = utf8_length(name, i);
    // Must come before the step below: adding 0 to i would loop forever.
    if (n == 0) return "bad name";
    // C1 controls, U+0080 to U+009F, are controls too.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) return "bad name";
    i += n;
  }
  return "";
}

}  // namespace labyrinth
