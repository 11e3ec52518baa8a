// Load program for the acceptor: pairs registered per second. K clients
// connect one after another (request connection on p, then notification
// connection on p+1, then "GET ping" on the request connection), each
// waiting for its first reply before the next one starts; the figure is K
// over the time from the first connect to the last reply, and the time one
// client takes from its first connect to its reply.
//
// The runtime's acceptor (launch_tcp_server: both ports polled, pairs by peer
// address, a pairing limit, keepalive set on every connection) is set against
// the sequential acceptor it replaced, rebuilt here from the runtime's public
// functions: accept on p, then accept on p+1, add_client, start client_thread,
// on ports of its own in the same process. Both serve their clients with the
// runtime's own client threads and registry. The clients of a run stay
// connected until the run ends, so the registry grows to K; then they all
// leave, and each leaving client makes the runtime write its usual lines.
//
// Usage: load_pairing [--clients 1000,4000] [--repeat N] [--port-base P]
// Defaults: K = 1000 and 4000, 2 turns (the best of each kept), ports from
// 21600 on. The descriptor limit is raised to what K clients need (four per
// client: two on each side).

#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/load_common.h"
#include "cmdline/cmdline.h"
#include "net/server_tcp.h"

using namespace bench;

namespace {

constexpr char kPing[] = "GET ping\n";

constexpr const char* kUsage =
    "usage: load_pairing [--clients 1000,4000] [--repeat N] [--port-base P]\n"
    "  --clients K,...  clients of a run, one after another, each 1 to 20000 (default 1000,4000)\n"
    "  --repeat N       turns of the two acceptors, the best kept, 1 to 20 (default 2)\n"
    "  --port-base P    the first port tried for the runtime, 1024 to 65000 (default 21600)\n";

// The acceptor of the runtime before pairing by peer: one connection on p,
// then one on p+1, registered as a pair, served by a client thread.
class sequential_acceptor {
 public:
  // Binds p and p+1 (every local address, as the runtime does) and starts
  // accepting. False when either port cannot be had.
  bool start(int port) {
    request_ = server_create_tcp();
    notification_ = server_create_tcp();
    if (!request_ || !notification_) return false;
    if (!request_->bind_fn(request_, port)) {
      request_ = nullptr;
      return false;
    }
    if (!notification_->bind_fn(notification_, port + 1)) {
      notification_ = nullptr;
      return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Stops accepting (the blocked accept fails, with its line).
  void stop() {
    stopping_ = true;
    if (request_) shutdown(request_->socket_fd, SHUT_RDWR);
    if (notification_) shutdown(notification_->socket_fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // The last connections belong to their clients' copies now.
    for (server_endpoint* e : {request_, notification_}) {
      if (!e) continue;
      e->conn_fd = -1;
      server_close(e);
    }
  }

 private:
  void run() {
    // The send timeout the previous acceptor set on every connection.
    timeval limit{5, 0};
    while (!stopping_) {
      if (!request_->accept_fn(request_)) continue;
      setsockopt(request_->conn_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (!notification_->accept_fn(notification_)) {
        server_close_client(request_);
        continue;
      }
      setsockopt(notification_->conn_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      int client_id = add_client(request_, notification_);
      if (client_id < 0) {
        server_close_client(request_);
        server_close_client(notification_);
        continue;
      }
      pthread_t thread;
      if (pthread_create(&thread, nullptr, client_thread,
                         reinterpret_cast<void*>(static_cast<intptr_t>(client_id))) != 0) {
        remove_client(client_id);
        continue;
      }
      pthread_detach(thread);
    }
  }

  server_endpoint* request_ = nullptr;
  server_endpoint* notification_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct pairing_result {
  double seconds = 0;
  int clients = 0;
  int errors = 0;
  latencies lat;  // first connect to first reply, per client

  double rate() const { return seconds > 0 ? clients / seconds : 0; }
};

// Reads one reply line on fd; false on a timeout, a close or a wrong reply.
bool read_reply(int fd) {
  char buffer[256];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (memchr(buffer, '\n', got)) break;
  }
  return got == sizeof kReply - 1 && memcmp(buffer, kReply, got) == 0;
}

// K clients one after another on port p, p+1; then they all leave and the
// run waits until the registry has let them go.
pairing_result run_clients(int port, int k) {
  pairing_result r;
  int first_id = get_number_client();
  std::vector<int> fds;
  fds.reserve(2 * static_cast<size_t>(k));
  r.lat.ns.reserve(static_cast<size_t>(k));
  steady::time_point start = steady::now();
  for (int i = 0; i < k; ++i) {
    steady::time_point t0 = steady::now();
    int req = connect_local(port);
    int notif = req >= 0 ? connect_local(port + 1) : -1;
    if (req >= 0) fds.push_back(req);
    if (notif >= 0) fds.push_back(notif);
    if (notif < 0 || !send_all(req, kPing, sizeof kPing - 1) || !read_reply(req)) {
      ++r.errors;
      break;
    }
    r.lat.ns.push_back(nanos(t0, steady::now()));
    ++r.clients;
  }
  r.seconds = since(start, steady::now());
  r.lat.sort();
  close_all(fds);
  std::vector<int> ids;
  for (int n = first_id; n < get_number_client(); ++n) ids.push_back(n);
  if (!wait_registered(ids, false, kTimeoutSeconds + k / 200)) ++r.errors;
  return r;
}

void keep_faster(pairing_result* best, pairing_result&& r) {
  if (r.errors == 0 && r.rate() > best->rate()) *best = std::move(r);
}

void print_row(int k, const char* who, const pairing_result& r) {
  printf("%7d  %-11s %10.0f %9.1f %9.1f %9.1f\n", k, who, r.rate(), r.lat.us(0.5), r.lat.us(0.99),
         r.lat.us(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{1000, 4000};
  int repeat = 2;
  int port_base = 21600;
  cmdline::parser p("load_pairing", kUsage);
  p.integers("--clients", 1, 20000, sizes);
  p.integer("--repeat", 1, 20, repeat);
  p.integer("--port-base", 1024, 65000, port_base);
  std::vector<std::string> words = p.parse_or_exit(argc, argv);
  if (!words.empty()) p.fail("unexpected argument: " + words[0]);
  signal(SIGPIPE, SIG_IGN);
  int most = *std::max_element(sizes.begin(), sizes.end());
  long limit = raise_fd_limit(4L * most + 256);

  ini_server();
  add_handler("GET", "ping", reply_handler);
  int port = launch_runtime_from(port_base);
  int old_port = -1;
  sequential_acceptor old;
  for (int p = port + 2; port > 0 && p < port + 400; p += 2) {
    if (port_free(p) && port_free(p + 1) && old.start(p)) {
      old_port = p;
      break;
    }
  }
  if (port < 0 || old_port < 0) {
    fprintf(stderr, "load_pairing: no free port pairs from %d on\n", port_base);
    return 1;
  }
  printf("runtime's acceptor on 127.0.0.1:%d and %d, sequential acceptor on %d and %d\n", port,
         port + 1, old_port, old_port + 1);
  printf("\nPairing: K clients one after another, each until its first reply; best of %d\n",
         repeat);
  printf("%7s  %-11s %10s %9s %9s %9s\n", "clients", "acceptor", "pairs/s", "p50 us", "p99 us",
         "max us");

  int failures = 0;
  for (int k : sizes) {
    if (4L * k + 256 > limit) {
      printf("%7d  skipped: needs %ld descriptors, the limit is %ld\n", k, 4L * k + 256, limit);
      continue;
    }
    pairing_result now_best, old_best;
    for (int rep = 0; rep < repeat; ++rep) {
      // Turns alternate which acceptor goes first.
      pairing_result a, b;
      if (rep % 2 == 0) {
        a = run_clients(port, k);
        b = run_clients(old_port, k);
      } else {
        b = run_clients(old_port, k);
        a = run_clients(port, k);
      }
      if (a.errors || b.errors) ++failures;
      keep_faster(&now_best, std::move(a));
      keep_faster(&old_best, std::move(b));
    }
    print_row(k, "runtime", now_best);
    print_row(k, "sequential", old_best);
    printf("%7d  %-11s %10.2f %9.2f %9.2f %9.2f\n", k, "ratio",
           ratio(now_best.rate(), old_best.rate()),
           ratio(now_best.lat.us(0.5), old_best.lat.us(0.5)),
           ratio(now_best.lat.us(0.99), old_best.lat.us(0.99)),
           ratio(now_best.lat.us(1.0), old_best.lat.us(1.0)));
  }
  old.stop();

  if (failures) printf("\n%d run(s) had errors; their figures are not comparable\n", failures);
  // The runtime's acceptor thread runs until the process ends.
  return failures ? 1 : 0;
}
