// The web front's server: the page's files over HTTP, the join address and its
// QR code, and a WebSocket per browser session bridged to the game server.
//
// What a client may send is bounded: a request's headers (8 KiB) and body
// (1 KiB) and the time to send them; WebSocket messages (text, UTF-8, at most
// 2047 bytes, as a request on the wire); the connections open at once from
// one address. WebSocket upgrades are taken only from pages of this server:
// the Origin must name the Host the request was sent to.
//
// An empty text message is a keep-alive: answered by an empty one, in order
// with the rest, and passed to nobody. A session from which nothing came for
// the idle timeout is closed (its client of the game server with it). The
// page sends a keep-alive every second, from its own script: a browser
// answers WebSocket pings by itself even when the page is frozen or cut off,
// so pings would keep a vanished phone's session open.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "web/game_link.h"

namespace web {

struct server_options {
  std::string bind = "0.0.0.0";                     // the address the HTTP port listens on
  int http_port = 8080;                             // 0: any free port (see web_server::port)
  std::string www;                                  // the page's folder
  game_address game;                                // the game server every session is a client of
  int per_address = 32;                             // connections open at once from one address
  std::chrono::milliseconds request_timeout{5000};  // to send one request's headers and body
  // A WebSocket session from which nothing came for this long, not even a
  // keep-alive, is closed: a phone that vanished or sleeps shows as away to
  // the others soon, not minutes later.
  std::chrono::milliseconds idle_timeout{10000};
  std::string public_url;  // the address players join by ("http://host:port"); "" guesses it
  int threads = 0;         // threads of the event loop; 0: one a core the process may use
  // What may wait for one browser, in bytes, each message as the frame it
  // goes in; a session past it is closed.
  std::size_t session_limit = std::size_t{4} << 20;
};

// A browser that takes nothing of what waits for it for this long is closed:
// as long as the game server lets one of its clients leave notifications
// unread.
inline constexpr std::chrono::seconds stall_limit{10};

class web_server {
 public:
  explicit web_server(server_options options);
  ~web_server();
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;

  // Binds and listens; false with a reason in problem when it cannot.
  bool start(std::string& problem);
  // The HTTP port listened on (once started).
  int port() const;
  // Serves until SIGINT or SIGTERM.
  void run();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace web
