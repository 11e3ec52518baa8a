// Runs one JSON reader workload a given number of times with callgrind's
// collection switched on around the loop only, so that
//   valgrind --tool=callgrind --collect-atstart=no json_count parse move 2000
// reports the instructions of the loop alone: a noise-free figure to set
// against the floor's.
//
// Usage: json_count <floor|parse|parse_lookups> <move|state|nested> <iterations>

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bodies.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <floor|parse|parse_lookups> <body> <iterations>\n", argv[0]);
    return 2;
  }
  const bench::body* b = bench::find_body(argv[2]);
  long iterations = strtol(argv[3], nullptr, 10);
  int mode = strcmp(argv[1], "floor") == 0           ? 0
             : strcmp(argv[1], "parse") == 0         ? 1
             : strcmp(argv[1], "parse_lookups") == 0 ? 2
                                                     : -1;
  if (b == nullptr || mode < 0 || iterations <= 0) {
    fprintf(stderr, "%s: unknown workload or bad count\n", argv[0]);
    return 2;
  }
  // One round outside the count, so that first-use costs (the allocator's
  // set-up) stay out of it.
  if (mode == 0) {
    bench::floor_scan(b->text, b->members);
  } else {
    bench::parse_once(*b, mode == 2);
  }
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < iterations; ++i) {
    if (mode == 0) {
      bench::floor_scan(b->text, b->members);
    } else {
      bench::parse_once(*b, mode == 2);
    }
  }
  CALLGRIND_TOGGLE_COLLECT;
  return 0;
}
