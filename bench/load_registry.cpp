// Load program for the registry: notify_all to 16 listeners on a fresh
// server, and again after 40,000 clients have come and gone, in one run.
//
// The 16 listeners are real clients of the runtime's server, connected over
// 127.0.0.1 for the whole run. The departed clients are registered with
// add_client and removed with remove_client, in batches of 100 (so that some
// are registered together), each holding two socketpair connections: the
// registry's work without the cost of 80,000 TCP connections. Between the
// two measurements the allocator's bytes in use (mallinfo2) and the resident
// memory are read, once every departed client has been let go; their growth
// over the departed clients is the memory each one leaves behind (its slot
// and its index entry, by design).
//
// Usage: load_registry [--departed N] [--rounds R] [--repeat N] [--port-base P]
// Defaults: 40,000 departed, 2000 calls per run, best of 3 runs on each side,
// ports from 22000 on.

#include <malloc.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/load_common.h"
#include "cmdline/cmdline.h"
#include "game/connection.h"
#include "game/registry.h"
#include "net/server_tcp.h"

using namespace bench;

namespace {

constexpr const char* kUsage =
    "usage: load_registry [--departed N] [--rounds R] [--repeat N] [--port-base P]\n"
    "  --departed N   clients that come and go before the second measure, 0 to 10000000\n"
    "                 (default 40000)\n"
    "  --rounds R     notify_all calls per run, 10 to 1000000 (default 2000)\n"
    "  --repeat N     runs on each side, the best kept, 1 to 20 (default 3)\n"
    "  --port-base P  the first port tried for the runtime, 1024 to 65000 (default 22000)\n";

constexpr int kListeners = 16;
constexpr int kBatch = 100;

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Registers and removes n clients, kBatch at a time. False if one could not
// be had.
bool come_and_go(int n) {
  server_endpoint* request = server_create_tcp();
  server_endpoint* notification = server_create_tcp();
  if (!request || !notification) return false;
  bool ok = true;
  std::vector<int> ids, peers;
  for (int done = 0; ok && done < n;) {
    int batch = std::min(kBatch, n - done);
    for (int i = 0; i < batch; ++i) {
      int a[2], b[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0) {
        ok = false;
        break;
      }
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
        close(a[0]);
        close(a[1]);
        ok = false;
        break;
      }
      request->conn_fd = a[0];
      notification->conn_fd = b[0];
      int cid = add_client(request, notification);
      peers.push_back(a[1]);
      peers.push_back(b[1]);
      if (cid < 0) {
        close(a[0]);
        close(b[0]);
        ok = false;
        break;
      }
      ids.push_back(cid);
    }
    // Removing closes the client's ends; the other ends are ours.
    for (int cid : ids) remove_client(cid);
    done += static_cast<int>(ids.size());
    ids.clear();
    close_all(peers);
  }
  for (server_endpoint* e : {request, notification}) {
    e->conn_fd = -1;
    server_close(e);
  }
  return ok;
}

// The best of `repeat` runs of R calls of notify_all to the listeners.
bool measure(const std::vector<int>& listeners, int rounds, int repeat, size_t size,
             const json_builder* event, notify_result* best) {
  bool ok = true;
  for (int rep = 0; rep < repeat; ++rep) {
    notify_result r = drive_notifications(listeners, rounds, size,
                                          [&] { return notify_all("POST", "move", event) == 1; });
    if (r.errors) ok = false;
    if (r.send_seconds > 0 && (best->send_seconds == 0 || r.send_seconds < best->send_seconds))
      *best = std::move(r);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int departed = 40000;
  int rounds = 2000;
  int repeat = 3;
  int port_base = 22000;
  cmdline::parser p("load_registry", kUsage);
  p.integer("--departed", 0, 10000000, departed);
  p.integer("--rounds", 10, 1000000, rounds);
  p.integer("--repeat", 1, 20, repeat);
  p.integer("--port-base", 1024, 65000, port_base);
  std::vector<std::string> words = p.parse_or_exit(argc, argv);
  if (!words.empty()) p.fail("unexpected argument: " + words[0]);
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit(4L * (kListeners + kBatch) + 64);

  ini_server();
  int port = launch_runtime_from(port_base);
  if (port < 0) {
    fprintf(stderr, "load_registry: no free port pair from %d on\n", port_base);
    return 1;
  }
  std::vector<int> req, notif, ids;
  if (!connect_runtime(port, kListeners, &req, &notif, &ids)) return 1;

  json_builder event;
  ini_encoder(&event);
  add_integer(&event, "player", 3);
  add_integer(&event, "x", 12);
  add_integer(&event, "y", 7);
  add_string(&event, "event", "moved");
  char* text = json_encode(&event);
  size_t size = strlen("POST move\n") + strlen(text) + 1;
  free(text);

  printf("runtime on 127.0.0.1:%d and %d\n", port, port + 1);
  printf(
      "\nnotify_all to %d listeners, %d calls per run, best of %d, before and after %d "
      "clients came and went\n",
      kListeners, rounds, repeat, departed);
  int failures = 0;
  notify_result warm_up, fresh, after;
  // A first run, not counted, so that the fresh side does not pay for
  // warming up what both use.
  if (!measure(notif, rounds, 1, size, &event, &warm_up)) ++failures;
  if (!measure(notif, rounds, repeat, size, &event, &fresh)) ++failures;

  size_t heap_before = heap_in_use();
  long rss_before = status_kb("VmRSS");
  steady::time_point t0 = steady::now();
  if (!come_and_go(departed)) ++failures;
  double churn_seconds = since(t0, steady::now());
  // The registry releases a record a second after nobody holds it; one more
  // departure after that lets the earlier ones go.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  if (!come_and_go(1)) ++failures;
  size_t heap_after = heap_in_use();
  long rss_after = status_kb("VmRSS");

  if (!measure(notif, rounds, repeat, size, &event, &after)) ++failures;
  printf("%9s  %-8s %12s %12s %9s %9s %9s %7s\n", "listeners", "registry", "sent/s", "delivered/s",
         "p50 us", "p99 us", "p99.9 us", "errors");
  print_notify(kListeners, "fresh", fresh);
  print_notify(kListeners, "departed", after);
  print_notify_ratio(kListeners, after, fresh);
  const client_live* live = client_live_acquire();
  printf("(ratio: after the departures over fresh; slots %d, registered %d)\n", get_number_client(),
         live->count);
  client_live_release(live);

  double per = departed > 0 ? (static_cast<double>(heap_after) - heap_before) / departed : 0;
  printf("\n%d clients registered and removed in %.2f s (%.0f per second)\n", departed,
         churn_seconds, departed / churn_seconds);
  printf("heap in use (mallinfo2): %zu -> %zu bytes, %.1f bytes per departed client\n", heap_before,
         heap_after, per);
  printf("resident memory: %ld -> %ld kB, %.1f bytes per departed client\n", rss_before, rss_after,
         departed > 0 ? (rss_after - rss_before) * 1024.0 / departed : 0);

  disconnect_runtime(&req, &notif, ids);
  clean_json_encoder(&event);
  if (failures) printf("\n%d run(s) had errors; their figures are not comparable\n", failures);
  return failures ? 1 : 0;
}
