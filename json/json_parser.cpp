#include "json/json_parser.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The reader trusts nothing in its input: every read stops at the text's NUL,
// nothing recurses on the input's nesting, and the tables grow when the scan
// meets more members than the counting pass saw.

namespace {

// Longest text json_parse takes: every offset and length of a scan then fits
// an int with room to spare.
constexpr size_t kMaxText = INT_MAX / 2;

// Rows the tables take when they first have to grow.
constexpr size_t kFirstGrowth = 8;

// A set of bytes that end a run; the NUL always does, so no run leaves its text.
struct Stops {
  bool stop[256] = {};
  constexpr explicit Stops(std::string_view bytes) {
    stop[0] = true;
    for (char c : bytes) stop[static_cast<unsigned char>(c)] = true;
  }
};

// Characters from s up to, not including, the first byte of stops.
inline size_t run(const char* s, const Stops& stops) {
  auto stop = [&](size_t k) { return stops.stop[static_cast<unsigned char>(s[k])]; };
  // Four bytes a round; each is looked at only after the one before it was
  // no stop, so nothing past the NUL is read.
  for (size_t i = 0;; i += 4) {
    if (stop(i)) return i;
    if (stop(i + 1)) return i + 1;
    if (stop(i + 2)) return i + 2;
    if (stop(i + 3)) return i + 3;
  }
}

constexpr Stops kQuote("\"");
constexpr Stops kBraces("{}");
constexpr Stops kBracket("]");
constexpr Stops kNumberEnd(", }");
// The bytes that change the scanning pass, and those that change the counting
// pass where a key is expected and where a value may stand.
constexpr Stops kScanStops("\":}");
constexpr Stops kKeyStops("\",}");
constexpr Stops kValueStops("{[,}");

// Offset from at of the '}' that closes the object at at, or of the NUL.
// Nested objects are counted, not recursed into.
size_t object_end(const char* at) {
  if (at[0] == '\0') return 0;
  size_t i = 1;
  size_t depth = 0;
  for (;;) {
    i += run(at + i, kBraces);
    char c = at[i];
    if (c == '\0') return i;
    if (c == '}') {
      if (depth == 0) return i;
      --depth;
    } else {
      ++depth;
    }
    ++i;
  }
}

// Offset from at of the first ']' after at[0], or of the NUL.
size_t array_end(const char* at) {
  if (at[0] == '\0') return 0;
  return 1 + run(at + 1, kBracket);
}

int clamp_offset(size_t offset) {
  return offset > INT_MAX ? INT_MAX : static_cast<int>(offset);
}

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

// Gives doc tables of rows rows, keeping the rows it already has. The five
// tables share one block, whose address is keys: one allocation per scan
// instead of five, released by parse_error and clean_json_parser. When no
// block can be had, the doc keeps its old tables, so that everything it holds
// can still be released.
bool set_tables(json_doc* doc, size_t rows) {
  size_t old = doc->keys ? static_cast<size_t>(doc->member_count) : 0;
  void* block = std::malloc(rows * (2 * sizeof(char*) + 3 * sizeof(int)));
  if (!block) return false;
  char** keys = static_cast<char**>(block);
  char** values = keys + rows;
  int* key_lens = reinterpret_cast<int*>(values + rows);
  int* value_lens = key_lens + rows;
  int* types = value_lens + rows;
  if (old) {
    std::memcpy(keys, doc->keys, old * sizeof(char*));
    std::memcpy(values, doc->values, old * sizeof(char*));
    std::memcpy(key_lens, doc->key_lens, old * sizeof(int));
    std::memcpy(value_lens, doc->value_lens, old * sizeof(int));
    std::memcpy(types, doc->types, old * sizeof(int));
  }
  std::free(doc->keys);
  doc->keys = keys;
  doc->values = values;
  doc->key_lens = key_lens;
  doc->value_lens = value_lens;
  doc->types = types;
  doc->member_count = static_cast<int>(rows);
  return true;
}

// Makes room for more rows than doc->member_count, which serves as the
// capacity while the scan runs.
bool grow(json_doc* doc) {
  size_t rows = static_cast<size_t>(doc->member_count);
  rows = rows < kFirstGrowth ? kFirstGrowth : rows * 2;
  if (rows > INT_MAX) rows = INT_MAX;
  if (rows <= static_cast<size_t>(doc->member_count)) return false;
  return set_tables(doc, rows);
}

// The key step of the scan on a row the doc has and an opening quote at at.
int scan_key(json_doc* doc, int row, const char* at) {
  size_t n = run(at + 1, kQuote);
  if (at[1 + n] == '\0' || n > INT_MAX - 2) return -1;
  doc->keys[row] = const_cast<char*>(at + 1);
  doc->key_lens[row] = static_cast<int>(n);
  return static_cast<int>(n + 1);
}

// The value step of the scan on a row the doc has.
int scan_val(json_doc* doc, int row, const char* at) {
  char c = at[0];
  size_t len;
  size_t r;
  int type;
  const char* value = at;
  if (c == '"') {
    len = run(at + 1, kQuote);
    if (at[1 + len] == '\0') return -1;
    value = at + 1;
    r = len + 1;
    type = JSON_STRING;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    len = 1 + run(at + 1, kNumberEnd);
    if (at[len] == '\0') return -1;
    r = len + 1;
    type = JSON_NUMBER;
  } else if (c == 't' || c == 'f') {
    size_t letters = c == 't' ? 4 : 5;
    len = strnlen(at, letters);
    r = letters + 1;
    type = JSON_BOOLEAN;
  } else if (c == '[' || c == '{') {
    size_t k = c == '[' ? array_end(at) : object_end(at);
    // A value cut off by the end of the text runs up to the NUL.
    len = at[k] == '\0' ? k : k + 1;
    r = k + 2;
    type = c == '[' ? JSON_ARRAY : JSON_OBJECT;
  } else {
    return -1;
  }
  if (r > INT_MAX - 2) return -1;
  doc->values[row] = const_cast<char*>(value);
  doc->value_lens[row] = static_cast<int>(len);
  doc->types[row] = type;
  return static_cast<int>(r);
}

// json_parse on the first len bytes of source, none of which is a NUL.
int parse_text(json_doc* doc, const char* source, size_t len) {
  forget(doc);
  if (len > kMaxText) return -1;

  char* text = static_cast<char*>(std::malloc(len + 1));
  if (!text) return -1;
  std::memcpy(text, source, len);
  text[len] = '\0';
  doc->text = text;

  int count = key_counter(text);
  // At least one row, so that a block of zero bytes is never asked for.
  size_t rows = count > 0 ? static_cast<size_t>(count) : 1;
  if (!set_tables(doc, rows)) return parse_error(doc);

  if (text[0] == '\0' || text[0] == '}') {
    doc->member_count = 0;
    return 0;
  }

  size_t p = 0;
  int row = 0;
  // True at the start and after each value; false between a key and its value.
  bool complete = true;
  for (;;) {
    char c = text[p];
    if (c == '"') {
      // A second key before a value replaces the first in the same row.
      if (row >= doc->member_count && !grow(doc)) return parse_error(doc);
      int r = scan_key(doc, row, text + p);
      if (r < 0) return parse_error(doc);
      complete = false;
      p += static_cast<size_t>(r) + 1;
    } else if (c == ':') {
      if (complete) return parse_error(doc);
      size_t v = p + 1;
      while (text[v] == ' ') ++v;
      int r = scan_val(doc, row, text + v);
      if (r < 0) return parse_error(doc);
      ++row;
      complete = true;
      // After a number, boolean, array or object this passes over the two
      // characters that follow it, which may be the NUL and beyond.
      p = v + static_cast<size_t>(r) + 1;
    } else {
      // Nothing but a quote, a ':' or a '}' changes the scan.
      p += 1 + run(text + p + 1, kScanStops);
    }
    if (p >= len || text[p] == '}') break;
  }
  if (!complete) return parse_error(doc);
  doc->member_count = row;
  return 0;
}

// Row of the first member whose key, read in the doc's text, begins with name.
int find(const json_doc* doc, const char* name) {
  if (!doc || !name || !doc->keys || doc->member_count <= 0) return -1;
  size_t n = std::strlen(name);
  if (n == 0) return 0;
  for (int i = 0; i < doc->member_count; ++i) {
    // The first byte rules out most rows without a call.
    if (doc->keys[i][0] == name[0] && std::strncmp(doc->keys[i], name, n) == 0) return i;
  }
  return -1;
}

// Row of the first member matching name if its type is type, else -1.
int find_typed(const json_doc* doc, const char* name, int type) {
  int row = find(doc, name);
  return row >= 0 && doc->types && doc->types[row] == type ? row : -1;
}

// A terminated heap copy of at most len characters of from, never past a NUL.
char* copy_run(const char* from, int len) {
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
  char* copy = copy_run(from, static_cast<int>(n));
  if (!copy) return absent;
  Result result = convert(copy);
  std::free(copy);
  return result;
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
  if (!source || source[0] == '}' || source[0] == '\0') return 0;
  int count = 0;
  bool expect_key = true;
  size_t p = 0;
  for (;;) {
    char c = source[p];
    if (c == '"') {
      if (expect_key) {
        if (count < INT_MAX) ++count;
        expect_key = false;
      }
    } else if (c == '{' && !expect_key) {
      p += object_end(source + p);
    } else if (c == '[' && !expect_key) {
      p += array_end(source + p);
    } else if (c == ',') {
      expect_key = true;
    }
    if (source[p] == '\0') break;
    ++p;
    // Characters other than these change nothing: '{' and '[' only matter in
    // value position, and a quote only where a key is expected.
    p += run(source + p, expect_key ? kKeyStops : kValueStops);
    if (source[p] == '}' || source[p] == '\0') break;
  }
  return count;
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
  return at ? clamp_offset(object_end(at)) : 0;
}

int skip_array(const char* at) {
  return at ? clamp_offset(array_end(at)) : 0;
}

int parse_error(json_doc* doc) {
  if (!doc) return -1;
  // keys is the block of all five tables.
  std::free(doc->keys);
  std::free(doc->text);
  forget(doc);
  return -1;
}

char* key_index(const json_doc* doc, int row) {
  if (!row_in_doc(doc, row)) return nullptr;
  return copy_run(doc->keys[row], doc->key_lens[row]);
}

char* get_index(const json_doc* doc, int row) {
  if (!row_in_doc(doc, row)) return nullptr;
  return copy_run(doc->values[row], doc->value_lens[row]);
}

int get_pos(const json_doc* doc, const char* name) {
  return find(doc, name);
}

int search_index(const json_doc* doc, const char* name) {
  return find(doc, name);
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
  return convert_number(doc, row, -1.0, [](const char* s) { return std::strtod(s, nullptr); });
}

int get_integer(const json_doc* doc, const char* name) {
  int row = find_typed(doc, name, JSON_NUMBER);
  if (row < 0 || !doc->values || !doc->value_lens) return -1;
  return convert_number(doc, row, -1, [](const char* s) {
    // Keeps the low 32 bits of the long, in two's complement.
    return static_cast<int>(static_cast<uint32_t>(std::strtol(s, nullptr, 10)));
  });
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
