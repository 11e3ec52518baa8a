#include "json/json_encoder.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/str.h"

namespace {

// A member and its text share one heap block: the record, the text's length,
// then the text and its terminator. One allocation per member, and
// json_encode copies each text without measuring it again.
struct member_block {
  json_member member;
  size_t len;
};

char* inline_text(json_member* m) {
  return reinterpret_cast<char*>(reinterpret_cast<member_block*>(m) + 1);
}

// Length of a member's text; a text that is not the block's own (set by hand)
// is measured, and a released one counts as nothing.
size_t member_len(json_member* m) {
  if (!m->text) return 0;
  if (m->text == inline_text(m)) return reinterpret_cast<member_block*>(m)->len;
  return std::strlen(m->text);
}

// Characters each byte takes once escaped: 1 for itself, 2 for \" \\ \n \r
// \t \b \f, 6 for \u00XX (the other control characters).
constexpr std::array<unsigned char, 256> kEscapeLen = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) t[c] = 2;
  return t;
}();

size_t escaped_len(const char* s, size_t n) {
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len += kEscapeLen[static_cast<unsigned char>(s[i])];
  return len;
}

char* write_escaped(char* out, const char* s, size_t n, size_t escaped) {
  if (escaped == n) {
    std::memcpy(out, s, n);
    return out + n;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (kEscapeLen[c]) {
      case 1:
        *out++ = static_cast<char>(c);
        break;
      case 2:
        *out++ = '\\';
        switch (c) {
          case '\n':
            *out++ = 'n';
            break;
          case '\r':
            *out++ = 'r';
            break;
          case '\t':
            *out++ = 't';
            break;
          case '\b':
            *out++ = 'b';
            break;
          case '\f':
            *out++ = 'f';
            break;
          default:
            *out++ = static_cast<char>(c);
            break;  // the quote and the backslash
        }
        break;
      default:
        std::memcpy(out, "\\u00", 4);
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 15];
        out += 6;
        break;
    }
  }
  return out;
}

// Allocates a member block for a text of len characters. Null when memory is
// exhausted, or when a counted member would take length past what an int
// holds (the builder's length must stay the encoded length).
member_block* new_member(const json_builder* b, size_t len, bool counted) {
  if (counted && len > static_cast<size_t>(INT_MAX - 2 - b->length)) return nullptr;
  if (len > SIZE_MAX - sizeof(member_block) - 1) return nullptr;
  auto* blk = static_cast<member_block*>(std::malloc(sizeof(member_block) + len + 1));
  if (!blk) return nullptr;
  blk->len = len;
  blk->member.text = inline_text(&blk->member);
  blk->member.text[len] = '\0';
  return blk;
}

void link_member(json_builder* b, member_block* blk, bool counted) {
  json_member* m = &blk->member;
  m->prev = b->last;
  m->next = nullptr;
  if (b->last) {
    b->last->next = m;
  } else {
    b->first = m;
  }
  b->last = m;
  if (counted) b->length += static_cast<int>(blk->len) + 2;
}

void add_copy(json_builder* b, const char* member, bool counted) {
  if (!member) return;
  size_t len = std::strlen(member);
  member_block* blk = new_member(b, len, counted);
  if (!blk) return;
  std::memcpy(blk->member.text, member, len);
  link_member(b, blk, counted);
}

// Characters json_encode writes for b, terminator not counted.
size_t encoded_len(const json_builder* b) {
  size_t len = 2;
  bool any = false;
  for (json_member* m = b->first; m; m = m->next) {
    if (!m->text) continue;
    len += member_len(m) + (any ? 2 : 0);
    any = true;
  }
  return len;
}

// Writes b's object text (encoded_len(b) characters, no terminator) at out.
char* encode_into(const json_builder* b, char* out) {
  *out++ = '{';
  bool any = false;
  for (json_member* m = b->first; m; m = m->next) {
    if (!m->text) continue;
    if (any) {
      out[0] = ',';
      out[1] = ' ';
      out += 2;
    }
    size_t n = member_len(m);
    std::memcpy(out, m->text, n);
    out += n;
    any = true;
  }
  *out++ = '}';
  return out;
}

// A counted member `"name": ` followed by value_len characters: allocates
// it, writes the escaped name, and returns where the value goes. Null, with
// nothing changed, when the name is absent or memory is exhausted.
char* begin_member(json_builder* b, const char* name, size_t value_len, member_block** out) {
  if (!name) return nullptr;
  size_t name_len = std::strlen(name);
  size_t name_esc = escaped_len(name, name_len);
  if (value_len > SIZE_MAX / 2 - name_esc) return nullptr;
  member_block* blk = new_member(b, name_esc + 4 + value_len, true);
  if (!blk) return nullptr;
  char* p = blk->member.text;
  *p++ = '"';
  p = write_escaped(p, name, name_len, name_esc);
  std::memcpy(p, "\": ", 3);
  *out = blk;
  return p + 3;
}

// A member whose value is the raw text value[0, len).
void add_raw(json_builder* b, const char* name, const char* value, size_t len) {
  member_block* blk;
  char* p = begin_member(b, name, len, &blk);
  if (!p) return;
  std::memcpy(p, value, len);
  link_member(b, blk, true);
}

}  // namespace

void ini_encoder(json_builder* builder) {
  builder->first = nullptr;
  builder->last = nullptr;
  builder->length = 0;
}

void add_value(json_builder* builder, const char* member) {
  add_copy(builder, member, true);
}

void add_node(json_builder* builder, const char* member) {
  add_copy(builder, member, false);
}

void add_string(json_builder* builder, const char* name, const char* value) {
  if (!value) return;
  size_t len = std::strlen(value);
  size_t esc = escaped_len(value, len);
  member_block* blk;
  char* p = begin_member(builder, name, esc + 2, &blk);
  if (!p) return;
  *p++ = '"';
  p = write_escaped(p, value, len, esc);
  *p = '"';
  link_member(builder, blk, true);
}

void add_number(json_builder* builder, const char* name, int precision, double value) {
  char text[DTOA_SIZE];
  int n = dtoa(text, sizeof text, precision, value);
  if (n >= 0) add_raw(builder, name, text, static_cast<size_t>(n));
}

void add_integer(json_builder* builder, const char* name, int value) {
  char text[16];
  auto r = std::to_chars(text, text + sizeof text, value);
  add_raw(builder, name, text, static_cast<size_t>(r.ptr - text));
}

void add_boolean(json_builder* builder, const char* name, int value) {
  if (value) {
    add_raw(builder, name, "true", 4);
  } else {
    add_raw(builder, name, "false", 5);
  }
}

void add_array(json_builder* builder, const char* name, const char* text) {
  if (text) add_raw(builder, name, text, std::strlen(text));
}

void add_object(json_builder* builder, const char* name, json_builder inner) {
  member_block* blk;
  char* p = begin_member(builder, name, encoded_len(&inner), &blk);
  if (!p) return;
  encode_into(&inner, p);
  link_member(builder, blk, true);
}

void delete_node(json_member* member) {
  // A text in the member's own block goes with the block.
  if (member->text != inline_text(member)) std::free(member->text);
  member->text = nullptr;
}

char* json_encode(const json_builder* builder) {
  size_t len = encoded_len(builder);
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (!out) return nullptr;
  *encode_into(builder, out) = '\0';
  return out;
}

size_t json_encode_length(const json_builder* builder) {
  return encoded_len(builder);
}

char* json_encode_to(const json_builder* builder, char* out) {
  return encode_into(builder, out);
}

void clean_json_encoder(json_builder* builder) {
  json_member* m = builder->first;
  while (m) {
    json_member* next = m->next;
    delete_node(m);
    std::free(m);
    m = next;
  }
  ini_encoder(builder);
}
