// The runtime's clock for its time limits: milliseconds of the monotonic
// clock, which no change of the wall clock moves. Internal to the runtime.
#pragma once

#include <cstdint>

int64_t clock_ms(void);
