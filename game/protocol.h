// The wire constants that a game server on the runtime and its game clients
// share: the discovery texts, the longest request, and the pairing of the
// request and notification ports. Both sides include this header, so neither
// can drift from the other.
#pragma once

#include <cstddef>
#include <string_view>

namespace pyrolabyrinth::protocol {

// Discovery over UDP. A datagram whose text (up to its first zero byte, if
// any) is exactly `probe` is answered with the bytes of `answer`, no
// terminator. A datagram whose text is exactly `info_probe` is answered with
// the game server's description, a JSON object of at most `max_info_answer`
// bytes, once the game server has set one; old servers ignore it, and old
// clients, which wait for `answer` alone, never see it.
inline constexpr std::string_view probe = "looking for pyrolabyrinth servers";
inline constexpr std::string_view answer = "i'm a pyrolabyrinth server";
inline constexpr std::string_view info_probe = "looking for pyrolabyrinth games";
// The largest UDP payload that crosses an Ethernet LAN unfragmented
// (1500 bytes less the IPv4 and UDP headers).
inline constexpr std::size_t max_info_answer = 1472;

// The longest request the server reads, its newlines included.
inline constexpr std::size_t max_request = 2047;

// A server listens for requests on port p and for notifications on p + 1;
// a client connects to p first, then to p + 1.
inline constexpr int min_request_port = 1;
inline constexpr int max_request_port = 65534;
constexpr int notification_port(int request_port) {
  return request_port + 1;
}

}  // namespace pyrolabyrinth::protocol
