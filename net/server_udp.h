// Socket endpoint records and their UDP kind.
//
// An endpoint holds one socket and the four operations that work on it, so
// callers use an endpoint through its slots without testing its kind. The
// TCP kind lives in net/server_tcp.h.
//
// Results: 1 for success and 0 for failure (bind, send, accept), a byte count
// or -1 (receive), an absent pointer for a failed creation. Every failure
// stores its code in `serrno` and writes one diagnostic line on standard
// error before it returns. A null endpoint gives the failure result with no
// diagnostic and serrno unchanged; server_close(nullptr) does nothing.
// Sockets are created close-on-exec.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Kinds of endpoint.
enum { SERV_UDP = 1, SERV_TCP = 2 };

struct server_endpoint {
  int kind;                   // SERV_UDP or SERV_TCP
  int socket_fd;              // own socket: listening (TCP) or bound datagram socket (UDP)
  int conn_fd;                // TCP: connection accepted most recently; -1 before, after a
                              // failed accept and after server_close_client
  sockaddr_in local_addr;     // zero until bound; then AF_INET, port, INADDR_ANY
  sockaddr_in remote_addr;    // UDP: sender of the latest datagram, destination of send_fn
  socklen_t remote_addr_len;  // 16 after creation; in/out for the datagram receive
  // Binds to the low 16 bits of port (TCP: and listens). 1, or 0 after which
  // the record is gone: its socket closed and the record released.
  int (*bind_fn)(server_endpoint* endpoint, int port);
  // Zeroes size bytes, then receives at most size - 1. Count (0: peer closed
  // or empty datagram) or -1; a null buffer or a size of 0 fails (EINVAL).
  int64_t (*receive_fn)(server_endpoint* endpoint, char* buffer, size_t size);
  // Sends the bytes of text without its terminator. 1 or 0.
  int (*send_fn)(server_endpoint* endpoint, const char* text);
  // TCP: accepts one connection into conn_fd. 1 or 0. Null for UDP.
  int (*accept_fn)(server_endpoint* endpoint);
};

// Code of the most recent transport failure, 0 to 7; never reset by a success.
extern std::atomic<int> serrno;
// Message of each transport failure code, indexed by serrno.
extern const char* const serrlib[8];

// Creates a UDP endpoint (heap record, owned by the caller), or null.
server_endpoint* server_create_udp(void);
// bind_fn of a UDP endpoint.
int server_bind(server_endpoint* endpoint, int port);
// receive_fn of a UDP endpoint: one datagram; records its sender in remote_addr.
// The bytes of a datagram beyond size - 1 are lost.
int64_t server_receive_udp(server_endpoint* endpoint, char* buffer, size_t size);
// send_fn of a UDP endpoint: one datagram to remote_addr.
int server_send_udp(server_endpoint* endpoint, const char* text);

// A new heap record, a field-by-field copy of endpoint; no descriptor is
// duplicated. Release a copy with server_close_client and free, never with
// server_close. Null when memory is exhausted.
server_endpoint* server_clone(const server_endpoint* endpoint);
// Closes socket_fd (not conn_fd) and releases the record, even when the close fails.
void server_close(server_endpoint* endpoint);
