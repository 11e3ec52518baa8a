// Load program for the output queues: what one listener that stops reading
// costs the others, and how much memory a stalled client holds.
//
// Stalled listener: 64 clients listen on their notification connections and
// notify_all sends R broadcasts of a 1.5 KB event (the size of the event
// that froze every player before sends stopped waiting). In the healthy run
// all 64 read everything; in the stalled run one of them never reads, so the
// kernel's buffers fill, then the runtime queues for it until it passes a
// queue limit and is removed. Both runs time every call; the stalled run's
// rate is set against the healthy one's, over all R broadcasts and over the
// broadcasts made while the stalled client's queue held bytes. Every healthy
// listener must receive every broadcast whole.
//
// Memory: a child process (this program again, with --memory-child) starts
// a runtime of its own, connects N clients that never read, and sends each
// of them messages of its own (notify_client: nothing shared between the
// clients) until every one has been removed for passing its limit. The
// figure is its peak resident memory (VmHWM) less its resident memory before
// the first message, per client, against kHardQueueBytes + 1 MiB; once with
// 1.5 KB messages and once with the 59-byte move event, where the queue's
// per-message overhead weighs most.
//
// Usage: load_queues [--rounds R] [--repeat N] [--stalled N] [--port-base P]
// Defaults: R = 9000, 2 turns (the best of each kept), 4 stalled clients in
// the child, ports from 21800 on.

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/load_common.h"
#include "cmdline/cmdline.h"
#include "game/connection.h"
#include "game/output_queue.h"
#include "game/registry.h"

extern char** environ;

using namespace bench;

namespace {

constexpr const char* kUsage =
    "usage: load_queues [--rounds R] [--repeat N] [--stalled N] [--port-base P]\n"
    "  --rounds R     broadcasts per run, 100 to 1000000 (default 9000)\n"
    "  --repeat N     turns of the healthy and the stalled run, the best kept, 1 to 20\n"
    "                 (default 2)\n"
    "  --stalled N    clients that never read in the memory runs, 1 to 64 (default 4)\n"
    "  --port-base P  the first port tried for the runtime, 1024 to 65000 (default 21800)\n";

constexpr int kListeners = 64;
constexpr size_t kBigText = 1500;

// The event of a broadcast: a 1.5 KB text, or the 4-member move event.
void make_event(json_builder* event, bool big) {
  ini_encoder(event);
  if (big) {
    std::string text(kBigText, 'x');
    add_integer(event, "player", 3);
    add_string(event, "text", text.c_str());
  } else {
    add_integer(event, "player", 3);
    add_integer(event, "x", 12);
    add_integer(event, "y", 7);
    add_string(event, "event", "moved");
  }
}

size_t message_size(const json_builder* event) {
  char* text = json_encode(event);
  size_t n = strlen("POST move\n") + (text ? strlen(text) : 0) + 1;
  free(text);
  return n;
}

struct broadcast_result {
  std::vector<uint32_t> call_ns;  // each call's time
  int queued_from = -1;           // first call after which the stalled queue held bytes
  int removed_at = -1;            // the call after which the stalled client was gone
  size_t queued_peak = 0;         // most bytes queued for the stalled client
  uint64_t errors = 0;            // healthy listeners short of their bytes
  double deliver_seconds = 0;     // first timed call to the last byte the last reader read

  double delivered() const {
    return deliver_seconds > 0 ? static_cast<double>(call_ns.size()) / deliver_seconds : 0;
  }

  // Broadcasts per second over calls [from, to).
  double rate(int from, int to) const {
    double s = 0;
    for (int i = from; i < to && i < static_cast<int>(call_ns.size()); ++i) s += call_ns[i];
    return s > 0 ? (to - from) / (s / 1e9) : 0;
  }
};

// R broadcasts to kListeners runtime clients; with stalled, the last one
// never reads.
bool broadcasts(int port, int rounds, bool stalled, const json_builder* event, size_t size,
                broadcast_result* out) {
  std::vector<int> req, notif, ids;
  if (!connect_runtime(port, kListeners, &req, &notif, &ids)) {
    disconnect_runtime(&req, &notif, ids);
    return false;
  }
  int warm = std::max(1, rounds / 20);
  uint64_t expected = static_cast<uint64_t>(warm + rounds) * size;
  size_t readers = stalled ? kListeners - 1 : kListeners;
  std::vector<uint64_t> received(readers, 0);
  std::vector<steady::time_point> done(readers);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buffer(1 << 16);
      while (received[i] < expected) {
        ssize_t n = read(notif[i], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received[i] += static_cast<uint64_t>(n);
      }
      done[i] = steady::now();
    });
  }
  broadcast_result r;
  r.call_ns.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < warm; ++i) notify_all("POST", "move", event);
  int stalled_id = ids.back();
  steady::time_point start = steady::now();
  for (int i = 0; i < rounds; ++i) {
    steady::time_point t0 = steady::now();
    notify_all("POST", "move", event);
    r.call_ns.push_back(nanos(t0, steady::now()));
    if (!stalled || r.removed_at >= 0) continue;
    // Untimed: how the stalled client's queue stands.
    client* c = client_acquire(stalled_id);
    if (!c) {
      r.removed_at = i;
      continue;
    }
    size_t q = client_queued(c, CLIENT_NOTIFICATION);
    client_release(c);
    r.queued_peak = std::max(r.queued_peak, q);
    if (q > 0 && r.queued_from < 0) r.queued_from = i;
  }
  for (std::thread& t : threads) t.join();
  for (uint64_t got : received)
    if (got != expected) ++r.errors;
  steady::time_point last = start;
  for (steady::time_point t : done) last = std::max(last, t);
  r.deliver_seconds = since(start, last);
  disconnect_runtime(&req, &notif, ids);
  *out = std::move(r);
  return true;
}

// ---- memory, in a child ----

// The child: N stalled clients, messages to each until all are removed.
// Prints "rss_kb hwm_kb messages removed".
int memory_child(bool big, int n, int port_base) {
  signal(SIGPIPE, SIG_IGN);
  ini_server();
  int port = launch_runtime_from(port_base);
  if (port < 0) return 1;
  std::vector<int> req, notif, ids;
  if (!connect_runtime(port, n, &req, &notif, &ids)) return 1;
  json_builder event;
  make_event(&event, big);
  // Warm the paths once so that their first allocations are not counted.
  for (int cid : ids) {
    client* c = client_acquire(cid);
    if (c) notify_client(c, "POST", "move", &event);
    if (c) client_release(c);
  }
  long rss = status_kb("VmRSS");
  uint64_t messages = 0;
  int removed = 0;
  // Bounded: far more messages than the limits let any client queue.
  uint64_t bound = static_cast<uint64_t>(n) * 4 * (kHardQueueBytes / 40 + 1);
  while (removed < n && messages < bound) {
    removed = 0;
    for (int cid : ids) {
      client* c = client_acquire(cid);
      if (!c) {
        ++removed;
        continue;
      }
      notify_client(c, "POST", "move", &event);
      client_release(c);
      ++messages;
    }
  }
  long hwm = status_kb("VmHWM");
  clean_json_encoder(&event);
  printf("%ld %ld %llu %d\n", rss, hwm, static_cast<unsigned long long>(messages), removed);
  fflush(stdout);
  // The process ends with its runtime; the clients' ends close with it.
  _exit(0);
}

struct memory_result {
  long rss_kb = -1, hwm_kb = -1;
  unsigned long long messages = 0;
  int removed = 0;
};

bool run_memory_child(const char* self, bool big, int n, int port_base, memory_result* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string count = std::to_string(n), base = std::to_string(port_base);
  const char* args[] = {self,          "--memory-child", big ? "big" : "small",
                        count.c_str(), base.c_str(),     nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return false;
  }
  char line[256] = {0};
  size_t got = 0;
  for (;;) {
    ssize_t r = read(pipe_fds[0], line + got, sizeof line - 1 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (sscanf(line, "%ld %ld %llu %d", &out->rss_kb, &out->hwm_kb, &out->messages, &out->removed) !=
      4)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--memory-child") == 0) {
    return memory_child(strcmp(argv[2], "big") == 0, atoi(argv[3]), atoi(argv[4]));
  }
  int rounds = 9000;
  int repeat = 2;
  int stalled_clients = 4;
  int port_base = 21800;
  cmdline::parser p("load_queues", kUsage);
  p.integer("--rounds", 100, 1000000, rounds);
  p.integer("--repeat", 1, 20, repeat);
  p.integer("--stalled", 1, 64, stalled_clients);
  p.integer("--port-base", 1024, 65000, port_base);
  std::vector<std::string> words = p.parse_or_exit(argc, argv);
  if (!words.empty()) p.fail("unexpected argument: " + words[0]);
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit(4L * kListeners + 64);

  ini_server();
  int port = launch_runtime_from(port_base);
  if (port < 0) {
    fprintf(stderr, "load_queues: no free port pair from %d on\n", port_base);
    return 1;
  }
  json_builder event;
  make_event(&event, true);
  size_t size = message_size(&event);
  printf("runtime on 127.0.0.1:%d and %d\n", port, port + 1);
  printf("\nOne stalled listener among %d: %d broadcasts of %zu bytes per run, best of %d\n",
         kListeners, rounds, size, repeat);

  int failures = 0;
  broadcast_result healthy, stalled;
  for (int rep = 0; rep < repeat; ++rep) {
    broadcast_result h, s;
    if (!broadcasts(port, rounds, false, &event, size, &h) ||
        !broadcasts(port, rounds, true, &event, size, &s) || h.errors || s.errors) {
      ++failures;
    }
    if (h.delivered() > healthy.delivered()) healthy = std::move(h);
    if (s.delivered() > stalled.delivered()) stalled = std::move(s);
  }
  clean_json_encoder(&event);
  int from = stalled.queued_from >= 0 ? stalled.queued_from : rounds;
  int to = stalled.removed_at >= 0 ? stalled.removed_at : rounds;
  printf("%-26s %14s %14s %9s %9s\n", "broadcasts per second", "healthy", "stalled", "ratio",
         "errors");
  printf("%-26s %14.0f %14.0f %9.2f %9llu\n", "delivered, all", healthy.delivered(),
         stalled.delivered(), ratio(stalled.delivered(), healthy.delivered()),
         static_cast<unsigned long long>(healthy.errors + stalled.errors));
  printf("%-26s %14.0f %14.0f %9.2f\n", "calls, all", healthy.rate(0, rounds),
         stalled.rate(0, rounds), ratio(stalled.rate(0, rounds), healthy.rate(0, rounds)));
  if (from < to) {
    std::string window = "calls, queueing " + std::to_string(from) + "-" + std::to_string(to);
    printf("%-26s %14.0f %14.0f %9.2f\n", window.c_str(), healthy.rate(from, to),
           stalled.rate(from, to), ratio(stalled.rate(from, to), healthy.rate(from, to)));
  }
  if (stalled.removed_at >= 0) {
    printf("the stalled client was removed after broadcast %d, its queue at %.2f MiB at most\n",
           stalled.removed_at, stalled.queued_peak / 1048576.0);
  } else {
    printf("the stalled client was not removed within %d broadcasts (queue at %.2f MiB)\n", rounds,
           stalled.queued_peak / 1048576.0);
  }

  printf(
      "\nResident memory per stalled client (child process, %d clients that never read),\n"
      "against kHardQueueBytes + 1 MiB = %.0f MiB\n",
      stalled_clients, (kHardQueueBytes + (1u << 20)) / 1048576.0);
  printf("%-10s %12s %12s %14s %9s %9s\n", "message", "messages", "removed", "MiB per client",
         "x bound", "");
  for (bool big : {true, false}) {
    memory_result m;
    if (!run_memory_child(argv[0], big, stalled_clients, port + 2, &m) ||
        m.removed != stalled_clients) {
      ++failures;
      printf("%-10s the child failed (%d of %d removed)\n", big ? "1.5 KB" : "59 B", m.removed,
             stalled_clients);
      continue;
    }
    double per_client = (m.hwm_kb - m.rss_kb) / 1024.0 / stalled_clients;
    printf("%-10s %12llu %12d %14.2f %9.2f\n", big ? "1.5 KB" : "59 B", m.messages, m.removed,
           per_client, per_client / ((kHardQueueBytes + (1u << 20)) / 1048576.0));
  }

  if (failures) printf("\n%d run(s) had errors; their figures are not comparable\n", failures);
  return failures ? 1 : 0;
}
