// Load program for memory: the resident memory an idle client costs the
// runtime's server, and what the server keeps once every client has left,
// against the floor of a thread per client, in one run.
//
// Each server runs in a child process of its own, so that its resident
// memory (VmRSS of /proc/PID/status) is its own and not the clients'. The
// runtime serves its usual pairs of connections (p, p+1) with a POST move
// handler; the floor accepts one connection per client and serves it on a
// detached thread that reads a request and writes the same reply. K clients
// connect one after the other and each makes one round trip, so that every
// server thread has run its first request; then all of them close, and once
// the server's threads are back to their number before (and a second and a
// half more, for the runtime's grace on a departed client's record) its
// memory is read again.
//
// Usage: load_memory [--clients K] [--port-base P]
// Defaults: 4,000 clients, ports from 23000 on.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_common.h"
#include "cmdline/cmdline.h"
#include "game/pyrolabyrinth_server.h"

using namespace bench;

namespace {

constexpr const char* kUsage =
    "usage: load_memory [--clients K] [--port-base P]\n"
    "  --clients K    idle clients, 1 to 20000 (default 4000)\n"
    "  --port-base P  first port tried for the runtime, 1024 to 60000 (default 23000)\n";

// The floor: one detached thread per connection, reading and replying until
// the peer closes.
[[noreturn]] void floor_server(int port_out) {
  int port = 0;
  int listener = listen_local(0, &port, 4096);
  if (write(port_out, &port, sizeof port) != sizeof port || listener < 0) _exit(1);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      char buffer[2048];
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        if (!send_all(fd, kReply, sizeof kReply - 1)) break;
      }
      close(fd);
    }).detach();
  }
}

[[noreturn]] void runtime_server(int base, int port_out) {
  ini_server();
  add_handler("POST", "move", reply_handler);
  int port = launch_runtime_from(base);
  if (write(port_out, &port, sizeof port) != sizeof port || port < 0) _exit(1);
  for (;;) pause();
}

// Reads one reply line from fd; false on an error or a timeout.
bool read_reply(int fd) {
  char buffer[256];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (memchr(buffer, '\n', got)) return true;
  }
  return false;
}

struct figures {
  long rss_start = 0, rss_idle = 0, rss_after = 0;  // kB
  bool ok = false;
};

// Waits until pid's threads are back to at most threads and have stayed
// the same for half a second, at most seconds.
bool wait_threads(pid_t pid, long threads, int seconds) {
  long last = -1;
  int same = 0;
  for (int k = 0; k < seconds * 20; ++k) {
    long now = status_of(pid, "Threads");
    same = now == last ? same + 1 : 0;
    last = now;
    if (now <= threads && same >= 10) return true;
    usleep(50 * 1000);
  }
  return false;
}

figures measure(bool runtime, int clients, int base) {
  figures f;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return f;
  pid_t pid = fork();
  if (pid < 0) return f;
  if (pid == 0) {
    close(pipe_fds[0]);
    // The runtime's lines for each client that leaves are not the figures.
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    if (runtime) runtime_server(base, pipe_fds[1]);
    floor_server(pipe_fds[1]);
  }
  close(pipe_fds[1]);
  int port = -1;
  bool started = read(pipe_fds[0], &port, sizeof port) == sizeof port && port > 0;
  close(pipe_fds[0]);
  std::vector<int> fds;
  if (started) {
    usleep(200 * 1000);
    long threads = status_of(pid, "Threads");
    f.rss_start = status_of(pid, "VmRSS");
    f.ok = true;
    for (int k = 0; k < clients && f.ok; ++k) {
      int request = connect_local(port);
      int notification = runtime && request >= 0 ? connect_local(port + 1) : -1;
      if (request < 0 || (runtime && notification < 0)) {
        fprintf(stderr, "load_memory: cannot connect: %s\n", strerror(errno));
        f.ok = false;
        if (request >= 0) close(request);
        break;
      }
      fds.push_back(request);
      if (notification >= 0) fds.push_back(notification);
      f.ok = send_all(request, kRequest, sizeof kRequest - 1) && read_reply(request);
    }
    usleep(200 * 1000);
    f.rss_idle = status_of(pid, "VmRSS");
    close_all(fds);
    // The runtime's writers start with its first client and stay.
    f.ok = f.ok && wait_threads(pid, threads + (runtime ? 8 : 0), 30);
    usleep(2500 * 1000);  // the runtime's grace on a departed client's record, and its sweep
    f.rss_after = status_of(pid, "VmRSS");
  }
  close_all(fds);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int k = 4000;
  int base = 23000;
  cmdline::parser p("load_memory", kUsage);
  p.integer("--clients", 1, 20000, k);
  p.integer("--port-base", 1024, 60000, base);
  std::vector<std::string> words = p.parse_or_exit(argc, argv);
  if (!words.empty()) p.fail("unexpected argument: " + words[0]);
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit(4L * k + 64);
  figures ours = measure(true, k, base);
  figures floor = measure(false, k, base);
  if (!ours.ok || !floor.ok) {
    fprintf(stderr, "load_memory: a run did not complete\n");
    return 1;
  }
  auto per_client = [k](const figures& f) { return (f.rss_idle - f.rss_start) / double(k); };
  printf("%d idle clients, resident memory (kB): start, idle, after they left\n", k);
  printf("  runtime: %ld, %ld, %ld: %.1f KiB an idle client\n", ours.rss_start, ours.rss_idle,
         ours.rss_after, per_client(ours));
  printf("  floor:   %ld, %ld, %ld: %.1f KiB an idle client\n", floor.rss_start, floor.rss_idle,
         floor.rss_after, per_client(floor));
  printf("  ratios: %.2f an idle client, %.2f kept after they left\n",
         ratio(per_client(ours), per_client(floor)),
         ratio(static_cast<double>(ours.rss_after), static_cast<double>(floor.rss_after)));
  return 0;
}
