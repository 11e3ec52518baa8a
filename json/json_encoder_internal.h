// Inside the JSON builder: what the runtime uses of it beyond the builder's
// own interface, and the hooks its tests use. Not installed, not part of the
// runtime's interface.
#pragma once

#include <cstddef>

#include "json/json_encoder.h"

// The text json_encode makes, in a buffer of the caller's, for composing it
// into a larger message without a copy: json_encode_length gives its
// characters (the terminator not counted) and json_encode_to writes exactly
// those at out, without a terminator, and returns the position after them.
size_t json_encode_length(const json_builder* builder);
char* json_encode_to(const json_builder* builder, char* out);

// The two scans that measure a name or string value, so that the tests can
// run both on the same texts in one program: each returns the characters the
// text takes once escaped and sets *len to its own characters. The adders use
// the SSE2 scan wherever it is built, which leaves the portable one to the
// build without SSE2 paths; where the SSE2 scan is not built, measure_sse2
// runs the portable one.
namespace json_encoder_internal {
size_t measure_sse2(const char* text, size_t* len);
size_t measure_portable(const char* text, size_t* len);
}  // namespace json_encoder_internal
