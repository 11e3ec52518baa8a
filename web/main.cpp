// The labyrinth in a browser: serves the game's page and bridges each browser
// session over a WebSocket to a game server on the runtime.
//
//   pyrolabyrinth-web [--host H] [--port P] [--http PORT] [--www DIR] [--bind ADDR]
//                     [--public-url URL] [--per-address N] [--request-timeout SECONDS]
//                     [--idle-timeout SECONDS] [--session-limit KIB] [--threads N]
//
// SIGINT or SIGTERM ends it with status 0.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "web/web_server.h"

namespace {

// The defaults quoted here are plain text that nothing checks against the code. The timeouts' 5
// and 10 are set in parse_options, the page's folder comes from default_www, and the rest are
// whatever server_options starts with, so a changed default has to be changed here too.
constexpr const char* kUsage =
    "usage: pyrolabyrinth-web [--host H] [--port P] [--http PORT] [--www DIR] [--bind ADDR]\n"
    "                         [--public-url URL] [--per-address N] [--request-timeout SECONDS]\n"
    "                         [--idle-timeout SECONDS] [--session-limit KIB] [--threads N]\n"
    "  --host H              the game server's host (default 127.0.0.1)\n"
    "  --port P              the game server's port (default 7777)\n"
    "  --game HOST:PORT      the same two at once, an older spelling\n"
    "  --http PORT           the page and its WebSocket (default 8080; 0 any free port)\n"
    "  --www DIR             the page's folder (default the installed page)\n"
    "  --bind ADDR           the IPv4 address to listen on (default 0.0.0.0, every interface)\n"
    "  --public-url URL      the address players join by, shown and in the QR code\n"
    "                        (default the address the page is opened by; a loopback one,\n"
    "                        without --bind, becomes this machine's LAN address)\n"
    "  --per-address N       connections open at once from one address (default 32)\n"
    "  --request-timeout SECONDS  time to send one HTTP request's headers and body\n"
    "                        (default 5)\n"
    "  --idle-timeout SECONDS  a page's connection from which nothing came for this long\n"
    "                        (the page sends a keep-alive every second) is closed (default 10)\n"
    "  --session-limit KIB   what may wait for one browser before its session is closed\n"
    "                        (default 4096)\n"
    "  --threads N           threads of the event loop (default one a core it may use)\n";

// The page installed beside the program: <prefix>/share/pyrolabyrinth/www
// for <prefix>/bin/pyrolabyrinth-web; the build tree has the same layout.
std::string default_www() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the count it returns.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Without a readable link the folder is "www", taken relative to the working directory.
  if (n <= 0) return "www";
  std::string path(self, static_cast<std::size_t>(n));
  std::string bin = path.substr(0, path.rfind('/'));
  // Two cuts at the last slash: "/usr/local/bin/pyrolabyrinth-web" gives "/usr/local/bin", then
  // "/usr/local", to which the share path is added.
  return bin.substr(0, bin.rfind('/')) + "/share/pyrolabyrinth/www";
}

// The option handlers write straight into opts or into locals that opts refers to in other units.
// What depends on two options, or on a value after rounding, is checked once the whole command
// line has been read.
web::server_options parse_options(int argc, char** argv) {
  web::server_options opts;
  opts.www = default_www();
  cmdline::parser parser("pyrolabyrinth-web", kUsage);
  // These record which spelling of the game's address was used; they are compared after parsing,
  // so the order of the options does not matter.
  bool host_or_port = false, game = false;
  parser.value("--host", "a text of at least one byte", [&](std::string_view v) {
    host_or_port = true;
    opts.game.host = v;
    return !v.empty();
  });
  parser.value("--port", "a whole number from 1 to 65534", [&](std::string_view v) {
    host_or_port = true;
    long port = 0;
    if (!cmdline::parse_integer(v, 1, 65534, port)) return false;
    opts.game.port = static_cast<int>(port);
    return true;
  });
  parser.value("--game", "HOST:PORT, the port from 1 to 65534", [&](std::string_view v) {
    game = true;
    std::size_t colon = v.rfind(':');
    long port = 0;
    // The last colon splits the text, so "::1:7777" gives host "::1" and port 7777. The npos test
    // must come before the substr: npos + 1 wraps to 0, and a bare "7777" would then pass as a
    // port.
    if (colon == 0 || colon == std::string_view::npos ||
        !cmdline::parse_integer(v.substr(colon + 1), 1, 65534, port))
      return false;
    opts.game.host = v.substr(0, colon);
    opts.game.port = static_cast<int>(port);
    return true;
  });
  parser.integer("--http", 0, 65535, opts.http_port);
  parser.text("--www", opts.www);
  parser.text("--bind", opts.bind);
  parser.value("--public-url", "an http:// or https:// address", [&](std::string_view v) {
    if (!v.starts_with("http://") && !v.starts_with("https://")) return false;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    opts.public_url = v;
    return true;
  });
  parser.integer("--per-address", 1, 100000, opts.per_address);
  // Both are in seconds and may have fractions; they become whole milliseconds after parsing.
  double timeout = 5, idle = 10;
  parser.real("--request-timeout", 0, 60, timeout);
  parser.real("--idle-timeout", 0, 3600, idle);
  // The option counts KiB but opts holds bytes. The default goes through the same division and
  // multiplication, so one that is not a whole number of KiB would be rounded down even when the
  // option is not given.
  long session_kib = static_cast<long>(opts.session_limit / 1024);
  parser.integer("--session-limit", 16, 1048576, session_kib);
  parser.integer("--threads", 1, 1024, opts.threads);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  if (!words.empty()) parser.fail("unexpected argument: " + words[0]);
  if (game && host_or_port) parser.fail("give --game or --host and --port, not both");
  // The range above admits 0, so the lower bound is tested on the rounded value: 0.0004 becomes 0
  // ms and is refused, 2.5 becomes 2500 ms.
  opts.request_timeout = std::chrono::milliseconds(std::lround(timeout * 1000));
  if (opts.request_timeout.count() < 1) parser.fail("--request-timeout must be 0.001 or more");
  opts.session_limit = static_cast<std::size_t>(session_kib) * 1024;
  opts.idle_timeout = std::chrono::milliseconds(std::lround(idle * 1000));
  if (opts.idle_timeout.count() < 100) parser.fail("--idle-timeout must be 0.1 or more");
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  web::server_options opts = parse_options(argc, argv);
  // Checked before the port is opened, so a wrong folder ends the program at once instead of
  // answering requests with "not found".
  if (access((opts.www + "/index.html").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "pyrolabyrinth-web: no page in %s (index.html); give --www DIR\n",
                 opts.www.c_str());
    return 1;
  }
  // Copied for the message below, since opts is moved into the server on the next statement.
  std::string bind = opts.bind, game = opts.game.host + ":" + std::to_string(opts.game.port),
              www = opts.www;
  web::web_server server(std::move(opts));
  std::string problem;
  if (!server.start(problem)) {
    std::fprintf(stderr, "pyrolabyrinth-web: %s\n", problem.c_str());
    return 1;
  }
  // Printed after start, when port() holds the port really bound, which matters with --http 0.
  std::printf("pyrolabyrinth-web: listening on http://%s:%d/ for the game at %s, page from %s\n",
              bind.c_str(), server.port(), game.c_str(), www.c_str());
  // Into a pipe or a file stdout is buffered in blocks; unflushed, the line could stay unseen
  // while run() blocks.
  std::fflush(stdout);
  server.run();
  return 0;
}
