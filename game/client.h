// The client registry: every game client connected by the acceptor, as a
// pair of endpoint copies holding its request and notification connections,
// found by id. A client's id is its position in the list. All operations are
// safe to call from any thread.
//
// One lock guards the list, the id counter and an index by position beside
// the list; it is held for constant work only. The registered clients are
// also kept in an array of their own, replaced as a whole at each
// registration and removal, so that visiting every client costs what the
// clients connected now cost, whoever has come and gone before.
//
// Sends never wait for a peer: a message is written at once when the kernel
// takes it, and the rest is queued on that connection and written by the
// runtime's writer thread as the peer reads. Messages stay whole and in order
// per connection, whichever thread sends them. A client whose queue passes
// kHardQueueBytes, or stays above kSoftQueueBytes for kSoftQueueSeconds, is
// removed (both connections closed), and so is one whose connection fails.
//
// Lifetime: a pointer from get_client is borrowed: it is valid until that
// client is removed or the registry cleaned, and for a grace of a second
// after, so that a thread that took it just before another thread removed
// the client can still use it (its sends then fail at once). A removed
// client's record and its endpoint copies are released once nobody holds
// them (the runtime's own threads hold records through client_acquire and
// client_release) and that grace has passed; only its slot stays, marked
// removed, until clean_clientlist.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../net/server_udp.h"

struct client {
  int32_t id;                     // the client's id, its position in the list
  server_endpoint* request;       // own copy of the request endpoint (conn_fd: the connection)
  server_endpoint* notification;  // own copy of the notification endpoint
};

struct client_slot {
  int32_t removed;    // 1 once the client has been removed
  client* record;     // the slot's client; not to be followed once removed
  client_slot* next;  // next slot, null for the last
};

struct clientlist {
  int32_t slot_count;  // slots in the list, removed ones included
  client_slot* first;  // null while slot_count is 0
};

// The registry, and the id the next registration receives. Read them through
// get_number_client and get_client: they change under the registry's lock.
extern clientlist clist;
extern int32_t id;

// Registers a client from copies of the two endpoints, each of which has just
// accepted a connection; the endpoints stay the caller's. The new id, or -1
// if memory is exhausted.
int add_client(server_endpoint* request, server_endpoint* notification);
// The client with that id, or null when there is none or it was removed.
// Borrowed: valid until the client is removed or the registry cleaned.
client* get_client(int id);
// Closes the client's two connections, drops what was queued on them, and
// marks its slot removed; the record goes once nobody holds it.
void remove_client(int id);
// Releases every client and slot; the list is empty and ids restart at 0.
void clean_clientlist(void);
// Number of slots, removed ones included.
int get_number_client(void);

// For the game server's own threads: access to a client that stays safe while
// the client is removed or the registry is cleaned at the same moment.

// Which connection of a client a send goes to.
enum { CLIENT_REQUEST = 0, CLIENT_NOTIFICATION = 1 };

// Output queue limits per connection, on the bytes queued and a small cost
// for each message queued.
inline constexpr size_t kHardQueueBytes = 8u << 20;  // past this, the client is removed
inline constexpr size_t kSoftQueueBytes = 1u << 20;  // above this for too long, too
inline constexpr int kSoftQueueSeconds = 10;

// A text shared by every queue that keeps it (a notification to many
// clients): reference counted, released by the last holder.
struct shared_text;
// Gives back a hold on a shared text; null does nothing.
void shared_text_drop(shared_text* text);

// Like get_client, but the record is held: it stays valid until
// client_release, whatever happens to the registry meanwhile. Null when there
// is no such client.
client* client_acquire(int id);
// Gives back a record taken with client_acquire or client_snapshot.
void client_release(client* c);
// Every registered client, each held as by client_acquire, in id order; the
// count in *count. A heap array released with client_release_all, or null
// with the count 0 when there is none, -1 when memory is exhausted.
client** client_snapshot(int* count);
// Gives back every record of a snapshot and the array itself.
void client_release_all(client** clients, int count);

// The registered clients as they stand, for visiting all of them without a
// hold on each: the records stay valid until client_live_end. Never null.
struct client_live {
  int count;          // registered clients
  client** clients;   // in id order
};
const client_live* client_live_begin(void);
void client_live_end(const client_live* live);

// Sends text (its terminator excluded) on one connection of c, without
// waiting: written at once as far as the kernel takes it, the rest queued.
// 1 when written or queued whole; 0 when the send failed (the connection
// failed, with its line, or a queue limit was passed) and c has been removed;
// -1 when c had been removed before (nothing sent, nothing written).
int client_send(client* c, int connection, const char* text);
int client_send_bytes(client* c, int connection, const char* data, size_t size);
// The same for one text sent to many clients: the first queue that has to
// keep it copies it once into *shared (null at first), and later queues share
// that copy. The caller gives back *shared with shared_text_drop when done.
int client_send_shared(client* c, int connection, const char* data, size_t size,
                       shared_text** shared);
// Bytes queued on one connection of c and not yet written.
size_t client_queued(client* c, int connection);
// One receive on c's request connection, as its receive_fn does it. The byte
// count, -1 when the receive failed (it wrote its line), -2 when c has been
// removed, before or during the receive. A removal from another thread wakes
// a receive that is waiting.
int64_t client_receive(client* c, char* buffer, size_t size);
// One read of at most size bytes on c's request connection, waiting at most
// timeout_ms (-1: no limit, 0: only what has arrived). The byte count, 0 when
// the peer has closed, -1 when the read failed (with its line), -2 when c has
// been removed, -3 when nothing came in time. Woken by a removal.
int64_t client_read(client* c, char* buffer, size_t size, int timeout_ms);
// 1 once c has been removed (or the registry cleaned), else 0.
int client_is_removed(client* c);
// Removes c, as remove_client does for its id, if c is still registered; also
// right after a clean_clientlist, when its old id may name another client.
void client_remove(client* c);
