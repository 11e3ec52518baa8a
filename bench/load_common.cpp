// The load programs' shared pieces; load_common.h says what each one does.
#include "bench/load_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace bench {

// ---- sockets ----

void set_timeouts(int fd) {
  // A read or send that runs into the limit returns -1 with EAGAIN, so callers meet a timeout as
  // an ordinary failure.
  timeval tv{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

namespace {

sockaddr_in loopback(int port) {
  // The braces zero the whole structure, padding included. Port and address are stored in network
  // byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because on Linux the send timeout also bounds the connection attempt.
  set_timeouts(fd);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, so the cause of the failed connect is saved across it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int listen_local(int port, int* bound_port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the system has picked the port by now, and only getsockname can tell which one.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return fd;
}

bool port_free(int port) {
  // Found out by really listening and closing again, so the answer holds for this moment only.
  int fd = listen_local(port, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A peer that has closed yields an error here; without MSG_NOSIGNAL the whole process would
    // get SIGPIPE. A short write is normal: if 600 of 1000 bytes are taken, the next turn sends
    // the other 400.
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

// With soft limit 1024, hard limit 4096 and want 10000, the result is 4096, so the caller must
// compare it with what it asked for. A soft limit already high enough is left alone, an unlimited
// one is reported as want, and 0 means the limit could not be read.
long raise_fd_limit(long want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur != RLIM_INFINITY && static_cast<long>(r.rlim_cur) < want) {
    rlim_t target = static_cast<rlim_t>(want);
    if (r.rlim_max != RLIM_INFINITY && target > r.rlim_max) target = r.rlim_max;
    r.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &r);
    // Read back so that a refused setrlimit shows as the old limit.
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(r.rlim_cur);
}

// ---- the runtime's server ----

int reply_handler(int client_id, json_doc* /*body*/) {
  // drive_round_trips compares replies with kReply byte for byte, so these fields, their order and
  // their values must change together with it.
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 0 : -1;
}

int launch_runtime_from(int base) {
  // Steps by two because each launch takes p and p + 1: at most 1000 pairs are tried, and the
  // second bound keeps p + 1 a valid port. A launch that fails although both ports looked free
  // moves on to the next pair.
  for (int p = base; p < base + 2000 && p < 65534; p += 2) {
    if (!port_free(p) || !port_free(p + 1)) continue;
    if (launch_tcp_server(p)) return p;
  }
  return -1;
}

bool wait_registered(const std::vector<int>& ids, bool wanted, int seconds) {
  // One limit shared by all the ids, not one for each. An id already in the wanted state passes
  // without the clock being looked at.
  auto limit = steady::now() + std::chrono::seconds(seconds);
  for (int cid : ids) {
    while ((get_client(cid) != nullptr) != wanted) {
      if (steady::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

bool connect_runtime(int port, int k, std::vector<int>* request_fds,
                     std::vector<int>* notification_fds, std::vector<int>* ids) {
  // Ids are predicted, not read back: with a first id of 5, three clients are taken to be 5, 6 and
  // 7. This needs the runtime to number clients in sequence and nobody else to connect meanwhile.
  int first_id = get_number_client();
  for (int i = 0; i < k; ++i) {
    int r = connect_local(port);
    int n = r >= 0 ? connect_local(port + 1) : -1;
    if (r < 0 || n < 0) {
      // r is not in request_fds yet, so it is closed here. Pairs already stored stay open on
      // failure and are the caller's to close.
      if (r >= 0) close(r);
      fprintf(stderr, "load: cannot connect to the runtime: %s\n", strerror(errno));
      return false;
    }
    request_fds->push_back(r);
    notification_fds->push_back(n);
    ids->push_back(first_id + i);
  }
  // The allowance grows with the number of clients: 1000 of them get 3 + 5 = 8 seconds.
  if (!wait_registered(*ids, true, kTimeoutSeconds + k / 200)) {
    fprintf(stderr, "load: clients were not registered in time\n");
    return false;
  }
  return true;
}

void disconnect_runtime(std::vector<int>* request_fds, std::vector<int>* notification_fds,
                        const std::vector<int>& ids) {
  close_all(*request_fds);
  close_all(*notification_fds);
  wait_registered(ids, false, kTimeoutSeconds + static_cast<int>(ids.size()) / 200);
}

// ---- the bare echo server ----

bool echo_server::start() {
  // port_ is filled in before the thread starts, so port() is valid once start() has returned
  // true.
  listen_fd_ = listen_local(0, &port_, 1024);
  if (listen_fd_ < 0) return false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void echo_server::stop() {
  // The order matters. The flag and the shutdown get the acceptor out of accept4; joining it next
  // means connections_ can no longer grow, and the descriptor is closed only when no thread uses
  // it. Needs a successful start(), since joining a thread that was never started throws.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : connections_) t.join();
  connections_.clear();
}

void echo_server::accept_loop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted calls and clients that gave up before being accepted are passed over; other
      // errors end the loop, among them the one caused by the shutdown in stop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The new thread owns fd and closes it; the thread itself stays in connections_ until stop()
    // joins it.
    connections_.emplace_back(serve, fd);
  }
}

void echo_server::serve(int fd) {
  set_timeouts(fd);
  char buffer[2048];
  for (;;) {
    // One read counts as one request, so several requests arriving together would get a single
    // reply. That is why bare_round_trips keeps to depth 1. A client silent for kTimeoutSeconds is
    // dropped as well.
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(fd, kReply, sizeof kReply - 1)) break;
  }
  close(fd);
}

// ---- request path ----

round_trip_result drive_round_trips(const std::vector<int>& fds, double seconds, int depth) {
  struct per_thread {
    uint64_t replies = 0, errors = 0;
    std::vector<uint32_t> ns;
  };
  // Each thread writes only its own element, so no lock is needed; the elements are merged after
  // the joins.
  std::vector<per_thread> out(fds.size());
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  steady::time_point deadline;
  const size_t reply_len = sizeof kReply - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fds.size(); ++i) {
    threads.emplace_back([&, i] {
      per_thread& me = out[i];
      // Room for 262144 samples is taken before the start, to keep reallocation out of the timed
      // part.
      me.ns.reserve(1 << 18);
      int fd = fds[i];
      std::string burst;
      for (int d = 0; d < depth; ++d) burst.append(kRequest, sizeof kRequest - 1);
      // Send times of the requests in flight, oldest first (a ring).
      std::vector<steady::time_point> sent(static_cast<size_t>(depth));
      size_t head = 0, in_flight = 0;
      char buffer[4096];
      size_t have = 0;  // bytes of a reply begun in buffer
      ++ready;
      while (!go) std::this_thread::yield();
      steady::time_point now = steady::now();
      if (!send_all(fd, burst.data(), burst.size())) {
        ++me.errors;
        return;
      }
      for (int d = 0; d < depth; ++d) sent[static_cast<size_t>(d)] = now;
      in_flight = static_cast<size_t>(depth);
      while (in_flight > 0) {
        // Fewer than reply_len bytes are left over from the previous turn, so there is always room
        // to read.
        ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // no reply within the timeout, or the connection is gone
          ++me.errors;
          break;
        }
        have += static_cast<size_t>(n);
        now = steady::now();
        // Every whole reply in the buffer answers the oldest request.
        size_t done = 0, at = 0;
        while (have - at >= reply_len) {
          // Replies are told apart by length alone. One with the wrong content is an error but
          // still counts as a reply and gives a latency.
          if (memcmp(buffer + at, kReply, reply_len) != 0) ++me.errors;
          at += reply_len;
          me.ns.push_back(nanos(sent[head], now));
          head = (head + 1) % sent.size();
          ++done;
        }
        // Moves the start of an unfinished reply to the front. Replies are 28 bytes, so with 70 in
        // the buffer two are consumed and 14 stay.
        memmove(buffer, buffer + at, have - at);
        have -= at;
        // Checked before the subtraction below, which would wrap around on an unsigned count.
        if (done > in_flight) {
          ++me.errors;
          break;
        }
        me.replies += done;
        in_flight -= done;
        // Past the deadline nothing new is sent, and the loop runs on until in_flight reaches 0.
        if (done > 0 && now < deadline) {
          // As many new requests as replies came, in one write.
          if (!send_all(fd, burst.data(), done * (sizeof kRequest - 1))) {
            ++me.errors;
            break;
          }
          // New send times go behind those still waiting. At depth 4 with three replies to the
          // first burst, head is 3 and in_flight 1, so slots 0, 1 and 2 are filled.
          for (size_t k = 0; k < done; ++k) sent[(head + in_flight + k) % sent.size()] = now;
          in_flight += done;
        }
      }
    });
  }
  while (ready < fds.size()) std::this_thread::yield();
  steady::time_point start = steady::now();
  // deadline is a plain variable: it must be written before go is set, as the threads read it only
  // after seeing go.
  deadline =
      start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& t : threads) t.join();
  round_trip_result r;
  // Includes the time spent collecting the last replies after the deadline, since those replies
  // are counted too.
  r.seconds = since(start, steady::now());
  for (per_thread& p : out) {
    r.replies += p.replies;
    r.errors += p.errors;
    r.lat.ns.insert(r.lat.ns.end(), p.ns.begin(), p.ns.end());
  }
  r.lat.sort();
  return r;
}

void print_round_trip_header() {
  printf("%7s  %-10s %11s %9s %9s %9s %9s %7s\n", "clients", "server", "req/s", "p50 us", "p90 us",
         "p99 us", "p99.9 us", "errors");
}

void print_round_trips(int k, const char* who, const round_trip_result& r) {
  printf("%7d  %-10s %11.0f %9.1f %9.1f %9.1f %9.1f %7llu\n", k, who, r.rate(), r.lat.us(0.5),
         r.lat.us(0.9), r.lat.us(0.99), r.lat.us(0.999), static_cast<unsigned long long>(r.errors));
}

void print_round_trip_ratio(int k, const char* label, const round_trip_result& a,
                            const round_trip_result& b) {
  // a over b: above 1 means a is faster in the rate column but slower in the latency columns. A
  // zero in b prints as 0.
  printf("%7d  %-10s %11.2f %9.2f %9.2f %9.2f %9.2f\n", k, label, ratio(a.rate(), b.rate()),
         ratio(a.lat.us(0.5), b.lat.us(0.5)), ratio(a.lat.us(0.9), b.lat.us(0.9)),
         ratio(a.lat.us(0.99), b.lat.us(0.99)), ratio(a.lat.us(0.999), b.lat.us(0.999)));
}

void keep_faster(round_trip_result* best, round_trip_result&& r) {
  // A result with zero seconds never replaces best, while a best still at zero seconds takes any
  // run that has a duration.
  if (r.seconds > 0 && (best->seconds == 0 || r.rate() > best->rate())) *best = std::move(r);
}

bool runtime_round_trips(int port, int k, double seconds, int depth, round_trip_result* out) {
  std::vector<int> req, notif, ids;
  bool ok = connect_runtime(port, k, &req, &notif, &ids);
  if (ok) {
    drive_round_trips(req, 0.2, depth);  // warm-up
    *out = drive_round_trips(req, seconds, depth);
  }
  // Runs after a failed set-up too, to close the clients that did connect.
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

void print_notify(size_t m, const char* who, const notify_result& r) {
  // The same count over two times: 1000 rounds to 50 listeners make 50000 notifications, which is
  // 200000 per second if the calls took 0.25 s in total.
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

// ---- process figures ----

long status_kb(const char* field) {
  return status_of(0, field);
}

long status_of(int pid, const char* field) {
  std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f)) {
    // The colon makes the match exact: Cpus_allowed does not stop at the Cpus_allowed_list line.
    // strtol then skips the blanks and ends at the unit. A field that is not found leaves -1.
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return kb;
}

}  // namespace bench
