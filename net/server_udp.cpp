/*
 * Exchanges datagrams over one socket, each send going to the sender of the latest datagram
 * received. The order is therefore create, bind, receive, send. A clone has its own remote_addr,
 * so it can go on answering one peer while the original receives from others, though both use the
 * same socket. Failures pass through one helper, which records the code and writes the line.
 */
#include "net/server_udp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/endpoint.h"

// Shared by all endpoints and threads: a later failure anywhere replaces the code.
std::atomic<int> serrno{0};

// The order is fixed by the codes in the diagnostic entries: a failed receive stores 4, which
// selects the fifth text.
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

void fail(const diag_entry& d, int errnum) {
  endpoint_fail(kModule, d, errnum);
}

}  // namespace

server_endpoint* server_create_udp(void) {
  int err = 0;
  server_endpoint* endpoint = endpoint_open(SERV_UDP, SOCK_DGRAM, IPPROTO_UDP, &err);
  if (!endpoint) {
    fail(kCreateFailed, err);
    return nullptr;
  }
  endpoint->bind_fn = server_bind;
  endpoint->receive_fn = server_receive_udp;
  endpoint->send_fn = server_send_udp;
  endpoint->accept_fn = nullptr;
  return endpoint;
}

int server_bind(server_endpoint* endpoint, int port) {
  if (!endpoint) return 0;
  if (int err = endpoint_bind(endpoint, port)) {
    endpoint_drop(kModule, endpoint, kBindFailed, err);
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
    // Reset on every try, because recvfrom takes the room available from it and writes the address
    // length back.
    from_len = sizeof from;
    // One byte is held back, so the zeroed buffer always ends in a terminator: size 8 takes at
    // most 7 bytes. A size of 1 takes none, yet still consumes a datagram.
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
  // The text ends at its first zero byte. An empty text still sends a datagram, of length 0.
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
  // Both records now name the same descriptors, so closing the socket through one ends it for the
  // other.
  if (copy) *copy = *endpoint;
  return copy;
}

void server_close(server_endpoint* endpoint) {
  if (!endpoint) return;
  // The close is not tried again on failure: Linux has released the descriptor by then, and its
  // number may already belong to another thread's file.
  if (close(endpoint->socket_fd) != 0) fail(kCloseFailed, errno);
  std::free(endpoint);
}
