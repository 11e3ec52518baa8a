// The discovery responder: answers each probe datagram with the answer text.
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "game/pyrolabyrinth_server.h"
#include "game/server_lines.h"
#include "net/server_udp.h"

using namespace server_lines;

namespace {

// Discovery texts; neither is sent or compared with its terminator.
constexpr char kProbe[] = "looking for pyrolabyrinth servers";
constexpr char kAnswer[] = "i'm a pyrolabyrinth server";
static_assert(sizeof kProbe - 1 == 33 && sizeof kAnswer - 1 == 26);

// Receive buffer of discovery: at most 2047 bytes per datagram.
constexpr size_t kReceiveSize = 2048;

// A datagram is a probe when its text, up to its first zero byte, is exactly
// the probe text.
bool is_probe(const char* datagram, int64_t size) {
  size_t length = strnlen(datagram, static_cast<size_t>(size));
  return length == sizeof kProbe - 1 && std::memcmp(datagram, kProbe, length) == 0;
}

}  // namespace

int launch_udp_server(int port) {
  server_endpoint* endpoint = server_create_udp();
  if (!endpoint) {
    report_transport(kUdpCreate);
    return 0;
  }
  if (!endpoint->bind_fn(endpoint, port)) {
    // The bind has released the endpoint.
    report_transport(kUdpBind);
    return 0;
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, udp_thread, endpoint) != 0) {
    report(kUdpThread);
    server_close(endpoint);
    return 0;
  }
  return 1;
}

void* udp_thread(void* arg) {
  auto* endpoint = static_cast<server_endpoint*>(arg);
  if (pthread_detach(pthread_self()) != 0) {
    server_close(endpoint);
    return nullptr;
  }
  char buffer[kReceiveSize];
  for (;;) {
    int64_t n = endpoint->receive_fn(endpoint, buffer, sizeof buffer);
    if (n < 0) {
      report_transport(kProbeReceive);
      continue;
    }
    if (!is_probe(buffer, n)) continue;
    if (!endpoint->send_fn(endpoint, kAnswer)) report_transport(kProbeAnswer);
  }
}
