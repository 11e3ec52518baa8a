#include "game/writer.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "game/client_record.h"
#include "game/lifecycle.h"
#include "game/registry.h"
#include "net/endpoint.h"
#include "support/clock.h"

namespace {

constexpr unsigned kMaxWriters = 8;
constexpr int kWriterTickMs = 1000;  // how often the soft limit is checked
// A writer writes each fan-out as it comes while that keeps it busy for
// less than its share of the time (busy_share): the writers together under
// kBusyCpus CPUs, each under kBusyShare. Past that it gathers: after each
// pass it lets a few times that pass go by (gather_factor, at most
// kMaxGatherNs), so that each write carries what queued meanwhile; a fan-out
// that comes further apart than that wait is still written at once. Most of
// a write's cost is the kernel's (and, on one machine, the wake-up of the
// reader), whatever it carries: so the CPU the writers spend follows the
// number of writes, and the delay the time between them. A light load gets
// the shortest delay for what writing at once costs, each fan-out written by
// all the writers at once. Under a heavy one the writers' waits are such
// that their writes together cost about kGatherCpus CPUs, what one thread
// writing every connection in turn does, however many writers there are
// (each busy a third of its time at most): the delay then goes with the
// number of connections over those CPUs. The bound keeps a long pass (a
// burst of large texts) from holding back the next ones for long. The
// choice to gather is made again every kLoadWindowNs from the passes of the
// window before; a gathering writer turns back when writing each of its
// fan-outs at once would have kept it busy for under kTurnBack of its share,
// so that it does not swing at the edge.
constexpr double kGatherFactor = 2;
constexpr double kGatherCpus = 1.0;
constexpr int64_t kMaxGatherNs = 10'000'000;
constexpr double kBusyShare = 0.5;
constexpr double kBusyCpus = 1.5;
constexpr double kTurnBack = 0.75;
constexpr int64_t kLoadWindowNs = 50'000'000;

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A notification handed to a writer, for clients[first, first + count) of its
// members list.
struct log_entry {
  shared_text* text;  // one hold per client
  // Holds the records; null for a single send, whose record is held itself.
  const client_live* visit;
  size_t first, count;
};

// What a writer keeps for its writes: the holds to give back after a pass,
// and room to put many short notifications together.
struct write_space {
  hold_returns returns;
  char bytes[64 * 1024];
};

struct writer_state {
  // Taken by its thread; made with the writer, so that a writer's memory is
  // all there once it has started.
  std::unique_ptr<write_space> space{new (std::nothrow) write_space};
  int epoll_fd = -1;
  int wake_fd = -1;
  // The notification connections of the writer's clients, watched for their
  // peer's end: nested in epoll_fd, so that a connection can be watched for
  // room there at the same time.
  int hangup_fd = -1;
  pthread_t thread{};
  std::atomic<bool> stop{false};        // end after the pass under way
  std::mutex lock;                      // guards ready, sleeping, watched and leaving
  std::vector<outgoing*> ready;         // scheduled connections, oldest first
  bool sleeping = true;                 // found ready empty: a submit must wake it
  std::vector<outgoing*> watched;       // every watched connection
  std::vector<client_record*> leaving;  // to remove at the end of the pass, each held
  // Fan-outs still to queue on the writer's connections, oldest first.
  std::vector<log_entry> log;
  std::vector<client*> members;
  bool distributing = false;  // queueing a log taken from here
  // log non-empty or distributing: a send on one of the writer's
  // notification connections goes behind them. Written under lock.
  std::atomic<bool> pending{false};
};

writer_state* writers[kMaxWriters];
// How many of writers[] run; published after them.
std::atomic<unsigned> writers_running{0};
// Whether the writers were started (even if none could run), until a stop;
// starts and stops under writers_lock.
std::atomic<bool> writers_started{false};
std::mutex writers_lock;

void* writer_thread(void* arg);

// Marks the hang-up set's event among the writer's own.
char hangup_tag;

}  // namespace

unsigned writers_wanted(void) {
  // The CPUs this process may run on, not the machine's: a server given a
  // few cores of a shared machine gets writers for those.
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&set))
                       : std::thread::hardware_concurrency();
  // One writer per CPU: a fan-out's connections are written by that many
  // threads at once. Under load they gather so that together they stay
  // about one thread's work, however many they are.
  return std::clamp(cores, 1u, kMaxWriters);
}

namespace {

writer_state* start_writer() {
  auto* w = new (std::nothrow) writer_state;
  if (!w) return nullptr;
  if (!w->space) {
    delete w;
    return nullptr;
  }
  w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w->hangup_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up
  epoll_event hangups{};
  hangups.events = EPOLLIN;
  hangups.data.ptr = &hangup_tag;
  // Joined by writers_stop.
  if (w->epoll_fd < 0 || w->wake_fd < 0 || w->hangup_fd < 0 ||
      epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &ev) != 0 ||
      epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->hangup_fd, &hangups) != 0 ||
      pthread_create(&w->thread, nullptr, writer_thread, w) != 0) {
    if (w->epoll_fd >= 0) close(w->epoll_fd);
    if (w->wake_fd >= 0) close(w->wake_fd);
    if (w->hangup_fd >= 0) close(w->hangup_fd);
    delete w;
    return nullptr;
  }
  pthread_setname_np(w->thread, "writer");
  return w;
}

// The writers, started on first use; a connection given to a writer that
// could not start goes to the first one. Null when none runs.
writer_state* writer(unsigned k);

// Which writer writes rec's connections: shared out by id.
unsigned writer_index(const client_record* rec) {
  writer(0);
  unsigned running = writers_running.load(std::memory_order_acquire);
  if (running == 0) running = 1;
  return static_cast<unsigned>(rec->pub.id) % running;
}

writer_state* writer_of(const client_record* rec) {
  return writer(writer_index(rec));
}

void start_writers() {
  std::lock_guard<std::mutex> guard(writers_lock);
  if (writers_started.load(std::memory_order_relaxed)) return;
  unsigned wanted = writers_wanted();
  unsigned started = 0;
  while (started < wanted && (writers[started] = start_writer())) ++started;
  writers_running.store(started, std::memory_order_release);
  writers_started.store(true, std::memory_order_release);
}

writer_state* writer(unsigned k) {
  if (!writers_started.load(std::memory_order_acquire)) start_writers();
  unsigned running = writers_running.load(std::memory_order_acquire);
  if (running == 0) return nullptr;
  return writers[k < running ? k : 0];
}

void wake(writer_state* w) {
  uint64_t one = 1;
  ssize_t n = write(w->wake_fd, &one, sizeof one);
  (void)n;  // a full counter wakes the writer all the same
}

// Stops watching o, which its writer has drained; o's lock held.
void unwatch(outgoing& o, int fd) {
  writer_state* w = writer_of(o.owner);
  o.watched = false;
  epoll_ctl(w->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> guard(w->lock);
  outgoing* last = w->watched.back();
  w->watched[o.watch_index] = last;
  last->watch_index = o.watch_index;
  w->watched.pop_back();
}

// Writes what o's connection takes now: after a fan-out scheduled it
// (scheduled) or when the kernel has room (watched). Gives back o's hold once
// drained; hands its client over to be removed when the write fails or the
// queue stays over its limits.
void write_connection(outgoing* o, bool scheduled, write_space& space) {
  client_record* rec = o->owner;
  int err = 0;
  bool give_back = scheduled;  // a scheduled connection's hold is this call's
  {
    std::lock_guard<std::mutex> guard(o->lock);
    // What the fan-out left goes to the end of the queue, all of it written
    // in the calls below.
    take_inbox(*o);
    bool write = !record_gone(rec) && !o->corked && (scheduled ? !o->watched : o->watched);
    if (write) {
      int fd = endpoint_of(rec, o->which)->conn_fd;
      flush_result result = flush(*o, fd, &err, &space.returns, space.bytes, sizeof space.bytes);
      if (result == flush_result::drained) {
        if (o->watched) {
          unwatch(*o, fd);
          give_back = true;
        }
        o->soft_since = 0;
      } else if (result == flush_result::failed ||
                 (result == flush_result::more &&
                  (over_limit(*o, clock_ms()) || (!o->watched && !watch(*o, fd))))) {
        remove_soon(rec);
      }
    }
    if (!o->queue.empty()) o->queue.keep_own_bytes();
  }
  if (err != 0) tcp_send_failed(err);
  if (give_back) record_release(rec);
}

// Texts of fan-outs this long or longer are queued as they are, not copied
// into a pass's block.
constexpr size_t kOwnTextBytes = 4096;

// Stamps of the writers' passes, one per pass, so that a connection's share
// of a pass is known by its stamp (outgoing::share_pass).
std::atomic<uint64_t> pass_stamps{0};

// A run of a pass's texts for one connection, as it will be queued, and the
// next run of the same connection at index next (-1: none).
struct share_run {
  queued_part part;
  int next;
};

// What distribute keeps from pass to pass.
struct distribution {
  std::vector<std::pair<shared_text*, size_t>> where;  // each entry's text and offset
  std::vector<share_run> runs;
  std::vector<outgoing*> touched;  // the connections with a share, each once
  std::vector<queued_part> parts;
};

// Adds text[start, end) to o's share of the pass: to its last run when the
// two lie one after the other in the same text, else as a run of its own.
// Returns whether a run was added.
bool add_to_share(outgoing& o, uint64_t stamp, shared_text* text, size_t start, size_t end,
                  distribution& d) {
  if (o.share_pass != stamp) {
    o.share_pass = stamp;
    o.share_first = -1;
    o.share_last = -1;
    d.touched.push_back(&o);
  } else {
    queued_part& last = d.runs[static_cast<size_t>(o.share_last)].part;
    if (last.text == text && last.end == start) {
      last.end = end;
      return false;
    }
  }
  int index = static_cast<int>(d.runs.size());
  d.runs.push_back({{text, start, end, false}, -1});
  if (o.share_last >= 0)
    d.runs[static_cast<size_t>(o.share_last)].next = index;
  else
    o.share_first = index;
  o.share_last = index;
  return true;
}

// Queues the entries of a log on the writer's connections, in order, and
// schedules each connection once in batch; gives back the holds of the
// entries. The pass's short texts are copied once into one block, one after
// the other, and each connection is given the runs of that block its
// fan-outs name: a client that got every fan-out of the pass but its own
// moves gets a few parts whatever the number of fan-outs, and its writer
// writes them with as many pieces. So each client costs its writer a lock
// and a few stores a pass, not a fan-out.
void distribute(std::vector<log_entry>& log, std::vector<client*>& members, schedule_batch& batch,
                distribution& d) {
  size_t block_bytes = 0, in_block = 0;
  for (const log_entry& e : log) {
    if (e.text->size >= kOwnTextBytes) continue;
    block_bytes += e.text->size;
    ++in_block;
  }
  // Without a block (one text, or no memory) each text is queued as it is.
  shared_text* block = in_block > 1 ? shared_text_make(block_bytes) : nullptr;
  d.where.clear();
  size_t at = 0;
  for (const log_entry& e : log) {
    if (block && e.text->size < kOwnTextBytes) {
      std::memcpy(block->data + at, e.text->data, e.text->size);
      d.where.emplace_back(block, at);
      at += e.text->size;
    } else {
      d.where.emplace_back(e.text, 0);
    }
  }
  uint64_t stamp = pass_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  d.runs.clear();
  d.touched.clear();
  uint32_t block_runs = 0;
  for (size_t e = 0; e < log.size(); ++e) {
    auto [text, start] = d.where[e];
    size_t end = start + log[e].text->size;
    for (size_t k = log[e].first; k < log[e].first + log[e].count; ++k) {
      // A text queued as it is uses the hold the fan-out took for the client.
      if (add_to_share(record_of(members[k])->out[CLIENT_NOTIFICATION], stamp, text, start, end,
                       d) &&
          text == block)
        ++block_runs;
    }
  }
  // Every hold on the block taken before any can be given back.
  if (block) block->refs.fetch_add(block_runs, std::memory_order_relaxed);
  for (outgoing* o : d.touched) {
    d.parts.clear();
    for (int r = o->share_first; r >= 0; r = d.runs[static_cast<size_t>(r)].next)
      d.parts.push_back(d.runs[static_cast<size_t>(r)].part);
    if (client_queue_parts(&o->owner->pub, d.parts.data(), d.parts.size(), batch) != 1)
      for (const queued_part& part : d.parts) shared_text_release(part.text);
  }
  for (size_t e = 0; e < log.size(); ++e) {
    // A text copied into the block gives back the holds taken for its clients.
    if (d.where[e].first == block) shared_text_release_many(log[e].text, log[e].count);
    if (log[e].visit)
      client_live_release(log[e].visit);
    else
      record_release(record_of(members[log[e].first]));
  }
  shared_text_release(block);
  log.clear();
  members.clear();
}

// Once a second: a peer that reads nothing gives no event, so the age of
// each watched queue is checked here; and the holds of watched connections
// whose client has been removed meanwhile are given back.
void check_watched(writer_state* w, std::vector<outgoing*>& scan) {
  int64_t now = clock_ms();
  {
    std::lock_guard<std::mutex> guard(w->lock);
    scan = w->watched;
  }
  for (outgoing* o : scan) {
    bool closed;
    {
      std::lock_guard<std::mutex> guard(o->lock);
      if (!o->watched) continue;
      closed = o->owner->closed;
      if (closed) {
        // Out of the epoll already (close_record); out of the list now.
        o->watched = false;
        std::lock_guard<std::mutex> list(w->lock);
        outgoing* last = w->watched.back();
        w->watched[o->watch_index] = last;
        last->watch_index = o->watch_index;
        w->watched.pop_back();
      } else if (!o->owner->leaving.load(std::memory_order_acquire) && over_limit(*o, now)) {
        remove_soon(o->owner);
      }
    }
    if (closed) record_release(o->owner);
  }
  scan.clear();
}

// Hands over the clients whose notification connection its peer has closed
// or reset. An event names the client by id and descriptor, so that one left
// over from a client already gone touches nothing.
void handle_hangups(writer_state* w) {
  epoll_event events[64];
  int n;
  do {
    n = epoll_wait(w->hangup_fd, events, 64, 0);
    for (int k = 0; k < n; ++k) {
      int id = static_cast<int>(events[k].data.u64 >> 32);
      int fd = static_cast<int>(events[k].data.u64 & 0xffffffffu);
      client* c = client_acquire(id);
      if (!c) continue;
      client_record* rec = record_of(c);
      {
        outgoing& o = rec->out[CLIENT_NOTIFICATION];
        std::lock_guard<std::mutex> guard(o.lock);
        if (!rec->closed && endpoint_of(rec, CLIENT_NOTIFICATION)->conn_fd == fd) remove_soon(rec);
      }
      client_release(c);
    }
  } while (n == 64);
}

// Removes the clients handed over since the last pass, each once.
void carry_out_departures(writer_state* w, std::vector<client_record*>& leaving) {
  {
    std::lock_guard<std::mutex> guard(w->lock);
    leaving.swap(w->leaving);
  }
  for (client_record* rec : leaving) {
    remove_record(rec, true);
    record_release(rec);
  }
  leaving.clear();
}

// What a writer thread keeps from pass to pass, so that a pass allocates
// nothing once the vectors have grown.
struct writer_scratch {
  std::vector<outgoing*> ready, scan;
  std::vector<client_record*> leaving;
  std::vector<log_entry> log;
  std::vector<client*> members;
  schedule_batch batch;
  distribution shares;
  int64_t last_pass_end = 0, last_pass_length = 0;  // of the last pass that wrote, in now_ns
  // The load of the window so far: the time its passes took, or for a
  // gathering writer what they would have taken had each of their fan-outs
  // been written on its own.
  int64_t window_start = 0, window_load = 0;
  bool gathering = false;
  std::unique_ptr<write_space> space;
};

// How many times its last pass a gathering writer lets go by: n writers
// each busy for 1 / (1 + factor) of the time are kGatherCpus together.
double gather_factor() {
  double running = writers_running.load(std::memory_order_relaxed);
  return std::max(kGatherFactor, running / kGatherCpus - 1);
}

// The share of its time past which a writer gathers.
double busy_share() {
  double running = std::max(1u, writers_running.load(std::memory_order_relaxed));
  return std::min(kBusyShare, kBusyCpus / running);
}

// How long a gathering writer lets go by after its last pass.
int64_t gather_wait(const writer_scratch& s) {
  double wait = static_cast<double>(s.last_pass_length) * gather_factor();
  return std::min(static_cast<int64_t>(wait), kMaxGatherNs);
}

// Counts a pass that wrote into the window, and at the window's end
// decides whether the writer gathers in the next one.
void weigh_load(writer_scratch& s, int64_t end, size_t fan_outs) {
  size_t alone = s.gathering ? std::max<size_t>(fan_outs, 1) : 1;
  s.window_load += s.last_pass_length * static_cast<int64_t>(alone);
  int64_t span = end - s.window_start;
  if (span < kLoadWindowNs) return;
  double share = static_cast<double>(s.window_load) / static_cast<double>(span);
  s.gathering = share > busy_share() * (s.gathering ? kTurnBack : 1.0);
  s.window_start = end;
  s.window_load = 0;
}

// Waits for events until the next pass is due (pass_due, in now_ns), or
// for a fan-out to wake it (pass_due 0, at most a tick), and handles them:
// hang-ups, room on watched connections, the wake-up itself.
void wait_and_handle(writer_state* w, int64_t pass_due, writer_scratch& s) {
  epoll_event events[64];
  int n;
  if (pass_due == 0) {
    n = epoll_wait(w->epoll_fd, events, 64, kWriterTickMs);
  } else {
    int64_t left = std::max<int64_t>(pass_due - now_ns(), 0);
    timespec wait{static_cast<time_t>(left / 1'000'000'000),
                  static_cast<long>(left % 1'000'000'000)};
    n = epoll_pwait2(w->epoll_fd, events, 64, &wait, nullptr);
  }
  for (int k = 0; k < n; ++k) {
    if (events[k].data.ptr == &hangup_tag) {
      handle_hangups(w);
      continue;
    }
    auto* o = static_cast<outgoing*>(events[k].data.ptr);
    if (o) {
      write_connection(o, false, *s.space);
    } else {
      uint64_t count;
      ssize_t r = read(w->wake_fd, &count, sizeof count);
      (void)r;
    }
  }
}

// One pass: the fan-outs handed over first, which schedule their
// connections here, then the scheduled connections, one call each for
// whatever they hold. Returns when the next pass is due: 0 for a writer
// that found nothing to write, wrote a lone fan-out or is not gathering,
// which sleeps until a fan-out wakes it; for a gathering one that wrote
// several, some time in proportion to this pass, so that under load each
// write carries more and the passes cost less, however many fan-outs came.
int64_t writer_pass(writer_state* w, writer_scratch& s) {
  int64_t start = now_ns();
  {
    std::lock_guard<std::mutex> guard(w->lock);
    s.log.swap(w->log);
    s.members.swap(w->members);
    w->distributing = !s.log.empty();
  }
  // Fan-outs that come one at a time, further apart than the wait would
  // be, gain nothing from it: the next one is written as it comes.
  size_t fan_outs = s.log.size();
  bool steady = s.gathering && (fan_outs > 1 || start - s.last_pass_end < gather_wait(s));
  if (!s.log.empty()) {
    distribute(s.log, s.members, s.batch, s.shares);
    submit(s.batch);
  }
  bool more;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    w->distributing = false;
    more = !w->log.empty();
    w->pending.store(more, std::memory_order_release);
    s.ready.swap(w->ready);
    // From here a fan-out wakes it; one while it writes does not, unless
    // it is to write the next one at once.
    if ((s.ready.empty() || !steady) && !more) w->sleeping = true;
  }
  if (s.ready.empty()) return more ? start : 0;  // fan-outs came meanwhile: at once
  for (outgoing* o : s.ready) write_connection(o, true, *s.space);
  s.ready.clear();
  int64_t end = now_ns();
  s.last_pass_end = end;
  s.last_pass_length = end - start;
  weigh_load(s, end, fan_outs);
  if (!steady) return more ? start : 0;
  return end + gather_wait(s);
}

// At the stop, every client gone: the fan-outs and scheduled connections
// left are written out (to nobody) so that their holds go back, and so are
// the holds of the connections still watched (their clients are closed, out
// of the epoll).
void writer_finish(writer_state* w, writer_scratch& s) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(w->lock);
      s.log.swap(w->log);
      s.members.swap(w->members);
    }
    distribute(s.log, s.members, s.batch, s.shares);
    submit(s.batch);
    {
      std::lock_guard<std::mutex> guard(w->lock);
      s.ready.swap(w->ready);
      w->pending.store(!w->log.empty(), std::memory_order_release);
    }
    if (s.ready.empty()) break;
    for (outgoing* o : s.ready) write_connection(o, true, *s.space);
    s.ready.clear();
  }
  s.space->returns.give_back();
  std::vector<outgoing*> watched;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    watched.swap(w->watched);
  }
  for (outgoing* o : watched) {
    {
      std::lock_guard<std::mutex> guard(o->lock);
      o->watched = false;
    }
    record_release(o->owner);
  }
}

void* writer_thread(void* arg) {
  auto* w = static_cast<writer_state*>(arg);
  writer_scratch s;
  s.space = std::move(w->space);
  int64_t next_tick = clock_ms() + kWriterTickMs;
  // When the next pass is due while the load goes on; 0 when the writer
  // waits for a fan-out to wake it.
  int64_t pass_due = 0;
  for (;;) {
    wait_and_handle(w, pass_due, s);
    bool stopping = w->stop.load(std::memory_order_acquire);
    if (pass_due == 0 || stopping || now_ns() >= pass_due) pass_due = writer_pass(w, s);
    int64_t now = clock_ms();
    if (now >= next_tick) {
      next_tick = now + kWriterTickMs;
      check_watched(w, s.scan);
      records_sweep();
    }
    s.space->returns.give_back();
    carry_out_departures(w, s.leaving);
    if (stopping) break;
  }
  writer_finish(w, s);
  return nullptr;
}

}  // namespace

void writers_start(void) {
  writer(0);
}

void writers_stop(void) {
  std::lock_guard<std::mutex> guard(writers_lock);
  unsigned running = writers_running.exchange(0, std::memory_order_acq_rel);
  for (unsigned k = 0; k < running; ++k) {
    writer_state* w = writers[k];
    w->stop.store(true, std::memory_order_release);
    wake(w);
    pthread_join(w->thread, nullptr);
    close(w->epoll_fd);
    close(w->wake_fd);
    close(w->hangup_fd);
    delete w;
    writers[k] = nullptr;
  }
  writers_started.store(false, std::memory_order_release);
}

bool schedule(outgoing& o, schedule_batch& batch) {
  unsigned k = writer_index(o.owner);
  if (!writer(k)) return false;
  record_hold(o.owner);
  batch.by_writer[k].push_back(&o);
  batch.empty = false;
  return true;
}

int fan_out_submit(client* const* clients, int count, shared_text* text, const client_live* visit) {
  if (!writer(0)) return 0;
  thread_local std::vector<client*> share[kMaxWriters];
  unsigned running = writers_running.load(std::memory_order_acquire);
  if (running == 0) return 0;
  int handed = 0;
  for (int k = 0; k < count; ++k) {
    if (!clients[k]) continue;
    share[static_cast<unsigned>(clients[k]->id) % running].push_back(clients[k]);
    ++handed;
  }
  // Every hold taken before any writer can give one back.
  text->refs.fetch_add(static_cast<uint32_t>(handed), std::memory_order_relaxed);
  for (unsigned k = 0; k < running; ++k) {
    std::vector<client*>& mine = share[k];
    if (mine.empty()) continue;
    writer_state* w = writers[k];
    client_live_hold(visit);
    bool asleep;
    {
      std::lock_guard<std::mutex> guard(w->lock);
      w->log.push_back({text, visit, w->members.size(), mine.size()});
      w->members.insert(w->members.end(), mine.begin(), mine.end());
      w->pending.store(true, std::memory_order_release);
      asleep = w->sleeping;
      w->sleeping = false;
    }
    if (asleep) wake(w);
    mine.clear();
  }
  return handed;
}

bool fan_outs_pending(const client_record* rec) {
  if (!writer(0)) return false;
  unsigned running = writers_running.load(std::memory_order_acquire);
  if (running == 0) return false;
  return writers[static_cast<unsigned>(rec->pub.id) % running]->pending.load(
      std::memory_order_acquire);
}

bool queue_behind_fan_outs(client_record* rec, shared_text* text) {
  writer_state* w = writer_of(rec);
  if (!w) return false;
  bool asleep;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->log.empty() && !w->distributing) return false;
    record_hold(rec);
    w->log.push_back({text, nullptr, w->members.size(), 1});
    w->members.push_back(&rec->pub);
    w->pending.store(true, std::memory_order_release);
    asleep = w->sleeping;
    w->sleeping = false;
  }
  if (asleep) wake(w);
  return true;
}

void submit(schedule_batch& batch) {
  if (batch.empty) return;
  for (unsigned k = 0; k < kMaxWriters; ++k) {
    std::vector<outgoing*>& list = batch.by_writer[k];
    if (list.empty()) continue;
    writer_state* w = writer(k);
    bool asleep;
    {
      std::lock_guard<std::mutex> guard(w->lock);
      asleep = w->sleeping;
      w->sleeping = false;
      w->ready.insert(w->ready.end(), list.begin(), list.end());
    }
    // A writer that has not found its list empty since it was last woken
    // will take these with its next swap: one wake-up per idle spell.
    if (asleep) wake(w);
    list.clear();
  }
  batch.empty = true;
}

bool watch(outgoing& o, int fd) {
  writer_state* w = writer_of(o.owner);
  if (!w) return false;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = &o;
  if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  record_hold(o.owner);
  o.watched = true;
  o.watch_epoll = w->epoll_fd;
  std::lock_guard<std::mutex> guard(w->lock);
  o.watch_index = w->watched.size();
  w->watched.push_back(&o);
  return true;
}

void remove_soon(client_record* rec) {
  if (rec->leaving.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes the client's thread if it waits for a request; nothing reaches the
  // peer.
  shutdown(rec->pub.request->conn_fd, SHUT_RD);
  writer_state* w = writer_of(rec);
  // Without a writer the client's own thread, woken, removes it.
  if (!w) return;
  record_hold(rec);
  {
    std::lock_guard<std::mutex> guard(w->lock);
    w->leaving.push_back(rec);
  }
  wake(w);
}

void watch_hangup(client* c) {
  client_record* rec = record_of(c);
  writer_state* w = writer_of(rec);
  if (!w) return;
  outgoing& o = rec->out[CLIENT_NOTIFICATION];
  // Under the connection's lock, so that a removal cannot close it (and its
  // descriptor be taken by another client) before it is in the set.
  std::lock_guard<std::mutex> guard(o.lock);
  if (rec->closed) return;
  int fd = endpoint_of(rec, CLIENT_NOTIFICATION)->conn_fd;
  epoll_event ev{};
  // Edge-triggered: one event for the end, however long the descriptor stays
  // open after it; its close takes it out of the set.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 =
      static_cast<uint64_t>(static_cast<uint32_t>(rec->pub.id)) << 32 | static_cast<uint32_t>(fd);
  epoll_ctl(w->hangup_fd, EPOLL_CTL_ADD, fd, &ev);
}

int client_queue(client* c, int connection, shared_text* text, schedule_batch& batch, bool held) {
  client_record* rec = record_of(c);
  outgoing& o = rec->out[connection == CLIENT_NOTIFICATION ? CLIENT_NOTIFICATION : CLIENT_REQUEST];
  {
    std::lock_guard<std::mutex> guard(o.inbox_lock);
    if (record_gone(rec)) return -1;
    // The hard limit here; the soft one is the writer's, which sees the
    // queue stay long.
    if (inbox_over_limit(o, text->size, 0)) {
      remove_soon(rec);
      return 0;
    }
    if (!held) shared_text_hold(text);
    leave_in_inbox(o, text);
    if (o.scheduled) return 1;
    o.scheduled = true;
  }
  // Handed to its writer after the inbox's lock, which stays a leaf.
  if (schedule(o, batch)) return 1;
  // No writer can run: the part left in the inbox goes with the queue; a
  // hold the caller took for it is the caller's to give back.
  if (held) shared_text_hold(text);
  {
    std::lock_guard<std::mutex> guard(o.inbox_lock);
    if (!record_gone(rec)) remove_soon(rec);
  }
  return 0;
}

int client_queue_parts(client* c, const queued_part* parts, size_t count, schedule_batch& batch) {
  client_record* rec = record_of(c);
  outgoing& o = rec->out[CLIENT_NOTIFICATION];
  {
    std::lock_guard<std::mutex> guard(o.inbox_lock);
    if (record_gone(rec)) return -1;
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) bytes += parts[k].end - parts[k].offset;
    if (inbox_over_limit(o, bytes, 0, count)) {
      remove_soon(rec);
      return 0;
    }
    o.inbox.insert(o.inbox.end(), parts, parts + count);
    o.inbox_parts.store(o.inbox.size(), std::memory_order_release);
    o.inbox_bytes += bytes;
    if (o.scheduled) return 1;
    o.scheduled = true;
  }
  if (schedule(o, batch)) return 1;
  // Only a writer calls this: one runs.
  std::lock_guard<std::mutex> guard(o.inbox_lock);
  if (!record_gone(rec)) remove_soon(rec);
  return 0;
}
