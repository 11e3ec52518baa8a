// Load program for the request path and the notifications, each against a
// bare-socket floor driven the same way in the same process.
//
// Request path: the runtime's server is started in-process on the first free
// port pair from 21000 on, with one POST handler replying {"code": 200,
// "etat": "ok"}; K client threads do request/reply round trips over
// 127.0.0.1 for a bounded time. The floor
// is an echo server with one thread per connection that reads once and writes
// the same fixed reply. Both report requests/second and latency percentiles.
//
// Notifications: M listening clients; notify_all is called R times against a
// loop of send() of the same message text to M connected sockets. Both report
// notifications/second (on the sender's side and delivered) and the time of
// one call.
//
// With --repeat N the runtime and its floor take turns N times and the best
// run of each is reported, which keeps a neighbour's burst of load on a shared
// machine out of the ratio.
//
// Usage: load_server [--seconds S] [--clients 1,4,16] [--listeners 1,8,64]
//                    [--rounds R] [--repeat N] [--port-base P]
// Defaults: 1, 16 and 256 clients, 1, 64 and 1000 listeners. Past 64
// listeners a run makes R * 64 / M calls, so that every run sends about as
// many notifications. The descriptor limit is raised to what 1000 listeners
// need (two connections per client on each side).
// Figures go to standard output; the runtime's own diagnostics (every client
// that disconnects writes a few) go to standard error.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"
#include "cmdline/cmdline.h"

namespace {

using namespace bench;

int launch_runtime(int base) {
  ini_server();
  add_handler("POST", "move", reply_handler);
  return launch_runtime_from(base);
}

// notify_all to m runtime clients.
bool runtime_notifications(int port, int m, int rounds, size_t message_len,
                           const json_builder* event, notify_result* out) {
  std::vector<int> req, notif, ids;
  bool ok = connect_runtime(port, m, &req, &notif, &ids);
  if (ok) {
    *out = drive_notifications(notif, rounds, message_len,
                               [&] { return notify_all("POST", "move", event) == 1; });
  }
  disconnect_runtime(&req, &notif, ids);
  return ok;
}

// A loop of send() of the message to m connected sockets.
bool bare_notifications(int m, int rounds, const std::string& message, notify_result* out) {
  int bound = 0;
  int listener = listen_local(0, &bound);
  std::vector<int> readers, senders;
  for (int i = 0; listener >= 0 && i < m; ++i) {
    int r = connect_local(bound);
    int s = r >= 0 ? accept(listener, nullptr, nullptr) : -1;
    if (r < 0 || s < 0) {
      if (r >= 0) close(r);
      break;
    }
    set_timeouts(s);
    readers.push_back(r);
    senders.push_back(s);
  }
  if (listener >= 0) close(listener);
  bool ok = readers.size() == static_cast<size_t>(m);
  if (ok) {
    *out = drive_notifications(readers, rounds, message.size(), [&] {
      bool sent = true;
      for (int fd : senders) sent = send_all(fd, message.data(), message.size()) && sent;
      return sent;
    });
  }
  close_all(readers);
  close_all(senders);
  return ok;
}

// ---- options ----

constexpr const char* kUsage =
    "usage: load_server [--seconds S] [--clients 1,16,256] [--listeners 1,64,1000] [--rounds R]\n"
    "                   [--repeat N] [--port-base P]\n"
    "  --seconds S       each run of the request path, up to 60 (default 2)\n"
    "  --clients K,...   clients of the request path, each 1 to 1024 (default 1,16,256)\n"
    "  --listeners M,... listeners of the notifications, each 1 to 1024 (default 1,64,1000)\n"
    "  --rounds R        notify_all calls per run, 10 to 1000000 (default 2000)\n"
    "  --repeat N        turns of the runtime and its floor, the best kept, 1 to 20 (default 1)\n"
    "  --port-base P     the first port tried for the runtime, 1024 to 65000 (default 21000)\n";

struct options {
  double seconds = 2.0;
  std::vector<int> clients{1, 16, 256};
  std::vector<int> listeners{1, 64, 1000};
  int rounds = 2000;
  int repeat = 1;
  int port_base = 21000;
};

options parse_options(int argc, char** argv) {
  options o;
  cmdline::parser p("load_server", kUsage);
  p.real("--seconds", 0, 60, o.seconds);
  p.integers("--clients", 1, 1024, o.clients);
  p.integers("--listeners", 1, 1024, o.listeners);
  p.integer("--rounds", 10, 1000000, o.rounds);
  p.integer("--repeat", 1, 20, o.repeat);
  p.integer("--port-base", 1024, 65000, o.port_base);
  std::vector<std::string> words = p.parse_or_exit(argc, argv);
  if (!words.empty()) p.fail("unexpected argument: " + words[0]);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  options opt = parse_options(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  int most = 0;
  for (int k : opt.clients) most = std::max(most, k);
  for (int m : opt.listeners) most = std::max(most, m);
  long need = 4L * most + 64;
  long limit = raise_fd_limit(need);
  if (limit < need) {
    fprintf(stderr, "load_server: %d clients need %ld descriptors, the limit is %ld\n", most, need,
            limit);
    return 1;
  }

  int port = launch_runtime(opt.port_base);
  if (port < 0) {
    fprintf(stderr, "load_server: no free port pair from %d on\n", opt.port_base);
    return 1;
  }
  echo_server echo;
  if (!echo.start()) {
    fprintf(stderr, "load_server: cannot start the echo server: %s\n", strerror(errno));
    return 1;
  }
  printf("runtime on 127.0.0.1:%d and %d, echo floor on 127.0.0.1:%d\n", port, port + 1,
         echo.port());

  int failures = 0;
  printf("\nRequest path: %.1f s per run, POST move -> %.*s\n", opt.seconds,
         static_cast<int>(sizeof kReply - 2), kReply);
  print_round_trip_header();
  for (int k : opt.clients) {
    // Runtime and floor take turns; the best run of each is kept.
    round_trip_result runtime, floor;
    for (int rep = 0; rep < opt.repeat; ++rep) {
      round_trip_result r, f;
      if (!runtime_round_trips(port, k, opt.seconds, 1, &r) ||
          !bare_round_trips(echo.port(), k, opt.seconds, &f) || r.errors || f.errors) {
        ++failures;
      }
      keep_faster(&runtime, std::move(r));
      keep_faster(&floor, std::move(f));
    }
    if (runtime.seconds == 0 || floor.seconds == 0) continue;
    print_round_trips(k, "runtime", runtime);
    print_round_trips(k, "bare", floor);
    print_round_trip_ratio(k, "ratio", runtime, floor);
  }
  echo.stop();

  // The notification: what a game sends when a player has moved.
  json_builder event;
  ini_encoder(&event);
  add_integer(&event, "player", 3);
  add_integer(&event, "x", 12);
  add_integer(&event, "y", 7);
  add_string(&event, "event", "moved");
  char* event_text = json_encode(&event);
  std::string message = std::string("POST move\n") + (event_text ? event_text : "") + "\n";
  free(event_text);

  std::string shown;
  for (char c : message) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  printf("\nNotifications: %d calls per run (R * 64 / M past 64 listeners), %zu-byte message %s\n",
         opt.rounds, message.size(), shown.c_str());
  printf("%9s  %-8s %12s %12s %9s %9s %9s %7s\n", "listeners", "sender", "sent/s", "delivered/s",
         "p50 us", "p99 us", "p99.9 us", "errors");
  for (int m : opt.listeners) {
    int rounds = m <= 64 ? opt.rounds : std::max(10, opt.rounds * 64 / m);
    notify_result runtime, floor;
    for (int rep = 0; rep < opt.repeat; ++rep) {
      notify_result r, f;
      if (!runtime_notifications(port, m, rounds, message.size(), &event, &r) ||
          !bare_notifications(m, rounds, message, &f) || r.errors || f.errors) {
        ++failures;
      }
      if (r.send_seconds > 0 &&
          (runtime.send_seconds == 0 || r.send_seconds < runtime.send_seconds))
        runtime = std::move(r);
      if (f.send_seconds > 0 && (floor.send_seconds == 0 || f.send_seconds < floor.send_seconds))
        floor = std::move(f);
    }
    if (runtime.send_seconds == 0 || floor.send_seconds == 0) continue;
    print_notify(static_cast<size_t>(m), "runtime", runtime);
    print_notify(static_cast<size_t>(m), "bare", floor);
    print_notify_ratio(static_cast<size_t>(m), runtime, floor);
  }
  clean_json_encoder(&event);

  if (failures) printf("\n%d run(s) had errors; their figures are not comparable\n", failures);
  // The runtime's acceptor thread runs until the process ends.
  return failures ? 1 : 0;
}
