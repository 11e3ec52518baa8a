// Pieces shared by the load programs: loopback sockets, the bare echo
// server that stands as the floor of the request path, latency statistics,
// request/reply drivers, and connecting clients to the runtime's server.
// Every socket operation of a load program waits at most kTimeoutSeconds.
// The bodies are in load_common.cpp; what stays here is the driver of the
// notifications (a template over the sender) and the tiny helpers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "game/pyrolabyrinth_server.h"

namespace bench {

using steady = std::chrono::steady_clock;

// The request every load client sends, and the reply both servers give.
inline constexpr char kRequest[] =
    "POST move\n{\"player\": 3, \"direction\": \"up\", \"steps\": 2}";
inline constexpr char kReply[] = "{\"code\": 200, \"etat\": \"ok\"}\n";
inline constexpr int kTimeoutSeconds = 3;  // no socket operation waits longer

inline double since(steady::time_point t0, steady::time_point t1) {
  return std::chrono::duration<double>(t1 - t0).count();
}

inline uint32_t nanos(steady::time_point t0, steady::time_point t1) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  return ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
}

inline double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

// ---- sockets ----

// Send and receive timeouts of kTimeoutSeconds on fd.
void set_timeouts(int fd);
// A connection to 127.0.0.1:port with the timeouts set, or -1 (errno kept).
int connect_local(int port);
// A listening socket on 127.0.0.1; port 0 lets the system pick. -1 on failure.
int listen_local(int port, int* bound_port, int backlog = 128);
// Whether 127.0.0.1:port can be listened on now.
bool port_free(int port);
// Writes all n bytes; false when the connection fails or times out.
bool send_all(int fd, const char* data, size_t n);
// Closes every descriptor of fds (those >= 0) and empties it.
void close_all(std::vector<int>& fds);
// Raises the soft limit on descriptors to at least want (at most the hard
// limit). The limit now in force.
long raise_fd_limit(long want);

// ---- the runtime's server ----

// The handler of POST move: replies {"code": 200, "etat": "ok"}.
int reply_handler(int client_id, json_doc* body);

// Launches the runtime (handlers already added) on the first free pair p,
// p+1 from base on. The port p, or -1. The load programs' bases lie below the
// usual ephemeral range (32768 on), where their own clients' ports come from.
int launch_runtime_from(int base);

// Waits until every id in ids is registered (wanted true) or gone (false).
bool wait_registered(const std::vector<int>& ids, bool wanted, int seconds);

// Connects k clients to the runtime (request then notification connection,
// one client after the other so that the acceptor pairs them right) and waits
// until each is registered. Their ids go to ids.
bool connect_runtime(int port, int k, std::vector<int>* request_fds,
                     std::vector<int>* notification_fds, std::vector<int>* ids);

// Closes the clients' connections and waits until their threads have removed
// them, so that the next phase meets no client on its way out.
void disconnect_runtime(std::vector<int>* request_fds, std::vector<int>* notification_fds,
                        const std::vector<int>& ids);

// ---- the bare echo server ----

// One thread per connection that reads once and writes the fixed reply.
class echo_server {
 public:
  // Listens on a port the system picks and starts accepting; false when it
  // cannot listen.
  bool start();

  int port() const { return port_; }

  // Stops accepting and waits for every connection thread; the clients must
  // have closed their connections.
  void stop();

 private:
  void accept_loop();
  // One read, one write of the fixed reply, until the peer closes.
  static void serve(int fd);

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

// ---- request path ----

struct round_trip_result {
  double seconds = 0;
  uint64_t replies = 0;
  uint64_t errors = 0;
  latencies lat;

  double rate() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
};

// Each fd gets a thread that keeps `depth` requests in flight until the
// deadline (depth 1: the closed loop, one request then its reply), then
// collects the replies still due. Latency is from a request's send to its
// reply's newline.
round_trip_result drive_round_trips(const std::vector<int>& fds, double seconds, int depth = 1);

void print_round_trip_header();
void print_round_trips(int k, const char* who, const round_trip_result& r);
void print_round_trip_ratio(int k, const char* label, const round_trip_result& a,
                            const round_trip_result& b);

// Keeps the run with the higher rate in best.
void keep_faster(round_trip_result* best, round_trip_result&& r);

// Round trips of k runtime clients, depth requests in flight on each. False
// when the clients could not be set up.
bool runtime_round_trips(int port, int k, double seconds, int depth, round_trip_result* out);

// The closed loop of k clients against the echo server on port.
bool bare_round_trips(int port, int k, double seconds, round_trip_result* out);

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
inline notify_result drive_notifications(const std::vector<int>& fds, int rounds,
                                         size_t message_len, send_round_fn send_round) {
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

void print_notify(size_t m, const char* who, const notify_result& r);
void print_notify_ratio(size_t m, const notify_result& a, const notify_result& b);

// ---- process figures ----

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
long status_kb(const char* field);
// The same of process pid (0: this one): "Threads" gives a count.
long status_of(int pid, const char* field);

}  // namespace bench
