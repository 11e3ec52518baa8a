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
// takes it, and the rest is queued on that connection and written by one of
// the runtime's writer threads as the peer reads (notify_clients queues
// without writing, and the writers write in batches). Messages stay whole and in order
// per connection, whichever thread sends them. A client whose queue passes
// kHardQueueBytes, or stays above kSoftQueueBytes for kSoftQueueSeconds, is
// removed (both connections closed), and so is one whose connection fails.
//
// Lifetime: a pointer from get_client is borrowed: it is valid until that
// client is removed or the registry cleaned, and for a grace of a second
// after, so that a thread that took it just before another thread removed
// the client can still use it (its sends then fail at once). A removed
// client's record and its endpoint copies are released once nobody holds
// them (the runtime's own threads hold references of their own) and that
// grace has passed; only its slot stays, marked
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

// Which connection of a client a message goes to.
enum { CLIENT_REQUEST = 0, CLIENT_NOTIFICATION = 1 };
