// The acceptor: pairs the connections of each client by peer address,
// registers the pair and starts the client's thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <vector>

#include "game/lifecycle.h"
#include "game/protocol.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"
#include "game/server_lines.h"
#include "game/writer.h"
#include "net/endpoint.h"
#include "support/clock.h"

using namespace server_lines;

namespace {

// Pause after a failed accept that could not be answered by refusing the
// connection, so that a lasting cause does not turn the acceptor into a
// busy loop.
constexpr long kAcceptRetryNanoseconds = 50L * 1000 * 1000;

// A connection on p or p + 1 waits this long for its partner from the same
// peer address before it is closed.
constexpr int kPairingLimitMs = 3000;

// Dead peers: keepalive probes on an idle connection, and a bound on how long
// written data may stay unacknowledged, so that a vanished peer's receive or
// send fails within about half a minute.
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMs = 20000;

// Keepalive and the unacknowledged-data bound on a socket, and no delay for
// small writes: what the runtime writes is a whole message or a batch of
// them, which must leave at once rather than wait for the peer's
// acknowledgement of the last one.
void set_connection_options(int fd) {
  // Without them a dead peer is only found later, or a message late; nothing
  // to report.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof(unsigned));
}

void pause_after_failed_accept() {
  timespec pause{0, kAcceptRetryNanoseconds};
  nanosleep(&pause, nullptr);
}

}  // namespace

int launch_tcp_server(int port) {
  // Both ports must be real ports: p from 1, and p + 1 at most 65535.
  if (port < pyrolabyrinth::protocol::min_request_port ||
      port > pyrolabyrinth::protocol::max_request_port) {
    serrno = 2;
    report_transport(kTcpBind);
    return 0;
  }
  auto* servers = static_cast<tcp_servers*>(std::malloc(sizeof(tcp_servers)));
  if (!servers) {
    report_transport(kTcpCreate);
    return 0;
  }
  servers->request = server_create_tcp();
  servers->notification = server_create_tcp();
  if (!servers->request || !servers->notification) {
    report_transport(kTcpCreate);
    if (servers->request) server_close(servers->request);
    if (servers->notification) server_close(servers->notification);
    std::free(servers);
    return 0;
  }
  // A failed bind has released its own endpoint.
  if (!servers->request->bind_fn(servers->request, port)) {
    report_transport(kTcpBind);
    server_close(servers->notification);
    std::free(servers);
    return 0;
  }
  if (!servers->notification->bind_fn(servers->notification,
                                      pyrolabyrinth::protocol::notification_port(port))) {
    report_transport(kTcpBind);
    server_close(servers->request);
    std::free(servers);
    return 0;
  }
  // Accepted connections inherit these from their listening socket, from the
  // moment the kernel completes their handshake: set once, before any client
  // can connect, not per connection.
  set_connection_options(servers->request->socket_fd);
  set_connection_options(servers->notification->socket_fd);
  // Listed before it starts, so that a stop coming at once finds it.
  pthread_t thread;
  if (!launched_add(servers) || pthread_create(&thread, nullptr, tcp_thread, servers) != 0) {
    launched_remove(servers);
    report(kTcpThread);
    server_close(servers->request);
    server_close(servers->notification);
    std::free(servers);
    return 0;
  }
  return 1;
}

namespace {

// A connection accepted on p or p + 1 that waits for its partner.
struct waiting_connection {
  int fd;
  in_addr_t peer;  // the peer's address: partners come from the same one
  int64_t since;
};

// Pairs connections by peer address, oldest first, and registers each pair.
class acceptor {
 public:
  // stop_fd, -1 for none, becomes readable when the acceptor is to end.
  acceptor(server_endpoint* request, server_endpoint* notification, int stop_fd)
      : request_(request), notification_(notification), stop_fd_(stop_fd) {
    // Ready connections are taken until none is left; a connection gone
    // between the readiness and the accept must not block the acceptor.
    for (server_endpoint* e : {request, notification})
      fcntl(e->socket_fd, F_SETFL, fcntl(e->socket_fd, F_GETFL) | O_NONBLOCK);
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  // Closes the connections still waiting and the reserve descriptor; the
  // listening endpoints are the caller's.
  ~acceptor() {
    for (auto& list : waiting_)
      for (const waiting_connection& w : list) close(w.fd);
    if (reserve_ >= 0) close(reserve_);
  }

  // Pairs connections until the stop.
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({request_->socket_fd, POLLIN, 0});
      fds.push_back({notification_->socket_fd, POLLIN, 0});
      fds.push_back({stop_fd_, POLLIN, 0});  // a negative descriptor is passed over
      // A waiting connection is watched for its peer's end only: a request
      // may already be there, waiting to be served once paired.
      for (auto* list : {&waiting_[0], &waiting_[1]})
        for (const waiting_connection& w : *list) fds.push_back({w.fd, POLLRDHUP, 0});
      int ready;
      do {
        ready = poll(fds.data(), fds.size(), timeout());
      } while (ready < 0 && errno == EINTR);
      if (ready > 0 && fds[2].revents) return;
      int64_t now = clock_ms();
      // Peers that left while waiting, then connections waiting too long.
      size_t k = 3;
      for (auto* list : {&waiting_[0], &waiting_[1]}) {
        for (auto it = list->begin(); it != list->end(); ++k) {
          bool gone = ready > 0 && (fds[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
          if (gone || now - it->since >= kPairingLimitMs) {
            give_up(it->fd);
            it = list->erase(it);
          } else {
            ++it;
          }
        }
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) take(0, now);
      if (ready > 0 && (fds[1].revents & POLLIN)) take(1, now);
    }
  }

 private:
  // Time until the oldest waiting connection is given up, -1 for none.
  int timeout() const {
    int64_t oldest = -1;
    for (const auto& list : waiting_)
      if (!list.empty() && (oldest < 0 || list.front().since < oldest)) oldest = list.front().since;
    if (oldest < 0) return -1;
    int64_t left = oldest + kPairingLimitMs - clock_ms();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  void give_up(int fd) {
    close(fd);
    report(kUnpaired);
  }

  // Accepts every ready connection on port p (side 0) or p + 1 (side 1).
  void take(int side, int64_t now) {
    server_endpoint* listener = side == 0 ? request_ : notification_;
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int fd =
          accept4(listener->socket_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        int err = errno;
        tcp_accept_failed(err);
        report_transport(kAccept);
        if (err == EMFILE || err == ENFILE) {
          refuse(listener);
        } else {
          pause_after_failed_accept();
        }
        return;
      }
      pair(side, fd, peer.sin_addr.s_addr, now);
    }
  }

  // No descriptor is left: the connection at the head of the queue is
  // accepted on the reserve descriptor and closed at once, rather than left
  // waiting in the queue, which would keep the listener ready forever.
  void refuse(server_endpoint* listener) {
    if (reserve_ >= 0) {
      close(reserve_);
      int fd = accept4(listener->socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
      reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (reserve_ < 0) pause_after_failed_accept();
  }

  // A connection accepted on side: paired with the oldest waiting on the
  // other side from the same peer, or left to wait for its partner.
  void pair(int side, int fd, in_addr_t peer, int64_t now) {
    std::deque<waiting_connection>& others = waiting_[1 - side];
    for (auto it = others.begin(); it != others.end();) {
      if (it->peer != peer) {
        ++it;
        continue;
      }
      int partner = it->fd;
      it = others.erase(it);
      // A partner whose peer has left since the last look is no partner.
      pollfd check{partner, POLLRDHUP, 0};
      if (poll(&check, 1, 0) > 0) {
        give_up(partner);
        continue;
      }
      if (side == 0) {
        start_client(fd, partner);
      } else {
        start_client(partner, fd);
      }
      return;
    }
    waiting_[side].push_back({fd, peer, now});
  }

  void start_client(int request_fd, int notification_fd) {
    request_->conn_fd = request_fd;
    notification_->conn_fd = notification_fd;
    // The thread is handed the record already held: a removal before it
    // begins still finds it serving, and its departure is told.
    client* held = nullptr;
    writers_start();
    int client_id = add_client_held(request_, notification_, &held);
    request_->conn_fd = -1;
    notification_->conn_fd = -1;
    if (client_id < 0) {
      // Memory exhausted: the pair is given up.
      close(request_fd);
      close(notification_fd);
      return;
    }
    // A peer that closes its notification connection has left, even on a
    // quiet level where nothing is written to it.
    watch_hangup(held);
    // Counted before it starts: a stop waits for it.
    client_thread_counted();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, held_client_thread, held) != 0) {
      report(kClientThread);
      // Nobody would serve it: it goes, with its connections.
      client_remove(held);
      client_release(held);
      client_departed(client_id);
      client_thread_done();
      return;
    }
    pthread_detach(thread);
  }

  server_endpoint* request_;
  server_endpoint* notification_;
  int stop_fd_;
  std::deque<waiting_connection> waiting_[2];  // on p, on p + 1; oldest first
  int reserve_ = -1;                           // a descriptor kept free for refusing connections
};

}  // namespace

void* tcp_thread(void* arg) {
  auto* servers = static_cast<tcp_servers*>(arg);
  server_endpoint* request = servers->request;
  server_endpoint* notification = servers->notification;
  int stop_fd;
  long ticket = launched_ticket(servers, &stop_fd);
  on_runtime_thread = true;
  if (pthread_detach(pthread_self()) == 0) {
    acceptor pairs(request, notification, stop_fd);
    pairs.run();
  }
  server_close(request);
  server_close(notification);
  std::free(servers);
  // Last: the stop waits for this.
  launched_end(ticket);
  return nullptr;
}
