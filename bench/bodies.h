// Request bodies and the typical lookups a handler makes on them, shared by
// the JSON benchmarks and the instruction counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "json/json_parser.h"

namespace bench {

struct body {
  const char* name;  // short label in the reports
  const char* text;  // the JSON object text as a client sends it
  int members;       // top-level members
  // The lookups a handler of this request makes on the parsed body.
  void (*lookups)(const json_doc* doc);
};

inline void lookups_move(const json_doc* doc) {
  benchmark::DoNotOptimize(get_integer(doc, "player"));
  char* direction = get_value(doc, "direction");
  benchmark::DoNotOptimize(direction);
  free(direction);
  benchmark::DoNotOptimize(get_integer(doc, "steps"));
}

inline void lookups_state(const json_doc* doc) {
  benchmark::DoNotOptimize(get_integer(doc, "id"));
  benchmark::DoNotOptimize(get_integer(doc, "x"));
  benchmark::DoNotOptimize(get_integer(doc, "y"));
  benchmark::DoNotOptimize(get_boolean(doc, "ready"));  // the last member
  char* room = get_value(doc, "room");
  benchmark::DoNotOptimize(room);
  free(room);
}

inline void lookups_nested(const json_doc* doc) {
  json_doc* pos = get_object(doc, "pos");
  if (pos != nullptr) {
    benchmark::DoNotOptimize(get_integer(pos, "x"));
    benchmark::DoNotOptimize(get_integer(pos, "y"));
    clean_json_parser(pos);
    free(pos);
  }
  char* path = get_array(doc, "path");
  benchmark::DoNotOptimize(path);
  free(path);
  benchmark::DoNotOptimize(get_integer(doc, "turn"));
}

inline const body kBodies[] = {
    {"move", R"({"player": 3, "direction": "up", "steps": 2})", 3, lookups_move},
    {"state",
     R"({"id": 7, "name": "ann", "x": 12, "y": 7, "hp": 100, "mana": 35, "alive": true, )"
     R"("team": "red", "score": 1250, "level": 4, "speed": 1.5, "bombs": 3, "range": 2, )"
     R"("shield": false, "kills": 9, "deaths": 2, "room": "b12", "dir": "up", "ping": 23, )"
     R"("ready": true})",
     20, lookups_state},
    {"nested",
     R"({"player": 3, "pos": {"x": 12, "y": 7}, "path": [1, 2, 3, 4, 5, 6, 7, 8], )"
     R"("stats": {"hp": 100, "mana": 35, "alive": true}, "tags": ["a", "b"], "turn": 41})",
     6, lookups_nested},
};

inline const body* find_body(const char* name) {
  for (const body& b : kBodies) {
    if (strcmp(b.name, name) == 0) return &b;
  }
  return nullptr;
}

// The work no scan of a text into a member index can avoid: one pass to find
// the end, a private copy of the text and the five tables of rows.
inline void floor_scan(const char* source, int rows) {
  size_t n = strlen(source);
  char* text = static_cast<char*>(malloc(n + 1));
  memcpy(text, source, n + 1);
  size_t r = rows > 0 ? static_cast<size_t>(rows) : 1;
  auto** keys = static_cast<char**>(malloc(r * sizeof(char*)));
  auto** values = static_cast<char**>(malloc(r * sizeof(char*)));
  auto* key_lens = static_cast<int*>(malloc(r * sizeof(int)));
  auto* value_lens = static_cast<int*>(malloc(r * sizeof(int)));
  auto* types = static_cast<int*>(malloc(r * sizeof(int)));
  benchmark::DoNotOptimize(text);
  benchmark::DoNotOptimize(keys);
  benchmark::DoNotOptimize(values);
  benchmark::DoNotOptimize(key_lens);
  benchmark::DoNotOptimize(value_lens);
  benchmark::DoNotOptimize(types);
  benchmark::ClobberMemory();
  free(keys);
  free(key_lens);
  free(values);
  free(value_lens);
  free(types);
  free(text);
}

// One parse of the body, optionally with the handler's lookups, released.
inline void parse_once(const body& b, bool with_lookups) {
  json_doc doc;
  if (json_parse(&doc, b.text) == 0) {
    if (with_lookups) b.lookups(&doc);
    benchmark::DoNotOptimize(doc.member_count);
    clean_json_parser(&doc);
  }
}

}  // namespace bench
