#include "json/json_encoder.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/json_encoder_internal.h"
#include "json/json_simd.h"
#include "support/str.h"

namespace {

// Members live in arenas: heap blocks that each hold several members, so that
// a reply of a few members costs one allocation, not one per member. An arena
// holds the members' texts one after the other from its start, each text
// followed by its terminator and a space, and their records from its end
// down. A new member goes into the arena of the builder's last member while
// it has room, else into a new arena, so a builder's members run through its
// arenas in order, and the texts of members that share an arena are joined
// already but for the terminators, where the comma of the separator goes.
struct arena {
  char* text_at;    // where the next member's text goes
  char* record_at;  // the lowest member record placed
  size_t size;      // bytes of the whole arena, this header included
};

struct member_record {
  json_member member;
  arena* home;  // the arena that holds the member
  char* own;    // the member's own text in its arena
  size_t len;   // characters of that text
};

// The first arena of a builder, and the largest an arena grows to when more
// members come (a member larger than that gets an arena of its own size).
constexpr size_t kFirstArena = 1024;
constexpr size_t kLargestArena = 8192;
constexpr size_t kArenaHeader = sizeof(arena);

static_assert(sizeof(member_record) % alignof(member_record) == 0);
static_assert(kArenaHeader % alignof(member_record) == 0);

member_record* record_of(const json_member* m) {
  return reinterpret_cast<member_record*>(const_cast<json_member*>(m));
}

// Bytes a member of len characters takes in an arena: its text, terminator and
// space, and its record.
constexpr size_t footprint(size_t len) {
  return len + 2 + sizeof(member_record);
}

size_t room(const arena* c) {
  return static_cast<size_t>(c->record_at - c->text_at);
}

// Length of a member's text; a text that is not the member's own (set by
// hand) is measured, and a released one counts as nothing.
size_t member_len(const json_member* m) {
  if (!m->text) return 0;
  const member_record* rec = record_of(m);
  if (m->text == rec->own) return rec->len;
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
// escaped, one byte at a time: the exact count once a byte to escape is seen.
size_t measure_bytes(const char* s, size_t* len) {
  size_t n = 0;
  size_t escaped = 0;
  for (unsigned char c; (c = static_cast<unsigned char>(s[n])) != 0; ++n) escaped += kEscapeLen[c];
  *len = n;
  return escaped;
}

// The text's first bytes [s, at) need no escape and at is its first byte that
// does or its terminator: the measure of the whole text.
size_t measure_from(const char* s, const char* at, size_t* len) {
  size_t plain = static_cast<size_t>(at - s);
  if (*at == 0) {
    *len = plain;
    return plain;
  }
  size_t rest;
  size_t escaped = measure_bytes(at, &rest);
  *len = plain + rest;
  return plain + escaped;
}

// The scans below read whole aligned blocks (16 bytes, or 8) around the text,
// from the block holding its first byte to the block holding its terminator.
// An aligned block never crosses a page, so the bytes read past either end of
// the text are mapped; they are masked out and never decide anything.
// copy_short, further down, likewise reads 16 bytes from a text's start only
// when they stay in its page. The sanitizers would take those reads for the
// text's own, so they leave these functions out.
#if defined(__GNUC__)
#define WHOLE_BLOCK_READS __attribute__((no_sanitize_address, no_sanitize_thread))
#else
#define WHOLE_BLOCK_READS
#endif

// The eight bytes at p as a number whose lowest byte is p[0]: an aligned
// block read as the scans below read them.
WHOLE_BLOCK_READS inline uint64_t load_little(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native != std::endian::little) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r |= ((w >> (8 * i)) & 0xff) << (8 * (7 - i));
    w = r;
  }
  return w;
}

// Eight bytes at a time, in portable C++: each aligned word is tested for a
// control byte, a quote or a backslash (the terminator being a control byte).
WHOLE_BLOCK_READS size_t measure_words(const char* s, size_t* len) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  auto addr = reinterpret_cast<uintptr_t>(s);
  const char* block = reinterpret_cast<const char*>(addr & ~uintptr_t{7});
  auto skip = static_cast<unsigned>(addr & 7);
  // The bytes before the text read as a plain letter, so that no borrow from
  // them reaches the text's bytes.
  uint64_t before = skip == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * skip);
  for (;;) {
    uint64_t w = load_little(block);
    w = (w & ~before) | (kOnes * 'A' & before);
    before = 0;
    // A byte below 0x80 gets its high bit set by a subtraction that borrows
    // from it: below 0x20, or zero once xored with the quote or the
    // backslash. Bytes from 0x80 up are masked out by ~w. A borrow carried
    // past the first such byte may flag a later one too, so only the lowest
    // flag counts.
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t backslash = w ^ (kOnes * '\\');
    uint64_t special = ((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~w & kHighs;
    if (special) return measure_from(s, block + std::countr_zero(special) / 8, len);
    block += 8;
  }
}

#if PYRO_JSON_SSE2
// A bit for each of the 16 bytes of v that is a control byte (the terminator
// among them), a quote or a backslash.
inline unsigned special_bytes(__m128i v) {
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

// Sixteen bytes at a time with SSE2: one aligned load and three comparisons.
WHOLE_BLOCK_READS inline size_t measure_sse2(const char* s, size_t* len) {
  auto addr = reinterpret_cast<uintptr_t>(s);
  const char* block = reinterpret_cast<const char*>(addr & ~uintptr_t{15});
  unsigned keep = ~0u << (addr & 15);
  for (;;) {
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    unsigned found = special_bytes(v) & keep;
    if (found) return measure_from(s, block + std::countr_zero(found), len);
    block += 16;
    keep = ~0u;
  }
}
#endif

// Characters of the text s, into *len, and the characters it takes once
// escaped.
inline size_t measure(const char* s, size_t* len) {
#if PYRO_JSON_SSE2
  return measure_sse2(s, len);
#else
  return measure_words(s, len);
#endif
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

// A new arena with room for a member of len characters at least, sized after
// the arena before (null for the first). Null when memory is exhausted.
arena* new_arena(const arena* before, size_t len) {
  size_t size = kFirstArena;
  if (before) size = before->size < kLargestArena ? before->size * 2 : kLargestArena;
  size_t need = kArenaHeader + footprint(len);
  if (size < need) size = (need + 15) & ~size_t{15};
  auto* c = static_cast<arena*>(std::malloc(size));
  if (!c) return nullptr;
  c->text_at = reinterpret_cast<char*>(c) + kArenaHeader;
  c->record_at = reinterpret_cast<char*>(c) + size;
  c->size = size;
  return c;
}

// Places a member of len characters in c, which has room for it: its text
// goes at c->text_at, where the caller may have written it already.
inline member_record* place(arena* c, size_t len) {
  auto* rec = reinterpret_cast<member_record*>(c->record_at) - 1;
  c->record_at = reinterpret_cast<char*>(rec);
  char* text = c->text_at;
  c->text_at = text + len + 2;
  text[len] = '\0';
  text[len + 1] = ' ';
  rec->home = c;
  rec->own = text;
  rec->len = len;
  rec->member.text = text;
  return rec;
}

arena* last_arena(const json_builder* b) {
  return b->last ? record_of(b->last)->home : nullptr;
}

// Whether a counted member of len characters keeps length within an int (it
// must stay the encoded length).
inline bool fits_length(const json_builder* b, size_t len) {
  return len <= static_cast<size_t>(INT_MAX - 2 - b->length);
}

// Makes room for a member whose text has len characters: in the arena of the
// builder's last member when it has room, else in a new arena. Null when
// memory is exhausted, or when a counted member would take length past what
// an int holds.
member_record* new_member(const json_builder* b, size_t len, bool counted) {
  if (counted && !fits_length(b, len)) return nullptr;
  if (len > SIZE_MAX / 4) return nullptr;
  arena* c = last_arena(b);
  if (!c || room(c) < footprint(len)) {
    c = new_arena(c, len);
    if (!c) return nullptr;
  }
  return place(c, len);
}

void link_member(json_builder* b, member_record* rec, bool counted) {
  json_member* m = &rec->member;
  m->prev = b->last;
  m->next = nullptr;
  if (b->last) {
    b->last->next = m;
  } else {
    b->first = m;
  }
  b->last = m;
  if (counted) b->length += static_cast<int>(rec->len) + 2;
}

void add_copy(json_builder* b, const char* member, bool counted) {
  if (!member) return;
  size_t len = std::strlen(member);
  member_record* rec = new_member(b, len, counted);
  if (!rec) return;
  std::memcpy(rec->member.text, member, len);
  link_member(b, rec, counted);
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

// Copies a joined run of n characters, a comma in place of each terminator
// in it (the run's only zero bytes). The commas are made in the copy itself,
// not stored after it: a later read of the text would otherwise wait for
// those stores.
inline void copy_joined(char* out, const char* s, size_t n) {
#if PYRO_JSON_SSE2
  if (n >= 16) {
    const __m128i comma = _mm_set1_epi8(',');
    auto sixteen = [&](size_t i) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i zero = _mm_cmpeq_epi8(v, _mm_setzero_si128());
      v = _mm_or_si128(_mm_andnot_si128(zero, v), _mm_and_si128(zero, comma));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    };
    for (size_t i = 0; i + 16 < n; i += 16) sixteen(i);
    sixteen(n - 16);  // the last 16, overlapping
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = s[i] ? s[i] : ',';
}

// Writes b's object text at out, no terminator. The texts of members that
// lie one after the other in an arena are copied as one joined run, a comma
// then put in place of each terminator between them. Limited, it gives null,
// having written no more than capacity characters, when the text would not
// fit in them.
template <bool kLimited>
char* encode_into(const json_builder* b, char* out, size_t capacity) {
  char* const limit = out + capacity;
  if (kLimited && capacity < 2) return nullptr;
  *out++ = '{';
  bool any = false;
  const json_member* m = b->first;
  while (m) {
    const char* start = m->text;
    if (!start) {
      m = m->next;
      continue;
    }
    const member_record* rec = record_of(m);
    const json_member* last = m;
    size_t n;
    if (start == rec->own) {
      const char* at = start + rec->len;
      for (const json_member* k = m->next; k; k = k->next) {
        // A text in another arena, or set by hand, is never the own text
        // just after this one.
        if (k->text != at + 2 || record_of(k)->own != k->text) break;
        at = k->text + record_of(k)->len;
        last = k;
      }
      n = static_cast<size_t>(at - start);
    } else {
      n = std::strlen(start);
    }
    if (kLimited && n + (any ? 2 : 0) > static_cast<size_t>(limit - out) - 1) return nullptr;
    if (any) {
      out[0] = ',';
      out[1] = ' ';
      out += 2;
    }
    any = true;
    if (last == m) {
      out = put(out, start, n);
    } else {
      copy_joined(out, start, n);
      out += n;
    }
    m = last->next;
  }
  *out++ = '}';
  return out;
}

// The fast path of the adders, for a name and a value short enough: the
// member is written straight into the free room of the last member's arena,
// which needs room for a member text of kShortMember characters (the longest
// the fast path writes, its wide copies included).
constexpr size_t kNotShort = SIZE_MAX;
constexpr size_t kShortValue = 16;  // the longest ready value text
constexpr size_t kShortMember = 1 + 15 + 4 + 16;

#if PYRO_JSON_SSE2
// The text s when it is shorter than 16 characters and needs no escape:
// copies the 16 bytes at s to out (the text, its terminator and what follows)
// and gives its length. kNotShort otherwise, and when those 16 bytes reach
// into the next page (of 4096 bytes, the smallest), which may be unmapped.
WHOLE_BLOCK_READS inline size_t copy_short(char* out, const char* s) {
  if ((reinterpret_cast<uintptr_t>(s) & 4095) > 4096 - 16) return kNotShort;
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  unsigned found = special_bytes(v);
  if (!found) return kNotShort;
  unsigned n = static_cast<unsigned>(std::countr_zero(found));
  if (s[n] != 0) return kNotShort;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return n;
}
#else
inline size_t copy_short(char*, const char*) {
  return kNotShort;
}
#endif

// The arena of the builder's last member when it has room for the fast path.
inline arena* short_room(const json_builder* b) {
  arena* c = last_arena(b);
  return c && room(c) >= footprint(kShortMember) ? c : nullptr;
}

// Writes `"name": ` at out when the name is short and needs no escape, and
// gives its characters; kNotShort otherwise.
inline size_t short_name(char* out, const char* name) {
  out[0] = '"';
  size_t n = copy_short(out + 1, name);
  if (n != kNotShort) std::memcpy(out + 1 + n, "\": ", 3);
  return n;
}

// A counted member `"name": ` followed by value_len characters: allocates
// it, writes the escaped name, and returns where the value goes. Null, with
// nothing changed, when the name is absent or memory is exhausted.
char* begin_member(json_builder* b, const char* name, size_t value_len, member_record** out) {
  if (!name) return nullptr;
  size_t name_len;
  size_t name_esc = measure(name, &name_len);
  if (value_len > SIZE_MAX / 4 - name_esc) return nullptr;
  member_record* rec = new_member(b, name_esc + 4 + value_len, true);
  if (!rec) return nullptr;
  char* p = rec->member.text;
  *p++ = '"';
  p = write_escaped(p, name, name_len, name_esc);
  std::memcpy(p, "\": ", 3);
  *out = rec;
  return p + 3;
}

// A member whose value is the raw text value[0, len).
void add_raw(json_builder* b, const char* name, const char* value, size_t len) {
  if (!name) return;
  if (len <= kShortValue) {
    if (arena* c = short_room(b)) {
      char* text = c->text_at;
      size_t n = short_name(text, name);
      if (n != kNotShort) {
        put(text + n + 4, value, len);
        size_t total = n + 4 + len;
        if (fits_length(b, total)) link_member(b, place(c, total), true);
        return;
      }
    }
  }
  member_record* rec;
  char* p = begin_member(b, name, len, &rec);
  if (!p) return;
  put(p, value, len);
  link_member(b, rec, true);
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
  if (!name || !value) return;
  if (arena* c = short_room(builder)) {
    char* text = c->text_at;
    size_t n = short_name(text, name);
    if (n != kNotShort) {
      text[n + 4] = '"';
      size_t v = copy_short(text + n + 5, value);
      if (v != kNotShort) {
        size_t total = n + v + 6;
        text[total - 1] = '"';
        if (fits_length(builder, total)) link_member(builder, place(c, total), true);
        return;
      }
    }
  }
  size_t len;
  size_t esc = measure(value, &len);
  member_record* rec;
  char* p = begin_member(builder, name, esc + 2, &rec);
  if (!p) return;
  *p++ = '"';
  p = write_escaped(p, value, len, esc);
  *p = '"';
  link_member(builder, rec, true);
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
  member_record* rec;
  char* p = begin_member(builder, name, encoded_len(&inner), &rec);
  if (!p) return;
  encode_into<false>(&inner, p, 0);
  link_member(builder, rec, true);
}

void delete_node(json_member* member) {
  // A text in the member's own arena goes with the arena.
  if (member->text != record_of(member)->own) std::free(member->text);
  member->text = nullptr;
}

char* json_encode(const json_builder* builder) {
  // The running length is the text's length unless members were added
  // uncounted, released or given texts by hand: the text is written in one
  // walk into a block of that length, and only when it does not fit is it
  // measured and written again.
  size_t guess = builder->first && builder->length > 2 ? static_cast<size_t>(builder->length) : 2;
  char* out = static_cast<char*>(std::malloc(guess + 1));
  if (!out) return nullptr;
  char* end = encode_into<true>(builder, out, guess);
  if (!end) {
    std::free(out);
    size_t len = encoded_len(builder);
    out = static_cast<char*>(std::malloc(len + 1));
    if (!out) return nullptr;
    end = encode_into<false>(builder, out, 0);
  }
  *end = '\0';
  return out;
}

size_t json_encode_length(const json_builder* builder) {
  return encoded_len(builder);
}

char* json_encode_to(const json_builder* builder, char* out) {
  return encode_into<false>(builder, out, 0);
}

void clean_json_encoder(json_builder* builder) {
  // A builder's members run through its arenas in order: each arena is
  // released once the walk has left its members.
  arena* current = nullptr;
  json_member* m = builder->first;
  while (m) {
    json_member* next = m->next;
    delete_node(m);
    arena* home = record_of(m)->home;
    if (home != current) {
      std::free(current);
      current = home;
    }
    m = next;
  }
  std::free(current);
  ini_encoder(builder);
}

size_t json_encoder_internal::measure_sse2(const char* text, size_t* len) {
#if PYRO_JSON_SSE2
  return ::measure_sse2(text, len);
#else
  return measure_words(text, len);
#endif
}

size_t json_encoder_internal::measure_portable(const char* text, size_t* len) {
  return measure_words(text, len);
}
