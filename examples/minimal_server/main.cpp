// A minimal game server: answers discovery on UDP 7777 and replies to
// "GET ping" with {"code": 200, "etat": "ok"} on TCP 7777/7778, until Ctrl-C
// or SIGTERM.
#include <cstdio>
#include <cstdlib>

// By package path: first one header, which brings the runtime's json/ and
// support/ headers by itself, then the umbrella of the whole runtime.
#include <pyrolabyrinth/game/pyrolabyrinth_server.h>
#include <pyrolabyrinth/runtime.h>

#if defined(MINIMAL_OWN_JSON_HEADER) || defined(MINIMAL_OWN_SUPPORT_HEADER)
#error "the runtime's headers took this server's own json/ or support/ header instead of theirs"
#endif

// The server's own headers, of the same names as two of the runtime's.
#include "json/json_parser.h"
#include "support/str.h"

static_assert(minimal::own_json_header && minimal::own_support_header);

static int ping(int client_id, json_doc*) {
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 1 : -1;
}

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 7777;
  ini_server();
  add_handler("GET", "ping", ping);
  if (!launch_udp_server(port) || !launch_tcp_server(port)) return 1;
  std::printf("listening on port %d\n", port);
  std::fflush(stdout);
  // A smoke run: launched, then stopped at once.
  if (argc > 2) return stop_server() ? 0 : 1;
  // Serves until Ctrl-C or SIGTERM, then stops everything it launched.
  int signal_number = serve_until_signal();
  std::printf("stopped by signal %d\n", signal_number);
  return signal_number > 0 ? 0 : 1;
}
