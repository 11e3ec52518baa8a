// Load program for the request path and the notifications, each against a
// bare-socket floor driven the same way in the same process.
//
// Request path: the runtime's server is started in-process on the first free
// port pair from 41000 on, with one POST handler replying {"code": 200,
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
// Figures go to standard output; the runtime's own diagnostics (every client
// that disconnects writes a few) go to standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/pyrolabyrinth_server.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr char kRequest[] = "POST move\n{\"player\": 3, \"direction\": \"up\", \"steps\": 2}";
constexpr char kReply[] = "{\"code\": 200, \"etat\": \"ok\"}\n";
constexpr int kTimeoutSeconds = 3;  // no socket operation of the program waits longer

double since(steady::time_point t0, steady::time_point t1) {
  return std::chrono::duration<double>(t1 - t0).count();
}

uint32_t nanos(steady::time_point t0, steady::time_point t1) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  return ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
}

// ---- sockets ----

void set_timeouts(int fd) {
  timeval tv{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  set_timeouts(fd);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1; port 0 lets the system pick. -1 on failure.
int listen_local(int port, int* bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return fd;
}

bool port_free(int port) {
  int fd = listen_local(port, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  fds.clear();
}

// ---- the runtime's server ----

int reply_handler(int client_id, json_doc* /*body*/) {
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 0 : -1;
}

// Launches the runtime on the first pair p, p+1 from base on that is free.
int launch_runtime(int base) {
  ini_server();
  add_handler("POST", "move", reply_handler);
  for (int p = base; p < base + 400; p += 2) {
    if (!port_free(p) || !port_free(p + 1)) continue;
    if (launch_tcp_server(p)) return p;
  }
  return -1;
}

// Connects k clients to the runtime (request then notification connection,
// one client after the other so that the acceptor pairs them right) and waits
// until each is registered. Their ids go to ids.
bool connect_runtime(int port, int k, std::vector<int>* request_fds,
                     std::vector<int>* notification_fds, std::vector<int>* ids) {
  int first_id = get_number_client();
  for (int i = 0; i < k; ++i) {
    int r = connect_local(port);
    int n = r >= 0 ? connect_local(port + 1) : -1;
    if (r < 0 || n < 0) {
      if (r >= 0) close(r);
      fprintf(stderr, "load_server: cannot connect to the runtime: %s\n", strerror(errno));
      return false;
    }
    request_fds->push_back(r);
    notification_fds->push_back(n);
    ids->push_back(first_id + i);
  }
  auto limit = steady::now() + std::chrono::seconds(kTimeoutSeconds);
  for (int cid : *ids) {
    while (get_client(cid) == nullptr) {
      if (steady::now() > limit) {
        fprintf(stderr, "load_server: client %d was not registered in time\n", cid);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Closes the clients' connections and waits until their threads have removed
// them, so that the next phase meets no client on its way out.
void disconnect_runtime(std::vector<int>* request_fds, std::vector<int>* notification_fds,
                        const std::vector<int>& ids) {
  close_all(*request_fds);
  close_all(*notification_fds);
  auto limit = steady::now() + std::chrono::seconds(kTimeoutSeconds);
  for (int cid : ids) {
    while (get_client(cid) != nullptr && steady::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// ---- the bare echo server ----

class echo_server {
 public:
  bool start() {
    listen_fd_ = listen_local(0, &port_);
    if (listen_fd_ < 0) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  int port() const { return port_; }

  // Stops accepting and waits for every connection thread; the clients must
  // have closed their connections.
  void stop() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : connections_) t.join();
    connections_.clear();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back(serve, fd);
    }
  }

  // One read, one write of the fixed reply, until the peer closes.
  static void serve(int fd) {
    set_timeouts(fd);
    char buffer[2048];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer - 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!send_all(fd, kReply, sizeof kReply - 1)) break;
    }
    close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// ---- statistics ----

struct latencies {
  std::vector<uint32_t> ns;

  void sort() { std::sort(ns.begin(), ns.end()); }
  // The q-quantile in microseconds; ns must be sorted.
  double us(double q) const {
    if (ns.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return ns[std::min(i, ns.size() - 1)] / 1000.0;
  }
};

double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

// ---- request path ----

struct round_trip_result {
  double seconds = 0;
  uint64_t replies = 0;
  uint64_t errors = 0;
  latencies lat;
};

// Each fd gets a thread doing request/reply round trips until the deadline.
round_trip_result drive_round_trips(const std::vector<int>& fds, double seconds) {
  struct per_thread {
    uint64_t replies = 0, errors = 0;
    std::vector<uint32_t> ns;
  };
  std::vector<per_thread> out(fds.size());
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  steady::time_point deadline;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fds.size(); ++i) {
    threads.emplace_back([&, i] {
      per_thread& me = out[i];
      me.ns.reserve(1 << 18);
      int fd = fds[i];
      char buffer[512];
      ++ready;
      while (!go) std::this_thread::yield();
      for (steady::time_point now = steady::now(); now < deadline;) {
        steady::time_point t0 = now;
        if (!send_all(fd, kRequest, sizeof kRequest - 1)) {
          ++me.errors;
          break;
        }
        size_t got = 0;
        bool line = false;
        while (!line && got < sizeof buffer) {
          ssize_t n = read(fd, buffer + got, sizeof buffer - got);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          line = memchr(buffer + got, '\n', static_cast<size_t>(n)) != nullptr;
          got += static_cast<size_t>(n);
        }
        now = steady::now();
        if (!line) {  // no reply within the timeout, or the connection is gone
          ++me.errors;
          break;
        }
        if (got != sizeof kReply - 1 || memcmp(buffer, kReply, got) != 0) ++me.errors;
        ++me.replies;
        me.ns.push_back(nanos(t0, now));
      }
    });
  }
  while (ready < fds.size()) std::this_thread::yield();
  steady::time_point start = steady::now();
  deadline =
      start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& t : threads) t.join();
  round_trip_result r;
  r.seconds = since(start, steady::now());
  for (per_thread& p : out) {
    r.replies += p.replies;
    r.errors += p.errors;
    r.lat.ns.insert(r.lat.ns.end(), p.ns.begin(), p.ns.end());
  }
  r.lat.sort();
  return r;
}

void print_round_trips(int k, const char* who, const round_trip_result& r) {
  printf("%7d  %-8s %11.0f %9.1f %9.1f %9.1f %9.1f %7llu\n", k, who, r.replies / r.seconds,
         r.lat.us(0.5), r.lat.us(0.9), r.lat.us(0.99), r.lat.us(0.999),
         static_cast<unsigned long long>(r.errors));
}

void print_round_trip_ratio(int k, const round_trip_result& a, const round_trip_result& b) {
  printf("%7d  %-8s %11.2f %9.2f %9.2f %9.2f %9.2f\n", k, "ratio",
         ratio(a.replies / a.seconds, b.replies / b.seconds), ratio(a.lat.us(0.5), b.lat.us(0.5)),
         ratio(a.lat.us(0.9), b.lat.us(0.9)), ratio(a.lat.us(0.99), b.lat.us(0.99)),
         ratio(a.lat.us(0.999), b.lat.us(0.999)));
}

// ---- notifications ----

struct notify_result {
  double send_seconds = 0;     // sum of the timed calls
  double deliver_seconds = 0;  // first timed call to the last byte read by the last listener
  uint64_t notifications = 0;  // timed ones, summed over the listeners
  uint64_t errors = 0;
  latencies call;
};

// Listeners on fds count lines; send_round(), called warm + rounds times,
// sends one notification to every listener. Every notification is two lines.
template <typename send_round_fn>
notify_result drive_notifications(const std::vector<int>& fds, int rounds, size_t message_len,
                                  send_round_fn send_round) {
  int warm = std::max(1, rounds / 10);
  uint64_t expected_bytes = static_cast<uint64_t>(warm + rounds) * message_len;
  std::vector<uint64_t> received(fds.size(), 0);
  std::vector<steady::time_point> done(fds.size());
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fds.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buffer(1 << 16);
      ++ready;
      while (received[i] < expected_bytes) {
        ssize_t n = read(fds[i], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received[i] += static_cast<uint64_t>(n);
      }
      done[i] = steady::now();
    });
  }
  while (ready < fds.size()) std::this_thread::yield();

  notify_result r;
  r.call.ns.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < warm; ++i) {
    if (!send_round()) ++r.errors;
  }
  steady::time_point start = steady::now();
  for (int i = 0; i < rounds; ++i) {
    steady::time_point t0 = steady::now();
    if (!send_round()) ++r.errors;
    steady::time_point t1 = steady::now();
    r.send_seconds += since(t0, t1);
    r.call.ns.push_back(nanos(t0, t1));
  }
  for (std::thread& t : threads) t.join();
  steady::time_point last = start;
  for (size_t i = 0; i < fds.size(); ++i) {
    last = std::max(last, done[i]);
    if (received[i] != expected_bytes) ++r.errors;
  }
  r.deliver_seconds = since(start, last);
  r.notifications = static_cast<uint64_t>(rounds) * fds.size();
  r.call.sort();
  return r;
}

void print_notify(size_t m, const char* who, const notify_result& r) {
  printf("%9zu  %-8s %12.0f %12.0f %9.2f %9.2f %9.2f %7llu\n", m, who,
         r.notifications / r.send_seconds, r.notifications / r.deliver_seconds, r.call.us(0.5),
         r.call.us(0.99), r.call.us(0.999), static_cast<unsigned long long>(r.errors));
}

void print_notify_ratio(size_t m, const notify_result& a, const notify_result& b) {
  printf("%9zu  %-8s %12.2f %12.2f %9.2f %9.2f %9.2f\n", m, "ratio",
         ratio(a.notifications / a.send_seconds, b.notifications / b.send_seconds),
         ratio(a.notifications / a.deliver_seconds, b.notifications / b.deliver_seconds),
         ratio(a.call.us(0.5), b.call.us(0.5)), ratio(a.call.us(0.99), b.call.us(0.99)),
         ratio(a.call.us(0.999), b.call.us(0.999)));
}

// ---- one measured run of each kind ----

// Round trips of k runtime clients. False when the clients could not be set up.
bool runtime_round_trips(int port, int k, double seconds, round_trip_result* out) {
  std::vector<int> req, notif, ids;
  bool ok = connect_runtime(port, k, &req, &notif, &ids);
  if (ok) {
    drive_round_trips(req, 0.2);  // warm-up
    *out = drive_round_trips(req, seconds);
  }
  disconnect_runtime(&req, &notif, ids);
  return ok;
}

bool bare_round_trips(int port, int k, double seconds, round_trip_result* out) {
  std::vector<int> fds;
  for (int i = 0; i < k; ++i) {
    int fd = connect_local(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  bool ok = fds.size() == static_cast<size_t>(k);
  if (ok) {
    drive_round_trips(fds, 0.2);
    *out = drive_round_trips(fds, seconds);
  }
  close_all(fds);
  return ok;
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

std::vector<int> parse_list(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0 && v <= 1024) out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

struct options {
  double seconds = 2.0;
  std::vector<int> clients{1, 4, 16};
  std::vector<int> listeners{1, 8, 64};
  int rounds = 2000;
  int repeat = 1;
  int port_base = 41000;
};

bool parse_options(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    if (a == "--seconds") {
      o->seconds = std::clamp(strtod(v, nullptr), 0.1, 60.0);
    } else if (a == "--clients") {
      o->clients = parse_list(v);
    } else if (a == "--listeners") {
      o->listeners = parse_list(v);
    } else if (a == "--rounds") {
      o->rounds = std::clamp(static_cast<int>(strtol(v, nullptr, 10)), 10, 1000000);
    } else if (a == "--repeat") {
      o->repeat = std::clamp(static_cast<int>(strtol(v, nullptr, 10)), 1, 20);
    } else if (a == "--port-base") {
      o->port_base = std::clamp(static_cast<int>(strtol(v, nullptr, 10)), 1024, 65000);
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parse_options(argc, argv, &opt)) {
    fprintf(stderr,
            "usage: %s [--seconds S] [--clients 1,4,16] [--listeners 1,8,64] [--rounds R] "
            "[--repeat N] [--port-base P]\n",
            argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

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
  printf("%7s  %-8s %11s %9s %9s %9s %9s %7s\n", "clients", "server", "req/s", "p50 us", "p90 us",
         "p99 us", "p99.9 us", "errors");
  for (int k : opt.clients) {
    // Runtime and floor take turns; the best run of each is kept.
    round_trip_result runtime, floor;
    for (int rep = 0; rep < opt.repeat; ++rep) {
      round_trip_result r, f;
      if (!runtime_round_trips(port, k, opt.seconds, &r) ||
          !bare_round_trips(echo.port(), k, opt.seconds, &f) || r.errors || f.errors) {
        ++failures;
      }
      if (r.seconds > 0 &&
          (runtime.seconds == 0 || r.replies / r.seconds > runtime.replies / runtime.seconds))
        runtime = std::move(r);
      if (f.seconds > 0 &&
          (floor.seconds == 0 || f.replies / f.seconds > floor.replies / floor.seconds))
        floor = std::move(f);
    }
    if (runtime.seconds == 0 || floor.seconds == 0) continue;
    print_round_trips(k, "runtime", runtime);
    print_round_trips(k, "bare", floor);
    print_round_trip_ratio(k, runtime, floor);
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
  printf("\nNotifications: %d calls per run, %zu-byte message %s\n", opt.rounds, message.size(),
         shown.c_str());
  printf("%9s  %-8s %12s %12s %9s %9s %9s %7s\n", "listeners", "sender", "sent/s", "delivered/s",
         "p50 us", "p99 us", "p99.9 us", "errors");
  for (int m : opt.listeners) {
    notify_result runtime, floor;
    for (int rep = 0; rep < opt.repeat; ++rep) {
      notify_result r, f;
      if (!runtime_notifications(port, m, opt.rounds, message.size(), &event, &r) ||
          !bare_notifications(m, opt.rounds, message, &f) || r.errors || f.errors) {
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
