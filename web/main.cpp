// The labyrinth in a browser: serves the game's page and bridges each browser
// session over a WebSocket to a game server on the runtime.
//
//   pyrolabyrinth-web [--game HOST:PORT] [--http PORT] [--www DIR] [--bind ADDR]
//                     [--public-url URL] [--per-address N] [--request-timeout MS]
//
// SIGINT or SIGTERM ends it with status 0.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/web_server.h"

namespace {

constexpr const char* kUsage =
    "usage: pyrolabyrinth-web [--game HOST:PORT] [--http PORT] [--www DIR] [--bind ADDR]\n"
    "                         [--public-url URL] [--per-address N] [--request-timeout MS]\n"
    "  --game HOST:PORT      the game server (default 127.0.0.1:7777)\n"
    "  --http PORT           the page and its WebSocket (default 8080; 0 any free port)\n"
    "  --www DIR             the page's folder (default the installed page)\n"
    "  --bind ADDR           the IPv4 address to listen on (default 0.0.0.0, every interface)\n"
    "  --public-url URL      the address players join by, shown and in the QR code\n"
    "                        (default this machine's LAN address and the HTTP port)\n"
    "  --per-address N       connections open at once from one address (default 32)\n"
    "  --request-timeout MS  time to send one HTTP request's headers and body (default 5000)\n";

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr, "pyrolabyrinth-web: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

long parse_number(const std::string& text, long low, long high) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return -1;
  return value;
}

// The page installed beside the program: <prefix>/share/pyrolabyrinth/www
// for <prefix>/bin/pyrolabyrinth-web; the build tree has the same layout.
std::string default_www() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "www";
  std::string path(self, static_cast<std::size_t>(n));
  std::string bin = path.substr(0, path.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/share/pyrolabyrinth/www";
}

web::server_options parse_options(int argc, char** argv) {
  web::server_options opts;
  opts.www = default_www();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc)
      usage_error(arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg);
    std::string value = argv[++i];
    if (arg == "--game") {
      std::size_t colon = value.rfind(':');
      long port = colon == std::string::npos ? -1 : parse_number(value.substr(colon + 1), 1, 65534);
      if (colon == 0 || port < 0) usage_error("--game takes HOST:PORT, the port from 1 to 65534");
      opts.game.host = value.substr(0, colon);
      opts.game.port = static_cast<int>(port);
    } else if (arg == "--http") {
      long port = parse_number(value, 0, 65535);
      if (port < 0) usage_error("--http takes a port from 0 to 65535");
      opts.http_port = static_cast<int>(port);
    } else if (arg == "--www") {
      if (value.empty()) usage_error("--www needs a folder");
      opts.www = value;
    } else if (arg == "--bind") {
      opts.bind = value;
    } else if (arg == "--public-url") {
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
        usage_error("--public-url takes an http:// or https:// address");
      while (!value.empty() && value.back() == '/') value.pop_back();
      opts.public_url = value;
    } else if (arg == "--per-address") {
      long n = parse_number(value, 1, 100000);
      if (n < 0) usage_error("--per-address takes a number from 1 to 100000");
      opts.per_address = static_cast<int>(n);
    } else if (arg == "--request-timeout") {
      long ms = parse_number(value, 1, 3600000);
      if (ms < 0) usage_error("--request-timeout takes milliseconds, from 1 to 3600000");
      opts.request_timeout = std::chrono::milliseconds(ms);
    } else {
      usage_error("unknown option " + arg);
    }
  }
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  web::server_options opts = parse_options(argc, argv);
  if (access((opts.www + "/index.html").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "pyrolabyrinth-web: no page in %s (index.html); give --www DIR\n",
                 opts.www.c_str());
    return 1;
  }
  std::string bind = opts.bind, game = opts.game.host + ":" + std::to_string(opts.game.port),
              www = opts.www;
  web::web_server server(std::move(opts));
  std::string problem;
  if (!server.start(problem)) {
    std::fprintf(stderr, "pyrolabyrinth-web: %s\n", problem.c_str());
    return 1;
  }
  std::printf("pyrolabyrinth-web: listening on http://%s:%d/ for the game at %s, page from %s\n",
              bind.c_str(), server.port(), game.c_str(), www.c_str());
  std::fflush(stdout);
  server.run();
  return 0;
}
