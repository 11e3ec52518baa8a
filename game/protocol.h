// The wire that a game server on the runtime and its game clients share: the
// discovery texts, the request line and the notification's head, the longest
// request, and the pairing of the request and notification ports. Both sides
// include this header, so neither can drift from the other.
#pragma once

#include <cstddef>
#include <string>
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

// A request's first line is its method, one space and the resource name,
// ended by a newline; a POST's JSON object follows on the next line, ended by
// a newline too. A reply is one JSON object and a newline. A notification has
// the same head as a request, then its JSON object and a newline. The server
// tells the method by its first letter alone ('G' or 'P').
inline constexpr std::string_view get = "GET";
inline constexpr std::string_view post = "POST";
inline constexpr char separator = ' ';
inline constexpr char end_of_line = '\n';

// Where the resource name begins in a request line whose first letter is
// first: after "POST " or "GET ".
constexpr std::size_t resource_offset(char first) {
  return (first == post[0] ? post.size() : get.size()) + 1;
}

// A request or a notification as it crosses the wire: "method resource\n",
// then, when there is one, "body\n".
inline std::string message(std::string_view method, std::string_view resource,
                           std::string_view body = {}) {
  std::string text;
  text.reserve(method.size() + resource.size() + body.size() + 3);
  text.append(method).append(1, separator).append(resource).append(1, end_of_line);
  if (!body.empty()) text.append(body).append(1, end_of_line);
  return text;
}

// The method and resource of a request line (without its newline), when it
// is a GET or POST line with a resource name; both empty otherwise.
struct request_head {
  std::string_view method;
  std::string_view resource;
};
constexpr request_head read_request_head(std::string_view line) {
  for (std::string_view method : {get, post}) {
    if (line.size() > method.size() + 1 && line.substr(0, method.size()) == method &&
        line[method.size()] == separator)
      return {method, line.substr(method.size() + 1)};
  }
  return {};
}

// A server listens for requests on port p and for notifications on p + 1;
// a client connects to p first, then to p + 1.
inline constexpr int min_request_port = 1;
inline constexpr int max_request_port = 65534;
constexpr int notification_port(int request_port) {
  return request_port + 1;
}

}  // namespace pyrolabyrinth::protocol
