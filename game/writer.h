// The writer thread: writes every queue the kernel did not take at once,
// woken by epoll when such a connection has room, and removes a client whose
// queue stays over its limits (checked once a second for a peer that reads
// nothing and so gives no event).
//
// A watched connection holds its record; the hold is given back by the
// writer itself (retired), after it has handled the events it already took,
// so that no event can name a released record. Started on first use.
// Internal to the runtime.
#pragma once

#include "game/output_queue.h"

// Starts watching o for room on fd; o's lock held. False when the writer
// cannot run.
bool watch(outgoing& o, int fd);
// Stops watching o; o's lock held. Its hold goes to the retired list unless
// the writer itself gives it back (by_writer).
void unwatch(outgoing& o, int fd, bool by_writer);
// Wakes the writer, so that it gives back retired holds at once.
void wake_writer(void);
