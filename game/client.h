// The client registry: every game client connected by the acceptor, as a
// pair of endpoint copies holding its request and notification connections,
// found by id. A client's id is its position in the list. All operations are
// safe to call from any thread.
#pragma once

#include <cstdint>

#include "net/server_udp.h"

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

// The registry, and the id the next registration receives.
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
