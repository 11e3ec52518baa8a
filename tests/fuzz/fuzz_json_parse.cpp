// Feeds arbitrary bytes to the JSON reader, then to every lookup (by a name's
// beginning and by the exact name), to nested objects down to a bounded depth
// and to the row copies, and checks that every row of an accepted doc lies
// inside its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/json_parser.h"

namespace {

constexpr int kMaxDepth = 64;
// Rows whose keys serve as names; more would only slow the fuzzer down.
constexpr int kNamedRows = 8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_rows(const json_doc* doc) {
  check(doc->member_count >= 0);
  if (doc->member_count == 0) return;
  const char* begin = doc->text;
  const char* end = begin + std::strlen(begin);
  for (int i = 0; i < doc->member_count; ++i) {
    check(doc->key_lens[i] >= 0 && doc->value_lens[i] >= 0);
    check(doc->keys[i] >= begin && doc->keys[i] + doc->key_lens[i] <= end);
    check(doc->values[i] >= begin && doc->values[i] + doc->value_lens[i] <= end);
    check(doc->types[i] >= JSON_STRING && doc->types[i] <= JSON_OBJECT);
  }
}

void free_doc(json_doc* doc) {
  clean_json_parser(doc);
  std::free(doc);
}

void exercise(const json_doc* doc, int depth);

void lookups(const json_doc* doc, const char* name, int depth, std::vector<int>& entered) {
  int row = get_pos(doc, name);
  check(row >= -1 && row < doc->member_count);
  check(search_index(doc, name) == row);
  int type = get_type(doc, name);
  check(row < 0 ? type == -1 : type == doc->types[row]);
  // The exact row is the first key equal to name; a key equal to name also
  // begins with it, so the row by beginning is never after it.
  int exact = get_pos_exact(doc, name);
  check(exact >= -1 && exact < doc->member_count);
  size_t n = std::strlen(name);
  auto equal = [&](int i) {
    return static_cast<size_t>(doc->key_lens[i]) == n && std::memcmp(doc->keys[i], name, n) == 0;
  };
  for (int i = 0; i < (exact < 0 ? doc->member_count : exact); ++i) check(!equal(i));
  if (exact >= 0) check(equal(exact) && row >= 0 && row <= exact);
  std::free(get_value(doc, name));
  (void)get_number(doc, name);
  (void)get_integer(doc, name);
  check(get_boolean(doc, name) <= 1);
  char* array = get_array(doc, name);
  check(!array || type == JSON_ARRAY);
  std::free(array);
  json_doc* inner = get_object(doc, name);
  check(!inner || type == JSON_OBJECT);
  if (!inner) return;
  // Each object row is entered once, so that the work stays linear per level.
  bool seen = false;
  for (int r : entered) seen = seen || r == row;
  if (!seen && depth < kMaxDepth) {
    entered.push_back(row);
    exercise(inner, depth + 1);
  }
  free_doc(inner);
}

void exercise(const json_doc* doc, int depth) {
  check_rows(doc);
  std::vector<int> entered;
  const char* fixed[] = {"", "a", "name", "\"", "a\"", "nb"};
  for (const char* name : fixed) lookups(doc, name, depth, entered);

  for (int row = 0; row < doc->member_count; ++row) {
    if (row >= kNamedRows && row != doc->member_count - 1) continue;
    char* key = key_index(doc, row);
    check(key != nullptr);
    lookups(doc, key, depth, entered);
    std::string longer = std::string(key) + "\": ";
    lookups(doc, longer.c_str(), depth, entered);
    if (key[0] != '\0') {
      char first[2] = {key[0], '\0'};
      lookups(doc, first, depth, entered);
    }
    std::free(key);
  }
  for (int row = -1; row <= doc->member_count; ++row) {
    char* key = key_index(doc, row);
    char* value = get_index(doc, row);
    bool inside = row >= 0 && row < doc->member_count;
    check(inside == (key != nullptr) && inside == (value != nullptr));
    std::free(key);
    std::free(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact block, so that any read past the NUL is caught.
  char* source = static_cast<char*>(std::malloc(size + 1));
  if (!source) return 0;
  std::memcpy(source, data, size);
  source[size] = '\0';

  size_t len = std::strlen(source);
  int count = key_counter(source);
  check(count >= 0 && static_cast<size_t>(count) <= len);
  // The skips from the first few openings in the text.
  int skipped = 0;
  for (size_t i = 0; i < len && skipped < 8; ++i) {
    if (source[i] == '{') {
      int k = skip_object(source + i);
      check(k >= 0 && i + static_cast<size_t>(k) <= len);
      ++skipped;
    } else if (source[i] == '[') {
      int k = skip_array(source + i);
      check(k >= 0 && i + static_cast<size_t>(k) <= len);
      ++skipped;
    }
  }

  json_doc doc;
  if (json_parse(&doc, source) == 0) {
    exercise(&doc, 0);
    // The scan steps refuse a row outside the doc and store nothing.
    int rows = doc.member_count;
    check(parse_key(&doc, rows, "\"k\"") == -1);
    check(parse_val(&doc, rows, "1, ") == -1);
    check(parse_val(&doc, -1, "1, ") == -1);
    check(doc.member_count == rows);
    check_rows(&doc);
    clean_json_parser(&doc);
  }
  std::free(source);
  return 0;
}
