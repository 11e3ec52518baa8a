// Steps shared by the TCP and UDP endpoint kinds. Internal to the runtime.
#pragma once

#include "net/server_udp.h"
#include "support/diag.h"

// Stores d's transport code in serrno, then writes the module's line d with
// the text of errnum. The code comes first, so that a reader of serrno that
// sees the line also sees its code.
void endpoint_fail(const char* module, const diag_entry& d, int errnum);

// A new zeroed record of kind holding a close-on-exec socket of type and
// protocol: conn_fd -1, remote_addr_len 16, no operations yet. Null with
// *err set when the record or the socket cannot be had.
server_endpoint* endpoint_open(int kind, int type, int protocol, int* err);

// Fills local_addr with the low 16 bits of port on every local address and
// binds socket_fd to it. 0, or the errno of the failed bind.
int endpoint_bind(server_endpoint* endpoint, int port);

// Ends a failed bind: writes the line d, closes the socket, releases the record.
void endpoint_drop(const char* module, server_endpoint* endpoint, const diag_entry& d, int errnum);

// The TCP kind's lines for a failed accept, receive and send, for the game
// server's own accepts, reads and writes, which do without the endpoint's
// operations (they must not wait). Each stores its transport code.
void tcp_accept_failed(int errnum);
void tcp_receive_failed(int errnum);
void tcp_send_failed(int errnum);
