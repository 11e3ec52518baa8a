// This server's own JSON helpers, named like one of the runtime's headers on
// purpose: the runtime's headers include theirs by relative paths, so they
// never take this one instead, however the include path is set.
#pragma once

#define MINIMAL_OWN_JSON_HEADER 1

namespace minimal {
inline constexpr bool own_json_header = true;
}  // namespace minimal
