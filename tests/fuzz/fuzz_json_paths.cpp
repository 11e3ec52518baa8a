// Feeds arbitrary bytes to the JSON reader through both byte searches, the
// sixteen-byte one and the portable one, and checks that they give the same
// result and the same rows, as offsets into the doc's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/json_parser_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact block, so that any read past the NUL is caught.
  char* source = static_cast<char*>(std::malloc(size + 1));
  if (!source) return 0;
  std::memcpy(source, data, size);
  source[size] = '\0';

  json_doc a;
  json_doc b;
  int ra = json_parse_using(&a, source, json_search::portable);
  int rb = json_parse_using(&b, source, json_search::sse2);
  check(ra == rb);
  if (ra == 0) {
    check(a.member_count == b.member_count);
    check(std::strcmp(a.text, b.text) == 0);
    for (int i = 0; i < a.member_count; ++i) {
      check(a.keys[i] - a.text == b.keys[i] - b.text);
      check(a.values[i] - a.text == b.values[i] - b.text);
      check(a.key_lens[i] == b.key_lens[i]);
      check(a.value_lens[i] == b.value_lens[i]);
      check(a.types[i] == b.types[i]);
    }
    clean_json_parser(&a);
    clean_json_parser(&b);
  }
  std::free(source);
  return 0;
}
