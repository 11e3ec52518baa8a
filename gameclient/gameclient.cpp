// The game-client library: discovery over UDP, the pair of TCP connections,
// requests with their reply lines, and notifications of two lines each.
#include "gameclient/gameclient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace gameclient {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view kProbe = "looking for pyrolabyrinth servers";
constexpr std::string_view kAnswer = "i'm a pyrolabyrinth server";
// A reply or notification line longer than this is not what a game server sends.
constexpr std::size_t kMaxLine = 1 << 20;
// The longest wait for the kernel to take a request that has no timeout of its own.
constexpr milliseconds kSendBound{5000};

error fail(status code, std::string detail, int errnum = 0) {
  return error{code, std::move(detail), errnum};
}

// "<what>: <status text>", with the system's text when it says more.
error fail_errno(std::string what, int errnum) {
  status code = status::system_error;
  switch (errnum) {
    case ECONNREFUSED: code = status::refused; break;
    case ETIMEDOUT: code = status::timed_out; break;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL: code = status::unreachable; break;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN: code = status::closed; break;
    default: break;
  }
  std::string detail = std::move(what) + ": " + status_text(code);
  if (code == status::system_error || code == status::unreachable) {
    detail += std::string(" (") + std::strerror(errnum) + ")";
  }
  return fail(code, std::move(detail), errnum);
}

// Milliseconds left until deadline, at least 0, as poll takes them.
int ms_left(clock::time_point deadline) {
  // Rounded up, so that a wait never ends before its deadline.
  auto left = std::chrono::ceil<milliseconds>(deadline - clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

clock::time_point deadline_after(milliseconds timeout) {
  if (timeout.count() < 0) timeout = milliseconds(0);
  // Far enough for any wait, near enough not to overflow the clock.
  if (timeout > std::chrono::hours(24 * 365)) timeout = std::chrono::hours(24 * 365);
  return clock::now() + timeout;
}

// Waits until fd has one of events or deadline passes: 1 ready, 0 timed out, -1 error (errno).
int wait_for(int fd, short events, clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int ready = poll(&pfd, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : ready;
  }
}

// A descriptor closed at the end of its scope unless released.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// The IPv4 address of host, a dotted quad or a name.
error resolve(const std::string& host, in_addr& out) {
  if (host.empty()) return fail(status::bad_argument, "no host given");
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    if (found) freeaddrinfo(found);
    return fail(status::unreachable,
                "resolve " + host + ": " + status_text(status::unreachable) + " (" + gai_strerror(rc) + ")");
  }
  out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return {};
}

sockaddr_in address_of(in_addr host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = host;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A non-blocking TCP connection to addr within deadline, in fd.
error connect_one(in_addr host, int port, const std::string& name, clock::time_point deadline, int& fd) {
  std::string what = "connect to " + where(name, port);
  fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail_errno("open a socket", errno);
  sockaddr_in addr = address_of(host, port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail_errno(what, errno);
    int ready = wait_for(sock.get(), POLLOUT, deadline);
    if (ready < 0) return fail_errno(what, errno);
    if (ready == 0) return fail(status::timed_out, what + ": " + status_text(status::timed_out), ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail_errno(what, err);
  }
  // Each request is one small write that the server reads at once: send it now.
  int on = 1;
  setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd = sock.release();
  return {};
}

// Writes all of text on fd by deadline.
error send_all(int fd, std::string_view text, clock::time_point deadline, const std::string& what) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = wait_for(fd, POLLOUT, deadline);
      if (ready > 0) continue;
      if (ready == 0) return fail(status::timed_out, what + ": " + status_text(status::timed_out), ETIMEDOUT);
    }
    return fail_errno(what, errno);
  }
  return {};
}

// One connection's bytes read so far and whether its peer has closed it.
// Each reader takes messages of a fixed number of lines (1 for replies, 2 for notifications).
struct line_reader {
  std::string pending;
  std::size_t scanned = 0;  // bytes of pending already searched for a newline
  std::size_t ends[2] = {};  // where the lines found so far end
  int found = 0;            // lines found so far, at most the count asked for
  bool eof = false;

  // Takes the first count lines of pending as one text (inner newlines kept, the last one dropped).
  bool take(std::string& out, int count) {
    while (found < count) {
      std::size_t at = pending.find('\n', scanned);
      if (at == std::string::npos) {
        scanned = pending.size();
        return false;
      }
      ends[found++] = at;
      scanned = at + 1;
    }
    std::size_t end_at = ends[count - 1];
    out.assign(pending, 0, end_at);
    pending.erase(0, end_at + 1);
    scanned = 0;
    found = 0;
    return true;
  }

  void drop() {
    pending.clear();
    scanned = 0;
    found = 0;
  }

  // Reads what fd has, waiting until deadline: 1 bytes came, 0 timed out, -1 error (errno); eof set at the end.
  int fill(int fd, clock::time_point deadline) {
    for (;;) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        return 1;
      }
      if (n == 0) {
        eof = true;
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      int ready = wait_for(fd, POLLIN, deadline);
      if (ready <= 0) return ready;
    }
  }
};

}  // namespace

const char* status_text(status s) {
  switch (s) {
    case status::ok: return "ok";
    case status::refused: return "connection refused";
    case status::timed_out: return "timed out";
    case status::closed: return "closed by the server";
    case status::bad_reply: return "bad reply";
    case status::unreachable: return "unreachable";
    case status::bad_argument: return "bad argument";
    case status::system_error: return "system error";
  }
  return "unknown status";
}

// ---- Discovery ---------------------------------------------------------------

error discover(const std::string& address, int port, milliseconds wait, std::vector<server_info>& out) {
  return discover(address, port, wait, out, 0);
}

error discover(const std::string& address, int port, milliseconds wait, std::vector<server_info>& out,
               std::size_t enough) {
  if (port < 1 || port > 65535) return fail(status::bad_argument, "discover: the port must be from 1 to 65535");
  in_addr host{};
  if (error e = resolve(address, host)) return e;
  std::string what = "discover on " + where(address, port);
  fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail_errno("open a socket", errno);
  // Needed only for a broadcast address, harmless for any other.
  int on = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail_errno(what + ": enable broadcast", errno);
  }
  sockaddr_in dest = address_of(host, port);
  ssize_t sent;
  do {
    sent = sendto(sock.get(), kProbe.data(), kProbe.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(kProbe.size())) return fail_errno(what + ": send the probe", errno);

  // A broadcast may reach several servers: collect until the time is up.
  std::vector<server_info> found;
  clock::time_point deadline = deadline_after(wait);
  for (;;) {
    int ready = wait_for(sock.get(), POLLIN, deadline);
    if (ready < 0) return fail_errno(what, errno);
    if (ready == 0) break;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // A port that nobody reads may answer with an ICMP error; it is no server.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return fail_errno(what, errno);
    }
    // Anything but the exact answer is someone else's datagram.
    if (std::string_view(buffer, static_cast<std::size_t>(n)) != kAnswer) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    bool seen = false;
    for (const server_info& s : found) seen = seen || s.address == text;
    if (!seen) found.push_back(server_info{text, port});
    if (enough > 0 && found.size() >= enough) break;
  }
  out.insert(out.end(), found.begin(), found.end());
  return {};
}

std::string broadcast_address() {
  std::string result = "255.255.255.255";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST) || !it->ifa_broadaddr) continue;
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_broadaddr)->sin_addr, text, sizeof text)) {
      result = text;
      break;
    }
  }
  freeifaddrs(list);
  return result;
}

// ---- Session -----------------------------------------------------------------

// Lock order: life, then request, then notes. The waiting calls hold only
// their own mutex, so close() can wake them (shutdown) before it takes both.
struct session::impl {
  std::mutex life;  // connect and close
  std::mutex request_mutex;
  std::mutex notes_mutex;
  std::atomic<int> request_fd{-1};
  std::atomic<int> notes_fd{-1};
  std::string peer;  // "host:port" of the request connection, for messages
  std::string notes_peer;
  line_reader replies;
  line_reader notes;

  void close_all() {
    std::lock_guard life_lock(life);
    int r = request_fd.load(), n = notes_fd.load();
    if (r >= 0) ::shutdown(r, SHUT_RDWR);
    if (n >= 0) ::shutdown(n, SHUT_RDWR);
    std::scoped_lock lock(request_mutex, notes_mutex);
    if (r >= 0) ::close(r);
    if (n >= 0) ::close(n);
    request_fd = -1;
    notes_fd = -1;
    replies = line_reader{};
    notes = line_reader{};
  }

  error not_connected() const { return fail(status::closed, "not connected"); }

  // Checks a request's parts and sends it in one write.
  error send_request(const std::string& text, const std::string& resource, clock::time_point deadline) {
    if (resource.empty() || resource.find('\n') != std::string::npos) {
      return fail(status::bad_argument, "the resource name must be one line of at least one byte");
    }
    if (text.size() > max_request) {
      return fail(status::bad_argument, "the request has " + std::to_string(text.size()) +
                                            " bytes; the server reads at most " + std::to_string(max_request));
    }
    int fd = request_fd.load();
    if (fd < 0) return not_connected();
    if (replies.eof) return fail(status::closed, "send to " + peer + ": " + status_text(status::closed));
    return send_all(fd, text, deadline, "send to " + peer);
  }

  error read_reply(std::string& reply, clock::time_point deadline) {
    int fd = request_fd.load();
    if (fd < 0) return not_connected();
    std::string what = "reply from " + peer;
    for (;;) {
      if (replies.take(reply, 1)) {
        // The server's replies are JSON objects, one a line.
        if (reply.empty() || reply.front() != '{' || reply.back() != '}') {
          return fail(status::bad_reply, what + ": " + status_text(status::bad_reply) + " (not a JSON object)");
        }
        return {};
      }
      if (replies.eof) {
        return fail(status::closed, what + ": " + status_text(status::closed) +
                                        (replies.pending.empty() ? "" : " (in the middle of a reply)"));
      }
      if (replies.pending.size() > kMaxLine) {
        replies.drop();
        return fail(status::bad_reply, what + ": " + status_text(status::bad_reply) + " (a line over 1 MiB)");
      }
      int got = replies.fill(fd, deadline);
      if (got < 0) {
        if (request_fd.load() < 0 || errno == ENOTCONN) return not_connected();
        return fail_errno(what, errno);
      }
      if (got == 0) return fail(status::timed_out, what + ": " + status_text(status::timed_out), ETIMEDOUT);
    }
  }
};

session::session() : impl_(std::make_unique<impl>()) {}

session::~session() {
  if (impl_) impl_->close_all();
}

session::session(session&& other) noexcept : impl_(std::move(other.impl_)) {
  other.impl_ = std::make_unique<impl>();
}

session& session::operator=(session&& other) noexcept {
  if (this != &other) {
    impl_->close_all();
    impl_.swap(other.impl_);
  }
  return *this;
}

error session::connect(const std::string& host, int port, milliseconds timeout) {
  impl_->close_all();
  if (port < 1 || port > 65534) {
    return fail(status::bad_argument, "the port must be from 1 to 65534: notifications use the next one");
  }
  in_addr address{};
  if (error e = resolve(host, address)) return e;
  // The server pairs the two connections by the order it accepts them:
  // the request connection first, then the notification connection.
  int request = -1, notes = -1;
  if (error e = connect_one(address, port, host, deadline_after(timeout), request)) return e;
  fd_guard request_guard(request);
  if (error e = connect_one(address, port + 1, host, deadline_after(timeout), notes)) return e;
  std::lock_guard life_lock(impl_->life);
  std::scoped_lock lock(impl_->request_mutex, impl_->notes_mutex);
  impl_->peer = where(host, port);
  impl_->notes_peer = where(host, port + 1);
  impl_->request_fd = request_guard.release();
  impl_->notes_fd = notes;
  return {};
}

bool session::connected() const { return impl_->request_fd.load() >= 0; }

error session::get(const std::string& resource, std::string& reply, milliseconds timeout) {
  std::lock_guard lock(impl_->request_mutex);
  clock::time_point deadline = deadline_after(timeout);
  if (error e = impl_->send_request("GET " + resource, resource, deadline)) return e;
  return impl_->read_reply(reply, deadline);
}

error session::post(const std::string& resource, const std::string& json_body, std::string& reply,
                    milliseconds timeout) {
  std::lock_guard lock(impl_->request_mutex);
  clock::time_point deadline = deadline_after(timeout);
  if (error e = impl_->send_request("POST " + resource + "\n" + json_body, resource, deadline)) return e;
  return impl_->read_reply(reply, deadline);
}

error session::send_get(const std::string& resource) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->send_request("GET " + resource, resource, deadline_after(kSendBound));
}

error session::send_post(const std::string& resource, const std::string& json_body) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->send_request("POST " + resource + "\n" + json_body, resource, deadline_after(kSendBound));
}

error session::read_reply(std::string& reply, milliseconds timeout) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->read_reply(reply, deadline_after(timeout));
}

error session::next_notification(notification& out, milliseconds timeout) {
  impl& s = *impl_;
  std::lock_guard lock(s.notes_mutex);
  int fd = s.notes_fd.load();
  if (fd < 0) return s.not_connected();
  std::string what = "notification from " + s.notes_peer;
  clock::time_point deadline = deadline_after(timeout);
  for (;;) {
    std::string head;
    // Both lines must be there before one is taken: "method resource", then the JSON object.
    if (s.notes.take(head, 2)) {
      std::size_t newline = head.find('\n');
      std::string first = head.substr(0, newline);
      std::size_t space = first.find(' ');
      if (space == std::string::npos || space == 0) {
        return fail(status::bad_reply, what + ": " + status_text(status::bad_reply) + " (no method and resource)");
      }
      out.method = first.substr(0, space);
      out.resource = first.substr(space + 1);
      out.body = head.substr(newline + 1);
      out.received = clock::now();
      return {};
    }
    if (s.notes.eof) {
      return fail(status::closed, what + ": " + status_text(status::closed) +
                                      (s.notes.pending.empty() ? "" : " (in the middle of a notification)"));
    }
    if (s.notes.pending.size() > 2 * kMaxLine) {
      s.notes.drop();
      return fail(status::bad_reply, what + ": " + status_text(status::bad_reply) + " (a notification over 2 MiB)");
    }
    int got = s.notes.fill(fd, deadline);
    if (got < 0) {
      if (errno == ENOTCONN) return s.not_connected();
      return fail_errno(what, errno);
    }
    if (got == 0) return fail(status::timed_out, what + ": " + status_text(status::timed_out), ETIMEDOUT);
  }
}

int session::notification_fd() const { return impl_->notes_fd.load(); }

void session::close() { impl_->close_all(); }

}  // namespace gameclient
