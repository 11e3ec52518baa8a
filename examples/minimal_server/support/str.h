// This server's own text helpers, named like one of the runtime's headers on
// purpose (see json/json_parser.h).
#pragma once

#define MINIMAL_OWN_SUPPORT_HEADER 1

namespace minimal {
inline constexpr bool own_support_header = true;
}  // namespace minimal
