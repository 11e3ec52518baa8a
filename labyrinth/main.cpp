// The labyrinth game server: every level of the map folder, players who join
// a level by name and walk it, over the runtime.
//
//   pyrolabyrinth-game [--port P] [--maps DIR] [--name NAME] [--log | --log-file PATH]
//
// Discovery on UDP P, requests on TCP P, notifications on TCP P+1 (default
// 7777); levels from DIR (default "map"). Discovery's info probe is answered
// with NAME (default the host's name), the port and the levels with their
// players. SIGINT or SIGTERM ends it with
// status 0. See labyrinth/game.h for the requests and notifications.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "game/pyrolabyrinth_server.h"
#include "labyrinth/game.h"
#include "labyrinth/level.h"
#include "support/error.h"

namespace {

constexpr int kDefaultPort = 7777;
constexpr size_t kMaxServerName = 64;
constexpr const char* kUsage =
    "usage: pyrolabyrinth-game [--port P] [--maps DIR] [--name NAME] [--log | --log-file PATH]\n"
    "  --port P         discovery on UDP P, requests on TCP P, notifications on TCP P+1\n"
    "                   (1 to 65534, default 7777)\n"
    "  --maps DIR       the folder of levels, one file each (default map)\n"
    "  --name NAME      the name discovery gives for this server, at most 64 bytes\n"
    "                   (default the host's name)\n"
    "  --log            send standard error into err-<seconds>.log in the working directory\n"
    "  --log-file PATH  send standard error into PATH\n";
// How often players whose client has gone are looked for.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

struct options {
  int port = kDefaultPort;
  std::string maps = "map";
  std::string name;
  bool log = false;
  std::string log_file;
};

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr, "pyrolabyrinth-game: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

int parse_port(const char* text) {
  if (!text || *text < '0' || *text > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 65534) return -1;
  return static_cast<int>(value);
}

options parse_options(int argc, char** argv) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--port") {
      if (!has_value) usage_error("--port needs a value");
      opts.port = parse_port(argv[++i]);
      if (opts.port < 0) usage_error("the port must be a number from 1 to 65534");
    } else if (arg == "--maps") {
      if (!has_value || argv[i + 1][0] == '\0') usage_error("--maps needs a folder");
      opts.maps = argv[++i];
    } else if (arg == "--name") {
      if (!has_value || argv[i + 1][0] == '\0') usage_error("--name needs a value");
      opts.name = argv[++i];
      // Room for the levels in the one datagram of discovery.
      if (opts.name.size() > kMaxServerName) usage_error("the name must be at most 64 bytes");
    } else if (arg == "--log") {
      if (opts.log || !opts.log_file.empty()) usage_error("give one of --log and --log-file, once");
      opts.log = true;
    } else if (arg == "--log-file") {
      if (opts.log || !opts.log_file.empty()) usage_error("give one of --log and --log-file, once");
      if (!has_value || argv[i + 1][0] == '\0') usage_error("--log-file needs a path");
      opts.log_file = argv[++i];
    } else {
      usage_error("unknown argument: " + arg);
    }
  }
  return opts;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  if (error.active && error.exit_status) error.exit_status(status);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (opts.log || !opts.log_file.empty()) {
    if (opts.log)
      error_init();
    else
      error_finit(opts.log_file.c_str());
    if (!error.active) return 1;
  }

  // The stop signals are taken by this thread alone, with sigwait; every
  // thread started below inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::perror("pyrolabyrinth-game: pthread_sigmask");
    finish(1);
  }

  std::vector<labyrinth::level> levels = labyrinth::load_levels(opts.maps);
  if (levels.empty()) {
    std::fprintf(stderr, "pyrolabyrinth-game: no playable level in %s\n", opts.maps.c_str());
    finish(1);
  }
  std::string names;
  for (const auto& l : levels) names += " " + l.name;
  // Client threads may still run handlers while the process ends: the game
  // is never destroyed.
  auto* game = new labyrinth::game(std::move(levels));

  ini_server();
  game->install();
  if (!launch_udp_server(opts.port) || !launch_tcp_server(opts.port)) finish(1);
  if (opts.name.empty()) {
    char host[256] = "";
    opts.name = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "pyrolabyrinth";
    if (opts.name.size() > kMaxServerName) opts.name.resize(kMaxServerName);
  }
  game->describe(opts.name, opts.port);
  std::printf("levels:%s\n", names.c_str());
  std::printf("listening on port %d\n", opts.port);

  std::mutex stop_lock;
  std::condition_variable stop_wake;
  bool stopping = false;
  std::thread sweeper([&] {
    std::unique_lock<std::mutex> hold(stop_lock);
    while (!stop_wake.wait_for(hold, kSweepEvery, [&] { return stopping; })) {
      hold.unlock();
      game->sweep();
      hold.lock();
    }
  });

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0 ||
         (signal_number != SIGINT && signal_number != SIGTERM)) {
  }
  {
    std::lock_guard<std::mutex> hold(stop_lock);
    stopping = true;
  }
  stop_wake.notify_all();
  sweeper.join();
  finish(0);
}
