/*
 * Holds the steps that creating, binding and failing have in common for both kinds of endpoint. A
 * record is opened first and bound next; a failed bind ends in endpoint_drop, after which the
 * pointer must not be used. Error numbers travel as values, so later cleanup calls cannot change
 * what is reported.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void endpoint_fail(const char* module, const diag_entry& d, int errnum) {
  serrno.store(d.code);
  diag_perror(module, d, errnum);
}

server_endpoint* endpoint_open(int kind, int type, int protocol, int* err) {
  auto* endpoint = static_cast<server_endpoint*>(std::calloc(1, sizeof(server_endpoint)));
  if (!endpoint) {
    *err = ENOMEM;
    return nullptr;
  }
  endpoint->socket_fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (endpoint->socket_fd < 0) {
    *err = errno;
    // The error is already saved, as free may change errno.
    std::free(endpoint);
    return nullptr;
  }
  endpoint->kind = kind;
  // calloc would leave 0, standard input, where no connection is yet.
  endpoint->conn_fd = -1;
  endpoint->remote_addr_len = sizeof(sockaddr_in);
  return endpoint;
}

int endpoint_bind(server_endpoint* endpoint, int port) {
  std::memset(&endpoint->local_addr, 0, sizeof endpoint->local_addr);
  endpoint->local_addr.sin_family = AF_INET;
  // The mask keeps 0 to 65535: 65537 becomes 1. Port 0 lets the system choose.
  endpoint->local_addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  endpoint->local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(endpoint->socket_fd, reinterpret_cast<const sockaddr*>(&endpoint->local_addr),
           sizeof(sockaddr_in)) != 0) {
    return errno;
  }
  return 0;
}

void endpoint_drop(const char* module, server_endpoint* endpoint, const diag_entry& d, int errnum) {
  endpoint_fail(module, d, errnum);
  close(endpoint->socket_fd);
  std::free(endpoint);
}
