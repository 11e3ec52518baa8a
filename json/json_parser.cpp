#include "json/json_parser.h"

#include <langinfo.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json/json_parser_internal.h"
#include "json/json_simd.h"

// The reader trusts nothing in its input: every read stays inside the text,
// nothing recurses on the input's nesting, and the rows go into a scratch
// table that grows with the members met.
//
// json_parse scans the caller's text once, bounded by its length, recording
// rows as offsets; then it makes one block holding the five tables and the
// doc's copy of the text, and turns the offsets into addresses in that copy.

namespace {

// Longest text json_parse takes: every offset and length of a scan then fits
// an int with room to spare.
constexpr size_t kMaxText = INT_MAX / 2;

// ---- the byte searches of the reader ----
//
// Each finds, in s[p, len), the first of the bytes Cs and gives its position,
// or len when there is none (p <= len). s[0, len) holds no NUL; s[len] is
// not read. Every scan of the reader, the counting pass and the skips
// included, goes through them.

template <char... Cs>
inline bool one_of(char c) {
  return ((c == Cs) || ...);
}

struct portable_search {
  template <char... Cs>
  static size_t find(const char* s, size_t p, size_t len) {
    for (; p < len; ++p) {
      if (one_of<Cs...>(s[p])) return p;
    }
    return len;
  }
};

#if PYRO_JSON_SSE2
struct sse2_search {
  template <char... Cs>
  static unsigned matches(const char* at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }

  // Bytes looked at one by one before the sixteen-byte search. Most runs
  // (keys, numbers, short strings) end within them, and there the branch
  // predictor runs ahead of the scan, while each sixteen-byte step waits for
  // the position the step before it found. Where kLead bytes remain they
  // are looked at without a bound check each.
  static constexpr size_t kLead = 8;

  template <char... Cs>
  static size_t find(const char* s, size_t p, size_t len) {
    if (len - p < kLead) return portable_search::find<Cs...>(s, p, len);
    for (size_t k = 0; k < kLead; ++k) {
      if (one_of<Cs...>(s[p + k])) return p + k;
    }
    p += kLead;
    // Sixteen bytes are loaded only where sixteen remain.
    for (; p + 16 <= len; p += 16) {
      unsigned bits = matches<Cs...>(s + p);
      if (bits) return p + static_cast<size_t>(__builtin_ctz(bits));
    }
    if (p >= len) return len;
    if (len < 16) return portable_search::find<Cs...>(s, p, len);
    // The last sixteen bytes of the text, less those before p.
    size_t base = len - 16;
    unsigned bits = matches<Cs...>(s + base) >> (p - base);
    return bits ? p + static_cast<size_t>(__builtin_ctz(bits)) : len;
  }
};
using default_search = sse2_search;
#else
using default_search = portable_search;
#endif

// Offset of the '}' that closes the object whose '{' is at s[v], or len.
// Nested objects are counted, not recursed into.
template <class Search>
size_t object_close(const char* s, size_t v, size_t len) {
  size_t depth = 0;
  for (size_t i = v + 1;; ++i) {
    i = Search::template find<'{', '}'>(s, i, len);
    if (i >= len) return len;
    if (s[i] == '}') {
      if (depth == 0) return i;
      --depth;
    } else {
      ++depth;
    }
  }
}

// The counting pass on s[0, len).
template <class Search>
int count_keys(const char* s, size_t len) {
  if (len == 0 || s[0] == '}') return 0;
  int count = 0;
  bool expect_key = true;
  size_t p = 0;
  for (;;) {
    char c = s[p];
    if (c == '"') {
      if (expect_key) {
        if (count < INT_MAX) ++count;
        expect_key = false;
      }
    } else if (c == '{' && !expect_key) {
      p = object_close<Search>(s, p, len);
    } else if (c == '[' && !expect_key) {
      p = Search::template find<']'>(s, p + 1, len);
    } else if (c == ',') {
      expect_key = true;
    }
    if (p >= len) break;
    // Characters other than these change nothing: '{' and '[' only matter in
    // value position, and a quote only where a key is expected.
    p = expect_key ? Search::template find<'"', ',', '}'>(s, p + 1, len)
                   : Search::template find<'{', '[', ',', '}'>(s, p + 1, len);
    if (p >= len || s[p] == '}') break;
  }
  return count;
}

// A value as the value step records it, as an offset from the text's start.
struct value_at {
  uint32_t value;
  int len;
  int type;
};

// One member as the scan records it, in offsets from the text's start.
struct row_at {
  uint32_t key;
  int key_len;
  value_at value;
};

// The scan's table of rows: on the stack for the usual bodies, on the heap
// when more members come.
class row_table {
 public:
  row_table() = default;
  row_table(const row_table&) = delete;
  row_table& operator=(const row_table&) = delete;
  ~row_table() {
    if (rows_ != local_) std::free(rows_);
  }
  // Makes row n usable; false when memory is exhausted.
  bool reach(size_t n) { return n < capacity_ || grow(); }
  row_at& operator[](size_t n) { return rows_[n]; }

 private:
  bool grow() {
    size_t capacity = capacity_ * 2;
    auto* rows = static_cast<row_at*>(std::malloc(capacity * sizeof(row_at)));
    if (!rows) return false;
    std::memcpy(rows, rows_, capacity_ * sizeof(row_at));
    if (rows_ != local_) std::free(rows_);
    rows_ = rows;
    capacity_ = capacity;
    return true;
  }

  static constexpr size_t kLocalRows = 48;
  row_at local_[kLocalRows];
  row_at* rows_ = local_;
  size_t capacity_ = kLocalRows;
};

bool row_in_doc(const json_doc* doc, int row) {
  return doc && doc->keys && doc->values && doc->key_lens && doc->value_lens && doc->types &&
         row >= 0 && row < doc->member_count;
}

void forget(json_doc* doc) {
  doc->text = nullptr;
  doc->member_count = 0;
  doc->keys = nullptr;
  doc->values = nullptr;
  doc->key_lens = nullptr;
  doc->value_lens = nullptr;
  doc->types = nullptr;
}

// Where a doc's text starts when it shares the block of its tables.
uintptr_t text_in_block(const json_doc* doc) {
  if (!doc->keys || !doc->types || doc->member_count < 0) return 0;
  return reinterpret_cast<uintptr_t>(doc->types) +
         static_cast<uintptr_t>(doc->member_count) * sizeof(int);
}

// Fills doc with one block: the five tables of rows rows, then a copy of
// source[0, len) and a NUL. False when no block can be had.
bool fill_doc(json_doc* doc, const char* source, size_t len, row_table& table, size_t rows) {
  size_t tables = rows * (2 * sizeof(char*) + 3 * sizeof(int));
  void* block = std::malloc(tables + len + 1);
  if (!block) return false;
  char** keys = static_cast<char**>(block);
  char** values = keys + rows;
  int* key_lens = reinterpret_cast<int*>(values + rows);
  int* value_lens = key_lens + rows;
  int* types = value_lens + rows;
  char* text = reinterpret_cast<char*>(types + rows);
  std::memcpy(text, source, len);
  text[len] = '\0';
  for (size_t i = 0; i < rows; ++i) {
    const row_at& r = table[i];
    keys[i] = text + r.key;
    values[i] = text + r.value.value;
    key_lens[i] = r.key_len;
    value_lens[i] = r.value.len;
    types[i] = r.value.type;
  }
  doc->text = text;
  doc->member_count = static_cast<int>(rows);
  doc->keys = keys;
  doc->values = values;
  doc->key_lens = key_lens;
  doc->value_lens = value_lens;
  doc->types = types;
  return true;
}

// The value step of the scan on the value whose first character is s[v]
// (v == len standing for the NUL): stores it into r and gives where the scan
// resumes, or 0 when the value is refused (no value resumes at 0).
template <class Search>
[[gnu::always_inline]] inline size_t scan_value(const char* s, size_t v, size_t len, value_at& r) {
  char c = v < len ? s[v] : '\0';
  if (c == '"') {
    size_t q = Search::template find<'"'>(s, v + 1, len);
    if (q >= len) return 0;
    r.value = static_cast<uint32_t>(v + 1);
    r.len = static_cast<int>(q - v - 1);
    r.type = JSON_STRING;
    return q + 1;
  }
  r.value = static_cast<uint32_t>(v);
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t e = Search::template find<',', '}', ' '>(s, v + 1, len);
    if (e >= len) return 0;
    r.len = static_cast<int>(e - v);
    r.type = JSON_NUMBER;
    // Passes over the terminator and the character after it.
    return e + 2;
  }
  if (c == 't' || c == 'f') {
    size_t letters = c == 't' ? 4 : 5;
    r.len = static_cast<int>(letters < len - v ? letters : len - v);
    r.type = JSON_BOOLEAN;
    return v + letters + 2;
  }
  if (c == '[' || c == '{') {
    size_t k =
        c == '[' ? Search::template find<']'>(s, v + 1, len) : object_close<Search>(s, v, len);
    // A value cut off by the end of the text runs up to it.
    r.len = static_cast<int>(k < len ? k - v + 1 : len - v);
    r.type = c == '[' ? JSON_ARRAY : JSON_OBJECT;
    return k + 3;
  }
  return 0;
}

// json_parse on source[0, len), none of which is a NUL.
template <class Search>
int scan_text(json_doc* doc, const char* source, size_t len) {
  forget(doc);
  if (len > kMaxText) return -1;
  const char* s = source;
  row_table table;
  size_t row = 0;
  if (len > 0 && s[0] != '}') {
    size_t p = 0;
    // True at the start and after each value; false between a key and its value.
    bool complete = true;
    for (;;) {
      char c = s[p];
      if (c == '"') {
        size_t q = Search::template find<'"'>(s, p + 1, len);
        if (q >= len) return -1;
        // A second key before a value replaces the first in the same row.
        if (!table.reach(row)) return -1;
        table[row].key = static_cast<uint32_t>(p + 1);
        table[row].key_len = static_cast<int>(q - p - 1);
        complete = false;
        p = q + 1;
        if (p >= len) break;
        // Most keys have their ':' right after them: the value step follows
        // at once.
        c = s[p];
        if (c != ':') {
          if (c == '}') break;
          continue;
        }
      } else if (c != ':') {
        // Nothing but a quote, a ':' or a '}' changes the scan.
        p = Search::template find<'"', ':', '}'>(s, p + 1, len);
        if (p >= len || s[p] == '}') break;
        continue;
      }
      // The ':' at p.
      if (complete) return -1;
      size_t v = p + 1;
      while (v < len && s[v] == ' ') ++v;
      // After a number, boolean, array or object this passes over the two
      // characters that follow it, which may be the end and beyond.
      p = scan_value<Search>(s, v, len, table[row].value);
      if (p == 0) return -1;
      ++row;
      complete = true;
      if (p >= len || s[p] == '}') break;
    }
    if (!complete) return -1;
  }
  return fill_doc(doc, source, len, table, row) ? 0 : -1;
}

int parse_text(json_doc* doc, const char* source, size_t len) {
  return scan_text<default_search>(doc, source, len);
}

int clamp_offset(size_t offset) {
  return offset > INT_MAX ? INT_MAX : static_cast<int>(offset);
}

// The key step of the scan on a row the doc has and an opening quote at at.
int scan_key(json_doc* doc, int row, const char* at) {
  size_t len = std::strlen(at);
  size_t q = default_search::find<'"'>(at, 1, len);
  if (q >= len || q > INT_MAX - 1) return -1;
  doc->keys[row] = const_cast<char*>(at + 1);
  doc->key_lens[row] = static_cast<int>(q - 1);
  return static_cast<int>(q);
}

// The value step of the scan on a row the doc has.
int scan_val(json_doc* doc, int row, const char* at) {
  size_t len = std::strlen(at);
  value_at r{};
  size_t next = scan_value<default_search>(at, 0, len, r);
  if (next == 0 || next - 1 > INT_MAX) return -1;
  doc->values[row] = const_cast<char*>(at + r.value);
  doc->value_lens[row] = r.len;
  doc->types[row] = r.type;
  return static_cast<int>(next - 1);
}

// Row of the first member whose key, read in the doc's text, begins with name.
int find(const json_doc* doc, const char* name) {
  if (!doc || !name || !doc->keys || doc->member_count <= 0) return -1;
  const char first = name[0];
  if (first == '\0') return 0;
  char* const* keys = doc->keys;
  for (int i = 0, rows = doc->member_count; i < rows; ++i) {
    // strncmp with the bound of name's length: the comparison stops at the
    // first difference, a NUL of the text included, and never reads past
    // it. Most keys differ from name in their first byte.
    const char* key = keys[i];
    if (key[0] != first) continue;
    size_t k = 1;
    while (name[k] != '\0' && key[k] == name[k]) ++k;
    if (name[k] == '\0') return i;
  }
  return -1;
}

// Row of the first member matching name if its type is type, else -1.
int find_typed(const json_doc* doc, const char* name, int type) {
  int row = find(doc, name);
  return row >= 0 && doc->types && doc->types[row] == type ? row : -1;
}

// A terminated heap copy of at most len characters of from, never past a NUL.
char* copy_text(const char* from, int len) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  size_t m = from ? strnlen(from, n) : 0;
  if (m) std::memcpy(out, from, m);
  std::memset(out + m, 0, n + 1 - m);
  return out;
}

// Converts the value text of a number row with convert, on a terminated copy
// (on the stack when it is short); absent when no copy can be had.
template <typename Result, typename Convert>
Result convert_number(const json_doc* doc, int row, Result absent, Convert convert) {
  const char* from = doc->values[row];
  size_t n =
      doc->value_lens[row] > 0 ? strnlen(from, static_cast<size_t>(doc->value_lens[row])) : 0;
  char small[64];
  if (n < sizeof small) {
    std::memcpy(small, from, n);
    small[n] = '\0';
    return convert(small);
  }
  char* copy = copy_text(from, static_cast<int>(n));
  if (!copy) return absent;
  Result result = convert(copy);
  std::free(copy);
  return result;
}

// The value text of a row, as (address, length). A NUL inside ends the text
// for strtol and strtod; the quick conversions stop at it too, since it is
// neither a digit nor a point, and read nothing after it.
std::string_view value_text(const json_doc* doc, int row) {
  int len = doc->value_lens[row];
  return {doc->values[row], len > 0 ? static_cast<size_t>(len) : 0};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// strtol in base 10 for the common text: an optional '-', then at most 18
// digits (which no long overflows with), then anything but a digit. False
// for every other text, which strtol itself then reads.
bool quick_integer(std::string_view t, long* out) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  } else if (t.empty() || !is_digit(t[0])) {
    return false;  // spaces and '+', which strtol also takes
  }
  size_t first = i;
  long value = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (i - first == 18) return false;
    value = value * 10 + (t[i] - '0');
  }
  *out = negative ? -value : value;
  return true;
}

// strtod for the common text, with the same result: an optional '-', digits,
// and an optional '.' and fraction digits, the whole text, with at most 15
// significant digits and 22 fraction digits. The digits then make an exact
// double and so does the power of ten, and one division rounds their exact
// quotient as strtod rounds the decimal value. False for every other text,
// for a locale whose decimal point is not '.', and where doubles are
// evaluated in a wider type.
bool quick_double(std::string_view t, double* out) {
#if FLT_EVAL_METHOD != 0
  (void)t;
  (void)out;
  return false;
#else
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  }
  size_t first = i;
  uint64_t digits = 0;
  int count = 0;  // digits taken into digits, leading zeros aside
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (digits != 0 || t[i] != '0') ++count;
    digits = digits * 10 + static_cast<uint64_t>(t[i] - '0');
    if (count > 15) return false;
  }
  if (i == first) return false;  // "-", "-inf" and the like
  size_t fraction = 0;
  if (i < t.size()) {
    if (t[i] != '.') return false;
    const char* point = nl_langinfo(RADIXCHAR);
    if (point[0] != '.' || point[1] != '\0') return false;
    for (++i; i < t.size() && is_digit(t[i]); ++i, ++fraction) {
      if (digits != 0 || t[i] != '0') ++count;
      digits = digits * 10 + static_cast<uint64_t>(t[i] - '0');
      if (count > 15 || fraction >= 22) return false;
    }
    if (i < t.size()) return false;
  }
  // The sign goes first, so that a directed rounding mode rounds the signed
  // value, as strtod does.
  double value = static_cast<double>(digits);
  if (negative) value = -value;
  *out = fraction ? value / kPowers[fraction] : value;
  return true;
#endif
}

}  // namespace

int json_parse(json_doc* doc, const char* source) {
  if (!doc) return -1;
  if (!source) {
    forget(doc);
    return -1;
  }
  return parse_text(doc, source, std::strlen(source));
}

int key_counter(const char* source) {
  return source ? count_keys<default_search>(source, std::strlen(source)) : 0;
}

int parse_key(json_doc* doc, int row, const char* at) {
  if (!row_in_doc(doc, row) || !at || at[0] != '"') return -1;
  return scan_key(doc, row, at);
}

int parse_val(json_doc* doc, int row, const char* at) {
  if (!row_in_doc(doc, row) || !at) return -1;
  return scan_val(doc, row, at);
}

int skip_object(const char* at) {
  if (!at) return 0;
  size_t len = std::strlen(at);
  return len ? clamp_offset(object_close<default_search>(at, 0, len)) : 0;
}

int skip_array(const char* at) {
  if (!at) return 0;
  size_t len = std::strlen(at);
  return len ? clamp_offset(default_search::find<']'>(at, 1, len)) : 0;
}

int parse_error(json_doc* doc) {
  if (!doc) return -1;
  // keys is the block of the five tables, which holds the text too when
  // json_parse filled the doc.
  if (reinterpret_cast<uintptr_t>(doc->text) != text_in_block(doc)) std::free(doc->text);
  std::free(doc->keys);
  forget(doc);
  return -1;
}

bool json_search_available(json_search search) {
  return search == json_search::portable || (search == json_search::sse2 && PYRO_JSON_SSE2);
}

int json_parse_using(json_doc* doc, const char* source, json_search search) {
  if (!doc) return -1;
  if (!source) {
    forget(doc);
    return -1;
  }
  size_t len = std::strlen(source);
#if PYRO_JSON_SSE2
  if (search == json_search::sse2) return scan_text<sse2_search>(doc, source, len);
#endif
  (void)search;
  return scan_text<portable_search>(doc, source, len);
}

char* key_index(const json_doc* doc, int row) {
  if (!row_in_doc(doc, row)) return nullptr;
  return copy_text(doc->keys[row], doc->key_lens[row]);
}

char* get_index(const json_doc* doc, int row) {
  if (!row_in_doc(doc, row)) return nullptr;
  return copy_text(doc->values[row], doc->value_lens[row]);
}

int get_pos(const json_doc* doc, const char* name) {
  return find(doc, name);
}

int search_index(const json_doc* doc, const char* name) {
  return find(doc, name);
}

int get_pos_exact(const json_doc* doc, const char* name) {
  if (!doc || !name || !doc->keys || !doc->key_lens || doc->member_count <= 0) return -1;
  size_t n = std::strlen(name);
  for (int i = 0; i < doc->member_count; ++i) {
    if (doc->key_lens[i] >= 0 && static_cast<size_t>(doc->key_lens[i]) == n &&
        std::memcmp(doc->keys[i], name, n) == 0) {
      return i;
    }
  }
  return -1;
}

int get_type(const json_doc* doc, const char* name) {
  int row = find(doc, name);
  return row >= 0 && doc->types ? doc->types[row] : -1;
}

char* get_value(const json_doc* doc, const char* name) {
  return get_index(doc, find(doc, name));
}

double get_number(const json_doc* doc, const char* name) {
  int row = find_typed(doc, name, JSON_NUMBER);
  if (row < 0 || !doc->values || !doc->value_lens) return -1.0;
  double quick;
  if (quick_double(value_text(doc, row), &quick)) return quick;
  return convert_number(doc, row, -1.0, [](const char* s) { return std::strtod(s, nullptr); });
}

int get_integer(const json_doc* doc, const char* name) {
  int row = find_typed(doc, name, JSON_NUMBER);
  if (row < 0 || !doc->values || !doc->value_lens) return -1;
  // Keeps the low 32 bits of the long, in two's complement.
  auto low_bits = [](long value) { return static_cast<int>(static_cast<uint32_t>(value)); };
  long quick;
  if (quick_integer(value_text(doc, row), &quick)) return low_bits(quick);
  return convert_number(doc, row, -1,
                        [&](const char* s) { return low_bits(std::strtol(s, nullptr, 10)); });
}

int get_boolean(const json_doc* doc, const char* name) {
  int row = find_typed(doc, name, JSON_BOOLEAN);
  if (row < 0 || !doc->values || !doc->value_lens) return 0;
  return doc->value_lens[row] > 0 && doc->values[row][0] == 't' ? 1 : 0;
}

char* get_array(const json_doc* doc, const char* name) {
  return get_index(doc, find_typed(doc, name, JSON_ARRAY));
}

json_doc* get_object(const json_doc* doc, const char* name) {
  int row = find_typed(doc, name, JSON_OBJECT);
  if (!row_in_doc(doc, row)) return nullptr;
  json_doc* inner = static_cast<json_doc*>(std::malloc(sizeof(json_doc)));
  if (!inner) return nullptr;
  // The object text goes straight into the new doc's own copy.
  const char* from = doc->values[row];
  size_t len =
      doc->value_lens[row] > 0 ? strnlen(from, static_cast<size_t>(doc->value_lens[row])) : 0;
  if (parse_text(inner, from, len) != 0) {
    std::free(inner);
    return nullptr;
  }
  return inner;
}

void clean_json_parser(json_doc* doc) {
  parse_error(doc);
}
