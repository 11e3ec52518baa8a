// What the launches started, as stop_server finds it: each thread of a
// launch (discovery, acceptor) listed under its argument with a descriptor
// that becomes readable once a stop begins, and the client threads counted
// from before they start to their very end. Internal to the runtime.
#pragma once

// Lists a thread a launch is about to start, under key (the thread's
// argument), with a new stop descriptor: readable at once when a stop is
// under way. 1, or 0 when no descriptor could be made.
int launched_add(const void* key);
// The stop descriptor of the thread listed under key, -1 for none (a thread
// body run by hand, which no stop ends).
int launched_stop_fd(const void* key);
// Takes key off the list and closes its descriptor, when the thread did not
// start. Nothing for a key not listed.
void launched_remove(const void* key);
// Takes the thread whose stop descriptor is stop_fd off the list and closes
// the descriptor: the thread's last step, once it has closed what it owns
// (its key may be freed memory by then). Nothing for -1.
void launched_end(int stop_fd);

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
