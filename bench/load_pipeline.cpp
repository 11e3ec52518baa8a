// Load program for pipelined requests: K clients of the runtime each keep D
// requests in flight (every reply that comes back is followed by a new
// request, written together with the others due), against the closed loop
// of the same runtime (one request, wait for its reply); and that closed loop
// against the bare echo server, all in one run. The echo server reads once
// and replies once, so it only serves the closed loop.
//
// With --repeat N the three take turns N times and the best run of each is
// kept.
//
// Usage: load_pipeline [--seconds S] [--clients K] [--depth D] [--repeat N]
//                      [--port-base P]
// Defaults: 16 clients, 16 in flight, 1.5 s, 2 turns, ports from 21400 on.
// Figures go to standard output; the runtime's diagnostics (every client that
// disconnects writes a few) go to standard error.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/load_common.h"
#include "cmdline/cmdline.h"

using namespace bench;

namespace {

constexpr const char* kUsage =
    "usage: load_pipeline [--seconds S] [--clients K] [--depth D] [--repeat N] [--port-base P]\n"
    "  --seconds S    each run, up to 60 (default 1.5)\n"
    "  --clients K    clients of the runtime, 1 to 1024 (default 16)\n"
    "  --depth D      requests in flight on each, 1 to 64 (default 16)\n"
    "  --repeat N     turns of the three, the best of each kept, 1 to 20 (default 2)\n"
    "  --port-base P  the first port tried for the runtime, 1024 to 65000 (default 21400)\n";

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.5;
  int clients = 16;
  int depth = 16;
  int repeat = 2;
  int port_base = 21400;
  cmdline::parser p("load_pipeline", kUsage);
  p.real("--seconds", 0, 60, seconds);
  p.integer("--clients", 1, 1024, clients);
  p.integer("--depth", 1, 64, depth);
  p.integer("--repeat", 1, 20, repeat);
  p.integer("--port-base", 1024, 65000, port_base);
  std::vector<std::string> words = p.parse_or_exit(argc, argv);
  if (!words.empty()) p.fail("unexpected argument: " + words[0]);
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit(4L * clients + 64);

  ini_server();
  add_handler("POST", "move", reply_handler);
  int port = launch_runtime_from(port_base);
  if (port < 0) {
    fprintf(stderr, "load_pipeline: no free port pair from %d on\n", port_base);
    return 1;
  }
  echo_server echo;
  if (!echo.start()) {
    fprintf(stderr, "load_pipeline: cannot start the echo server: %s\n", strerror(errno));
    return 1;
  }
  printf("runtime on 127.0.0.1:%d and %d, echo floor on 127.0.0.1:%d\n", port, port + 1,
         echo.port());
  printf("\nPipelined requests: %d clients, %d in flight each, %.1f s per run, best of %d\n",
         clients, depth, seconds, repeat);

  int failures = 0;
  round_trip_result pipelined, closed, bare;
  for (int rep = 0; rep < repeat; ++rep) {
    round_trip_result p, c, b;
    if (!runtime_round_trips(port, clients, seconds, depth, &p) ||
        !runtime_round_trips(port, clients, seconds, 1, &c) ||
        !bare_round_trips(echo.port(), clients, seconds, &b) || p.errors || c.errors || b.errors) {
      ++failures;
    }
    keep_faster(&pipelined, std::move(p));
    keep_faster(&closed, std::move(c));
    keep_faster(&bare, std::move(b));
  }
  echo.stop();

  print_round_trip_header();
  std::string label = "pipe " + std::to_string(depth);
  print_round_trips(clients, label.c_str(), pipelined);
  print_round_trips(clients, "closed", closed);
  print_round_trips(clients, "bare", bare);
  print_round_trip_ratio(clients, "pipe/clsd", pipelined, closed);
  print_round_trip_ratio(clients, "clsd/bare", closed, bare);
  printf("(latency of a pipelined request: from its write to its reply, %d queued ahead)\n",
         depth - 1);

  if (failures) printf("\n%d run(s) had errors; their figures are not comparable\n", failures);
  return failures ? 1 : 0;
}
