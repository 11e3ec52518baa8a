#include "net/server_udp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/diag.h"

std::atomic<int> serrno{0};

const char* const serrlib[8] = {
    "Reussite",
    "Erreur lors de la creation de la socket",
    "Erreur lors du bind de la socket",
    "Erreur lors l'acceptation d'une connexion TCP",
    "Erreur lors de la reception des données",
    "Erreur lors de l'envoi des données",
    "Erreur lors de la fermeture de la socket",
    "Erreur mauvais type de socket",
};

namespace {

constexpr const char* kModule = "server_udp";

// Fixed diagnostic lines of the module, each with the transport code it stores.
constexpr diag_entry kBindFailed = {31, "Impossible de bind la socket ", 2};
constexpr diag_entry kReceiveFailed = {47, "Impossible de récupèrer les données ", 4};
constexpr diag_entry kSendFailed = {63, "Impossible d'envoyer les données ", 5};
constexpr diag_entry kCreateFailed = {81, "Impossible de créer la socket ", 1};
constexpr diag_entry kCloseFailed = {104, "Impossible de fermer la socket ", 6};

// The code goes into serrno before the line is written, so that a reader of
// serrno that sees the line also sees its code.
void fail(const diag_entry& d, int errnum) {
  serrno.store(d.code);
  diag_perror(kModule, d, errnum);
}

void fill_local_addr(server_endpoint* endpoint, int port) {
  std::memset(&endpoint->local_addr, 0, sizeof endpoint->local_addr);
  endpoint->local_addr.sin_family = AF_INET;
  endpoint->local_addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  endpoint->local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
}

}  // namespace

server_endpoint* server_create_udp(void) {
  auto* endpoint = static_cast<server_endpoint*>(std::calloc(1, sizeof(server_endpoint)));
  if (!endpoint) {
    fail(kCreateFailed, ENOMEM);
    return nullptr;
  }
  endpoint->socket_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (endpoint->socket_fd < 0) {
    int err = errno;
    std::free(endpoint);
    fail(kCreateFailed, err);
    return nullptr;
  }
  endpoint->kind = SERV_UDP;
  endpoint->conn_fd = -1;
  endpoint->remote_addr_len = sizeof(sockaddr_in);
  endpoint->bind_fn = server_bind;
  endpoint->receive_fn = server_receive_udp;
  endpoint->send_fn = server_send_udp;
  endpoint->accept_fn = nullptr;
  return endpoint;
}

int server_bind(server_endpoint* endpoint, int port) {
  if (!endpoint) return 0;
  fill_local_addr(endpoint, port);
  if (bind(endpoint->socket_fd, reinterpret_cast<const sockaddr*>(&endpoint->local_addr),
           sizeof(sockaddr_in)) != 0) {
    int err = errno;
    fail(kBindFailed, err);
    close(endpoint->socket_fd);
    std::free(endpoint);
    return 0;
  }
  return 1;
}

int64_t server_receive_udp(server_endpoint* endpoint, char* buffer, size_t size) {
  if (!endpoint) return -1;
  if (!buffer || size == 0) {
    fail(kReceiveFailed, EINVAL);
    return -1;
  }
  std::memset(buffer, 0, size);
  // The sender is taken into a local address first, so that a failed receive
  // leaves the previous sender in the record.
  sockaddr_in from{};
  socklen_t from_len;
  ssize_t n;
  do {
    from_len = sizeof from;
    n = recvfrom(endpoint->socket_fd, buffer, size - 1, 0, reinterpret_cast<sockaddr*>(&from),
                 &from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail(kReceiveFailed, errno);
    return -1;
  }
  endpoint->remote_addr = from;
  endpoint->remote_addr_len = from_len;
  return n;
}

int server_send_udp(server_endpoint* endpoint, const char* text) {
  if (!endpoint) return 0;
  if (!text) {
    fail(kSendFailed, EINVAL);
    return 0;
  }
  size_t length = std::strlen(text);
  ssize_t n;
  do {
    n = sendto(endpoint->socket_fd, text, length, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&endpoint->remote_addr), sizeof(sockaddr_in));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail(kSendFailed, errno);
    return 0;
  }
  return 1;
}

server_endpoint* server_clone(const server_endpoint* endpoint) {
  if (!endpoint) return nullptr;
  auto* copy = static_cast<server_endpoint*>(std::malloc(sizeof(server_endpoint)));
  if (copy) *copy = *endpoint;
  return copy;
}

void server_close(server_endpoint* endpoint) {
  if (!endpoint) return;
  if (close(endpoint->socket_fd) != 0) fail(kCloseFailed, errno);
  std::free(endpoint);
}
