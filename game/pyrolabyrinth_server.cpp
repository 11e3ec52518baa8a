#include "game/pyrolabyrinth_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "net/server_udp.h"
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

// Receive buffer of discovery and of requests: at most 2047 bytes per receive.
constexpr size_t kReceiveSize = 2048;
// A send on an accepted connection whose peer stops reading fails after this.
constexpr time_t kSendTimeoutSeconds = 5;
// Pause after a failed accept, so that a lasting cause (no descriptor left)
// does not turn the acceptor into a busy loop.
constexpr long kAcceptRetryNanoseconds = 50L * 1000 * 1000;

// A datagram is a probe when its text, up to its first zero byte, is exactly
// the probe text.
bool is_probe(const char* datagram, int64_t size) {
  size_t length = strnlen(datagram, static_cast<size_t>(size));
  return length == sizeof kProbe - 1 && std::memcmp(datagram, kProbe, length) == 0;
}

void bound_sends(int fd) {
  timeval limit{kSendTimeoutSeconds, 0};
  // Without the limit a send only waits longer; nothing to report.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void pause_after_failed_accept() {
  timespec pause{0, kAcceptRetryNanoseconds};
  nanosleep(&pause, nullptr);
}

// One outgoing message, composed once into one terminated text: in place for
// the usual short message, on the heap beyond.
class message {
 public:
  message() = default;
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message() {
    if (data_ != small_) std::free(data_);
  }

  // Composes head, the builder's JSON text, then tail. False when memory is
  // exhausted. The JSON text is written in place, without a copy of its own.
  bool compose(std::initializer_list<std::string_view> head, const json_builder* builder,
               std::string_view tail) {
    size_t json = json_encode_length(builder);
    size_t total = json + tail.size() + 1;
    for (std::string_view piece : head) total += piece.size();
    if (total > sizeof small_) {
      data_ = static_cast<char*>(std::malloc(total));
      if (!data_) return false;
    }
    char* at = data_;
    for (std::string_view piece : head) at = put(at, piece);
    at = put(json_encode_to(builder, at), tail);
    *at = '\0';
    return true;
  }
  const char* text() const { return data_; }

 private:
  static char* put(char* at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
  }

  char small_[1024];
  char* data_ = small_;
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
  for (;;) {
    if (!request->accept_fn(request)) {
      report_transport(kAccept);
      pause_after_failed_accept();
      continue;
    }
    bound_sends(request->conn_fd);
    if (!notification->accept_fn(notification)) {
      report_transport(kAccept);
      // The request connection has no partner any more.
      server_close_client(request);
      pause_after_failed_accept();
      continue;
    }
    bound_sends(notification->conn_fd);
    int client_id = add_client(request, notification);
    if (client_id < 0) {
      // Memory exhausted: the pair is given up.
      server_close_client(request);
      server_close_client(notification);
      continue;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, client_thread,
                       reinterpret_cast<void*>(static_cast<intptr_t>(client_id))) != 0) {
      report(kClientThread);
      continue;
    }
    pthread_detach(thread);
  }
}

void* client_thread(void* arg) {
  int client_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  // Held for the thread's life, even if the registry is cleaned meanwhile.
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
  client_release(c);
  return nullptr;
}

int receive_client(client* c) {
  if (!c) return 0;
  char buffer[kReceiveSize];
  int64_t n = client_receive(c, buffer, sizeof buffer);
  if (n == -2) return 0;  // removed: the thread ends without a line
  if (n < 0) {
    report_transport(kReceive);
    return 0;
  }
  // The request is the text up to the first zero byte; the buffer holds a
  // zero right after it in any case.
  size_t length = strnlen(buffer, static_cast<size_t>(n));
  size_t start;
  if (length > 0 && buffer[0] == 'P') {
    start = 5;
  } else if (length > 0 && buffer[0] == 'G') {
    start = 4;
  } else {
    report(kMethod);
    return 0;
  }
  if (start >= length || buffer[start] == '\n') {
    report(kNoResource);
    return 0;
  }
  // The name is terminated in place; the body, if any, follows the newline.
  char* name = buffer + start;
  auto* newline = static_cast<char*>(std::memchr(name, '\n', length - start));
  if (newline) *newline = '\0';
  int result;
  if (buffer[0] == 'G') {
    result = arraylist_call(&get, name, c->id, nullptr);
  } else {
    if (!newline) {
      report(kNoBody);
      return 0;
    }
    json_doc body;
    if (json_parse(&body, newline + 1) != 0) {
      report(kParse);
      return 0;
    }
    result = arraylist_call(&post, name, c->id, &body);
    clean_json_parser(&body);
  }
  if (result == -1) {
    report(kCallback);
    return 0;
  }
  return 1;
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
    sent = client_send(c, CLIENT_REQUEST, reply.text());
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
      client_send(c, CLIENT_NOTIFICATION, notification.text()) != 1) {
    report(kNotify);
    return 0;
  }
  return 1;
}

int notify_all(const char* method, const char* resource, const json_builder* builder) {
  int count;
  client** clients = client_snapshot(&count);
  if (count == 0) return 1;
  // One text for every client, composed once.
  message notification;
  if (count < 0 || !compose_notification(notification, method, resource, builder)) {
    report(kNotify);
    client_release_all(clients, count > 0 ? count : 0);
    return 0;
  }
  // Every client is tried: one that fails must not cost the others their
  // notification. A client removed since the snapshot is passed over.
  int result = 1;
  for (int k = 0; k < count; ++k) {
    if (client_send(clients[k], CLIENT_NOTIFICATION, notification.text()) == 0) {
      report(kNotify);
      result = 0;
    }
  }
  client_release_all(clients, count);
  return result;
}
