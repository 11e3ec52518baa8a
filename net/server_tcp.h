// TCP kind of the socket endpoint: a listening socket on every local IPv4
// address that accepts one connection at a time into conn_fd and reads from
// and writes to that connection. Conventions as in net/server_udp.h.
#pragma once

#include "server_udp.h"

// Creates a TCP endpoint (SO_REUSEADDR set, not yet bound), or null.
server_endpoint* server_create_tcp(void);
// bind_fn: binds to the low 16 bits of port and listens (backlog 128).
int server_bind_tcp(server_endpoint* endpoint, int port);
// accept_fn: waits for one connection and keeps it in conn_fd; the previous
// connection stays open (a clone may still use it).
int server_accept_tcp(server_endpoint* endpoint);
// receive_fn: one read from conn_fd of at most size - 1 bytes; 0 when the
// peer has closed. A read interrupted before any byte arrived starts again.
int64_t server_receive_tcp(server_endpoint* endpoint, char* buffer, size_t size);
// send_fn: writes the whole text to conn_fd (a short write or a signal is
// continued). A peer that has gone, or a send timeout, gives 0; never SIGPIPE.
int server_send_tcp(server_endpoint* endpoint, const char* text);
// Closes conn_fd of a TCP endpoint and sets it to -1, so that a second call
// fails (bad descriptor) instead of closing a descriptor reused meanwhile.
// 1, or 0 (not TCP, or the close failed). Copies that name the same
// connection keep their own number and must not close it again.
int server_close_client(server_endpoint* endpoint);
