#include "bots/open_loop.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "cmdline/cmdline.h"
#include "game/protocol.h"
#include "labyrinth/messages.h"

namespace bots {

namespace {

constexpr int kSetupWaitMs = 10000;
// Receive buffers start at this size and grow for a longer message.
constexpr size_t kBufferSize = 64 * 1024;
// The longest a worker sleeps, so that it sees the end of the run.
constexpr int64_t kTickNs = 10'000'000;
constexpr int kEventsPerWait = 256;

struct options {
  double rate = 0;
  int players = 0;
  double seconds = 0;
  std::string level;
  std::string host = "127.0.0.1";
  int port = 7777;
  int threads = 4;
  double drain = 5;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "pyrolabyrinth-bots: %s\n", why.c_str());
  std::exit(1);
}

options parse_options(int argc, char** argv) {
  options o;
  std::string drain;
  cmdline::parser parser("pyrolabyrinth-bots", kUsage);
  parser.real("--rate", 0, 1000, o.rate);
  parser.integer("--players", 1, 1024, o.players);
  parser.real("--seconds", 0, 86400, o.seconds);
  parser.text("--level", o.level);
  parser.text("--host", o.host);
  parser.integer("--port", 1, 65534, o.port);
  parser.integer("--threads", 1, 64, o.threads);
  // No wait at all is a drain too: 0 is taken.
  parser.text("--drain", drain);
  // The walking bots' own options, told apart from unknown ones.
  std::string walk_only;
  bool flat_out = false;
  parser.text("--pace", walk_only);
  parser.flag("--flat-out", flat_out);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  if (!words.empty()) parser.fail("unexpected argument: " + words[0]);
  if (!walk_only.empty() || flat_out) parser.fail("--pace and --flat-out go without --rate");
  if (!drain.empty() && !cmdline::parse_real(drain, -1, 600, o.drain))
    parser.fail("bad value for --drain: " + drain + " (a number from 0 to 600)");
  if (o.players == 0 || o.seconds == 0) parser.fail("--players and --seconds are needed");
  return o;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Durations in nanoseconds, counted in buckets 1/64 of a power of two wide:
// fixed memory whatever the number of samples, within 1.6 % of the truth.
class histogram {
 public:
  void add(int64_t ns) {
    uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) : 0;
    ++counts_[index(v)];
    ++total_;
    max_ = std::max(max_, v);
  }
  void merge(const histogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }
  uint64_t count() const { return total_; }
  double max_ms() const { return static_cast<double>(max_) / 1e6; }
  // The value at fraction p of the samples, in milliseconds (0 without samples).
  double percentile_ms(double p) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(std::ceil(p * static_cast<double>(total_)));
    rank = std::clamp<uint64_t>(rank, 1, total_);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(middle(i), static_cast<double>(max_)) / 1e6;
    }
    return max_ms();
  }

 private:
  static constexpr int kSubBits = 6;
  static constexpr uint64_t kSub = 1u << kSubBits;
  static constexpr size_t kBuckets = 2 * kSub + 58 * kSub;

  static size_t index(uint64_t v) {
    if (v < 2 * kSub) return static_cast<size_t>(v);
    int e = std::bit_width(v) - 1;  // at least kSubBits + 1
    size_t i = 2 * kSub + static_cast<size_t>(e - kSubBits - 1) * kSub +
               static_cast<size_t>((v >> (e - kSubBits)) - kSub);
    return std::min(i, kBuckets - 1);
  }
  static double middle(size_t i) {
    if (i < 2 * kSub) return static_cast<double>(i);
    size_t octave = (i - 2 * kSub) / kSub, step = (i - 2 * kSub) % kSub;
    int shift = static_cast<int>(octave) + 1;
    double low = static_cast<double>((kSub + step) << shift);
    return low + static_cast<double>(uint64_t{1} << shift) / 2;
  }

  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
  uint64_t total_ = 0, max_ = 0;
};

// The level, for choosing moves the server will take.
struct grid {
  std::vector<std::string> rows;
  int width = 0, height = 0;
  // Floor that is no exit: stepping on an exit would end the round for all.
  // Bounded by the rows given too: a server's height may promise more of them.
  bool walkable(int x, int y) const {
    if (y < 0 || y >= height || static_cast<size_t>(y) >= rows.size() || x < 0 ||
        x >= static_cast<int>(rows[static_cast<size_t>(y)].size()))
      return false;
    char c = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
    return c != '#' && c != 'E';
  }
};

// The first lines of the notifications the bots follow.
namespace wire = pyrolabyrinth::protocol;
const std::string kMovedHead = wire::message(wire::post, labyrinth::messages::resource::moved);
const std::string kRestartHead = wire::message(wire::post, labyrinth::messages::resource::restart);

// A POST request's bytes, its newline included.
std::string post_request(std::string_view resource, const std::string& body) {
  return wire::message(wire::post, resource, body);
}

struct step_dir {
  int dx, dy;
  const char* request;  // the whole move request, written once
  size_t length;
  explicit step_dir(int x, int y, labyrinth::direction dir)
      : dx(x),
        dy(y),
        text_(post_request(labyrinth::messages::resource::move,
                           labyrinth::messages::move_body(dir))) {
    request = text_.c_str();
    length = text_.size();
  }
  step_dir(const step_dir&) = delete;
  step_dir& operator=(const step_dir&) = delete;

 private:
  std::string text_;
};
const step_dir kDirs[] = {
    step_dir(0, -1, labyrinth::direction::up),
    step_dir(0, 1, labyrinth::direction::down),
    step_dir(-1, 0, labyrinth::direction::left),
    step_dir(1, 0, labyrinth::direction::right),
};

// What has arrived on one connection, with room behind it for the parser's
// padding, so that a message is parsed where it lies.
struct inbox {
  std::vector<char> data = std::vector<char>(kBufferSize + simdjson::SIMDJSON_PADDING);
  size_t length = 0;
  size_t room() const { return data.size() - simdjson::SIMDJSON_PADDING - length; }
  void grow() { data.resize(data.size() * 2); }
  size_t capacity_from(size_t at) const { return data.size() - at; }
  void consume(size_t n) {
    std::memmove(data.data(), data.data() + n, length - n);
    length -= n;
  }
};

struct bot {
  int index = 0;
  int id = -1;
  int request_fd = -1, notification_fd = -1;
  bool closed = false;
  int x = 0, y = 0;  // where the bot will be once its moves sent so far are made
  std::mt19937 random;
  // Send time of each request by its number; read by the threads of the
  // other bots when the move's notification reaches them.
  std::unique_ptr<std::atomic<int64_t>[]> sent_at;
  int requests = 0, replies = 0;
  // Moves refused so far: a move's "seq" is its request number less these.
  std::atomic<int> refused{0};
  std::atomic<long> last_seq{0};  // "seq" of the last move answered with success
  std::string out;                // request bytes the connection has not taken yet
  size_t out_sent = 0;
  inbox replies_in, notifications_in;
  // By bot index: the highest "seq" of its moves seen here, and how many were.
  struct seen {
    long last = 0, count = 0;
  };
  std::vector<seen> moves_seen;
};

struct run {
  options opts;
  grid map;
  std::string level;
  std::vector<std::unique_ptr<bot>> bots;
  int min_id = 0;
  std::vector<int> by_id;  // client id - min_id -> bot index, or -1
  int moves_each = 0;      // requests each bot sends
  int64_t start = 0, end = 0;
  std::atomic<bool> stop{false};
  std::atomic<size_t> lost{0};  // bots whose server closed or failed a connection

  bot* find(int64_t id) const {
    int64_t at = id - min_id;
    if (at < 0 || at >= static_cast<int64_t>(by_id.size()) || by_id[static_cast<size_t>(at)] < 0)
      return nullptr;
    return bots[static_cast<size_t>(by_id[static_cast<size_t>(at)])].get();
  }
  // When request k of bot b is due: the bots' schedules spread over a period.
  int64_t due(const bot& b, int k) const {
    double s =
        (static_cast<double>(k) + static_cast<double>(b.index) / static_cast<double>(bots.size())) /
        opts.rate;
    return start + static_cast<int64_t>(s * 1e9);
  }
};

// One event-loop thread and the bots it runs.
struct worker {
  run* all = nullptr;
  std::vector<bot*> mine;
  int epoll_fd = -1;
  simdjson::ondemand::parser parser;
  histogram reply_delay, notification_delay, send_lag;
  long served = 0, served_in_time = 0, refused = 0, errors = 0, out_of_order = 0,
       other_notifications = 0;
  // Read by the main thread while the run drains.
  std::atomic<long> replies{0}, moved_seen{0};

  void error(bot& b, const char* what) {
    ++errors;
    if (errors <= 5) std::fprintf(stderr, "pyrolabyrinth-bots: bot %d: %s\n", b.index, what);
  }

  void close_bot(bot& b, const char* why) {
    if (b.closed) return;
    error(b, why);
    b.closed = true;
    all->lost.fetch_add(1, std::memory_order_release);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, b.request_fd, nullptr);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, b.notification_fd, nullptr);
  }

  void watch_output(bot& b, bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(b.index) << 1;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, b.request_fd, &ev);
  }

  void flush(bot& b) {
    while (b.out_sent < b.out.size()) {
      ssize_t n =
          ::send(b.request_fd, b.out.data() + b.out_sent, b.out.size() - b.out_sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close_bot(b, "the request connection failed");
      b.out_sent += static_cast<size_t>(n);
    }
    b.out.clear();
    b.out_sent = 0;
    watch_output(b, false);
  }

  void send_move(bot& b, int64_t due) {
    // A random walk over the floor; walled in, the move goes out all the
    // same and is refused.
    const step_dir* choices[4];
    size_t count = 0;
    for (const step_dir& d : kDirs)
      if (all->map.walkable(b.x + d.dx, b.y + d.dy)) choices[count++] = &d;
    const step_dir* d = &kDirs[0];
    if (count > 0) {
      d = choices[std::uniform_int_distribution<size_t>(0, count - 1)(b.random)];
      b.x += d->dx;
      b.y += d->dy;
    }
    int64_t now = now_ns();
    send_lag.add(now - due);
    b.sent_at[static_cast<size_t>(b.requests)].store(now, std::memory_order_release);
    ++b.requests;
    if (!b.out.empty()) {
      b.out.append(d->request, d->length);
      return;
    }
    size_t done = 0;
    while (done < d->length) {
      ssize_t n = ::send(b.request_fd, d->request + done, d->length - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return close_bot(b, "the request connection failed");
      done += static_cast<size_t>(n);
    }
    if (done < d->length) {
      b.out.assign(d->request + done, d->length - done);
      b.out_sent = 0;
      watch_output(b, true);
    }
  }

  // Reads what one connection has; false when it has closed.
  bool receive(bot& b, inbox& in, int fd) {
    if (in.room() == 0) in.grow();
    ssize_t n = ::recv(fd, in.data.data() + in.length, in.room(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      close_bot(b, n == 0 ? "the server closed a connection" : "a connection failed");
      return false;
    }
    in.length += static_cast<size_t>(n);
    return true;
  }

  void on_replies(bot& b) {
    if (!receive(b, b.replies_in, b.request_fd)) return;
    int64_t arrived = now_ns();
    inbox& in = b.replies_in;
    size_t at = 0;
    long answered = 0;
    while (at < in.length) {
      const char* line = in.data.data() + at;
      const char* nl = static_cast<const char*>(std::memchr(line, '\n', in.length - at));
      if (!nl) break;
      size_t len = static_cast<size_t>(nl - line);
      on_reply(b, line, len, in.capacity_from(at), arrived);
      at += len + 1;
      ++answered;
    }
    in.consume(at);
    replies.fetch_add(answered, std::memory_order_release);
  }

  void on_reply(bot& b, const char* text, size_t len, size_t capacity, int64_t arrived) {
    int k = b.replies++;
    if (k < b.requests)
      reply_delay.add(arrived - b.sent_at[static_cast<size_t>(k)].load(std::memory_order_relaxed));
    simdjson::ondemand::document doc;
    int64_t code = 0, seq = 0, x = 0, y = 0;
    if (parser.iterate(text, len, capacity).get(doc) || doc["code"].get_int64().get(code))
      return error(b, "a reply is no JSON object with a code");
    if (code == 200) {
      if (doc["seq"].get_int64().get(seq)) return error(b, "a move's reply has no seq");
      ++served;
      if (arrived <= all->end) ++served_in_time;
      b.last_seq.store(seq, std::memory_order_release);
      return;
    }
    ++refused;
    b.refused.fetch_add(1, std::memory_order_release);
    // A refusal tells where the bot stands: the moves after it start there.
    if (!doc["x"].get_int64().get(x) && !doc["y"].get_int64().get(y)) {
      b.x = static_cast<int>(x);
      b.y = static_cast<int>(y);
    }
  }

  void on_notifications(bot& b) {
    if (!receive(b, b.notifications_in, b.notification_fd)) return;
    int64_t arrived = now_ns();
    inbox& in = b.notifications_in;
    size_t at = 0;
    long moved = 0;
    while (at < in.length) {
      const char* head = in.data.data() + at;
      const char* nl = static_cast<const char*>(std::memchr(head, '\n', in.length - at));
      if (!nl) break;
      const char* body = nl + 1;
      const char* end = static_cast<const char*>(
          std::memchr(body, '\n', in.length - at - static_cast<size_t>(body - head)));
      if (!end) break;
      // A notification's head, its newline included.
      std::string_view what(head, static_cast<size_t>(nl + 1 - head));
      size_t body_at = at + static_cast<size_t>(body - head);
      size_t body_len = static_cast<size_t>(end - body);
      if (what == kMovedHead) {
        on_moved(b, body, body_len, in.capacity_from(body_at), arrived);
        ++moved;
      } else if (what == kRestartHead) {
        on_restart(b, body, body_len, in.capacity_from(body_at));
      } else {
        ++other_notifications;
      }
      at = body_at + body_len + 1;
    }
    in.consume(at);
    moved_seen.fetch_add(moved, std::memory_order_release);
  }

  void on_moved(bot& b, const char* text, size_t len, size_t capacity, int64_t arrived) {
    simdjson::ondemand::document doc;
    int64_t id = 0, seq = 0;
    if (parser.iterate(text, len, capacity).get(doc) || doc["id"].get_int64().get(id) ||
        doc["seq"].get_int64().get(seq))
      return error(b, "a moved notification lacks its id or seq");
    bot* mover = all->find(id);
    if (!mover) return;  // a player who is no bot of ours
    // A move that comes after a later one of its mover is out of order; one
    // that never comes is missing at the end.
    bot::seen& from = b.moves_seen[static_cast<size_t>(mover->index)];
    if (seq <= from.last) ++out_of_order;
    from.last = std::max(from.last, static_cast<long>(seq));
    ++from.count;
    int64_t k = seq - 1 + mover->refused.load(std::memory_order_acquire);
    if (k >= 0 && k < all->moves_each) {
      int64_t sent = mover->sent_at[static_cast<size_t>(k)].load(std::memory_order_acquire);
      if (sent > 0) notification_delay.add(arrived - sent);
    }
  }

  // Everyone is back on a start cell: this bot's next moves start from there.
  void on_restart(bot& b, const char* text, size_t len, size_t capacity) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::array players;
    if (parser.iterate(text, len, capacity).get(doc) || doc["players"].get_array().get(players))
      return error(b, "a restart notification lacks its players");
    for (auto p : players) {
      simdjson::ondemand::object o;
      int64_t id = 0, x = 0, y = 0;
      if (p.get_object().get(o) || o["id"].get_int64().get(id))
        return error(b, "a restart lists a bad player");
      if (id != b.id) continue;
      if (o["x"].get_int64().get(x) || o["y"].get_int64().get(y))
        return error(b, "a restart lists a bad player");
      b.x = static_cast<int>(x);
      b.y = static_cast<int>(y);
    }
  }

  void loop() {
    // Wake on time for the schedule, not up to the default 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    epoll_event events[kEventsPerWait];
    // The next send: round k of the bots of this thread, in order of index,
    // which is their order on the schedule.
    int k = 0;
    size_t next = 0;
    auto send_due = [&](int64_t now) {
      while (k < all->moves_each) {
        bot& b = *mine[next];
        int64_t due = all->due(b, k);
        if (due > now) break;
        if (!b.closed) send_move(b, due);
        if (++next == mine.size()) {
          next = 0;
          ++k;
        }
      }
    };
    while (!all->stop.load(std::memory_order_relaxed)) {
      int64_t now = now_ns();
      send_due(now);
      int64_t wait = kTickNs;
      if (k < all->moves_each) wait = std::min(wait, all->due(*mine[next], k) - now);
      timespec ts{0, std::max<int64_t>(wait, 0)};
      int n = epoll_pwait2(epoll_fd, events, kEventsPerWait, &ts, nullptr);
      for (int i = 0; i < n; ++i) {
        // A long batch of arrivals does not hold back the sends due meanwhile.
        if (i % 16 == 15) send_due(now_ns());
        bot& b = *all->bots[static_cast<size_t>(events[i].data.u64 >> 1)];
        if (b.closed) continue;
        if (events[i].data.u64 & 1) {
          on_notifications(b);
        } else {
          if (events[i].events & EPOLLOUT) flush(b);
          if (!b.closed && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_replies(b);
        }
      }
    }
  }
};

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// A blocking connection to host:port, given up after kSetupWaitMs.
int connect_to(const options& o, int port, std::string& why) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (int e = getaddrinfo(o.host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    why = o.host + ": " + gai_strerror(e);
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int r = ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (r < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::poll(&p, 1, kSetupWaitMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0)
      soerr = ETIMEDOUT;
    r = soerr ? -1 : 0;
    errno = soerr;
  }
  if (r < 0) {
    why = "connecting to port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends request and waits for one reply line, during the setup.
bool ask(int fd, const std::string& request, std::string& reply) {
  size_t done = 0;
  while (done < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kSetupWaitMs) != 1) return false;
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  reply.clear();
  char buf[16384];
  int64_t give_up = now_ns() + int64_t{kSetupWaitMs} * 1'000'000;
  while (reply.find('\n') == std::string::npos) {
    int left = static_cast<int>((give_up - now_ns()) / 1'000'000);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    reply.append(buf, static_cast<size_t>(n));
  }
  reply.resize(reply.find('\n'));
  return true;
}

// Connects and joins every bot, one after the other, since the server pairs
// the two connections of a client by their order from one address.
void join_all(run& r) {
  simdjson::dom::parser parser;
  for (int i = 0; i < r.opts.players; ++i) {
    auto b = std::make_unique<bot>();
    b->index = i;
    b->random.seed(static_cast<unsigned>(i * 7919 + now_ns()));
    std::string why;
    b->request_fd = connect_to(r.opts, r.opts.port, why);
    if (b->request_fd >= 0) b->notification_fd = connect_to(r.opts, r.opts.port + 1, why);
    if (b->notification_fd < 0) fail("bot " + std::to_string(i) + ": " + why);
    std::string reply;
    if (r.level.empty()) {
      std::string_view name;
      simdjson::dom::element levels;
      if (!ask(b->request_fd, wire::message(wire::get, labyrinth::messages::resource::levels),
               reply))
        fail("levels: no reply");
      if (parser.parse(reply).get(levels) || levels["levels"].at(0)["name"].get(name))
        fail("the server lists no level");
      r.level = std::string(name);
    }
    std::string body = labyrinth::messages::join_body(r.level, "bot-" + std::to_string(i));
    if (!ask(b->request_fd, post_request(labyrinth::messages::resource::join, body), reply))
      fail("join: no reply");
    simdjson::dom::element j;
    int64_t code = 0, id = 0, x = 0, y = 0;
    if (parser.parse(reply).get(j) || j["code"].get(code) || code != 200 || j["id"].get(id) ||
        j["x"].get(x) || j["y"].get(y))
      fail("join " + r.level + ": " + reply);
    b->id = static_cast<int>(id);
    b->x = static_cast<int>(x);
    b->y = static_cast<int>(y);
    if (r.map.rows.empty()) {
      simdjson::dom::array rows;
      int64_t w = 0, h = 0;
      if (j["rows"].get(rows) || j["width"].get(w) || j["height"].get(h))
        fail("join: no level in the reply");
      for (auto row : rows) {
        std::string_view text;
        if (row.get(text)) fail("join: a row is no text");
        r.map.rows.emplace_back(text);
      }
      r.map.width = static_cast<int>(w);
      r.map.height = static_cast<int>(h);
    }
    r.bots.push_back(std::move(b));
  }
  int lo = r.bots.front()->id, hi = lo;
  for (auto& b : r.bots) {
    lo = std::min(lo, b->id);
    hi = std::max(hi, b->id);
  }
  if (hi - lo > (1 << 24)) fail("the bots' ids are too far apart");
  r.min_id = lo;
  r.by_id.assign(static_cast<size_t>(hi - lo + 1), -1);
  for (auto& b : r.bots) r.by_id[static_cast<size_t>(b->id - lo)] = b->index;
}

}  // namespace

bool wants_open_loop(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--rate") == 0) return true;
  return false;
}

int run_open_loop(int argc, char** argv) {
  run r;
  r.opts = parse_options(argc, argv);
  r.level = r.opts.level;
  r.moves_each = std::max(1, static_cast<int>(std::floor(r.opts.rate * r.opts.seconds)));
  join_all(r);

  const size_t n = r.bots.size();
  for (auto& b : r.bots) {
    b->sent_at = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(r.moves_each));
    b->moves_seen.assign(n, {});
  }
  const int threads = std::min<int>(r.opts.threads, static_cast<int>(n));
  std::vector<std::unique_ptr<worker>> workers;
  for (int t = 0; t < threads; ++t) {
    auto w = std::make_unique<worker>();
    w->all = &r;
    w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (w->epoll_fd < 0) fail(std::string("epoll: ") + std::strerror(errno));
    workers.push_back(std::move(w));
  }
  for (auto& b : r.bots) {
    worker& w = *workers[static_cast<size_t>(b->index % threads)];
    w.mine.push_back(b.get());
    for (int which = 0; which < 2; ++which) {
      int fd = which ? b->notification_fd : b->request_fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = (static_cast<uint64_t>(b->index) << 1) | static_cast<uint64_t>(which);
      if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0)
        fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  r.start = now_ns() + 20'000'000;
  r.end = r.start + static_cast<int64_t>(r.opts.seconds * 1e9);
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w->loop(); });

  // Wait for the end of the sends, then for what is still due.
  const long offered = static_cast<long>(n) * r.moves_each;
  const int64_t give_up = r.end + static_cast<int64_t>(r.opts.drain * 1e9);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t now = now_ns();
    // Once every bot has lost its server, nothing more can come.
    if (r.lost.load(std::memory_order_acquire) == n) break;
    if (now < r.end) continue;
    if (now >= give_up) break;
    long replies = 0, seen = 0, expected = 0;
    for (auto& w : workers) {
      replies += w->replies.load(std::memory_order_acquire);
      seen += w->moved_seen.load(std::memory_order_acquire);
    }
    for (auto& b : r.bots)
      expected += b->last_seq.load(std::memory_order_acquire) * static_cast<long>(n - 1);
    if (replies >= offered && seen >= expected) break;
  }
  r.stop.store(true);
  for (auto& t : running) t.join();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };

  histogram reply_delay, notification_delay, send_lag;
  long served = 0, served_in_time = 0, refused = 0, errors = 0, out_of_order = 0, replies = 0,
       moved = 0;
  for (auto& w : workers) {
    reply_delay.merge(w->reply_delay);
    notification_delay.merge(w->notification_delay);
    send_lag.merge(w->send_lag);
    served += w->served;
    served_in_time += w->served_in_time;
    refused += w->refused;
    errors += w->errors;
    out_of_order += w->out_of_order;
    replies += w->replies.load();
    moved += w->moved_seen.load();
  }
  // A move is due at every other bot once the server has made it: its mover
  // was told so, or some bot saw it.
  long missing = 0;
  std::vector<long> made(n);
  for (auto& b : r.bots) made[static_cast<size_t>(b->index)] = b->last_seq.load();
  for (auto& b : r.bots)
    for (size_t m = 0; m < n; ++m) made[m] = std::max(made[m], b->moves_seen[m].last);
  for (auto& b : r.bots)
    for (size_t m = 0; m < n; ++m)
      if (m != static_cast<size_t>(b->index))
        missing += std::max(0L, made[m] - b->moves_seen[m].count);
  const long unanswered = offered - replies;
  for (auto& b : r.bots) {
    ::close(b->request_fd);
    ::close(b->notification_fd);
  }
  for (auto& w : workers) ::close(w->epoll_fd);

  auto delays = [](const histogram& h) {
    return "{\"p50\": " + fixed(h.percentile_ms(0.5), 3) +
           ", \"p99\": " + fixed(h.percentile_ms(0.99), 3) + ", \"max\": " + fixed(h.max_ms(), 3) +
           "}";
  };
  const double seconds = r.opts.seconds;
  std::printf(
      "{\"mode\": \"open\", \"players\": %zu, \"rate\": %s, \"level\": %s, \"seconds\": %s, "
      "\"threads\": %d, "
      "\"offered\": %ld, \"offered_per_second\": %s, \"served\": %ld, \"served_per_second\": %s, "
      "\"refused\": %ld, \"unanswered\": %ld, \"reply_delay_ms\": %s, \"notification_delay_ms\": "
      "%s, "
      "\"notifications\": %ld, \"missing\": %ld, \"out_of_order\": %ld, \"errors\": %ld, "
      "\"send_lag_ms\": %s, \"cpu_seconds\": %s}\n",
      n, fixed(r.opts.rate, 2).c_str(), labyrinth::messages::quoted(r.level).c_str(),
      fixed(seconds, 2).c_str(), threads, offered,
      fixed(static_cast<double>(offered) / seconds, 1).c_str(), served,
      fixed(static_cast<double>(served_in_time) / seconds, 1).c_str(), refused, unanswered,
      delays(reply_delay).c_str(), delays(notification_delay).c_str(), moved, missing, out_of_order,
      errors, delays(send_lag).c_str(), fixed(cpu(after) - cpu(before), 2).c_str());
  return errors || missing || out_of_order || unanswered ? 1 : 0;
}

}  // namespace bots
