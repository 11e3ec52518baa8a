// What the launches started, as stop_server finds it: each thread of a
// launch (discovery, acceptor) listed under its argument, all of them
// watching one descriptor that becomes readable once a stop begins (one for
// all, as a server may have few to spare), and the client threads counted
// from before they start to their very end. Internal to the runtime.
#pragma once

// Lists a thread a launch is about to start, under key (the thread's
// argument); the stop descriptor is made with the first (readable at once
// when a stop is under way). 1, or 0 when no descriptor could be made.
int launched_add(const void* key);
// For the thread listed under key: its ticket, and in *fd the stop
// descriptor, valid until launched_end. -1 (and *fd -1) for a key not listed:
// a thread body run by hand, which no stop ends.
long launched_ticket(const void* key, int* fd);
// Takes key off the list when the thread did not start. Nothing for a key
// not listed.
void launched_remove(const void* key);
// Takes the thread off the list: its last step, once it has closed what it
// owns (its key may be freed memory by then). The last one listed closes the
// stop descriptor. Nothing for -1.
void launched_end(long ticket);

// Client threads, counted by whoever starts one before it starts, and by
// the thread itself as its very last step.
void client_thread_counted(void);
void client_thread_done(void);

// True on the runtime's own threads, which a stop waits for: a stop asked
// from one of them (a handler, the removal handler) would wait for itself.
extern thread_local bool on_runtime_thread;

// Ends the writer threads once no client is left, closing their descriptors;
// the next client starts them again.
void writers_stop(void);
