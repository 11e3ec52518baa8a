// The writer threads: they write what the kernel did not take at once, and
// what the fan-out queued without writing, many messages to a system call;
// and they carry out departures.
//
// Connections are shared out among a few writer threads by client id; each
// thread keeps two lists of its connections: those scheduled (something was
// queued; write it now) and those watched (waiting, through epoll, for the
// kernel to have room). A scheduled or watched connection holds its record.
//
// Departures: whoever finds that a client must go (a failed write, a queue
// over its limits, found by a send, the fan-out or a writer) only marks it
// with remove_soon and hands it to its writer, which removes it once, at the
// end of its pass, with no lock of the caller's held. Nobody removes a client
// in the middle of a send, so no send has to let go of its locks to do it.
// A client whose queue stays over its soft limit is found by its writer's
// check once a second, for a peer that reads nothing and so gives no event.
// A client whose notification connection its peer closed has gone too (the
// runtime reads nothing there, so its end or an error is the only sign): its
// writer watches that connection for the end and hands the client over.
// Started on first use, ended by stop_server (game/lifecycle.h). Internal to
// the runtime.
#pragma once

#include <vector>

#include "game/output_queue.h"

struct client;

// Connections scheduled by one fan-out, handed to their writers at once so
// that each writer is woken once per fan-out, not once per connection.
struct schedule_batch {
  std::vector<outgoing*> by_writer[8];
  bool empty = true;
};

// How many writer threads start: one per two of the CPUs the calling thread
// may run on (its affinity, which a process's threads inherit), at least one,
// at most eight.
unsigned writers_wanted(void);

// Starts the writer threads if they are not running yet (they also start on
// first use): the acceptor starts them with its first client.
void writers_start(void);

// Adds o, which its caller has just marked scheduled under its inbox lock,
// to batch, holding its record. No lock held. False when no writer can run.
bool schedule(outgoing& o, schedule_batch& batch);
// Hands the batch's connections to their writers and wakes them; no lock held.
void submit(schedule_batch& batch);

// Starts watching o for room on fd; o's lock held. False when the writer
// cannot run.
bool watch(outgoing& o, int fd);

// Marks rec leaving and hands it to its writer, which removes it (resetting
// its connections) at the end of its pass. Its request connection is shut
// down for reading, so that a read waiting on it wakes. The caller holds one
// of rec's outgoing or inbox locks and has seen it not closed; any other
// lock of the caller's may be held too (a game's, for the fan-out). Later
// calls for the same record do nothing.
void remove_soon(client_record* rec);

// Watches c's notification connection for its peer's end, which hands c over
// to be removed; called once by the acceptor after registering c, held.
void watch_hangup(client* c);
