// The game-client library's sockets, deadlines, errors and line reading, shared by
// discovery, the session and the readers of bytes read elsewhere.
#include "gameclient/wire_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <cstring>

namespace gameclient {

const char* status_text(status s) {
  switch (s) {
    case status::ok:
      return "ok";
    case status::refused:
      return "connection refused";
    case status::timed_out:
      return "timed out";
    case status::closed:
      return "closed by the server";
    case status::bad_reply:
      return "bad reply";
    case status::unreachable:
      return "unreachable";
    case status::bad_argument:
      return "bad argument";
    case status::system_error:
      return "system error";
  }
  return "unknown status";
}

namespace detail {

error fail(status code, std::string detail, int errnum) {
  return error{code, std::move(detail), errnum};
}

// "<what>: <status text>", with the system's text when it says more.
error fail_errno(std::string what, int errnum) {
  status code = status::system_error;
  switch (errnum) {
    case ECONNREFUSED:
      code = status::refused;
      break;
    case ETIMEDOUT:
      code = status::timed_out;
      break;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      code = status::unreachable;
      break;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
      code = status::closed;
      break;
    default:
      break;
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

std::string where(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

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
    return fail(status::unreachable, "resolve " + host + ": " + status_text(status::unreachable) +
                                         " (" + gai_strerror(rc) + ")");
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
error connect_one(in_addr host, int port, const std::string& name, clock::time_point deadline,
                  int& fd) {
  std::string what = "connect to " + where(name, port);
  fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail_errno("open a socket", errno);
  sockaddr_in addr = address_of(host, port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail_errno(what, errno);
    int ready = wait_for(sock.get(), POLLOUT, deadline);
    if (ready < 0) return fail_errno(what, errno);
    if (ready == 0)
      return fail(status::timed_out, what + ": " + status_text(status::timed_out), ETIMEDOUT);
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
      if (ready == 0)
        return fail(status::timed_out, what + ": " + status_text(status::timed_out), ETIMEDOUT);
    }
    return fail_errno(what, errno);
  }
  return {};
}

// The next reply line, parsed: one JSON object a line.
taken take_reply(line_reader& lines, std::string& text, json_document& json) {
  if (lines.take(text, 1)) {
    // A line that came whole in one piece is held to the limit as one that did not.
    if (text.size() > max_reply) return taken::oversized;
    return json.parse(text) ? taken::message : taken::bad_body;
  }
  if (lines.eof) return taken::ended;
  if (lines.over(max_reply)) {
    lines.start_skipping(1);
    text.clear();
    return taken::oversized;
  }
  return taken::more;
}

error reply_error(taken t, const std::string& peer, const line_reader& lines) {
  std::string what = "reply from " + peer + ": ";
  switch (t) {
    case taken::bad_line:
    case taken::bad_body:
      return fail(status::bad_reply,
                  what + status_text(status::bad_reply) + " (not one JSON object)");
    case taken::oversized:
      return fail(status::bad_reply,
                  what + status_text(status::bad_reply) + " (a line over 1 MiB)");
    case taken::ended:
      return fail(status::closed, what + status_text(status::closed) +
                                      (lines.waiting() == 0 ? "" : " (in the middle of a reply)"));
    default:
      return {};
  }
}

// The next notification: both lines must be there, "method resource", then one JSON object.
taken take_notification(line_reader& lines, std::string& head, notification& out) {
  if (lines.take(head, 2)) {
    if (head.size() > max_notification) return taken::oversized;
    std::size_t newline = head.find('\n');
    std::string_view first = std::string_view(head).substr(0, newline);
    std::size_t space = first.find(' ');
    if (space == std::string::npos || space == 0) return taken::bad_line;
    out.method.assign(first.substr(0, space));
    out.resource.assign(first.substr(space + 1));
    out.body.assign(head, newline + 1);
    out.received = clock::now();
    return out.json.parse(out.body) ? taken::message : taken::bad_body;
  }
  if (lines.eof) return taken::ended;
  if (lines.over(max_notification)) {
    lines.start_skipping(2);
    return taken::oversized;
  }
  return taken::more;
}

error notification_error(taken t, const std::string& peer, const line_reader& lines) {
  std::string what = "notification from " + peer + ": ";
  switch (t) {
    case taken::bad_line:
      return fail(status::bad_reply,
                  what + status_text(status::bad_reply) + " (no method and resource)");
    case taken::bad_body:
      return fail(status::bad_reply,
                  what + status_text(status::bad_reply) + " (a body that is not one JSON object)");
    case taken::oversized:
      return fail(status::bad_reply,
                  what + status_text(status::bad_reply) + " (a notification over 2 MiB)");
    case taken::ended:
      return fail(status::closed,
                  what + status_text(status::closed) +
                      (lines.waiting() == 0 ? "" : " (in the middle of a notification)"));
    default:
      return {};
  }
}

// What a reader answers when nothing whole has come yet.
error nothing_yet() {
  return fail(status::timed_out, "more to come", ETIMEDOUT);
}

// A parser per thread: one per call would allocate its buffers each time.
simdjson::dom::parser& local_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Whether text is exactly one standard JSON object, blanks allowed around it.
bool is_one_object(std::string_view text) {
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  return !local_parser().parse(padded).get(root) && root.is_object();
}

}  // namespace detail
}  // namespace gameclient
