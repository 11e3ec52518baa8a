// The other side of a game server, for trying one by hand: find servers,
// send one request and print its reply, or print the notifications pushed to
// a client. Plain POSIX sockets, IPv4.
//
//   pyrolabyrinth-client [--host HOST] [--port P] [--timeout SECONDS] COMMAND
//     discover [--broadcast]  send the probe, print each server that answers
//     get NAME                send GET NAME, print the reply line
//     post NAME JSON          send POST NAME and the JSON body, print the reply line
//     listen [--count N]      print each notification (two lines) as it arrives
//
// Exit status: 0 when the command did its job, 1 when no server answered, a
// connection failed or a wait ran out (with a message on standard error), 2
// for bad arguments (with the usage).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kProbe = "looking for pyrolabyrinth servers";
constexpr std::string_view kAnswer = "i'm a pyrolabyrinth server";
// The server reads one request in one receive of at most this many bytes.
constexpr size_t kMaxRequest = 2047;
// A reply line longer than this is no reply of a game server.
constexpr size_t kMaxReply = 1 << 20;

constexpr const char* kUsage =
    "usage: pyrolabyrinth-client [--host HOST] [--port P] [--timeout SECONDS] COMMAND\n"
    "commands:\n"
    "  discover [--broadcast]  send the discovery probe to HOST (or, with --broadcast, to\n"
    "                          the local network's broadcast address) on UDP P and print\n"
    "                          each server that answers\n"
    "  get NAME                send GET NAME and print the reply line\n"
    "  post NAME JSON          send POST NAME with the JSON body and print the reply line\n"
    "  listen [--count N]      print each notification (two lines) until the server\n"
    "                          closes, or after N notifications\n"
    "options:\n"
    "  --host HOST             server address or name (default 127.0.0.1)\n"
    "  --port P                discovery on UDP P, requests on TCP P, notifications on\n"
    "                          TCP P+1 (default 7777)\n"
    "  --timeout SECONDS       longest wait for a connection, a reply or discovery\n"
    "                          answers (default 2)\n";

using Clock = std::chrono::steady_clock;

struct options {
  std::string host = "127.0.0.1";
  int port = 7777;
  double timeout = 2.0;  // seconds
  std::string timeout_text = "2";
  bool broadcast = false;
  long count = -1;  // listen: notifications to print, -1 for no limit
  std::vector<std::string> words;
};

// ---- Messages and arguments -------------------------------------------------

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr, "pyrolabyrinth-client: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

void complain(const std::string& message) {
  std::fprintf(stderr, "pyrolabyrinth-client: %s\n", message.c_str());
}

bool parse_long(const char* text, long low, long high, long* out) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

options parse_options(int argc, char** argv) {
  options opts;
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_words || arg.substr(0, 2) != "--") {
      opts.words.emplace_back(arg);
      continue;
    }
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--") {
      only_words = true;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--host") {
      opts.host = value();
      if (opts.host.empty()) usage_error("--host needs an address or a name");
    } else if (arg == "--port") {
      long port = 0;
      if (!parse_long(value(), 1, 65535, &port)) usage_error("the port must be from 1 to 65535");
      opts.port = static_cast<int>(port);
    } else if (arg == "--timeout") {
      const char* text = value();
      char* end = nullptr;
      double seconds = std::strtod(text, &end);
      if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) {
        usage_error("the timeout must be a number of seconds above 0");
      }
      opts.timeout = seconds;
      opts.timeout_text = text;
    } else if (arg == "--broadcast") {
      opts.broadcast = true;
    } else if (arg == "--count") {
      if (!parse_long(value(), 1, 1000000000, &opts.count)) {
        usage_error("the count must be a number above 0");
      }
    } else {
      usage_error("unknown option: " + std::string(arg));
    }
  }

  if (opts.words.empty()) usage_error("no command");
  const std::string& command = opts.words[0];
  size_t expected = command == "discover" || command == "listen" ? 1
                    : command == "get"                           ? 2
                    : command == "post"                          ? 3
                                                                 : 0;
  if (expected == 0) usage_error("unknown command: " + command);
  if (opts.words.size() != expected) usage_error("wrong number of arguments for " + command);
  if (opts.broadcast && command != "discover") usage_error("--broadcast goes with discover");
  if (opts.count >= 0 && command != "listen") usage_error("--count goes with listen");
  if (command != "discover" && opts.port > 65534) {
    usage_error("the port must be from 1 to 65534: notifications use the next one");
  }
  if (expected >= 2) {
    const std::string& name = opts.words[1];
    if (name.empty() || name.find('\n') != std::string::npos) {
      usage_error("the resource name must be one line of at least one byte");
    }
  }
  return opts;
}

// ---- Sockets ----------------------------------------------------------------

// A descriptor closed at the end of its scope.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until deadline, at least 0, for poll.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000000 ? 1000000000 : static_cast<int>(left.count());
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::microseconds(std::llround(seconds * 1e6));
}

// The IPv4 address of host, a dotted address or a name.
bool resolve(const std::string& host, in_addr* out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    complain("cannot resolve " + host + ": " + gai_strerror(rc));
    return false;
  }
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

sockaddr_in address_of(in_addr host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = host;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A non-blocking TCP connection to host:port within the timeout, or -1 after
// a message naming where.
Socket connect_to(const options& opts, in_addr host, int port) {
  std::string where = opts.host + ":" + std::to_string(port);
  Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    complain(std::string("cannot open a socket: ") + std::strerror(errno));
    return Socket();
  }
  sockaddr_in addr = address_of(host, port);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
  if (errno != EINPROGRESS) {
    complain("cannot connect to " + where + ": " + std::strerror(errno));
    return Socket();
  }
  Clock::time_point deadline = deadline_after(opts.timeout);
  pollfd pfd{sock.get(), POLLOUT, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, remaining_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    complain("no connection to " + where + " within " + opts.timeout_text + " s");
    return Socket();
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (ready < 0)
    error = errno;
  else if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
    error = errno;
  if (error != 0) {
    complain("cannot connect to " + where + ": " + std::strerror(error));
    return Socket();
  }
  return sock;
}

// Connects the request connection (port) and then the notification
// connection (port + 1): the server pairs them by this order.
bool connect_pair(const options& opts, Socket* request, Socket* notification) {
  in_addr host{};
  if (!resolve(opts.host, &host)) return false;
  *request = connect_to(opts, host, opts.port);
  if (request->get() < 0) return false;
  *notification = connect_to(opts, host, opts.port + 1);
  return notification->get() >= 0;
}

// Writes all of text, waiting at most until deadline.
bool send_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      int ready = poll(&pfd, 1, remaining_ms(deadline));
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready == 0) errno = ETIMEDOUT;
    }
    return false;
  }
  return true;
}

// ---- Commands ---------------------------------------------------------------

int run_discover(const options& opts) {
  sockaddr_in dest{};
  if (opts.broadcast) {
    dest = address_of(in_addr{htonl(INADDR_BROADCAST)}, opts.port);
  } else {
    in_addr host{};
    if (!resolve(opts.host, &host)) return 1;
    dest = address_of(host, opts.port);
  }
  std::string where = (opts.broadcast ? std::string("the broadcast address") : opts.host) + ":" +
                      std::to_string(opts.port);

  Socket sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    complain(std::string("cannot open a socket: ") + std::strerror(errno));
    return 1;
  }
  int on = 1;
  if (opts.broadcast && setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    complain(std::string("cannot enable broadcast: ") + std::strerror(errno));
    return 1;
  }
  if (sendto(sock.get(), kProbe.data(), kProbe.size(), 0, reinterpret_cast<sockaddr*>(&dest),
             sizeof dest) != static_cast<ssize_t>(kProbe.size())) {
    complain("cannot send the probe to " + where + ": " + std::strerror(errno));
    return 1;
  }

  // One server answers a probe sent to one address; a broadcast may reach
  // several, so it collects answers until the time is up.
  int answers = 0;
  Clock::time_point deadline = deadline_after(opts.timeout);
  for (;;) {
    pollfd pfd{sock.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      complain("cannot receive from " + where + ": " + std::strerror(errno));
      break;
    }
    if (std::string_view(buffer, static_cast<size_t>(n)) != kAnswer) continue;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    std::printf("pyrolabyrinth server at %s:%u\n", address, ntohs(from.sin_port));
    std::fflush(stdout);
    ++answers;
    if (!opts.broadcast) break;
  }
  if (answers > 0) return 0;
  complain("no pyrolabyrinth server answered on " + where + " within " + opts.timeout_text + " s");
  return 1;
}

int run_request(const options& opts) {
  const std::string& command = opts.words[0];
  std::string request =
      command == "get" ? "GET " + opts.words[1] : "POST " + opts.words[1] + "\n" + opts.words[2];
  if (request.size() > kMaxRequest) {
    complain("the request has " + std::to_string(request.size()) +
             " bytes; the server reads at most " + std::to_string(kMaxRequest) + " at once");
    return 2;
  }
  Socket request_conn, notification_conn;
  if (!connect_pair(opts, &request_conn, &notification_conn)) return 1;
  std::string where = opts.host + ":" + std::to_string(opts.port);

  // The whole request in one write: the server takes one read as one request.
  if (!send_all(request_conn.get(), request, deadline_after(opts.timeout))) {
    complain("cannot send the request to " + where + ": " + std::strerror(errno));
    return 1;
  }

  std::string reply;
  Clock::time_point deadline = deadline_after(opts.timeout);
  for (;;) {
    size_t newline = reply.find('\n');
    if (newline != std::string::npos) {
      std::fwrite(reply.data(), 1, newline + 1, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (reply.size() > kMaxReply) {
      complain("the reply from " + where + " is not one line");
      return 1;
    }
    pollfd pfd{request_conn.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      complain("no reply from " + where + " within " + opts.timeout_text + " s");
      return 1;
    }
    char buffer[4096];
    ssize_t n = ready < 0 ? -1 : recv(request_conn.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      complain("cannot read the reply from " + where + ": " + std::strerror(errno));
      return 1;
    }
    if (n == 0) {
      complain("the server at " + where + " closed the connection without a whole reply");
      return 1;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
}

int run_listen(const options& opts) {
  Socket request_conn, notification_conn;
  if (!connect_pair(opts, &request_conn, &notification_conn)) return 1;
  std::fprintf(stderr, "connected to %s:%d, waiting for notifications on %s:%d\n",
               opts.host.c_str(), opts.port, opts.host.c_str(), opts.port + 1);

  // A notification is two lines: method and resource, then the JSON object.
  std::string pending;
  size_t scanned = 0;  // bytes of pending already searched for newlines
  int lines = 0;
  long printed = 0;
  for (;;) {
    for (size_t at; (at = pending.find('\n', scanned)) != std::string::npos;) {
      scanned = at + 1;
      if (++lines < 2) continue;
      std::fwrite(pending.data(), 1, scanned, stdout);
      std::fflush(stdout);
      pending.erase(0, scanned);
      scanned = 0;
      lines = 0;
      if (++printed == opts.count) return 0;
    }
    scanned = pending.size();
    pollfd pfd{notification_conn.get(), POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      complain(std::string("cannot wait for notifications: ") + std::strerror(errno));
      return 1;
    }
    char buffer[4096];
    ssize_t n = recv(notification_conn.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      complain(std::string("cannot read notifications: ") + std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
  }
  // Whatever came of an unfinished notification is shown as it is.
  if (!pending.empty()) std::fwrite(pending.data(), 1, pending.size(), stdout);
  std::fflush(stdout);
  complain("the server closed the connection after " + std::to_string(printed) +
           (printed == 1 ? " notification" : " notifications"));
  return opts.count < 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);
  const std::string& command = opts.words[0];
  if (command == "discover") return run_discover(opts);
  if (command == "listen") return run_listen(opts);
  return run_request(opts);
}
