// Inside the JSON modules: whether their SSE2 paths are built. They are
// wherever the compiler targets SSE2, unless the build asks for the plain
// paths alone (PYRO_JSON_SIMD=0, the CMake option of the same name), so that
// those are compiled and tested too. Not part of the runtime's interface.
#pragma once

#if !defined(PYRO_JSON_SIMD)
#define PYRO_JSON_SIMD 1
#endif

#if PYRO_JSON_SIMD && defined(__SSE2__)
#define PYRO_JSON_SSE2 1
#include <emmintrin.h>
#else
#define PYRO_JSON_SSE2 0
#endif
