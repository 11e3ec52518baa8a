// The registry as the runtime's own threads use it: records held safely
// while clients are removed or the registry cleaned at the same moment, and
// the registered clients visited without a lookup each.
//
// Locks, in the order they may be taken (never the other way):
//   membership_lock  serialises registrations, removals and cleans, each of
//                    which builds the next live set outside registry_lock;
//   registry_lock    guards clist, id, the index by position, the current
//                    live set and every record's slot; held for constant work;
//   outgoing::lock   one per connection, held for a whole send or write on it;
//                    both of a record's are taken together (std::scoped_lock)
//                    only to close it, with its state_lock;
//   inbox_lock       one per connection, under its outgoing::lock or alone:
//                    the parts queued for the connection's next write;
//   state_lock       one per record: its readers and whether it is closed;
//   writer lock, grave_lock   leaves: nothing is taken while they are held.
// No lock of the runtime is held while a handler or the removal handler runs.
//
// Who touches what: the acceptor thread registers; a client's own thread
// reads its request connection and its request_reader, and removes it after
// three failures; any thread sends (the outgoing lock orders them); the
// writer threads write what was queued and carry out the departures handed
// to them (remove_soon, writer.h).
// Internal to the runtime.
#pragma once

struct client;
struct client_record;
struct server_endpoint;

// Like get_client, but the record is held: it stays valid until
// client_release, whatever happens to the registry meanwhile. Null when there
// is no such client.
client* client_acquire(int id);
// Registers a client as add_client does and, in *held, the record held as
// client_acquire would hold it, taken in the same step as the registration,
// so that a removal coming at once cannot leave the holder without it.
int add_client_held(server_endpoint* request, server_endpoint* notification, client** held);
// Gives back a record taken with client_acquire or add_client_held.
void client_release(client* c);

// The registered clients as they stand, for visiting all of them without a
// hold on each: the records stay valid until client_live_release. Never null.
struct client_live {
  int count;         // registered clients
  client** clients;  // in id order
};
const client_live* client_live_acquire(void);
void client_live_release(const client_live* live);
// One more hold on a visit, given back with its own client_live_release: for a
// thread that goes on with the visit's records after the visitor is done.
void client_live_hold(const client_live* live);
// The clients of ids, each null when no client is registered under it, in
// out[0, count), under one lookup of the registry; the records stay valid
// until client_live_release of the visit returned. *unknown (if given): how many
// ids never named a client, as opposed to one that has gone.
const client_live* client_resolve(const int* ids, int count, client** out, int* unknown);

// Body of the thread of a client that the acceptor registered: its argument
// is the record, held by add_client_held, whose hold the thread takes over.
// Serves the client as client_thread does, and calls the removal handler
// once it is gone, even when it was removed before the thread began.
void* held_client_thread(void* held);
// Tells the game that the client id has gone, with no runtime lock held: for
// a client that no thread of its own will ever serve.
void client_departed(int id);

// Takes rec out of the registry if it is still registered, then closes it
// (resetting the connections when abort). Any thread, no runtime lock held.
void remove_record(client_record* rec, bool abort);
// Removes c, as remove_client does for its id, if c is still registered; also
// right after a clean_clientlist, when its old id may name another client.
// A client handed over to its writer to be removed (remove_soon) is removed
// at once, its connections reset.
void client_remove(client* c);
// 1 once c has been removed (or the registry cleaned), or handed over to be
// removed, else 0.
int client_is_removed(client* c);
