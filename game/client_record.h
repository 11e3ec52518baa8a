// A registered client as the runtime keeps it: the public record, the
// outgoing side of each connection, the state of its request connection and
// its pending request bytes; reference counted, with a grace before release.
//
// Lifetime: the registry holds one reference while the client is
// registered; every thread that keeps a record beyond a lookup holds one
// more (hold/release). A record nobody holds is kept for a grace of a second
// before its memory goes, so that a pointer another thread took from
// get_client just before the removal never points to freed memory.
// Internal to the runtime.
#pragma once

#include <atomic>
#include <mutex>

#include "game/client.h"
#include "game/output_queue.h"
#include "game/request_reader.h"

// What the fan-out reads of every player of a level at each event (pub, and
// leaving) lies on cache lines that the client's own sends and reads do not
// write: the lines written often (each outgoing side, the read state, the
// holds) have one of their own each.
struct client_record {
  client pub;       // first, so that a client* handed out is the record's address
  outgoing out[2];  // indexed by CLIENT_REQUEST, CLIENT_NOTIFICATION
  // Guards readers and request_open; closed is written under it, both
  // outgoing locks and both inbox locks.
  alignas(64) std::mutex state_lock;
  bool closed = false;       // removed or cleaned: no send or receive may start
  bool request_open = true;  // the request connection is still to be closed
  int readers = 0;           // reads in progress on the request connection
  // Set once by remove_soon (game/writer.h): the client is to be removed at
  // its writer's next turn; no send or receive may start meanwhile.
  alignas(64) std::atomic<bool> leaving{false};
  alignas(64) std::atomic<int> refs{1};  // the registry's, plus one per holder
  client_slot* slot = nullptr;           // registry lock; null once removed or cleaned
  request_reader reader;                 // pending request bytes, for the client's thread
};

// Whether rec is removed or about to be: sends and reads do not start. Read
// under one of rec's locks for closed.
inline bool record_gone(const client_record* rec) {
  return rec->closed || rec->leaving.load(std::memory_order_acquire);
}

inline client_record* record_of(client* c) {
  return reinterpret_cast<client_record*>(c);
}
// The request reader of a registered client, for its own thread.
inline request_reader& client_request_reader(client* c) {
  return record_of(c)->reader;
}
inline server_endpoint* endpoint_of(client_record* rec, int which) {
  return which == CLIENT_NOTIFICATION ? rec->pub.notification : rec->pub.request;
}

// A new record with copies of the two endpoints, or null when memory is
// exhausted. The registry's reference is its only one.
client_record* record_make(server_endpoint* request, server_endpoint* notification);
// Frees a record that was never registered.
void record_free(client_record* rec);

void record_hold(client_record* rec);
// Gives back one reference; the last one buries the record for its grace.
void record_release(client_record* rec);
// Frees the buried records whose grace is over: each release does, and the
// writers once a second, so that the records of the last clients to leave
// go too when nobody else leaves after them.
void records_sweep(void);

// Closes both connections once, after any send in progress on them, and
// drops what was queued. A connection its writer watches is taken out of the
// writer's epoll here; the writer gives back its hold when it next sweeps its
// list. A receive in progress keeps the request connection
// open, so that its descriptor number cannot be reused under it: the
// connection is only shut down here, which wakes the receive, and the
// receive closes it on its way out. abort resets the connections rather than
// letting the kernel deliver what it holds: for a peer that cannot keep up,
// whose buffers would otherwise stay full until it reads or times out.
void close_record(client_record* rec, bool abort);
