#include "driver/server_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>

#include "game/pyrolabyrinth_server.h"
#include "support/error.h"

namespace server_main {

const char* const kOptionsUsage =
    "  --port P         discovery on UDP P, requests on TCP P, notifications on TCP P+1\n"
    "                   (1 to 65534, default 7777)\n"
    "  --log            send standard error into err-<seconds>.log in the working directory\n"
    "  --log-file PATH  send standard error into PATH\n";

void add_options(cmdline::parser& p, settings& s) {
  p.integer("--port", 1, 65534, s.port);
  p.flag("--log", s.log);
  p.text("--log-file", s.log_file);
}

void check(const cmdline::parser& p, const settings& s) {
  if (s.log && !s.log_file.empty()) p.fail("give one of --log and --log-file");
}

namespace {

// The line that follows the runtime's own when a port the server needs is
// held by another program: the program's name, the protocol and the port,
// the port given.
constexpr char kPortInUseLine[] =
    "%s: %s port %d is already in use, perhaps by another game server: stop that program, or "
    "start this one with another --port (it takes UDP and TCP %d, and TCP %d)\n";

// Whether another socket holds port of type (SOCK_DGRAM or SOCK_STREAM) on
// every interface, as the launches bind it.
bool port_in_use(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// After a launch failed: the plain line naming the first port another
// program holds, if one does (udp_ours: this process already holds UDP port).
void tell_port_in_use(const char* program, int port, bool udp_ours) {
  struct {
    int type;
    const char* name;
    int port;
  } const needed[] = {
      {SOCK_DGRAM, "UDP", port}, {SOCK_STREAM, "TCP", port}, {SOCK_STREAM, "TCP", port + 1}};
  for (const auto& n : needed) {
    if (n.type == SOCK_DGRAM && udp_ours) continue;
    if (port_in_use(n.type, n.port)) {
      std::fprintf(stderr, kPortInUseLine, program, n.name, n.port, port, port + 1);
      return;
    }
  }
}

// Ends the process, closing the log first when one is active.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  if (error.active && error.exit_status) error.exit_status(status);
  std::exit(status);
}

}  // namespace

void run(const char* program, const settings& s, const hooks& h) {
  // Handlers print from client threads: keep their lines in order and visible.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (s.log || !s.log_file.empty()) {
    if (s.log)
      error_init();
    else
      error_finit(s.log_file.c_str());
    if (!error.active) std::exit(1);  // its diagnostic is already written
  }

  // The signals that stop the server are taken by this thread alone, with
  // sigwait; every thread started below inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::fprintf(stderr, "%s: cannot block the stop signals\n", program);
    finish(1);
  }

  ini_server();
  if (h.install && !h.install()) finish(1);
  // Each launch writes its own diagnostics when it fails; a port held by
  // another program is then named in plain words.
  const bool udp = launch_udp_server(s.port);
  if (!udp || !launch_tcp_server(s.port)) {
    tell_port_in_use(program, s.port, udp);
    finish(1);
  }
  if (h.started) h.started();
  std::printf("listening on port %d\n", s.port);
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0 ||
         (signal_number != SIGINT && signal_number != SIGTERM)) {
  }
  // Everything the launches started ends, each client leaving as any
  // departure does, before the game's last word.
  stop_server();
  if (h.stopping) h.stopping();
  finish(0);
}

}  // namespace server_main
