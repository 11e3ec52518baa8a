/*
 * Adds seconds times 1000 to nanoseconds cut to whole milliseconds.
 */
#include "support/clock.h"

#include <time.h>

int64_t clock_ms(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
