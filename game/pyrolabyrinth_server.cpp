#include "game/pyrolabyrinth_server.h"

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
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "game/request_stream.h"
#include "json/json_encoder_internal.h"
#include "net/endpoint.h"
#include "net/server_udp.h"
#include "support/clock.h"
#include "support/diag.h"

arraylist get = {nullptr, nullptr, 0};
arraylist post = {nullptr, nullptr, 0};

namespace {

constexpr char kModule[] = "pyrolabyrinth_server";

// The module's diagnostic lines. Those written after a failed endpoint
// operation end with the message of the current transport error.
constexpr diag_entry kNoClientThread{36, "Le client n'existe pas"};
constexpr diag_entry kRequestFailed{42, "Erreur lors de la reception d'une requete du client"};
constexpr diag_entry kProbeReceive{75, "Impossible de recevoir le demande de recherche"};
constexpr diag_entry kProbeAnswer{81, "Impossible de repondre à la recherche"};
constexpr diag_entry kAccept{109, "Impossible d'etablir la connexion TCP"};
constexpr diag_entry kClientThread{115, "Impossible de créer le thread CLient"};
constexpr diag_entry kUnpaired{121, "Connexion TCP fermée sans sa connexion partenaire"};
constexpr diag_entry kUdpCreate{142, "Impossible de créer le serveur UDP"};
constexpr diag_entry kUdpBind{146, "Impossible de bind le serveur UDP"};
constexpr diag_entry kUdpThread{151, "Impossible de créer le thread UDP"};
constexpr diag_entry kTcpCreate{166, "Impossible de créer les serveurs TCP"};
constexpr diag_entry kTcpBind{170, "Impossible de bind les serveurs TCP"};
constexpr diag_entry kTcpThread{175, "Impossible de créer le thread TCP"};
constexpr diag_entry kReceive{191, "Impossible de recevoire les données du client"};
constexpr diag_entry kMethod{205, "Methode incorrect"};
constexpr diag_entry kNoResource{214, "Aucune ressource demandée"};
constexpr diag_entry kNoBody{223, "Absence de parametre en POST"};
constexpr diag_entry kParse{229, "Impossible de parser le JSON"};
constexpr diag_entry kCallback{237, "Impossible d'executer le callback"};
constexpr diag_entry kNoClientReply{254, "Le client n'existe pas"};
constexpr diag_entry kReply{264, "Impossible de repondre à la requete du client"};
constexpr diag_entry kNotify{286, "Impossible de notifier le client"};

void report(const diag_entry& d) {
  diag_line(kModule, d);
}

void report_transport(const diag_entry& d) {
  int code = serrno.load();
  if (code < 0 || code > 7) code = 0;
  diag_detail(kModule, d, serrlib[code]);
}

// Discovery texts; neither is sent or compared with its terminator.
constexpr char kProbe[] = "looking for pyrolabyrinth servers";
constexpr char kAnswer[] = "i'm a pyrolabyrinth server";
static_assert(sizeof kProbe - 1 == 33 && sizeof kAnswer - 1 == 26);

// Receive buffer of discovery: at most 2047 bytes per datagram.
constexpr size_t kReceiveSize = 2048;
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

// An unfinished POST (its object not begun or not closed) waits this long
// for the rest of its bytes.
constexpr int64_t kRequestLimitMs = 2000;
// Bytes read from a request connection at a time: more than one request of
// the longest, so that a pipelined stream is read in few calls.
constexpr size_t kReadChunk = 4096;

// A datagram is a probe when its text, up to its first zero byte, is exactly
// the probe text.
bool is_probe(const char* datagram, int64_t size) {
  size_t length = strnlen(datagram, static_cast<size_t>(size));
  return length == sizeof kProbe - 1 && std::memcmp(datagram, kProbe, length) == 0;
}

void find_dead_peers(int fd) {
  // Without them a dead peer is only found later; nothing to report.
  int on = 1;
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

// One outgoing message, composed once: in place for the usual short
// message, on the heap beyond.
class message {
 public:
  message() = default;
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message() {
    if (data_ != small_) std::free(data_);
  }

  // Composes head, the builder's JSON text, then tail, in one pass, the JSON
  // text written in place. False when memory is exhausted.
  bool compose(std::initializer_list<std::string_view> head, const json_builder* builder,
               std::string_view tail) {
    size_t total = json_encode_length(builder) + tail.size() + 1;
    for (std::string_view piece : head) total += piece.size();
    if (total > sizeof small_) {
      data_ = static_cast<char*>(std::malloc(total));
      if (!data_) return false;
    }
    char* at = data_;
    for (std::string_view piece : head) at = put(at, piece);
    at = put(json_encode_to(builder, at), tail);
    *at = '\0';
    size_ = static_cast<size_t>(at - data_);
    return true;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static char* put(char* at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
  }

  char small_[1024];
  char* data_ = small_;
  size_t size_ = 0;
};

// Composes a notification into m; false when there is nothing to send.
bool compose_notification(message& m, const char* method, const char* resource,
                          const json_builder* builder) {
  return builder &&
         m.compose({method ? method : "", " ", resource ? resource : "", "\n"}, builder, "\n");
}

}  // namespace

void ini_server(void) {
  // Entries of an earlier setup are released rather than lost.
  arraylist_clean(&get);
  arraylist_clean(&post);
  arraylist_ini(&get);
  arraylist_ini(&post);
}

void add_handler(const char* method, const char* resource, request_handler handler) {
  if (!method || !resource) return;
  if (std::strcmp(method, "POST") == 0) {
    arraylist_add(&post, resource, handler);
  } else if (std::strcmp(method, "GET") == 0) {
    arraylist_add(&get, resource, handler);
  }
}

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

int launch_tcp_server(int port) {
  // Both ports must be real ports: p from 1, and p + 1 at most 65535.
  if (port < 1 || port > 65534) {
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
  if (!servers->notification->bind_fn(servers->notification, port + 1)) {
    report_transport(kTcpBind);
    server_close(servers->request);
    std::free(servers);
    return 0;
  }
  // Accepted connections inherit these from their listening socket, from the
  // moment the kernel completes their handshake: set once, before any client
  // can connect, not per connection.
  find_dead_peers(servers->request->socket_fd);
  find_dead_peers(servers->notification->socket_fd);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, tcp_thread, servers) != 0) {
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
  acceptor(server_endpoint* request, server_endpoint* notification)
      : request_(request), notification_(notification) {
    // Ready connections are taken until none is left; a connection gone
    // between the readiness and the accept must not block the acceptor.
    for (server_endpoint* e : {request, notification})
      fcntl(e->socket_fd, F_SETFL, fcntl(e->socket_fd, F_GETFL) | O_NONBLOCK);
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({request_->socket_fd, POLLIN, 0});
      fds.push_back({notification_->socket_fd, POLLIN, 0});
      // A waiting connection is watched for its peer's end only: a request
      // may already be there, waiting to be served once paired.
      for (auto* list : {&waiting_[0], &waiting_[1]})
        for (const waiting_connection& w : *list) fds.push_back({w.fd, POLLRDHUP, 0});
      int ready;
      do {
        ready = poll(fds.data(), fds.size(), timeout());
      } while (ready < 0 && errno == EINTR);
      int64_t now = clock_ms();
      // Peers that left while waiting, then connections waiting too long.
      size_t k = 2;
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
      int fd = accept4(listener->socket_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC);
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
    int client_id = add_client(request_, notification_);
    request_->conn_fd = -1;
    notification_->conn_fd = -1;
    if (client_id < 0) {
      // Memory exhausted: the pair is given up.
      close(request_fd);
      close(notification_fd);
      return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, client_thread,
                       reinterpret_cast<void*>(static_cast<intptr_t>(client_id))) != 0) {
      report(kClientThread);
      // Nobody would serve it: it goes, with its connections.
      remove_client(client_id);
      return;
    }
    pthread_detach(thread);
  }

  server_endpoint* request_;
  server_endpoint* notification_;
  std::deque<waiting_connection> waiting_[2];  // on p, on p + 1; oldest first
  int reserve_ = -1;  // a descriptor kept free for refusing connections
};

}  // namespace

void* tcp_thread(void* arg) {
  auto* servers = static_cast<tcp_servers*>(arg);
  server_endpoint* request = servers->request;
  server_endpoint* notification = servers->notification;
  if (pthread_detach(pthread_self()) != 0) {
    server_close(request);
    server_close(notification);
    std::free(servers);
    return nullptr;
  }
  acceptor pairs(request, notification);
  pairs.run();
}

void* client_thread(void* arg) {
  int client_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  // Held for the thread's life, even if the client is removed meanwhile.
  client* c = client_acquire(client_id);
  if (!c) {
    report(kNoClientThread);
    return nullptr;
  }
  int failures = 0;
  while (failures < 3) {
    if (receive_client(c) == 1) {
      failures = 0;
      continue;
    }
    // Removed by someone else, or the registry cleaned: nothing to report.
    if (client_is_removed(c)) break;
    report(kRequestFailed);
    if (++failures == 3) client_remove(c);
  }
  // Nothing reads the client's requests any more.
  client_request_buffer(c)->release();
  client_release(c);
  return nullptr;
}

namespace {

// What the first line of a request text says before any lookup: the line it
// is refused with (null when it names a resource), where its name begins and
// the newline after the name, if any.
struct request_head {
  const diag_entry* refused;
  size_t name;
  const char* newline;
};

request_head read_head(const char* data, size_t text) {
  if (text == 0 || (data[0] != 'P' && data[0] != 'G')) return {&kMethod, 0, nullptr};
  size_t start = data[0] == 'P' ? 5 : 4;
  if (start >= text || data[start] == '\n') return {&kNoResource, start, nullptr};
  auto* newline = static_cast<const char*>(std::memchr(data + start, '\n', text - start));
  if (data[0] == 'P' && !newline) return {&kNoBody, start, nullptr};
  return {nullptr, start, newline};
}

// Dispatches the request data[0, length); data[length] may be written. The
// result of receive_client.
int dispatch(client* c, char* data, size_t length) {
  char kept = data[length];
  data[length] = '\0';
  // The request is the text up to its first zero byte.
  request_head head = read_head(data, strnlen(data, length));
  bool handled = false;
  if (head.refused) {
    report(*head.refused);
  } else {
    // The name is terminated in place; the body follows the newline.
    char* name = data + head.name;
    char* newline = const_cast<char*>(head.newline);
    if (newline) *newline = '\0';
    int called = -1;
    bool parsed = true;
    if (data[0] == 'G') {
      called = arraylist_call(&get, name, c->id, nullptr);
    } else {
      json_doc body;
      parsed = json_parse(&body, newline + 1) == 0;
      if (parsed) {
        called = arraylist_call(&post, name, c->id, &body);
        clean_json_parser(&body);
      } else {
        report(kParse);
      }
    }
    handled = parsed && called != -1;
    if (parsed && !handled) report(kCallback);
  }
  data[length] = kept;
  return handled ? 1 : 0;
}

// Fails a request that could not be had whole (too long, or its object never
// closed): the line its bytes give, nothing dispatched or parsed.
int fail_unfinished(const char* data, size_t length) {
  request_head head = read_head(data, strnlen(data, length));
  report(head.refused ? *head.refused : data[0] == 'G' ? kCallback : kParse);
  return 0;
}

// Room for a read after the pending bytes, and one byte for a terminator.
bool make_room(request_buffer& b) {
  if (b.capacity - b.size > kReadChunk) return true;
  size_t capacity = b.size + kReadChunk + 1;
  void* grown = std::realloc(b.data, capacity);
  if (!grown) return false;
  b.data = static_cast<char*>(grown);
  b.capacity = capacity;
  return true;
}

enum class arrival { more, none, removed };

// Takes what has arrived on c's request connection without waiting: more
// when bytes came, none when nothing is waiting (or the peer has closed,
// which b then knows), removed when c is gone.
arrival read_what_has_come(client* c, request_buffer& b) {
  if (b.ended || !make_room(b)) return arrival::none;
  int64_t n = client_read(c, b.data + b.size, b.capacity - b.size - 1, 0);
  if (n > 0) {
    b.size += static_cast<size_t>(n);
    return arrival::more;
  }
  if (n == -2) return arrival::removed;
  if (n == 0) b.ended = true;
  return arrival::none;
}

// The request at the start of b has ended (length bytes, served, failed or
// skipped): drops it; the scan starts over with the next.
void drop_request(request_buffer& b, size_t length) {
  b.tail = b.cutter.open_tail();
  b.consume(length);
  b.cutter.reset();
  b.skipping = false;
  b.started_ms = 0;
}

}  // namespace

int receive_client(client* c) {
  if (!c) return 0;
  request_buffer& b = *client_request_buffer(c);
  // Whether the request waited for is taken as it stands when no more comes.
  bool as_it_stands = false;
  for (;;) {
    int wait = -1;  // for more bytes: no limit
    if (b.tail != request_cutter::tail::none && b.size > 0) {
      // The end of a request cut from an earlier read: its newline, zeros.
      b.consume(tail_bytes(b.data, b.size, &b.tail));
      if (b.size == 0) continue;
    }
    if (b.size > 0 || b.skipping) {
      request_cutter::result cut = b.cutter.scan(b.data, b.size);
      size_t length = b.cutter.length();
      bool open = cut == request_cutter::result::open;
      if (b.skipping) {
        // The rest of an overlong request, dropped as it comes.
        b.consume(length);
        b.cutter.forget(length);
        bool done = cut == request_cutter::result::complete;
        if (!done && open) {
          // It ends where the bytes end, once nothing more is waiting.
          arrival got = read_what_has_come(c, b);
          if (got == arrival::more) continue;
          if (got == arrival::removed) return 0;
          done = true;
        }
        if (done) {
          drop_request(b, 0);
          continue;
        }
      } else if (cut == request_cutter::result::complete && length <= kMaxRequestBytes) {
        int result = dispatch(c, b.data, length);
        drop_request(b, length);
        return result;
      } else if (length > kMaxRequestBytes) {
        fail_unfinished(b.data, kMaxRequestBytes);
        if (cut == request_cutter::result::complete) {
          drop_request(b, length);
        } else {
          b.consume(length);
          b.cutter.forget(length);
          b.skipping = true;
        }
        return 0;
      } else if (open) {
        // Complete as it stands if the connection holds nothing more now.
        arrival got = read_what_has_come(c, b);
        if (got == arrival::more) continue;
        if (got == arrival::removed) return 0;
        int result = dispatch(c, b.data, b.size);
        drop_request(b, b.size);
        return result;
      }
      as_it_stands = cut == request_cutter::result::expecting;
      if (!b.skipping || cut != request_cutter::result::open) {
        // The clock is read only for a request that has to wait: its bytes
        // have just been read, so this is when they came.
        int64_t now = clock_ms();
        if (b.started_ms == 0) b.started_ms = now;
        int64_t left = b.started_ms + kRequestLimitMs - now;
        wait = left > 0 ? static_cast<int>(left) : 0;
      }
    }
    if (b.ended) {
      if (b.size > 0 && !b.skipping) {
        // The peer closed in the middle of a request.
        int result = as_it_stands ? dispatch(c, b.data, b.size) : fail_unfinished(b.data, b.size);
        drop_request(b, b.size);
        return result;
      }
      drop_request(b, b.size);
      // A closed connection reads as an empty request.
      report(kMethod);
      return 0;
    }
    if (!make_room(b)) {
      // Out of memory: what is pending is lost, as a failed request.
      fail_unfinished(b.data, b.size);
      drop_request(b, b.size);
      return 0;
    }
    int64_t n = client_read(c, b.data + b.size, b.capacity - b.size - 1, wait);
    if (n == -2) return 0;  // removed: the thread ends without a line
    if (n == -1) {
      report_transport(kReceive);
      return 0;
    }
    if (n == -3) {
      // The rest of the request did not come in time.
      if (b.skipping) {
        drop_request(b, b.size);
        continue;
      }
      int result = as_it_stands ? dispatch(c, b.data, b.size) : fail_unfinished(b.data, b.size);
      drop_request(b, b.size);
      return result;
    }
    if (n == 0) {
      b.ended = true;
      continue;
    }
    b.size += static_cast<size_t>(n);
  }
}

int send_client(int client_id, const json_builder* builder) {
  client* c = client_acquire(client_id);
  if (!c) {
    report(kNoClientReply);
    return 0;
  }
  int sent = 0;
  message reply;
  if (builder && reply.compose({}, builder, "\n")) {
    sent = client_send_bytes(c, CLIENT_REQUEST, reply.data(), reply.size());
  }
  client_release(c);
  if (sent == 1) return 1;
  // Removed between the lookup and the send: the client is gone.
  report(sent == -1 ? kNoClientReply : kReply);
  return 0;
}

int notify_client(client* c, const char* method, const char* resource,
                  const json_builder* builder) {
  message notification;
  if (!c || !compose_notification(notification, method, resource, builder) ||
      client_send_bytes(c, CLIENT_NOTIFICATION, notification.data(), notification.size()) != 1) {
    report(kNotify);
    return 0;
  }
  return 1;
}

int notify_all(const char* method, const char* resource, const json_builder* builder) {
  const client_live* live = client_live_begin();
  if (live->count == 0) {
    client_live_end(live);
    return 1;
  }
  // One text for every client, composed once; a queue that has to keep it
  // shares one copy with the others.
  message notification;
  if (!compose_notification(notification, method, resource, builder)) {
    report(kNotify);
    client_live_end(live);
    return 0;
  }
  // Every client is tried: one that fails must not cost the others their
  // notification. A client removed since the visit began is passed over.
  shared_text* shared = nullptr;
  int result = 1;
  for (int k = 0; k < live->count; ++k) {
    if (client_send_shared(live->clients[k], CLIENT_NOTIFICATION, notification.data(),
                           notification.size(), &shared) == 0) {
      report(kNotify);
      result = 0;
    }
  }
  client_live_end(live);
  shared_text_drop(shared);
  return result;
}
