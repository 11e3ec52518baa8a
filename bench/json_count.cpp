// Runs one JSON workload a given number of times with callgrind's collection
// switched on around the loop only, so that
//   valgrind --tool=callgrind --collect-atstart=no json_count parse move 2000
// reports the instructions of the loop alone: a noise-free figure to set
// against the floor's, or against another library's.
//
// Usage: json_count <workload> <body> <iterations>
//   floor, parse, parse_lookups            on move, state or nested
//   read_ours, read_simdjson, read_rapidjson   on scenario, state40 or state40_end
//   build_ours, build_rapidjson            on 2 or 10 (members)
// A workload of a library the build did not find is refused.

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "bench/bodies.h"

namespace {

const bench::versus_text* find_versus(const char* name) {
  for (const bench::versus_text& t : bench::kVersusTexts) {
    if (strcmp(t.name, name) == 0) return &t;
  }
  return nullptr;
}

// The workload named by the arguments, or an empty function.
std::function<void()> workload(const char* what, const char* on) {
  std::string w = what;
  if (const bench::body* b = bench::find_body(on)) {
    if (w == "floor") return [b] { bench::floor_scan(b->text, b->members); };
    if (w == "parse") return [b] { bench::parse_once(*b, false); };
    if (w == "parse_lookups") return [b] { bench::parse_once(*b, true); };
  }
  if (const bench::versus_text* t = find_versus(on)) {
    if (w == "read_ours") return [t] { bench::parse_read(*t); };
#if defined(PYRO_HAVE_SIMDJSON)
    if (w == "read_simdjson") {
      auto reader = std::make_shared<bench::simdjson_reader>(t->text);
      return [reader, t] { reader->read(*t); };
    }
#endif
#if defined(PYRO_HAVE_RAPIDJSON)
    if (w == "read_rapidjson") return [t] { bench::rapidjson_read(*t); };
#endif
  }
  int members = atoi(on);
  if (members == 2 || members == 10) {
    if (w == "build_ours") return [members] { bench::build_ours(members); };
#if defined(PYRO_HAVE_RAPIDJSON)
    if (w == "build_rapidjson") return [members] { bench::build_rapidjson(members); };
#endif
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <workload> <body> <iterations>\n", argv[0]);
    return 2;
  }
  std::function<void()> run = workload(argv[1], argv[2]);
  long iterations = strtol(argv[3], nullptr, 10);
  if (!run || iterations <= 0) {
    fprintf(stderr, "%s: unknown workload or bad count\n", argv[0]);
    return 2;
  }
  // One round outside the count, so that first-use costs (the allocator's
  // set-up, a parser's buffers) stay out of it.
  run();
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < iterations; ++i) run();
  CALLGRIND_TOGGLE_COLLECT;
  return 0;
}
