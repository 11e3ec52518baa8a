// Shared helpers of the tests: capturing a descriptor, temporary
// directories, running a program as a child process with a time limit,
// diagnostic lines, bounded waits, and sockets on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// The bound of a wait when a test names none.
inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(5);

// Reads the whole file at path ("" when it cannot be opened).
inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Polls cond every millisecond until it holds or limit passes; whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = kDefaultWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A fresh directory under the system's temporary directory, removed with its
// content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pyro-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away, so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sends what a descriptor receives into a temporary file for the scope, and
// gives it back on release. For fd 1 and 2 the stdio streams are flushed.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/pyro-capture-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~FdCapture() { release(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything captured so far, while the capture holds the descriptor. The
  // file is read at its own offsets, so writers carry on where they were.
  std::string so_far() const {
    if (saved_ < 0) return text_;
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = pread(file_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // What was captured after mark, a length of so_far() taken earlier.
  std::string since(size_t mark) const {
    std::string text = so_far();
    return text.size() > mark ? text.substr(mark) : std::string();
  }
  // Waits (bounded) until what was captured after mark holds needle.
  bool shows(size_t mark, const std::string& needle,
             std::chrono::milliseconds limit = kDefaultWait) const {
    return eventually([&] { return since(mark).find(needle) != std::string::npos; }, limit);
  }

  // Gives the descriptor back and returns everything captured.
  std::string release() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
      lseek(file_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      close(file_);
    }
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Starts argv (argv[0] a path) in directory cwd (empty: the current one) with
// standard input from /dev/null and standard output and error on out_fd and
// err_fd. The child's id, or -1 when it could not be started; a child that
// cannot change directory ends with 126, one that cannot run argv with 127.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
                   int err_fd) {
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A program running in the background with its standard output and error in
// files. Every wait is bounded by the wait given at the start; the guard kills
// the program by its id if it is still running.
class Background {
 public:
  // full_output: standard output on /dev/full, where every write fails.
  explicit Background(const std::vector<std::string>& argv, const std::string& cwd = "",
                      std::chrono::milliseconds wait = std::chrono::seconds(30),
                      bool full_output = false)
      : wait_(wait) {
    out_path_ = files_ / "out";
    err_path_ = files_ / "err";
    int out = full_output ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                          : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && err >= 0) pid_ = spawn(argv, cwd, out, err);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
  ~Background() {
    if (running()) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

  // True while the process runs; once it has ended, status() holds its exit
  // status (128 + signal when a signal ended it).
  bool running() {
    if (pid_ <= 0) return false;
    if (status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  int status() const { return status_; }

  // Waits until text appears in the standard output (or error) or the
  // process ends; true when it appeared.
  bool wait_for(const std::string& text, bool on_err = false) {
    auto seen = [&] { return (on_err ? err() : out()).find(text) != std::string::npos; };
    eventually([&] { return seen() || !running(); }, wait_);
    return seen();  // also what it wrote just before it ended
  }

  // Waits for the end of the process; its status, or -1 if it outlived the bound.
  int wait_exit() {
    if (!eventually([&] { return !running(); }, wait_)) return -1;
    return status_;
  }

  // Sends sig and waits for the end.
  int stop(int sig) {
    if (running()) kill(pid_, sig);
    return wait_exit();
  }

 private:
  std::chrono::milliseconds wait_;
  TempDir files_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal, or -1 when it could not run
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv in directory cwd (empty: the current one) with standard input
// from /dev/null, collects its standard output and error, and kills it by
// its id when it outlives timeout.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd = "",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ProcessResult result;
  Background process(argv, cwd, timeout);
  result.status = process.wait_exit();
  if (result.status < 0 && process.running()) {
    result.timed_out = true;
    kill(process.pid(), SIGKILL);
    result.status = process.wait_exit();
  }
  result.out = process.out();
  result.err = process.err();
  return result;
}

// The text perror would write for an error number, after the message.
inline std::string errtext(int errnum) {
  return std::string(": ") + std::strerror(errnum) + "\n";
}

// The diagnostic line that module writes as its line n.
inline std::string diag_text(const std::string& module, int n, const std::string& message) {
  return "Erreur dans le fichier " + module + " ligne " + std::to_string(n) + ", " + message + "\n";
}
// The same line for a failed call, ending as perror would after message.
inline std::string diag_errno(const std::string& module, int n, const std::string& message,
                              int errnum) {
  return "Erreur dans le fichier " + module + " ligne " + std::to_string(n) + ", " + message +
         errtext(errnum);
}

// ---- Descriptors and sockets ----------------------------------------------

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// An IPv4 address: 127.0.0.1 unless another is given.
inline sockaddr_in ipv4(int port, in_addr_t address = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(address);
  return a;
}
inline sockaddr_in loopback(int port) {
  return ipv4(port);
}

// The port fd is bound to (0 when it has none).
inline int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A socket of type bound to port (0: one the system picks) on address;
// invalid when the bind fails. With reuse it binds as an endpoint that sets
// SO_REUSEADDR would.
inline Fd bound_socket(int type, int port = 0, in_addr_t address = INADDR_LOOPBACK,
                       bool reuse = false) {
  Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  int on = 1;
  if (reuse) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = ipv4(port, address);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// Whether nothing holds port for type on any local address.
inline bool bindable(int type, int port, bool reuse = false) {
  return bound_socket(type, port, INADDR_ANY, reuse).get() >= 0;
}

// Outgoing connections take their local ports from the system's range, from
// 32768 up unless the system says otherwise; a port of a test's own range
// stays below, where none of them left in TIME_WAIT can hold it.
inline constexpr int kEphemeralPorts = 32768;
inline int outgoing_ports_low() {
  static const int low = [] {
    FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    int first = 0;
    if (range) {
      if (std::fscanf(range, "%d", &first) != 1) first = 0;
      std::fclose(range);
    }
    return first > 0 ? first : kEphemeralPorts;
  }();
  return low;
}

// The first of width adjacent ports, all free for type, in a test's own range
// [low, high); the search starts from a place that depends on the process and
// the time, so that parallel runs spread out. -1 when none is free or when
// the range reaches the outgoing ports.
inline int free_ports(int type, int width, int low, int high) {
  if (width < 1 || low < 1 || high > outgoing_ports_low() || high - low < width) return -1;
  static std::atomic<long> cursor{getpid() * 7919L + time(nullptr)};
  const long slots = (high - low) / width;
  for (long tries = 0; tries < slots; ++tries) {
    int p = low + static_cast<int>(cursor.fetch_add(1) % slots) * width;
    bool all_free = true;
    for (int k = 0; k < width && all_free; ++k) all_free = bindable(type, p + k);
    if (all_free) return p;
  }
  return -1;
}

// Bounds the receives on fd.
inline void set_receive_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Makes the next close of fd reset the connection.
inline void reset_on_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A TCP connection to 127.0.0.1:port, or -1. With retry_for, attempts go on
// every 10 ms for that long while nothing listens there yet.
inline int connect_to(int port, std::chrono::milliseconds retry_for = {}) {
  auto deadline = std::chrono::steady_clock::now() + retry_for;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A TCP connection to 127.0.0.1:port from the loopback address from (as a
// second machine would be), or -1.
inline int connect_from(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = testutil::ipv4(0, ntohl(inet_addr(from)));
  sockaddr_in remote = testutil::loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of text; whether it all went.
inline bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- Reading with bounded waits -------------------------------------------

// Waits at most ms for fd to have something to read (or to be at its end).
inline bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Milliseconds left until deadline, at least 0.
inline int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One read of at most max bytes after waiting until deadline, appended to out:
// the count, 0 at end of stream, -1 when nothing came in time, -2 when the
// read failed (errno tells why).
inline ssize_t read_once(int fd, std::string& out, size_t max,
                         std::chrono::steady_clock::time_point deadline) {
  if (!readable(fd, ms_left(deadline))) return -1;
  char buf[65536];
  ssize_t n = recv(fd, buf, std::min(sizeof buf, max), 0);
  if (n < 0) return -2;
  out.append(buf, static_cast<size_t>(n));
  return n;
}

// What one read gives after a wait of at most limit ("" at end of stream or
// when nothing came).
inline std::string read_some(int fd, std::chrono::milliseconds limit = kDefaultWait) {
  std::string out;
  read_once(fd, out, 65536, std::chrono::steady_clock::now() + limit);
  return out;
}

// Reads until n bytes, end of stream or limit; never more than n bytes.
inline std::string read_n(int fd, size_t n, std::chrono::milliseconds limit = kDefaultWait) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && read_once(fd, out, n - out.size(), deadline) > 0) {
  }
  return out;
}

// Everything up to the peer's orderly close. What came is followed by
// "<timeout>" when limit passes first, and by "<" and the error's text and ">"
// when the connection fails instead (a reset, for one).
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = kDefaultWait) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ssize_t n = read_once(fd, out, 65536, deadline);
    if (n == 0) return out;
    if (n == -1) return out + "<timeout>";
    if (n == -2) return out + "<" + std::strerror(errno) + ">";
  }
}

// The next count lines of fd, newlines included, keeping what follows in
// pending; "" when they did not all come before end of stream or limit (what
// came stays in pending).
inline std::string read_lines(int fd, std::string& pending, int count = 1,
                              std::chrono::milliseconds limit = kDefaultWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t end = 0;
    int found = 0;
    while (found < count && (end = pending.find('\n', end)) != std::string::npos) {
      ++end;
      ++found;
    }
    if (found == count) {
      std::string text = pending.substr(0, end);
      pending.erase(0, end);
      return text;
    }
    if (read_once(fd, pending, 65536, deadline) <= 0) return "";
  }
}

// ---- Game clients and datagram peers --------------------------------------

// One game client written with bare sockets: its request connection to
// 127.0.0.1:port and its notification connection to port + 1, closed at the
// end of the scope. Replies and notifications are read line by line within
// the client's wait.
struct GameClient {
  int request = -1;
  int notification = -1;
  std::string request_pending;       // read past the last reply
  std::string notification_pending;  // read past the last notification
  std::chrono::milliseconds wait;

  explicit GameClient(std::chrono::milliseconds wait_limit = kDefaultWait) : wait(wait_limit) {}
  GameClient(GameClient&& other) noexcept
      : request(other.request),
        notification(other.notification),
        request_pending(std::move(other.request_pending)),
        notification_pending(std::move(other.notification_pending)),
        wait(other.wait) {
    other.request = other.notification = -1;
  }
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;
  GameClient& operator=(GameClient&&) = delete;
  ~GameClient() { close_all(); }

  // Opens the request connection, then the notification connection, with
  // retry_for as in connect_to; whether both are up.
  bool connect(int port, std::chrono::milliseconds retry_for = {}) {
    request = connect_to(port, retry_for);
    notification = connect_to(port + 1, retry_for);
    return request >= 0 && notification >= 0;
  }
  void close_all() {
    if (request >= 0) close(request);
    if (notification >= 0) close(notification);
    request = notification = -1;
  }
  bool send_request(const std::string& text) const { return send_all(request, text); }
  // The next reply line, newline included ("" when none came in time).
  std::string reply() { return read_lines(request, request_pending, 1, wait); }
  // The next notification, its two lines.
  std::string next_notification() {
    return read_lines(notification, notification_pending, 2, wait);
  }
};

// A datagram socket on 127.0.0.1 with a port the system picks, closed at the
// end of its scope; each receive waits at most the peer's wait.
class DatagramPeer {
 public:
  explicit DatagramPeer(std::chrono::milliseconds wait = kDefaultWait)
      : fd_(bound_socket(SOCK_DGRAM)) {
    set_receive_timeout(fd_.get(), wait);
  }
  int fd() const { return fd_.get(); }
  int port() const { return bound_port(fd_.get()); }

  // Sends data as one datagram to 127.0.0.1:port; whether it all went.
  bool send_to(int port, const std::string& data) const {
    sockaddr_in to = loopback(port);
    return sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(data.size());
  }
  // The next datagram, its size in *count and its sender in *from; "" and a
  // count of -1 when none came in time.
  std::string receive(ssize_t* count = nullptr, sockaddr_in* from = nullptr) const {
    return take(0, count, from);
  }
  // The datagrams already queued, taken without waiting.
  std::vector<std::string> take_queued() const {
    std::vector<std::string> all;
    ssize_t count;
    for (std::string d = take(MSG_DONTWAIT, &count); count >= 0; d = take(MSG_DONTWAIT, &count))
      all.push_back(d);
    return all;
  }

 private:
  std::string take(int flags, ssize_t* count, sockaddr_in* from = nullptr) const {
    std::vector<char> buf(65536);
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), flags,
                         reinterpret_cast<sockaddr*>(&sender), &len);
    if (count) *count = n;
    if (from) *from = sender;
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }

  Fd fd_;
};

}  // namespace testutil
