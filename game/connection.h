// Reads and sends on a client's two connections, safe against a removal at
// the same moment from another thread.
//
// Sends never wait for a peer: a message that finds its connection idle is
// written at once as far as the kernel takes it, and the rest is queued on
// that connection for its writer thread; the fan-out queues without writing.
// Messages stay whole and in order per connection, whichever thread sends
// them. A client whose send fails or whose queue passes its limits is
// removed. Internal to the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/client.h"
#include "game/request_reader.h"

struct shared_text;
struct schedule_batch;

// Sends data[0, size) on one connection of c. 1 when written or queued whole;
// 0 when the send failed (the connection failed, with its line, or a queue
// limit was passed) and c has been removed; -1 when c had been removed before
// (nothing sent).
int client_send_bytes(client* c, int connection, const char* data, size_t size);
// The same for a terminated text.
int client_send(client* c, int connection, const char* text);
// The same for one text sent to many clients: the first queue that has to
// keep it copies it once into *shared (null at first), and later queues share
// that copy. The caller gives back *shared with shared_text_release when done.
int client_send_shared(client* c, int connection, const char* data, size_t size,
                       shared_text** shared);
// Bytes queued on one connection of c and not yet written (for tests and
// load programs that watch a queue fill and drain).
size_t client_queued(client* c, int connection);

// One read of at most size bytes on c's request connection, waiting at most
// timeout_ms (-1: no limit, 0: only what has arrived). A removal from another
// thread wakes a read that waits. A read never writes: replies held back
// stay where they are.
read_status client_read(client* c, char* buffer, size_t size, int timeout_ms, size_t* got);

// The client whose request this thread is dispatching, if any: a reply to
// its id goes to it without a lookup.
extern thread_local client* client_being_served;
// The client whose replies this thread holds back, if any: set by the
// client's own thread while more requests of a pipelined run wait, so that
// the run's replies leave together, at client_uncork.
extern thread_local client* client_holding_replies;

// Writes the replies held back on c's request connection (see
// client_holding_replies) in as few calls as it takes: only the client's own
// thread calls it, at the end of a pipelined run and before it waits for
// more bytes.
void client_uncork(client* c);
