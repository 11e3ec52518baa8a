// This client's own helpers, named like the game-client library's header on
// purpose: <pyrolabyrinth/gameclient.h> includes the library's by a relative
// path, so it never takes this one instead.
#pragma once

#define MINIMAL_OWN_GAMECLIENT_HEADER 1

namespace minimal {
inline constexpr bool own_gameclient_header = true;
}  // namespace minimal
