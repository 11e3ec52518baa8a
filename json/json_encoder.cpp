#include "json/json_encoder.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/str.h"

namespace {

// Members live in chunks: heap blocks that each hold several members, one
// after the other, each member record followed by its text's length and its
// text. A new member goes into the chunk of the builder's last member while it
// has room, so that a reply of a few members costs one allocation, not one per
// member. A chunk counts the members it holds and is released with the last
// of them.
struct chunk {
  size_t members;  // members in the chunk not yet released
  char* free_at;   // where the next member may go
  char* end;       // end of the block
};

struct member_block {
  json_member member;
  chunk* home;  // the chunk that holds the member
  size_t len;   // characters of the member's own text
};

// The first chunk of a builder, and the largest a chunk grows to when more
// members come (a member larger than that gets a chunk of its own size).
constexpr size_t kFirstChunk = 1024;
constexpr size_t kLargestChunk = 8192;

constexpr size_t kAlign = alignof(member_block);

size_t align_up(size_t n) {
  return (n + kAlign - 1) & ~(kAlign - 1);
}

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

// Characters of the text s, into *len, and the characters it takes once
// escaped, in one walk.
size_t measure(const char* s, size_t* len) {
  size_t n = 0;
  size_t escaped = 0;
  for (unsigned char c; (c = static_cast<unsigned char>(s[n])) != 0; ++n) escaped += kEscapeLen[c];
  *len = n;
  return escaped;
}

// Copies n characters; the short texts of names, values and members without
// a call.
inline char* put(char* out, const char* s, size_t n) {
  if (n <= 32) {
    if (n >= 16) {
      std::memcpy(out, s, 16);
      std::memcpy(out + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(out, s, 8);
      std::memcpy(out + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(out, s, 4);
      std::memcpy(out + n - 4, s + n - 4, 4);
    } else if (n >= 2) {
      std::memcpy(out, s, 2);
      std::memcpy(out + n - 2, s + n - 2, 2);
    } else if (n == 1) {
      out[0] = s[0];
    }
  } else {
    std::memcpy(out, s, n);
  }
  return out + n;
}

char* write_escaped(char* out, const char* s, size_t n, size_t escaped) {
  if (escaped == n) return put(out, s, n);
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

// Makes room for a member whose text has len characters: in the chunk of the
// builder's last member when it has room, else in a new chunk. Null when
// memory is exhausted, or when a counted member would take length past what
// an int holds (the builder's length must stay the encoded length).
inline member_block* new_member(const json_builder* b, size_t len, bool counted) {
  if (counted && len > static_cast<size_t>(INT_MAX - 2 - b->length)) return nullptr;
  if (len > SIZE_MAX / 2) return nullptr;
  size_t need = align_up(sizeof(member_block) + len + 1);
  chunk* home = b->last ? reinterpret_cast<member_block*>(b->last)->home : nullptr;
  if (!home || static_cast<size_t>(home->end - home->free_at) < need) {
    size_t size = kFirstChunk;
    if (home) {
      size_t had = static_cast<size_t>(home->end - reinterpret_cast<char*>(home));
      size = had < kLargestChunk ? had * 2 : kLargestChunk;
    }
    size_t header = align_up(sizeof(chunk));
    if (size < header + need) size = header + need;
    home = static_cast<chunk*>(std::malloc(size));
    if (!home) return nullptr;
    home->members = 0;
    home->free_at = reinterpret_cast<char*>(home) + header;
    home->end = reinterpret_cast<char*>(home) + size;
  }
  auto* blk = reinterpret_cast<member_block*>(home->free_at);
  home->free_at += need;
  ++home->members;
  blk->home = home;
  blk->len = len;
  blk->member.text = inline_text(&blk->member);
  blk->member.text[len] = '\0';
  return blk;
}

// Releases a member's place in its chunk, and the chunk with its last member.
void release_member(json_member* m) {
  chunk* home = reinterpret_cast<member_block*>(m)->home;
  if (--home->members == 0) std::free(home);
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
    out = put(out, m->text, member_len(m));
    any = true;
  }
  *out++ = '}';
  return out;
}

// A counted member `"name": ` followed by value_len characters: allocates
// it, writes the escaped name, and returns where the value goes. Null, with
// nothing changed, when the name is absent or memory is exhausted.
inline char* begin_member(json_builder* b, const char* name, size_t value_len,
                          member_block** out) {
  if (!name) return nullptr;
  size_t name_len;
  size_t name_esc = measure(name, &name_len);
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
  put(p, value, len);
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
  size_t len;
  size_t esc = measure(value, &len);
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
  // The digits, two at a time from the end, into a buffer of the adder's own.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint32_t rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char text[12];
  char* end = text + sizeof text;
  char* at = end;
  while (rest >= 100) {
    const char* pair = kPairs + 2 * (rest % 100);
    rest /= 100;
    *--at = pair[1];
    *--at = pair[0];
  }
  if (rest >= 10) {
    *--at = kPairs[2 * rest + 1];
    *--at = kPairs[2 * rest];
  } else {
    *--at = static_cast<char>('0' + rest);
  }
  if (value < 0) *--at = '-';
  add_raw(builder, name, at, static_cast<size_t>(end - at));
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
  // The running length is the text's length unless members were added
  // uncounted, released or given texts by hand: the text is written in one
  // walk into a block of that length, measuring as it goes, and only when it
  // does not fit is it measured and written again.
  size_t guess = builder->first && builder->length > 2 ? static_cast<size_t>(builder->length) : 2;
  char* out = static_cast<char*>(std::malloc(guess + 1));
  if (!out) return nullptr;
  char* end = out + guess;
  char* at = out;
  *at++ = '{';
  bool any = false;
  for (json_member* m = builder->first; m; m = m->next) {
    if (!m->text) continue;
    size_t n = member_len(m);
    size_t need = n + (any ? 2 : 0);
    if (need > static_cast<size_t>(end - at) - 1) {
      std::free(out);
      size_t len = encoded_len(builder);
      out = static_cast<char*>(std::malloc(len + 1));
      if (!out) return nullptr;
      *encode_into(builder, out) = '\0';
      return out;
    }
    if (any) {
      at[0] = ',';
      at[1] = ' ';
      at += 2;
    }
    at = put(at, m->text, n);
    any = true;
  }
  *at++ = '}';
  *at = '\0';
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
    release_member(m);
    m = next;
  }
  ini_encoder(builder);
}
