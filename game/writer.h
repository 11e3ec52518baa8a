// The writer threads: they write what the kernel did not take at once, and
// queue and write what the fan-out handed them, many messages to a system
// call; and they carry out departures.
//
// A fan-out costs its caller (under a game's lock) a store per client and one
// hand-over per writer: each writer queues the fan-outs it was handed on its
// own clients' connections itself, at the start of its pass, so that those
// queues stay in its cache. It copies the pass's short texts once into one
// block and queues each client the runs of the block meant for it: one lock
// and a few parts a client a pass, however many fan-outs came. Under steady
// load a writer lets some time go by between passes, in proportion to the
// last one, so that each write carries more; a writer that found nothing to
// do, or whose fan-outs come further apart, writes the next one at once.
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
struct client_live;
struct client_record;
struct shared_text;

// Connections scheduled by one fan-out, handed to their writers at once so
// that each writer is woken once per fan-out, not once per connection.
struct schedule_batch {
  std::vector<outgoing*> by_writer[8];
  bool empty = true;
};

// How many writer threads start, from the CPUs the calling thread may run
// on (its affinity, which a process's threads inherit): one per CPU, at
// most eight.
unsigned writers_wanted(void);

// Starts the writer threads if they are not running yet (they also start on
// first use): the acceptor starts them with its first client.
void writers_start(void);

// Adds o, which its caller has just marked scheduled under its inbox lock,
// to batch, holding its record. No lock held. False when no writer can run.
bool schedule(outgoing& o, schedule_batch& batch);
// Hands the batch's connections to their writers and wakes them; no lock held.
void submit(schedule_batch& batch);

// The fan-out: queues text on one connection of c without writing it (the
// queue takes a hold on it, or uses one the caller took for it: held), and
// schedules the connection in batch for its writer, which writes everything
// queued on it in as few calls as it takes. Costs the inbox's lock and a few
// stores; the writers call it for the fan-outs handed to them (and the
// fan-out itself, when no writer can run). 1 when queued; 0 when a queue
// limit was passed and c has been removed; -1 when c had been removed before.
int client_queue(client* c, int connection, shared_text* text, schedule_batch& batch,
                 bool held = false);

// The same for several parts at once on c's notification connection, in
// their order, each with a hold the caller took for it: one lock and one
// scheduling for all. Made for a writer queueing its share of the fan-outs
// it was handed. 1 when queued (the holds are the queue's); 0 when a queue
// limit was passed and c has been removed, -1 when it had been removed
// before (the holds stay the caller's).
int client_queue_parts(client* c, const queued_part* parts, size_t count, schedule_batch& batch);

// The fan-out: hands text, for clients[0, count) (null ones passed over), to
// their writers, each of which queues it on its own clients' notification
// connections, in the order the fan-outs came, and writes them. The caller
// spends on each client only a store into its writer's share: the clients'
// queues are touched by their writer alone, so that no cache line moves
// between the fan-out's thread and the writers per client. The records stay
// valid through visit, which each writer holds until it has queued. Takes a
// hold on text for each client handed over; returns their number, 0 when no
// writer can run. No lock of the runtime held.
int fan_out_submit(client* const* clients, int count, shared_text* text, const client_live* visit);

// For a send on rec's notification connection: while its writer has
// fan-outs still to queue, text (one hold, which this takes over) goes
// behind them, through the writer, and true is returned; false when none
// waits (the send goes its usual way, text untouched). rec's outgoing lock
// held.
bool queue_behind_fan_outs(client_record* rec, shared_text* text);
// Whether queue_behind_fan_outs may take a send for rec now: a look
// without a lock, so that a send finds out cheaply that it need not make a
// text. A false answer is sure for every fan-out that came before.
bool fan_outs_pending(const client_record* rec);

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
