#include "net/server_tcp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/endpoint.h"

namespace {

constexpr const char* kModule = "server_tcp";

// Fixed diagnostic lines of the module, each with the transport code it stores.
constexpr diag_entry kBindFailed = {31, "Impossible de bind la socket ", 2};
constexpr diag_entry kListenFailed = {40, "Impossible d'ecouter ", 2};
constexpr diag_entry kAcceptFailed = {52, "Impossible d'accepter ", 3};
constexpr diag_entry kReceiveFailed = {66, "Impossible de récupèrer les données ", 4};
constexpr diag_entry kSendFailed = {78, "Impossible d'envoyer les données ", 5};
constexpr diag_entry kCreateFailed = {97, "Impossible de créer la socket ", 1};
constexpr diag_entry kOptionFailed = {109, "Impossible de modifier les options de la socket ", 1};
constexpr diag_entry kWrongKind = {130, "Type de la socket incorrect", 7};
constexpr diag_entry kCloseFailed = {137, "Impossible de fermer la socket ", 6};

constexpr int kBacklog = 128;

void fail(const diag_entry& d, int errnum) {
  endpoint_fail(kModule, d, errnum);
}

void fail_line(const diag_entry& d) {
  serrno.store(d.code);
  diag_line(kModule, d);
}

}  // namespace

void tcp_accept_failed(int errnum) {
  fail(kAcceptFailed, errnum);
}

void tcp_receive_failed(int errnum) {
  fail(kReceiveFailed, errnum);
}

void tcp_send_failed(int errnum) {
  fail(kSendFailed, errnum);
}

server_endpoint* server_create_tcp(void) {
  int err = 0;
  server_endpoint* endpoint = endpoint_open(SERV_TCP, SOCK_STREAM, IPPROTO_TCP, &err);
  if (!endpoint) {
    fail(kCreateFailed, err);
    return nullptr;
  }
  // The port can be bound again while earlier connections on it wind down.
  int on = 1;
  if (setsockopt(endpoint->socket_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    err = errno;
    close(endpoint->socket_fd);
    std::free(endpoint);
    fail(kOptionFailed, err);
    return nullptr;
  }
  endpoint->bind_fn = server_bind_tcp;
  endpoint->receive_fn = server_receive_tcp;
  endpoint->send_fn = server_send_tcp;
  endpoint->accept_fn = server_accept_tcp;
  return endpoint;
}

int server_bind_tcp(server_endpoint* endpoint, int port) {
  if (!endpoint) return 0;
  if (int err = endpoint_bind(endpoint, port)) {
    endpoint_drop(kModule, endpoint, kBindFailed, err);
    return 0;
  }
  if (listen(endpoint->socket_fd, kBacklog) != 0) {
    endpoint_drop(kModule, endpoint, kListenFailed, errno);
    return 0;
  }
  return 1;
}

int server_accept_tcp(server_endpoint* endpoint) {
  if (!endpoint) return 0;
  // The previous connection stays open: a copy of the record may still use it.
  endpoint->conn_fd = accept4(endpoint->socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (endpoint->conn_fd < 0) {
    fail(kAcceptFailed, errno);
    return 0;
  }
  return 1;
}

int64_t server_receive_tcp(server_endpoint* endpoint, char* buffer, size_t size) {
  if (!endpoint) return -1;
  if (!buffer || size == 0) {
    fail(kReceiveFailed, EINVAL);
    return -1;
  }
  std::memset(buffer, 0, size);
  // A signal can only interrupt the read before any byte has arrived: after
  // that the read returns what it has.
  ssize_t n;
  do {
    n = read(endpoint->conn_fd, buffer, size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail(kReceiveFailed, errno);
    return -1;
  }
  return n;
}

int server_send_tcp(server_endpoint* endpoint, const char* text) {
  if (!endpoint) return 0;
  if (!text) {
    fail(kSendFailed, EINVAL);
    return 0;
  }
  const char* rest = text;
  size_t left = std::strlen(text);
  // At least one call, so that an empty text on a broken connection fails
  // too. MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
  for (;;) {
    ssize_t n = send(endpoint->conn_fd, rest, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Part of the text is on the wire: anything sent later would follow a
      // cut-off message, so the peer sees the end of the connection instead.
      if (rest != text) shutdown(endpoint->conn_fd, SHUT_RDWR);
      fail(kSendFailed, err);
      return 0;
    }
    rest += n;
    left -= static_cast<size_t>(n);
    if (left == 0) return 1;
  }
}

int server_close_client(server_endpoint* endpoint) {
  if (!endpoint) return 0;
  if (endpoint->kind != SERV_TCP) {
    fail_line(kWrongKind);
    return 0;
  }
  // The number is forgotten even when the close fails: Linux releases the
  // descriptor in any case, and a second close could hit a descriptor that
  // another thread has opened since under the same number.
  int fd = endpoint->conn_fd;
  endpoint->conn_fd = -1;
  if (close(fd) != 0) {
    fail(kCloseFailed, errno);
    return 0;
  }
  return 1;
}
