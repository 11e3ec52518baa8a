// The discovery responder: answers each probe datagram with the answer text.
#include <poll.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "game/lifecycle.h"
#include "game/protocol.h"
#include "game/pyrolabyrinth_server.h"
#include "game/server_lines.h"
#include "net/server_udp.h"

using namespace server_lines;

namespace {

namespace protocol = pyrolabyrinth::protocol;
// The discovery answer, sent without its terminator.
constexpr char kAnswer[] = "i'm a pyrolabyrinth server";
static_assert(protocol::answer == kAnswer && protocol::probe.size() == 33 &&
              protocol::answer.size() == 26);

// What the info probe is answered with: the game server's text, copied in by
// set_discovery_info; empty until then (the info probe goes unanswered).
std::mutex discovery_info_lock;
char discovery_info[protocol::max_info_answer + 1] = "";

// Receive buffer of discovery: at most 2047 bytes per datagram.
constexpr size_t kReceiveSize = 2048;

// Whether the datagram's text, up to its first zero byte, is exactly text.
bool is_probe(const char* datagram, int64_t size, std::string_view text) {
  return std::string_view(datagram, strnlen(datagram, static_cast<size_t>(size))) == text;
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
  // Listed before it starts, so that a stop coming at once finds it.
  pthread_t thread;
  if (!launched_add(endpoint) || pthread_create(&thread, nullptr, udp_thread, endpoint) != 0) {
    launched_remove(endpoint);
    report(kUdpThread);
    server_close(endpoint);
    return 0;
  }
  return 1;
}

namespace {

// Waits for a datagram on endpoint, or for the stop (stop_fd, -1 for none):
// true when a datagram is there to receive.
bool wait_datagram(server_endpoint* endpoint, int stop_fd) {
  if (stop_fd < 0) return true;  // the receive waits
  pollfd fds[2] = {{endpoint->socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) continue;  // interrupted
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace

void* udp_thread(void* arg) {
  auto* endpoint = static_cast<server_endpoint*>(arg);
  on_runtime_thread = true;
  int stop_fd;
  long ticket = launched_ticket(endpoint, &stop_fd);
  if (pthread_detach(pthread_self()) != 0) {
    server_close(endpoint);
    launched_end(ticket);
    return nullptr;
  }
  char buffer[kReceiveSize];
  for (;;) {
    if (!wait_datagram(endpoint, stop_fd)) break;
    int64_t n = endpoint->receive_fn(endpoint, buffer, sizeof buffer);
    if (n < 0) {
      report_transport(kProbeReceive);
      continue;
    }
    if (is_probe(buffer, n, protocol::probe)) {
      if (!endpoint->send_fn(endpoint, kAnswer)) report_transport(kProbeAnswer);
    } else if (is_probe(buffer, n, protocol::info_probe)) {
      // Copied out, so that the lock is not held across the send.
      char info[sizeof discovery_info];
      {
        std::lock_guard<std::mutex> hold(discovery_info_lock);
        std::memcpy(info, discovery_info, sizeof info);
      }
      if (info[0] != '\0' && !endpoint->send_fn(endpoint, info)) report_transport(kProbeAnswer);
    }
  }
  server_close(endpoint);
  // Last: the stop waits for this.
  launched_end(ticket);
  return nullptr;
}

int set_discovery_info(const char* text) {
  if (!text) return 0;
  size_t length = strnlen(text, protocol::max_info_answer + 1);
  if (length > protocol::max_info_answer) return 0;
  std::lock_guard<std::mutex> hold(discovery_info_lock);
  std::memcpy(discovery_info, text, length);
  discovery_info[length] = '\0';
  return 1;
}
