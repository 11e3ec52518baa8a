// The client registry: every game client connected by the acceptor, as a
// pair of endpoint copies holding its request and notification connections,
// found by id. A client's id is its position in the list. All operations are
// safe to call from any thread.
//
// One lock guards the list, the id counter and an index by position beside
// the list, so that registration and lookup take constant time. Each client
// record carries one lock per connection, held for each whole send on it and
// for its closing: messages sent by different threads on one connection never
// interleave, and no send starts on a connection once it is closed.
//
// Lifetime: a pointer from get_client is borrowed. The record stays readable
// after remove_client (its connections are closed and every later send to it
// fails) and is released by clean_clientlist, or later if the client's own
// thread still holds it then. clean_clientlist closes every connection; client
// threads blocked on their connections wake up, find their client gone and end
// quietly. Other code must not use a borrowed pointer once clean_clientlist has
// started.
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
// The client with that id, or null when there is none or it was removed. The
// record stays readable until clean_clientlist.
client* get_client(int id);
// Closes the client's two connections and marks its slot removed.
void remove_client(int id);
// Releases every client and slot; the list is empty and ids restart at 0.
void clean_clientlist(void);
// Number of slots, removed ones included.
int get_number_client(void);

// For the game server's own threads: access to a client that stays safe while
// the client is removed or the registry is cleaned at the same moment.

// Which connection of a client a send goes to.
enum { CLIENT_REQUEST = 0, CLIENT_NOTIFICATION = 1 };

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
// Sends text on one connection of c, serialised with every other send to c.
// 1 when sent, 0 when the send operation failed (it wrote its line), -1 when
// c has been removed (nothing sent, nothing written).
int client_send(client* c, int connection, const char* text);
// One receive on c's request connection, as its receive_fn does it. The byte
// count, -1 when the receive failed (it wrote its line), -2 when c has been
// removed, before or during the receive. A removal from another thread wakes
// a receive that is waiting.
int64_t client_receive(client* c, char* buffer, size_t size);
// 1 once c has been removed (or the registry cleaned), else 0.
int client_is_removed(client* c);
// Removes c, as remove_client does for its id, if c is still registered; also
// right after a clean_clientlist, when its old id may name another client.
void client_remove(client* c);
