// A minimal game client: finds a server on HOST (default 127.0.0.1) and UDP
// PORT (default 7777), connects to it, sends "GET ping" and prints the reply.
//
//   minimal_client [HOST [PORT]]
//
// Exit status 0 when the reply came, 1 otherwise (with the reason).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pyrolabyrinth/gameclient.h>

#ifdef MINIMAL_OWN_GAMECLIENT_HEADER
#error "<pyrolabyrinth/gameclient.h> took this client's own gameclient/gameclient.h"
#endif

// The client's own header, of the same name as the library's.
#include "gameclient/gameclient.h"

static_assert(minimal::own_gameclient_header);

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  int port = argc > 2 ? std::atoi(argv[2]) : 7777;

  std::vector<gameclient::server_info> servers;
  if (gameclient::error e = gameclient::discover(host, port, 1s, servers, 1)) {
    std::fprintf(stderr, "minimal_client: %s\n", e.detail.c_str());
    return 1;
  }
  if (servers.empty()) {
    std::fprintf(stderr, "minimal_client: no server answered on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("server at %s:%d\n", servers[0].address.c_str(), servers[0].port);

  gameclient::session session;
  if (gameclient::error e = session.connect(servers[0].address, servers[0].port, 2s)) {
    std::fprintf(stderr, "minimal_client: %s\n", e.detail.c_str());
    return 1;
  }
  std::string reply;
  if (gameclient::error e = session.get("ping", reply, 2s)) {
    std::fprintf(stderr, "minimal_client: %s\n", e.detail.c_str());
    return 1;
  }
  std::printf("%s\n", reply.c_str());
  return 0;
}
