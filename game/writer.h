// The writer threads: they write what the kernel did not take at once, and
// what the fan-out queued without writing, many messages to a system call.
//
// Connections are shared out among a few writer threads by client id; each
// thread keeps two lists of its connections: those scheduled (something was
// queued; write it now) and those watched (waiting, through epoll, for the
// kernel to have room). A client whose write fails, or whose queue stays over
// its limits (checked once a second for a peer that reads nothing and so gives
// no event), is removed.
//
// A scheduled or watched connection holds its record. The hold of a watched
// one is given back by its writer itself (retired), after it has handled the
// events it already took, so that no event can name a released record.
// Started on first use. Internal to the runtime.
#pragma once

#include <vector>

#include "game/output_queue.h"

// Connections scheduled by one fan-out, handed to their writers at once so
// that each writer is woken once per fan-out, not once per connection.
struct schedule_batch {
  std::vector<outgoing*> by_writer[8];
  bool empty = true;
};

// How many writer threads share the connections, at most 8; 0 when none
// could start. Starts them on first use.
unsigned writer_count(void);

// Marks o scheduled (holding its record) and adds it to batch; o's lock held,
// o neither scheduled, watched nor corked. False when no writer can run.
bool schedule(outgoing& o, schedule_batch& batch);
// Hands the batch's connections to their writers and wakes them; no lock held.
void submit(schedule_batch& batch);

// Starts watching o for room on fd; o's lock held. False when the writer
// cannot run.
bool watch(outgoing& o, int fd);
// Stops watching o; o's lock held. Its hold goes to the retired list unless
// the writer itself gives it back (by_writer).
void unwatch(outgoing& o, int fd, bool by_writer);
// Wakes o's writer, so that it gives back retired holds at once.
void wake_writer(const outgoing& o);
