// Soak and fault test of the sample game server: a few hundred clients at
// once for about a minute, doing well-formed requests (pipelined, split
// across writes, of exactly the longest size) mixed with garbage, overlong
// requests, lone connections on either port, abrupt closes and clients that
// never read their notifications, while one client broadcasts numbered
// notifications. Every reply and every broadcast is checked byte for byte
// and in order; at the end the server must answer at once, have its
// descriptors and threads back, and stop cleanly (under AddressSanitizer:
// without a leak report).
//
// Settings from the environment:
//   PYRO_SOAK_SECONDS  length of the load (default 60, shorter under sanitizers)
//   PYRO_SOAK_SEED     seed of every random choice, printed at the start
//   PYRO_SOAK_CLIENTS  clients at once (default 300)
// Each client's script comes from the seed and its index, so a seed replays
// the same mix of requests and faults (the timing between clients varies).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port_plan.h"
#include "test_util.h"

#ifndef PYRO_SOAK_DEFAULT_SECONDS
#define PYRO_SOAK_DEFAULT_SECONDS 60
#endif

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testutil::Background;

const std::string kServer = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-server";
const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";

// Port pairs of this file, below the ports handed out to outgoing connections.
const int kPortLow = port_plan::at(port_plan::kSoak).low;
const int kPortHigh = port_plan::at(port_plan::kSoak).high;

// Longest request the server serves, its terminating bytes included.
constexpr size_t kLongest = 2047;
// Clients that never read their notification connection.
constexpr int kNonReaders = 4;
// Broadcasts in flight at once, and their pace.
constexpr size_t kBroadcastWindow = 4;
constexpr int kBroadcastsPerSecond = 150;
// Bound on any single wait of a client; generous for sanitizer builds.
constexpr int kWaitMs = 15000;

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return end && *end == '\0' ? value : fallback;
}

int ms_until(clock_type::time_point t) {
  return testutil::ms_left(t);
}

// ---- What every client records -------------------------------------------

struct Figures {
  std::atomic<long> sessions{0}, requests{0}, replies{0}, pipelined{0}, split{0};
  std::atomic<long> longest{0}, open_gets{0}, garbage{0}, overlong{0}, refused{0};
  std::atomic<long> abrupt{0}, resets{0}, hostile{0}, lone_request{0}, lone_notification{0};
  std::atomic<long> notifications{0}, reader_checks{0}, non_readers_removed{0};
  std::atomic<long> broadcasts{0};
  std::atomic<long> max_reply_ms{0};
};

class Failures {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
    if (list_.size() < 40) list_.push_back(what);
  }
  long count() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (const std::string& s : list_) out += "  " + s + "\n";
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> list_;
  long count_ = 0;
};

// The shared state of one run.
struct Soak {
  int port = 0;
  uint64_t seed = 0;
  clock_type::time_point end;
  Figures fig;
  Failures failures;
  std::atomic<uint32_t> next_address{0};
  // Broadcast numbers: the next to be given out, and the last one the server
  // has acknowledged (its notification queued for every registered client).
  std::atomic<long> next_seq{0};
  std::atomic<long> acked_seq{-1};
  std::mutex ids_lock;
  std::set<int> ids;

  // A peer address of its own for each client (127.1.0.1 upward), so that
  // the server pairs each client's two connections with each other only.
  in_addr_t fresh_address() {
    uint32_t k = next_address.fetch_add(1);
    return htonl(0x7F010000u + (k / 254) * 256 + k % 254 + 1);
  }
  void note_reply_time(clock_type::time_point sent) {
    long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent).count();
    long seen = fig.max_reply_ms.load();
    while (ms > seen && !fig.max_reply_ms.compare_exchange_weak(seen, ms)) {
    }
  }
};

// The body of broadcast seq: about 1.5 KB, its padding a function of seq.
std::string broadcast_body(long seq) {
  std::string pad(1400 + static_cast<size_t>(seq % 200), 'a');
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>('a' + (seq + i) % 26);
  return "{\"seq\": " + std::to_string(seq) + ", \"pad\": \"" + pad + "\"}";
}

// A connection to 127.0.0.1:port from address, bounded in time; -1 on failure.
// A receive buffer size, when given, is set before the connection.
int connect_from(in_addr_t address, int port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = address;
  sockaddr_in to = testutil::loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- One game client -----------------------------------------------------

// A client over its two connections. While it waits for anything it also
// reads its notification connection (unless it is a non-reader) and checks
// each broadcast as it comes: whole, and numbered one after the other.
class Client {
 public:
  Client(Soak& soak, std::string name) : soak_(soak), name_(std::move(name)) {}
  ~Client() { close_all(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens both connections, in either order, from a fresh address.
  bool connect(bool notification_first, bool reads_notifications = true) {
    reading_ = reads_notifications;
    in_addr_t from = soak_.fresh_address();
    int buffer = reading_ ? 0 : 4096;
    if (notification_first) {
      note_ = connect_from(from, soak_.port + 1, buffer);
      req_ = connect_from(from, soak_.port);
    } else {
      req_ = connect_from(from, soak_.port);
      note_ = connect_from(from, soak_.port + 1, buffer);
    }
    if (req_ < 0 || note_ < 0) return fail("cannot connect");
    return true;
  }

  // Asks whoami: the first reply proves the client registered. Every broadcast
  // numbered from here on must reach it.
  bool start() {
    if (!send("GET whoami\n")) return false;
    std::string line;
    if (!reply(line)) return false;
    if (line.rfind("{\"id\": ", 0) != 0) return fail("whoami reply " + line);
    id_ = std::atoi(line.c_str() + 7);
    if (line != "{\"id\": " + std::to_string(id_) + "}\n") return fail("whoami reply " + line);
    {
      std::lock_guard<std::mutex> guard(soak_.ids_lock);
      if (!soak_.ids.insert(id_).second) return fail("id given twice: " + std::to_string(id_));
    }
    lo_ = soak_.next_seq.load();
    return true;
  }

  int id() const { return id_; }

  bool send(const std::string& text) {
    record(text);
    if (!testutil::send_all(req_, text))
      return fail("send failed: " + std::string(strerror(errno)));
    return true;
  }

  // The next reply line; false (a failure) when none came.
  bool reply(std::string& line, int limit_ms = kWaitMs) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      size_t nl = req_buf_.find('\n', req_off_);
      if (nl != std::string::npos) {
        line = req_buf_.substr(req_off_, nl + 1 - req_off_);
        req_off_ = nl + 1;
        if (req_off_ > 65536) {
          req_buf_.erase(0, req_off_);
          req_off_ = 0;
        }
        return true;
      }
      if (req_ended_) return fail("request connection ended while a reply was due");
      if (clock_type::now() >= deadline)
        return fail("no reply within " + std::to_string(limit_ms) + " ms");
      pump(ms_until(deadline));
    }
  }

  // Expects exactly this reply next.
  bool expect(const std::string& wanted, clock_type::time_point sent) {
    std::string line;
    if (!reply(line)) return false;
    soak_.note_reply_time(sent);
    if (line != wanted)
      return fail("reply " + line.substr(0, 120) + " instead of " + wanted.substr(0, 120));
    soak_.fig.replies++;
    return true;
  }

  // Waits ms, reading notifications meanwhile.
  void idle(int ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < deadline && !failed_) pump(ms_until(deadline));
  }

  // Every broadcast acknowledged by now must come: waits for it, then checks
  // that the run received covers every broadcast numbered since start().
  bool check_broadcasts() {
    long hi = soak_.acked_seq.load();
    if (hi < lo_) return true;  // none was due
    auto deadline = clock_type::now() + std::chrono::milliseconds(kWaitMs);
    while (last_ < hi && !failed_ && !note_ended_ && clock_type::now() < deadline)
      pump(ms_until(deadline));
    if (failed_) return false;
    if (last_ < hi)
      return fail("broadcasts " + std::to_string(lo_) + " to " + std::to_string(hi) +
                  " were due; the last received is " + std::to_string(last_));
    if (first_ > lo_)
      return fail("first broadcast received " + std::to_string(first_) + ", registered before " +
                  std::to_string(lo_));
    soak_.fig.reader_checks++;
    return true;
  }

  // The request connection has ended (the server closed it) within the wait;
  // whatever arrives on it meanwhile must be nothing.
  bool request_ends(int limit_ms = kWaitMs) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    while (!req_ended_ && clock_type::now() < deadline) pump(ms_until(deadline));
    if (!req_ended_) return fail("the server kept the connection");
    return true;
  }
  bool request_ended() const { return req_ended_; }

  // Reads what is there (or waits at most ms for something).
  void pump(int ms) {
    pollfd fds[2] = {{req_, POLLIN, 0}, {reading_ && !note_ended_ ? note_ : -1, POLLIN, 0}};
    if (req_ended_) fds[0].fd = -1;
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
      return;
    }
    if (poll(fds, 2, std::min(ms, 1000)) <= 0) return;
    char buf[65536];
    if (fds[0].revents) {
      ssize_t n = recv(req_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        req_buf_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        req_ended_ = true;
      }
    }
    if (fds[1].revents) {
      ssize_t n = recv(note_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        note_buf_.append(buf, static_cast<size_t>(n));
        take_notifications();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        note_ended_ = true;
      }
    }
  }

  void reset_on_close() {
    testutil::reset_on_close(req_);
    testutil::reset_on_close(note_);
  }
  void close_all() {
    if (req_ >= 0) close(req_);
    if (note_ >= 0) close(note_);
    req_ = note_ = -1;
  }

  // From here on a failed send or receive is expected, not a fault.
  void quiet() { quiet_ = true; }
  // A failure names the client and lists what it wrote, so that the session
  // can be replayed without the load around it.
  bool fail(const std::string& what) {
    if (!failed_ && !quiet_)
      soak_.failures.add(name_ + " (client " + std::to_string(id_) + "): " + what + "\n" +
                         "    it wrote, on its request connection:\n" + transcript_);
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  // Checks every whole notification received: two lines, a broadcast of the
  // next number, byte for byte.
  // One line per write: when, how many bytes, and the bytes escaped (the
  // middle of a long write shortened, with how many bytes and which repeat).
  void record(const std::string& text) {
    long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - born_).count();
    transcript_ +=
        "      +" + std::to_string(ms) + " ms, " + std::to_string(text.size()) + " bytes: ";
    auto escaped = [](std::string_view bytes) {
      std::string out;
      for (unsigned char c : bytes) {
        if (c == '\n')
          out += "\\n";
        else if (c == '"' || c == '\\')
          out += std::string("\\") + static_cast<char>(c);
        else if (c >= 32 && c < 127)
          out += static_cast<char>(c);
        else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
      }
      return out;
    };
    std::string_view all(text);
    if (all.size() <= 160) {
      transcript_ += "\"" + escaped(all) + "\"\n";
    } else {
      transcript_ += "\"" + escaped(all.substr(0, 80)) + "\" ... " +
                     std::to_string(all.size() - 140) + " bytes ... \"" +
                     escaped(all.substr(all.size() - 60)) + "\"\n";
    }
  }

  void take_notifications() {
    static const std::string kHead = "POST broadcast\n";
    static const std::string kSeq = "{\"seq\": ";
    for (;;) {
      size_t first = note_buf_.find('\n', note_off_);
      if (first == std::string::npos) break;
      size_t second = note_buf_.find('\n', first + 1);
      if (second == std::string::npos) break;
      std::string_view head(note_buf_.data() + note_off_, first + 1 - note_off_);
      std::string_view body(note_buf_.data() + first + 1, second - first - 1);
      note_off_ = second + 1;
      if (head != kHead || body.substr(0, kSeq.size()) != kSeq) {
        fail("notification " + std::string(head.substr(0, 80)) + std::string(body.substr(0, 80)));
        return;
      }
      long seq = std::atol(std::string(body.substr(kSeq.size(), 12)).c_str());
      if (body != broadcast_body(seq)) {
        fail("broadcast " + std::to_string(seq) + " arrived damaged");
        return;
      }
      if (last_ >= 0 && seq != last_ + 1) {
        fail("broadcast " + std::to_string(seq) + " after " + std::to_string(last_));
        return;
      }
      if (first_ < 0) first_ = seq;
      last_ = seq;
      soak_.fig.notifications++;
    }
    if (note_off_ > 65536) {
      note_buf_.erase(0, note_off_);
      note_off_ = 0;
    }
  }

  Soak& soak_;
  std::string name_;
  int req_ = -1, note_ = -1;
  bool reading_ = true;
  bool req_ended_ = false, note_ended_ = false;
  bool failed_ = false;
  bool quiet_ = false;
  clock_type::time_point born_ = clock_type::now();
  std::string transcript_;  // what it wrote, one line per write
  int id_ = -1;
  std::string req_buf_, note_buf_;
  size_t req_off_ = 0, note_off_ = 0;
  long lo_ = 0;                  // first broadcast that must reach this client
  long first_ = -1, last_ = -1;  // the run of broadcasts received
};

// ---- The scripts ---------------------------------------------------------

using rng_type = std::mt19937_64;

int pick(rng_type& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

// A well-formed request and the reply it must get.
struct Exchange {
  std::string request;
  std::string reply;
};

// A body for echo whose reply is itself: strings with characters the
// cutter must see through (braces, brackets, backslashes), a number, a
// boolean, a flat nested object and an array.
std::string echo_body(rng_type& rng, const std::string& tag, size_t pad = 0) {
  static const char kTricky[] = "{}[],: \\\\n";
  std::string text;
  int n = pick(rng, 0, 6);
  for (int i = 0; i < n; ++i) {
    text += kTricky[pick(rng, 0, sizeof kTricky - 2)];
    text += static_cast<char>('a' + pick(rng, 0, 25));
  }
  // A backslash must not end the text, where it would escape the quote.
  if (!text.empty() && text.back() == '\\') text += 'x';
  std::string body =
      "{\"tag\": \"" + tag + "\", \"n\": " + std::to_string(pick(rng, -100000, 100000));
  int shape = pick(rng, 0, 3);
  if (shape == 0) body += ", \"ok\": true";
  if (shape == 1) body += ", \"o\": {\"a\": 1, \"b\": \"x\"}";
  if (shape == 2) body += ", \"arr\": [1, 2, 3]";
  body += ", \"s\": \"" + text + "\"";
  if (pad > 0) {
    // Padding so that "POST echo\n" + body + "\n" is exactly pad bytes.
    size_t fixed = 10 + body.size() + 11;  // the head, then , "p": "" } and the newline
    std::string fill(pad > fixed ? pad - fixed : 0, 'p');
    body += ", \"p\": \"" + fill + "\"";
  }
  return body + "}";
}

Exchange well_formed(rng_type& rng, const std::string& tag, int id) {
  switch (pick(rng, 0, 3)) {
    case 0:
      return {"GET ping\n", kOk};
    case 1:
      return {"GET whoami\n", "{\"id\": " + std::to_string(id) + "}\n"};
    default: {
      std::string body = echo_body(rng, tag);
      return {"POST echo\n" + body + "\n", body + "\n"};
    }
  }
}

// A request the server must refuse without a reply.
std::string refused_request(rng_type& rng, Figures& fig) {
  switch (pick(rng, 0, 4)) {
    case 0: {
      // Garbage: any bytes but a newline or a zero, not beginning a POST.
      std::string g(static_cast<size_t>(pick(rng, 1, 300)), 'x');
      for (char& c : g) {
        do c = static_cast<char>(pick(rng, 1, 255));
        while (c == '\n');
      }
      if (g[0] == 'P') g[0] = 'Q';
      fig.garbage++;
      return g + "\n";
    }
    case 1: {
      // Longer than the longest, by a little or by a lot; its bytes are dropped.
      size_t size = kLongest + 1 +
                    static_cast<size_t>(pick(rng, 0, 1) ? pick(rng, 0, 3) : pick(rng, 0, 6000));
      fig.overlong++;
      if (pick(rng, 0, 1)) return "GET ping" + std::string(size - 9, 'g') + "\n";
      std::string head = "POST echo\n{\"s\": \"";
      return head + std::string(size - head.size() - 3, 'q') + "\"}\n";
    }
    case 2:
      fig.refused++;
      return "GET nosuch\n";
    case 3:
      fig.refused++;
      return "POST echo\n{\"a\": null}\n";
    default:
      fig.refused++;
      return "GET \n";
  }
}

// A client that registers, makes many requests of every form with faults
// between them, checks every reply and broadcast, and ends in one of three
// ways: a normal close, an abrupt close in the middle of a request, or three
// failed requests in a row, after which the server must drop it.
void well_formed_session(Soak& soak, rng_type& rng, const std::string& name) {
  Figures& fig = soak.fig;
  fig.sessions++;
  Client c(soak, name);
  if (!c.connect(pick(rng, 0, 1) == 1) || !c.start()) return;
  int id = c.id();
  int failures_in_a_row = 0;
  int ops = pick(rng, 5, 40);
  for (int op = 0; op < ops && !c.failed(); ++op) {
    std::string tag = name + "-" + std::to_string(op);
    int kind = pick(rng, 0, 99);
    auto sent = clock_type::now();
    if (kind < 40) {
      Exchange e = well_formed(rng, tag, id);
      fig.requests++;
      if (!c.send(e.request) || !c.expect(e.reply, sent)) return;
      failures_in_a_row = 0;
    } else if (kind < 55) {
      // Pipelined: several requests in one write, at most one of them refused.
      std::vector<std::string> replies;
      std::string batch;
      int count = pick(rng, 2, 8);
      bool refused = false;
      // Failures in a row are counted in the order of the stream.
      for (int k = 0; k < count; ++k) {
        if (!refused && failures_in_a_row < 2 && pick(rng, 0, 5) == 0) {
          batch += refused_request(rng, fig);
          refused = true;
          ++failures_in_a_row;
          continue;
        }
        Exchange e = well_formed(rng, tag + "." + std::to_string(k), id);
        batch += e.request;
        replies.push_back(e.reply);
        fig.requests++;
        failures_in_a_row = 0;
      }
      fig.pipelined++;
      if (!c.send(batch)) return;
      for (const std::string& r : replies)
        if (!c.expect(r, sent)) return;
    } else if (kind < 67) {
      // Split across writes inside the object, with pauses far below the
      // server's wait for an unfinished request.
      std::string body = echo_body(rng, tag);
      std::string request = "POST echo\n" + body + "\n";
      size_t open = request.find('{') + 1, close = request.rfind('}');
      std::vector<size_t> cuts;
      int pieces = pick(rng, 1, 3);
      for (int k = 0; k < pieces; ++k)
        cuts.push_back(open + static_cast<size_t>(pick(rng, 0, static_cast<int>(close - open))));
      std::sort(cuts.begin(), cuts.end());
      cuts.push_back(request.size());
      size_t at = 0;
      fig.requests++;
      fig.split++;
      for (size_t cut : cuts) {
        if (cut > at && !c.send(request.substr(at, cut - at))) return;
        at = std::max(at, cut);
        if (at < request.size())
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng, 0, 30)));
      }
      if (!c.expect(body + "\n", sent)) return;
      failures_in_a_row = 0;
    } else if (kind < 72) {
      // Exactly the longest request: served.
      std::string body = echo_body(rng, tag, kLongest);
      std::string request = "POST echo\n" + body + "\n";
      if (request.size() != kLongest) return (void)c.fail("longest request built wrong");
      fig.requests++;
      fig.longest++;
      if (!c.send(request) || !c.expect(body + "\n", sent)) return;
      failures_in_a_row = 0;
    } else if (kind < 76) {
      // A GET without its newline: served once nothing more comes.
      fig.requests++;
      fig.open_gets++;
      if (!c.send("GET ping") || !c.expect(kOk, sent)) return;
      failures_in_a_row = 0;
    } else if (failures_in_a_row < 2) {
      // A refused request: no reply; the next well-formed one is answered.
      if (!c.send(refused_request(rng, fig))) return;
      ++failures_in_a_row;
    }
    c.idle(pick(rng, 0, 20));
  }
  if (c.failed() || !c.check_broadcasts()) return;

  int ending = pick(rng, 0, 99);
  if (ending < 55) return;  // a normal close
  if (ending < 80) {
    // Gone in the middle of a request, half of the time with a reset.
    std::string request =
        pick(rng, 0, 1) ? "POST echo\n" + echo_body(rng, name) + "\n" : "GET whoami\n";
    size_t cut = static_cast<size_t>(pick(rng, 1, static_cast<int>(request.size()) - 2));
    fig.abrupt++;
    if (pick(rng, 0, 1)) {
      c.reset_on_close();
      fig.resets++;
    }
    c.send(request.substr(0, cut));
    return;
  }
  // Hostile to the end: three failed requests in a row remove the client.
  fig.hostile++;
  std::string three;
  while (failures_in_a_row++ < 3) three += refused_request(rng, fig);
  if (!c.send(three)) return;
  c.request_ends();
}

// A connection on one port only: never paired, so closed by the server
// after its wait, with nothing served even when it sent a request; or
// closed by its peer while it waits.
void lone_session(Soak& soak, rng_type& rng, const std::string& name, bool request_side) {
  (request_side ? soak.fig.lone_request : soak.fig.lone_notification)++;
  in_addr_t from = soak.fresh_address();
  testutil::Fd fd(connect_from(from, soak.port + (request_side ? 0 : 1)));
  if (fd.get() < 0) return soak.failures.add(name + ": cannot connect a lone connection");
  if (request_side && pick(rng, 0, 1)) testutil::send_all(fd.get(), "GET ping\n");
  if (pick(rng, 0, 2) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng, 0, 2000)));
    return;  // closed by its peer while it waits
  }
  // Closed with the request unread, the connection is reset rather than ended.
  std::string got = testutil::read_to_end(fd.get(), std::chrono::milliseconds(kWaitMs));
  if (!got.empty() && got != "<" + std::string(strerror(ECONNRESET)) + ">")
    soak.failures.add(name + ": a lone connection received " + got.substr(0, 80));
}

void worker(Soak& soak, int index) {
  rng_type rng(soak.seed * 1000003u + static_cast<uint64_t>(index));
  // The clients start over the first second rather than all at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng, 0, 1000)));
  for (int session = 0; clock_type::now() < soak.end; ++session) {
    std::string name = "worker " + std::to_string(index) + " session " + std::to_string(session);
    int kind = pick(rng, 0, 99);
    if (kind < 84) {
      well_formed_session(soak, rng, name);
    } else {
      lone_session(soak, rng, name, kind < 92);
    }
  }
}

// Registers, then never reads its notifications while broadcasts pile up;
// its requests are still answered until the server drops it for its queue.
// True once it has been dropped.
bool non_reader(Soak& soak, int index, clock_type::time_point limit) {
  Client c(soak, "non-reader " + std::to_string(index));
  if (!c.connect(false, false) || !c.start()) return false;
  c.quiet();
  while (clock_type::now() < limit) {
    auto sent = clock_type::now();
    std::string line;
    // Once dropped, the send or the reply fails: that is the end looked for.
    if (c.request_ended() || !c.send("GET ping\n") || !c.reply(line)) break;
    if (line != kOk) {
      soak.failures.add("non-reader " + std::to_string(index) + ": ping reply " + line);
      return false;
    }
    soak.note_reply_time(sent);
    c.idle(200);
  }
  c.request_ends(1000);
  return c.request_ended();
}

// Sends numbered broadcasts, a few in flight, until told to stop, reading
// its own notifications like every other client; the replies, in order, tell
// which numbers the server has handed out.
void broadcaster(Soak& soak, std::atomic<bool>& stop) {
  Client c(soak, "broadcaster");
  if (!c.connect(false) || !c.start()) return;
  std::deque<long> in_flight;
  auto next = clock_type::now();
  const auto pace = std::chrono::microseconds(1000000 / kBroadcastsPerSecond);
  while (!c.failed() && (!stop.load() || !in_flight.empty())) {
    if (!stop.load() && in_flight.size() < kBroadcastWindow && clock_type::now() >= next) {
      long seq = soak.next_seq.fetch_add(1);
      if (!c.send("POST broadcast\n" + broadcast_body(seq) + "\n")) break;
      in_flight.push_back(seq);
      soak.fig.broadcasts++;
      next += pace;
      continue;
    }
    if (!in_flight.empty()) {
      std::string line;
      if (!c.reply(line)) break;
      if (line != kOk) {
        c.fail("broadcast reply " + line);
        break;
      }
      soak.acked_seq.store(in_flight.front());
      in_flight.pop_front();
    } else {
      c.idle(std::max(1, ms_until(next)));
    }
  }
  c.check_broadcasts();
}

// ---- The server's own resources ------------------------------------------

// What each descriptor of pid refers to.
std::multiset<std::string> descriptors(pid_t pid) {
  std::multiset<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out.insert(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  }
  closedir(d);
  return out;
}

int threads(pid_t pid) {
  int count = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count;
}

// Descriptors present now and not before. The runtime's writer thread starts
// with the first send that has to wait, and keeps an epoll instance and an
// eventfd for the life of the process: those two may be new, nothing else.
std::vector<std::string> new_descriptors(const std::multiset<std::string>& before,
                                         const std::multiset<std::string>& now) {
  std::vector<std::string> extra;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(extra));
  return extra;
}
bool writer_descriptors(const std::vector<std::string>& extra) {
  return extra == std::vector<std::string>{"anon_inode:[eventfd]", "anon_inode:[eventpoll]"};
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Every line the server may write under this test's faults; anything else
// (an accept or thread failure, a sanitizer report) fails the test.
std::map<std::string, long> diagnostic_counts(const std::string& err,
                                              std::vector<std::string>& unexpected) {
  static const std::regex kLine(
      "Erreur dans le fichier (pyrolabyrinth_server|server_tcp) ligne ([0-9]+), .*");
  static const std::set<std::string> kExpected = {"pyrolabyrinth_server 42",
                                                  "pyrolabyrinth_server 121",
                                                  "pyrolabyrinth_server 191",
                                                  "pyrolabyrinth_server 205",
                                                  "pyrolabyrinth_server 214",
                                                  "pyrolabyrinth_server 223",
                                                  "pyrolabyrinth_server 229",
                                                  "pyrolabyrinth_server 237",
                                                  "pyrolabyrinth_server 254",
                                                  "pyrolabyrinth_server 264",
                                                  "pyrolabyrinth_server 286",
                                                  "server_tcp 66",
                                                  "server_tcp 78"};
  std::map<std::string, long> counts;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    std::string key = std::regex_match(line, m, kLine) ? m[1].str() + " " + m[2].str() : "";
    if (key.empty() || !kExpected.count(key)) {
      if (unexpected.size() < 20) unexpected.push_back(line);
      continue;
    }
    counts[key]++;
  }
  return counts;
}

// Starts the sample server on a free port pair of this file's range.
void start_server(std::unique_ptr<Background>& server, int& port) {
  for (int attempt = 0; attempt < 20 && !server; ++attempt) {
    port = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
    ASSERT_GT(port, 0) << "no free port pair";
    auto started = std::make_unique<Background>(
        std::vector<std::string>{kServer, "--port", std::to_string(port)}, "", 60s);
    if (started->wait_for("listening on port " + std::to_string(port) + "\n")) {
      server = std::move(started);
    } else {
      ASSERT_EQ(started->wait_exit(), 1) << started->err();  // the pair was taken meanwhile
    }
  }
  ASSERT_TRUE(server);
}

// A request written in several writes is one request wherever the writes
// fall: a POST's first line apart from its object, or the bytes that end a
// request (its newline, a zero) arriving after the rest. Each row is a fresh
// client; its writes go out a moment apart, far within the server's wait
// for an unfinished request, and must give exactly the replies listed. The
// refused requests around a late ending show that it is counted as no
// failure: two refused in a row after a served request leave the client in.
TEST(SoakWrites, ARequestSplitAcrossWritesIsServedWhole) {
  struct Row {
    const char* what;
    std::vector<std::string> writes;
    std::string replies;
  };
  const std::vector<Row> rows = {
      {"first line, then the object", {"POST echo\n", "{\"a\": 1}\n"}, "{\"a\": 1}\n"},
      {"cut in the first line", {"POST ec", "ho\n{\"a\": 2}\n"}, "{\"a\": 2}\n"},
      {"late newline",
       {"GET nosuch\n", "POST echo\n{\"a\": 3}", "\n", "GET nosuch\nGET nosuch\n", "GET ping\n"},
       "{\"a\": 3}\n" + kOk},
      {"late zero",
       {"GET nosuch\n", "POST echo\n{\"a\": 4}\n", std::string(1, '\0'), "GET nosuch\nGET nosuch\n",
        "GET ping\n"},
       "{\"a\": 4}\n" + kOk},
  };
  raise_descriptor_limit();
  std::unique_ptr<Background> server;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(start_server(server, port));
  for (const Row& row : rows) {
    testutil::GameClient client(5s);
    ASSERT_TRUE(client.connect(port)) << row.what;
    for (const std::string& w : row.writes) {
      testutil::send_all(client.request, w);
      std::this_thread::sleep_for(150ms);
    }
    std::string got;
    while (got.size() < row.replies.size()) {
      std::string line = client.reply();
      if (line.empty()) break;
      got += line;
    }
    EXPECT_EQ(got, row.replies) << row.what;
  }
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST(Soak, ServerKeepsEverythingUnderLoadAndFaults) {
  Soak soak;
  long seconds = env_number("PYRO_SOAK_SECONDS", PYRO_SOAK_DEFAULT_SECONDS);
  int clients = static_cast<int>(env_number("PYRO_SOAK_CLIENTS", 300));
  soak.seed = static_cast<uint64_t>(
      env_number("PYRO_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::printf("soak: seed %llu (PYRO_SOAK_SEED=%llu replays it), %ld s, %d clients\n",
              static_cast<unsigned long long>(soak.seed),
              static_cast<unsigned long long>(soak.seed), seconds, clients);
  std::fflush(stdout);
  ASSERT_GT(seconds, 0);
  ASSERT_GT(clients, 0);

  // Both this process and the server (which inherits it) need a descriptor
  // for each connection.
  raise_descriptor_limit();

  std::unique_ptr<Background> server;
  ASSERT_NO_FATAL_FAILURE(start_server(server, soak.port));
  pid_t pid = server->pid();

  // Before the test: one client served and gone, so that what a first client
  // starts is counted in.
  {
    testutil::GameClient first(10s);
    ASSERT_TRUE(first.connect(soak.port));
    ASSERT_TRUE(first.send_request("GET ping\n"));
    ASSERT_EQ(first.reply(), kOk);
  }
  std::multiset<std::string> fds_before;
  int threads_before = -1;
  // Its connections are closed once it has been removed (three empty reads);
  // its thread ends right after.
  ASSERT_TRUE(testutil::eventually(
      [&] {
        std::multiset<std::string> now = descriptors(pid);
        return std::count_if(now.begin(), now.end(), [](const std::string& s) {
                 return s.rfind("socket:", 0) == 0;
               }) == 3;  // discovery and the two listeners
      },
      20s));
  std::this_thread::sleep_for(1s);
  fds_before = descriptors(pid);
  threads_before = threads(pid);
  size_t err_mark = server->err().size();

  auto start = clock_type::now();
  soak.end = start + std::chrono::seconds(seconds);
  std::atomic<bool> stop_broadcasts{false};
  std::thread sender([&] { broadcaster(soak, stop_broadcasts); });

  // The non-readers come first, so that their queues pass the limits while
  // the load runs; they are given until well after its end.
  auto non_reader_limit = soak.end + std::chrono::seconds(90);
  std::vector<std::thread> pool;
  for (int k = 0; k < kNonReaders; ++k)
    pool.emplace_back([&, k] {
      if (non_reader(soak, k, non_reader_limit)) soak.fig.non_readers_removed++;
    });
  std::vector<std::thread> workers;
  for (int k = 0; k < clients; ++k) workers.emplace_back(worker, std::ref(soak), k);
  for (std::thread& t : workers) t.join();
  for (std::thread& t : pool) t.join();
  stop_broadcasts = true;
  sender.join();
  double load_seconds = std::chrono::duration<double>(clock_type::now() - start).count();

  // Alive, and answering a new client at once.
  auto asked = clock_type::now();
  {
    testutil::GameClient last(10s);
    ASSERT_TRUE(last.connect(soak.port));
    ASSERT_TRUE(last.send_request("GET ping\n"));
    EXPECT_EQ(last.reply(), kOk);
  }
  long answer_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked).count();

  const Figures& f = soak.fig;
  std::printf(
      "soak: %.0f s, %ld sessions of %d clients at once; %ld well-formed requests (%ld pipelined "
      "batches, %ld split, %ld of exactly %zu bytes, %ld without newline), %ld replies checked; "
      "faults: %ld garbage, %ld overlong, %ld other refused, %ld abrupt closes (%ld resets), %ld "
      "hostile clients, %ld lone p, %ld lone p+1, %d non-readers (%ld removed); %ld broadcasts, "
      "%ld notifications checked, %ld reader runs complete; slowest reply %ld ms; new client "
      "answered in %ld ms\n",
      load_seconds, f.sessions.load(), clients, f.requests.load(), f.pipelined.load(),
      f.split.load(), f.longest.load(), kLongest, f.open_gets.load(), f.replies.load(),
      f.garbage.load(), f.overlong.load(), f.refused.load(), f.abrupt.load(), f.resets.load(),
      f.hostile.load(), f.lone_request.load(), f.lone_notification.load(), kNonReaders,
      f.non_readers_removed.load(), f.broadcasts.load(), f.notifications.load(),
      f.reader_checks.load(), f.max_reply_ms.load(), answer_ms);
  std::fflush(stdout);

  EXPECT_EQ(soak.failures.count(), 0) << "seed " << soak.seed << ":\n" << soak.failures.text();
  EXPECT_EQ(f.non_readers_removed.load(), kNonReaders) << "seed " << soak.seed;
  EXPECT_GT(f.broadcasts.load(), 0);
  EXPECT_EQ(f.replies.load(), f.requests.load()) << "seed " << soak.seed;

  // Descriptors and threads back to their count before the load, with time
  // for the last client threads to end.
  std::multiset<std::string> fds_after;
  int threads_after = -1;
  bool settled = testutil::eventually(
      [&] {
        fds_after = descriptors(pid);
        threads_after = threads(pid);
        std::vector<std::string> extra = new_descriptors(fds_before, fds_after);
        bool writer_started = writer_descriptors(extra);
        bool fds_back = extra.empty() || writer_started;
        bool none_lost = new_descriptors(fds_after, fds_before).empty();
        return fds_back && none_lost && threads_after == threads_before + (writer_started ? 1 : 0);
      },
      30s);
  auto listed = [](const std::vector<std::string>& fds) {
    std::string text;
    for (const std::string& fd : fds) text += " " + fd;
    return text.empty() ? std::string(" none") : text;
  };
  EXPECT_TRUE(settled) << "descriptors before " << fds_before.size() << ", after "
                       << fds_after.size()
                       << " (new:" << listed(new_descriptors(fds_before, fds_after))
                       << "; gone:" << listed(new_descriptors(fds_after, fds_before))
                       << "); threads before " << threads_before << ", after " << threads_after;

  // What the server wrote: only the lines these faults give, one line 121
  // per lone connection.
  std::vector<std::string> unexpected;
  std::map<std::string, long> counts =
      diagnostic_counts(server->err().substr(err_mark), unexpected);
  std::string histogram;
  for (const auto& [key, n] : counts) histogram += " [" + key + "] " + std::to_string(n);
  std::printf("soak: server lines%s\n", histogram.c_str());
  std::string unexpected_text;
  for (const std::string& line : unexpected) unexpected_text += "  " + line + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected_text;
  EXPECT_EQ(counts["pyrolabyrinth_server 121"], f.lone_request.load() + f.lone_notification.load());

  // A clean stop; under AddressSanitizer the leak check runs at this exit.
  EXPECT_EQ(server->stop(SIGTERM), 0)
      << server->err().substr(server->err().size() > 4000 ? server->err().size() - 4000 : 0);
  EXPECT_EQ(server->err().find("Sanitizer"), std::string::npos) << server->err().substr(
      server->err().find("Sanitizer") > 200 ? server->err().find("Sanitizer") - 200 : 0, 4000);
}

}  // namespace
