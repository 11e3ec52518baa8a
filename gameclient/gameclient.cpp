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
#include <thread>

namespace gameclient {

namespace {

using clock = std::chrono::steady_clock;

namespace protocol = pyrolabyrinth::protocol;
// The longest wait for the kernel to take a request that has no timeout of its own.
constexpr milliseconds kSendBound{5000};

error fail(status code, std::string detail, int errnum = 0) {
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

// One connection's bytes read so far and whether its peer has closed it.
// Each reader takes messages of a fixed number of lines (1 for replies, 2 for
// notifications). A message over its limit is dropped as it comes, up to its
// last newline, so the message after it is read in step. What is taken is
// only passed over (begin moves); the bytes are moved down once a read, so
// a read of many messages costs no more than its bytes.
struct line_reader {
  std::string pending;
  std::size_t begin = 0;     // where the bytes not yet taken start
  std::size_t scanned = 0;   // bytes of pending already searched for a newline
  std::size_t ends[2] = {};  // where the lines found so far end
  int found = 0;             // lines found so far, at most the count asked for
  int skip_lines = 0;        // newlines still to drop of an oversized message
  bool eof = false;

  std::size_t waiting() const { return pending.size() - begin; }

  // Takes the first count lines as one text (inner newlines kept, the last one dropped).
  bool take(std::string& out, int count) {
    if (!skip()) return false;
    if (scanned < begin) scanned = begin;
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
    out.assign(pending, begin, end_at - begin);
    begin = end_at + 1;
    found = 0;
    if (begin == pending.size()) {
      pending.clear();
      begin = 0;
      scanned = 0;
    }
    return true;
  }

  // Whether more than limit bytes of a message not yet ended are waiting.
  bool over(std::size_t limit) const { return skip_lines == 0 && waiting() > limit; }

  // Starts dropping the message at hand, of count lines, up to its end.
  void start_skipping(int count) {
    skip_lines = count - found;
    pending.clear();
    begin = 0;
    scanned = 0;
    found = 0;
  }

  // Drops what is left of an oversized message; true once it has ended.
  bool skip() {
    while (skip_lines > 0) {
      std::size_t at = pending.find('\n', begin);
      if (at == std::string::npos) {
        pending.clear();
        begin = 0;
        scanned = 0;
        return false;
      }
      begin = at + 1;
      --skip_lines;
    }
    return true;
  }

  // Moves what is not yet taken to the front, before more is appended.
  void compact() {
    if (begin == 0) return;
    pending.erase(0, begin);
    for (int i = 0; i < found; ++i) ends[i] -= begin;
    scanned = scanned > begin ? scanned - begin : 0;
    begin = 0;
  }

  void feed(std::string_view bytes) {
    compact();
    pending.append(bytes);
  }

  // Reads what fd has, waiting until deadline: 1 bytes came, 0 timed out, -1 error (errno); eof set
  // at the end.
  int fill(int fd, clock::time_point deadline) {
    compact();
    for (;;) {
      char buffer[16384];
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

// The outcome of looking for the next message in what a connection has sent.
enum class taken { message, more, bad_line, bad_body, oversized, ended };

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

// ---- What the server's JSON reader takes ----
//
// The runtime reads a request body in a dialect of its own: no escapes (a
// text ends at its first quote), no null, an array ends at its first ']', an
// object at the '}' that closes its braces counted whatever stands in texts,
// only spaces after a ':', and after a number, boolean, array or object the
// two characters that follow are passed over unread (", " in its own texts).
// A body is sent only when the reader finds in it what a standard reader
// finds: the same members, in order, with the same keys and values.

// One member as the server's reader finds it.
struct reader_member {
  std::string_view key;    // as it stands between its quotes
  std::string_view value;  // a string's characters without its quotes, else the value's text
  char first = 0;          // the value's first character: its type
};

// The offset in s of the '}' that closes the object whose '{' is s[at],
// braces counted whatever stands in texts, or s.size() when it never closes.
std::size_t object_close(std::string_view s, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) return i;
  }
  return s.size();
}

// The members of the object text s as the server's reader takes them, or
// nothing when it refuses the text.
std::optional<std::vector<reader_member>> read_as_server(std::string_view s) {
  std::vector<reader_member> rows;
  const std::size_t len = s.size();
  if (len == 0 || s[0] == '}') return rows;
  std::size_t p = 0;
  bool complete = true;  // no key waits for its value
  std::string_view key;
  while (p < len && s[p] != '}') {
    if (s[p] == '"') {
      std::size_t q = s.find('"', p + 1);
      if (q == std::string_view::npos) return std::nullopt;
      key = s.substr(p + 1, q - p - 1);
      complete = false;
      p = q + 1;
      continue;
    }
    if (s[p] != ':') {
      ++p;
      continue;
    }
    if (complete) return std::nullopt;
    std::size_t v = p + 1;
    while (v < len && s[v] == ' ') ++v;
    const char first = v < len ? s[v] : '\0';
    reader_member m{key, {}, first};
    if (first == '"') {
      std::size_t q = s.find('"', v + 1);
      if (q == std::string_view::npos) return std::nullopt;
      m.value = s.substr(v + 1, q - v - 1);
      p = q + 1;
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      std::size_t e = s.find_first_of(", }", v + 1);
      if (e == std::string_view::npos) return std::nullopt;
      m.value = s.substr(v, e - v);
      p = e + 2;
    } else if (first == 't' || first == 'f') {
      std::size_t letters = first == 't' ? 4 : 5;
      m.value = s.substr(v, letters);
      p = v + letters + 2;
    } else if (first == '[' || first == '{') {
      std::size_t k = first == '[' ? s.find(']', v + 1) : object_close(s, v);
      if (k == std::string_view::npos) k = len;
      m.value = s.substr(v, k - v + 1);
      p = k + 3;
    } else {
      return std::nullopt;
    }
    rows.push_back(m);
    complete = true;
  }
  if (!complete) return std::nullopt;
  return rows;
}

// A parser for the checks, apart from the one that holds the body's tree.
simdjson::dom::parser& check_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The parts of an element of the kind its type says (empty views otherwise).
std::string_view string_of(simdjson::dom::element e) {
  std::string_view text;
  return e.get_string().get(text) ? std::string_view{} : text;
}
simdjson::dom::array array_of(simdjson::dom::element e) {
  simdjson::dom::array a;
  return e.get_array().get(a) ? simdjson::dom::array{} : a;
}
simdjson::dom::object object_of(simdjson::dom::element e) {
  simdjson::dom::object o;
  return e.get_object().get(o) ? simdjson::dom::object{} : o;
}

// What a standard reader finds in text: a string's decoded characters when
// quoted, else the value minified; nothing when it finds no value.
std::optional<std::string> standard_reading(std::string_view text, bool quoted) {
  std::string whole;
  whole.reserve(text.size() + 2);
  if (quoted) whole.push_back('"');
  whole.append(text);
  if (quoted) whole.push_back('"');
  simdjson::padded_string padded(whole);
  simdjson::dom::element e;
  if (check_parser().parse(padded).get(e)) return std::nullopt;
  if (quoted) return std::string(string_of(e));
  return simdjson::minify(e);
}

// What standard_reading gives for a value a standard reader found.
std::string standard_text(simdjson::dom::element value) {
  if (value.type() == simdjson::dom::element_type::STRING) return std::string(string_of(value));
  return simdjson::minify(value);
}

// How a reason for a quote written \" ends.
constexpr std::string_view kQuoteReason =
    ": the server's JSON reader ends a text at its first quote, escaped or not; write a quote "
    "\\u0022";

// Whether JSON text writes a quote as \" (a backslash stands only in texts).
bool writes_escaped_quote(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i + 2)) {
    if (text[i + 1] == '"') return true;
  }
  return false;
}

// Why the server's reader does not find in a member's value what a standard
// reader finds, or "" when it does, for the kinds a reason can name.
// quote_escaped tells whether the text writes a quote as \", which the
// reader cannot take (\u0022 it hands to the game as it stands).
std::string value_problem(simdjson::dom::element value, const std::string& where,
                          bool quote_escaped) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null (" + where + ") is no value the server's JSON reader takes";
    case element_type::STRING: {
      std::string_view text = string_of(value);
      if (quote_escaped && text.find('"') != std::string_view::npos)
        return "a quote inside a text (" + where + ")" + std::string(kQuoteReason);
      return {};
    }
    case element_type::ARRAY:
      for (simdjson::dom::element item : array_of(value)) {
        if (item.type() == element_type::ARRAY)
          return "an array inside an array (" + where +
                 "): the server's JSON reader ends an array at its first ']'";
        if (item.type() == element_type::OBJECT)
          for (auto member : object_of(item))
            if (member.value.type() == element_type::ARRAY)
              return "an array inside an array (" + where +
                     "): the server's JSON reader ends an array at its first ']'";
      }
      return {};
    default:
      return {};
  }
}

// Why the server's reader does not find in the object text s what a standard
// reader finds in object, or "" when it does.
std::string object_problem(std::string_view s, simdjson::dom::object object,
                           const std::string& path) {
  // Reasons that name what the reader lacks come first.
  const bool quote_escaped = writes_escaped_quote(s);
  for (auto member : object) {
    std::string where = "member \"" + path + std::string(member.key) + "\"";
    if (quote_escaped && std::string_view(member.key).find('"') != std::string_view::npos)
      return "a quote inside a key (" + where + ")" + std::string(kQuoteReason);
    std::string why = value_problem(member.value, where, quote_escaped);
    if (!why.empty()) return why;
  }
  auto rows = read_as_server(s);
  if (!rows) return "the server's JSON reader refuses it";
  std::size_t i = 0;
  for (auto member : object) {
    std::string name = path + std::string(member.key);
    std::string where = "member \"" + name + "\"";
    std::string differs = "the server's JSON reader does not read " + where +
                          " as sent (it wants \", \" between members, only spaces after a ':', "
                          "and no brace or bracket inside a text within an object or array)";
    if (i >= rows->size()) return differs;
    const reader_member& row = (*rows)[i++];
    // The key, as a standard reader reads the reader's characters of it.
    if (standard_reading(row.key, true) != std::string(member.key)) return differs;
    if (row.first == '{') {
      if (member.value.type() != simdjson::dom::element_type::OBJECT) return differs;
      std::string why = object_problem(row.value, object_of(member.value), name + ".");
      if (!why.empty()) return why;
      continue;
    }
    if ((row.first == '"') != (member.value.type() == simdjson::dom::element_type::STRING) ||
        standard_reading(row.value, row.first == '"') != standard_text(member.value))
      return differs;
  }
  if (i != rows->size())
    return "the server's JSON reader finds more members in it than are sent (it wants \", \" "
           "between members, and no brace inside a text within an object)";
  return {};
}

// JSON's blanks.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Appends a request's bytes to out once its parts are checked; out is left as it was when
// they are not.
error format_request(std::string_view method, const std::string& resource, const std::string* body,
                     std::string& out) {
  if (resource.empty() ||
      resource.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return fail(status::bad_argument,
                "the resource name must be one line of at least one byte, without a zero byte");
  }
  std::string_view object;
  if (body) {
    // One object and nothing else, or the server would take what follows as another request.
    object = trim_blanks(*body);
    if (object.empty() || object.front() != '{' || !is_one_object(object)) {
      return fail(status::bad_argument, "the body must be exactly one JSON object");
    }
    std::string why = body_problem(object);
    if (!why.empty()) return fail(status::bad_argument, "the body cannot be sent: " + why);
  }
  std::size_t size = method.size() + resource.size() + 2 + (body ? object.size() + 1 : 0);
  if (size > max_request) {
    return fail(status::bad_argument, "the request has " + std::to_string(size) +
                                          " bytes; the server reads at most " +
                                          std::to_string(max_request));
  }
  out.reserve(out.size() + size);
  out.append(method)
      .append(1, protocol::separator)
      .append(resource)
      .append(1, protocol::end_of_line);
  if (body) out.append(object).append(1, protocol::end_of_line);
  return {};
}

}  // namespace

std::string body_problem(std::string_view json_body) {
  std::string_view object = trim_blanks(json_body);
  simdjson::padded_string padded(object);
  simdjson::dom::element root;
  if (object.empty() || object.front() != '{' || local_parser().parse(padded).get(root) ||
      !root.is_object())
    return "it is not exactly one JSON object";
  return object_problem(object, object_of(root), "");
}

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

// ---- Parsed JSON ---------------------------------------------------------------

json_value::kind json_value::type() const {
  if (!set_) return kind::null;
  switch (e_.type()) {
    case simdjson::dom::element_type::OBJECT:
      return kind::object;
    case simdjson::dom::element_type::ARRAY:
      return kind::array;
    case simdjson::dom::element_type::STRING:
      return kind::string;
    case simdjson::dom::element_type::INT64:
      return kind::integer;
    case simdjson::dom::element_type::UINT64:
      return e_.is_int64() ? kind::integer : kind::number;
    case simdjson::dom::element_type::DOUBLE:
      return kind::number;
    case simdjson::dom::element_type::BOOL:
      return kind::boolean;
    case simdjson::dom::element_type::NULL_VALUE:
      return kind::null;
  }
  return kind::null;
}

std::optional<std::int64_t> json_value::as_integer() const {
  std::int64_t v = 0;
  if (!set_ || e_.get_int64().get(v)) return std::nullopt;
  return v;
}

std::optional<double> json_value::as_number() const {
  double v = 0;
  if (!set_ || e_.get_double().get(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> json_value::as_string() const {
  std::string_view v;
  if (!set_ || e_.get_string().get(v)) return std::nullopt;
  return v;
}

std::optional<bool> json_value::as_boolean() const {
  bool v = false;
  if (!set_ || e_.get_bool().get(v)) return std::nullopt;
  return v;
}

std::optional<json_object> json_value::as_object() const {
  simdjson::dom::object v;
  if (!set_ || e_.get_object().get(v)) return std::nullopt;
  return json_object(v);
}

std::optional<json_array> json_value::as_array() const {
  simdjson::dom::array v;
  if (!set_ || e_.get_array().get(v)) return std::nullopt;
  return json_array(v);
}

std::size_t json_array::size() const {
  return set_ ? a_.size() : 0;
}

std::optional<json_value> json_array::at(std::size_t index) const {
  simdjson::dom::element v;
  if (!set_ || a_.at(index).get(v)) return std::nullopt;
  return json_value(v);
}

json_array::iterator json_array::begin() const {
  return set_ ? iterator(a_.begin()) : iterator();
}
json_array::iterator json_array::end() const {
  return set_ ? iterator(a_.end()) : iterator();
}

std::optional<json_value> json_object::get(std::string_view key) const {
  if (!set_) return std::nullopt;
  // The first member of that exact key: the object is walked in order.
  for (simdjson::dom::key_value_pair field : o_) {
    if (field.key == key) return json_value(field.value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_object::integer(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_integer() : std::nullopt;
}
std::optional<double> json_object::number(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_number() : std::nullopt;
}
std::optional<std::string_view> json_object::string(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_string() : std::nullopt;
}
std::optional<bool> json_object::boolean(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_boolean() : std::nullopt;
}
std::optional<json_object> json_object::object(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_object() : std::nullopt;
}
std::optional<json_array> json_object::array(std::string_view key) const {
  auto v = get(key);
  return v ? v->as_array() : std::nullopt;
}

std::size_t json_object::size() const {
  return set_ ? o_.size() : 0;
}

json_object::iterator json_object::begin() const {
  return set_ ? iterator(o_.begin()) : iterator();
}
json_object::iterator json_object::end() const {
  return set_ ? iterator(o_.end()) : iterator();
}

json_document::json_document(const json_document& other) {
  if (other.valid_) parse(std::string_view(other.padded_));
}

json_document& json_document::operator=(const json_document& other) {
  if (this != &other) {
    if (other.valid_) {
      parse(std::string_view(other.padded_));
    } else {
      valid_ = false;
    }
  }
  return *this;
}

json_document::json_document(json_document&& other) noexcept
    : padded_(std::move(other.padded_)), doc_(std::move(other.doc_)), valid_(other.valid_) {
  other.valid_ = false;
}

json_document& json_document::operator=(json_document&& other) noexcept {
  if (this != &other) {
    padded_ = std::move(other.padded_);
    doc_ = std::move(other.doc_);
    valid_ = other.valid_;
    other.valid_ = false;
  }
  return *this;
}

bool json_document::parse(std::string_view text) {
  valid_ = false;
  // The reader may look past the text's end, within its padding: the copy has
  // room there, filled, though what it holds does not change the result.
  padded_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded_.assign(text);
  padded_.append(simdjson::SIMDJSON_PADDING, ' ');
  padded_.resize(text.size());
  simdjson::dom::element root;
  auto bytes = reinterpret_cast<const std::uint8_t*>(padded_.data());
  if (local_parser().parse_into_document(doc_, bytes, padded_.size(), false).get(root))
    return false;
  valid_ = root.is_object();
  return valid_;
}

json_value json_document::value() const {
  return valid_ ? json_value(doc_.root()) : json_value();
}

json_object json_document::root() const {
  simdjson::dom::object o;
  if (!valid_ || doc_.root().get_object().get(o)) return json_object();
  return json_object(o);
}

// ---- Discovery ---------------------------------------------------------------

error discover(const std::string& address, int port, milliseconds wait,
               std::vector<server_info>& out) {
  return discover(address, port, wait, out, 0);
}

error discover(const std::string& address, int port, milliseconds wait,
               std::vector<server_info>& out, std::size_t enough) {
  if (port < 1 || port > 65535)
    return fail(status::bad_argument, "discover: the port must be from 1 to 65535");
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
  // The info probe first: a server answers in order, so its description comes before its
  // plain answer, and a call that stops at the first answer still has it.
  for (std::string_view probe : {protocol::info_probe, protocol::probe}) {
    ssize_t sent;
    do {
      sent = sendto(sock.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                    sizeof dest);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(probe.size()))
      return fail_errno(what + ": send the probe", errno);
  }

  // A broadcast may reach several servers: collect until the time is up.
  std::vector<server_info> found;
  clock::time_point deadline = deadline_after(wait);
  // Each pass starts with the time check, so that a flood of datagrams cannot hold the call past
  // it.
  while (clock::now() < deadline) {
    int ready = wait_for(sock.get(), POLLIN, deadline);
    if (ready < 0) return fail_errno(what, errno);
    if (ready == 0) break;
    char buffer[protocol::max_info_answer + 1];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n < 0) {
      // A port that nobody reads may answer with an ICMP error; it is no server.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return fail_errno(what, errno);
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    server_info answer;
    bool plain = text == protocol::answer;
    // A description is one JSON object that fits the limit; anything else is someone else's
    // datagram.
    if (!plain && (text.size() > protocol::max_info_answer || !answer.details.parse(text)))
      continue;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    server_info* known = nullptr;
    for (server_info& s : found) {
      if (s.address == address) known = &s;
    }
    if (!known) {
      found.push_back(server_info{address, port, "", {}, "", 0});
      known = &found.back();
    }
    if (!plain && known->info.empty()) {
      json_object o = answer.details.root();
      known->info = std::string(text);
      known->name = std::string(o.string("name").value_or(""));
      std::int64_t game_port = o.integer("port").value_or(0);
      known->game_port =
          game_port >= protocol::min_request_port && game_port <= protocol::max_request_port
              ? static_cast<int>(game_port)
              : 0;
      known->details = std::move(answer.details);
    }
    if (enough > 0 && found.size() >= enough) break;
  }
  out.insert(out.end(), std::make_move_iterator(found.begin()),
             std::make_move_iterator(found.end()));
  return {};
}

std::string broadcast_address() {
  std::string result = "255.255.255.255";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST) ||
        !it->ifa_broadaddr)
      continue;
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_broadaddr)->sin_addr, text,
                  sizeof text)) {
      result = text;
      break;
    }
  }
  freeifaddrs(list);
  return result;
}

// ---- Session -----------------------------------------------------------------

// Lock order: life, then request, then notification. The waiting calls hold only
// their own mutex, so close() can wake them (shutdown) before it takes both.
struct session::impl {
  std::mutex life;  // connect and close
  std::mutex request_mutex;
  std::mutex notification_mutex;
  std::atomic<int> request_socket{-1};
  std::atomic<int> notification_socket{-1};
  std::string peer;  // "host:port" of the request connection, for messages
  // The last connect's arguments, for reconnect (under life).
  std::string host;
  int port = 0;
  milliseconds timeout{0};
  std::string notification_peer;
  line_reader replies;
  line_reader notification_lines;
  std::string head;  // the notification being taken, both lines; kept for its memory

  void close_all() {
    std::lock_guard life_lock(life);
    int r = request_socket.load(), n = notification_socket.load();
    if (r >= 0) ::shutdown(r, SHUT_RDWR);
    if (n >= 0) ::shutdown(n, SHUT_RDWR);
    std::scoped_lock lock(request_mutex, notification_mutex);
    if (r >= 0) ::close(r);
    if (n >= 0) ::close(n);
    request_socket = -1;
    notification_socket = -1;
    replies = line_reader{};
    notification_lines = line_reader{};
  }

  error not_connected() const { return fail(status::closed, "not connected"); }

  // Sends a request, whole and in one write, once its parts are checked: nothing reaches
  // the wire for a refused call.
  error send_request(std::string_view method, const std::string& resource, const std::string* body,
                     clock::time_point deadline) {
    std::string text;
    if (error e = format_request(method, resource, body, text)) return e;
    int fd = request_socket.load();
    if (fd < 0) return not_connected();
    if (replies.eof)
      return fail(status::closed, "send to " + peer + ": " + status_text(status::closed));
    return send_all(fd, text, deadline, "send to " + peer);
  }

  error read_reply(std::string& text, json_document& json, clock::time_point deadline) {
    int fd = request_socket.load();
    if (fd < 0) return not_connected();
    for (;;) {
      taken t = take_reply(replies, text, json);
      if (t != taken::more) return reply_error(t, peer, replies);
      int got = replies.fill(fd, deadline);
      if (got < 0) {
        if (request_socket.load() < 0 || errno == ENOTCONN) return not_connected();
        return fail_errno("reply from " + peer, errno);
      }
      if (got == 0)
        return fail(status::timed_out, "reply from " + peer + ": " + status_text(status::timed_out),
                    ETIMEDOUT);
    }
  }

  error request(std::string_view method, const std::string& resource, const std::string* body,
                std::string& text, json_document& json, milliseconds timeout) {
    std::lock_guard lock(request_mutex);
    clock::time_point deadline = deadline_after(timeout);
    if (error e = send_request(method, resource, body, deadline)) return e;
    return read_reply(text, json, deadline);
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
  {
    std::lock_guard life_lock(impl_->life);
    impl_->host = host;
    impl_->port = port;
    impl_->timeout = timeout;
  }
  if (port < protocol::min_request_port || port > protocol::max_request_port) {
    return fail(status::bad_argument,
                "the port must be from 1 to 65534: notifications use the next one");
  }
  in_addr address{};
  if (error e = resolve(host, address)) return e;
  // The request connection first, then the notification connection, from
  // the same address: the server pairs them by the peer's address.
  int request = -1, notification = -1;
  if (error e = connect_one(address, port, host, deadline_after(timeout), request)) return e;
  fd_guard request_guard(request);
  int notification_port = protocol::notification_port(port);
  if (error e =
          connect_one(address, notification_port, host, deadline_after(timeout), notification))
    return e;
  std::lock_guard life_lock(impl_->life);
  std::scoped_lock lock(impl_->request_mutex, impl_->notification_mutex);
  impl_->peer = where(host, port);
  impl_->notification_peer = where(host, notification_port);
  impl_->request_socket = request_guard.release();
  impl_->notification_socket = notification;
  return {};
}

bool session::connected() const {
  return impl_->request_socket.load() >= 0;
}

error session::reconnect() {
  std::string host;
  int port;
  milliseconds timeout;
  {
    std::lock_guard life_lock(impl_->life);
    host = impl_->host;
    port = impl_->port;
    timeout = impl_->timeout;
  }
  if (port == 0) return impl_->not_connected();
  return connect(host, port, timeout);
}

error session::reconnect_for(milliseconds within, milliseconds pause,
                             const std::function<bool()>& stop) {
  const clock::time_point end = deadline_after(within);
  for (;;) {
    error e = reconnect();
    if (!e || e.code == status::bad_argument) return e;
    if (e.code == status::closed && server().empty()) return e;
    if (clock::now() + pause >= end) return e;
    std::this_thread::sleep_for(pause);
    if (stop && stop()) return fail(status::closed, "reconnecting to " + server() + ": stopped");
  }
}

std::string session::server() const {
  std::lock_guard life_lock(impl_->life);
  return impl_->port ? where(impl_->host, impl_->port) : std::string();
}

bool connection_lost(const error& e) {
  switch (e.code) {
    case status::closed:
    case status::timed_out:
    case status::system_error:
    case status::unreachable:
    case status::refused:
      return true;
    default:
      return false;
  }
}

error session::get(const std::string& resource, std::string& reply, milliseconds timeout) {
  json_document json;
  return impl_->request(protocol::get, resource, nullptr, reply, json, timeout);
}

error session::get(const std::string& resource, gameclient::reply& out, milliseconds timeout) {
  return impl_->request(protocol::get, resource, nullptr, out.text, out.json, timeout);
}

error session::post(const std::string& resource, const std::string& json_body, std::string& reply,
                    milliseconds timeout) {
  json_document json;
  return impl_->request(protocol::post, resource, &json_body, reply, json, timeout);
}

error session::post(const std::string& resource, const std::string& json_body,
                    gameclient::reply& out, milliseconds timeout) {
  return impl_->request(protocol::post, resource, &json_body, out.text, out.json, timeout);
}

error session::send_get(const std::string& resource) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->send_request(protocol::get, resource, nullptr, deadline_after(kSendBound));
}

error session::send_post(const std::string& resource, const std::string& json_body) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->send_request(protocol::post, resource, &json_body, deadline_after(kSendBound));
}

error session::read_reply(std::string& reply, milliseconds timeout) {
  json_document json;
  std::lock_guard lock(impl_->request_mutex);
  return impl_->read_reply(reply, json, deadline_after(timeout));
}

error session::read_reply(gameclient::reply& out, milliseconds timeout) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->read_reply(out.text, out.json, deadline_after(timeout));
}

error session::next_notification(notification& out, milliseconds timeout) {
  impl& s = *impl_;
  std::lock_guard lock(s.notification_mutex);
  int fd = s.notification_socket.load();
  if (fd < 0) return s.not_connected();
  clock::time_point deadline = deadline_after(timeout);
  for (;;) {
    taken t = take_notification(s.notification_lines, s.head, out);
    if (t != taken::more) return notification_error(t, s.notification_peer, s.notification_lines);
    int got = s.notification_lines.fill(fd, deadline);
    if (got < 0) {
      if (errno == ENOTCONN) return s.not_connected();
      return fail_errno("notification from " + s.notification_peer, errno);
    }
    if (got == 0)
      return fail(
          status::timed_out,
          "notification from " + s.notification_peer + ": " + status_text(status::timed_out),
          ETIMEDOUT);
  }
}

int session::notification_fd() const {
  return impl_->notification_socket.load();
}

void session::close() {
  impl_->close_all();
}

// ---- Readers of bytes read elsewhere -----------------------------------------

error append_get(const std::string& resource, std::string& out) {
  return format_request(protocol::get, resource, nullptr, out);
}

error append_post(const std::string& resource, const std::string& json_body, std::string& out) {
  return format_request(protocol::post, resource, &json_body, out);
}

struct reply_reader::impl {
  std::string peer;
  line_reader lines;
};

reply_reader::reply_reader(std::string peer) : impl_(std::make_unique<impl>()) {
  impl_->peer = std::move(peer);
}
reply_reader::~reply_reader() = default;
reply_reader::reply_reader(reply_reader&&) noexcept = default;
reply_reader& reply_reader::operator=(reply_reader&&) noexcept = default;

void reply_reader::feed(std::string_view bytes) {
  impl_->lines.feed(bytes);
}
void reply_reader::end() {
  impl_->lines.eof = true;
}
std::size_t reply_reader::waiting() const {
  return impl_->lines.waiting();
}

error reply_reader::next(std::string& text, json_document& json) {
  taken t = take_reply(impl_->lines, text, json);
  if (t == taken::more) return nothing_yet();
  return reply_error(t, impl_->peer, impl_->lines);
}

struct notification_reader::impl {
  std::string peer;
  line_reader lines;
  std::string head;
};

notification_reader::notification_reader(std::string peer) : impl_(std::make_unique<impl>()) {
  impl_->peer = std::move(peer);
}
notification_reader::~notification_reader() = default;
notification_reader::notification_reader(notification_reader&&) noexcept = default;
notification_reader& notification_reader::operator=(notification_reader&&) noexcept = default;

void notification_reader::feed(std::string_view bytes) {
  impl_->lines.feed(bytes);
}
void notification_reader::end() {
  impl_->lines.eof = true;
}
std::size_t notification_reader::waiting() const {
  return impl_->lines.waiting();
}

error notification_reader::next(notification& out) {
  taken t = take_notification(impl_->lines, impl_->head, out);
  if (t == taken::more) return nothing_yet();
  return notification_error(t, impl_->peer, impl_->lines);
}

}  // namespace gameclient
