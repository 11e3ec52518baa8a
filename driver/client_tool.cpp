// The other side of a game server, for trying one by hand: find servers,
// send one request and print its reply, or print the notifications pushed to
// a client. Built on the game-client library, as any game client would be.
//
//   pyrolabyrinth-client [--host HOST] [--port P] [--timeout SECONDS] COMMAND
//     discover [--broadcast]  send the probe, print each server that answers
//                             (and the description it gives, if any)
//     get NAME                send GET NAME, print the reply line
//     post NAME JSON          send POST NAME and the JSON body, print the reply line
//     listen [--count N]      print each notification (two lines) as it arrives
//
// Exit status: 0 when the command did its job, 1 when no server answered, a
// connection failed or a wait ran out (with a message on standard error), 2
// for bad arguments (with the usage).
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/cmdline.h"
#include "gameclient/gameclient.h"

namespace {

constexpr const char* kUsage =
    "usage: pyrolabyrinth-client [--host HOST] [--port P] [--timeout SECONDS] COMMAND\n"
    "commands:\n"
    "  discover [--broadcast]  send the discovery probe to HOST (or, with --broadcast, to\n"
    "                          the local network's broadcast address) on UDP P and print\n"
    "                          each server that answers, with the description it gives\n"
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

void complain(const std::string& message) {
  std::fprintf(stderr, "pyrolabyrinth-client: %s\n", message.c_str());
}

options parse_options(int argc, char** argv) {
  options opts;
  cmdline::parser parser("pyrolabyrinth-client", kUsage);
  parser.text("--host", opts.host);
  // The discovery port may be 65535; the others check P+1 below.
  parser.integer("--port", 1, 65535, opts.port);
  parser.real("--timeout", 0, 86400, opts.timeout);
  parser.flag("--broadcast", opts.broadcast);
  parser.integer("--count", 1L, 1000000000L, opts.count);
  opts.words = parser.parse_or_exit(argc, argv);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", opts.timeout);
  opts.timeout_text = seconds;

  if (opts.words.empty()) parser.fail("no command");
  const std::string& command = opts.words[0];
  size_t expected = command == "discover" || command == "listen" ? 1
                    : command == "get"                           ? 2
                    : command == "post"                          ? 3
                                                                 : 0;
  if (expected == 0) parser.fail("unknown command: " + command);
  if (opts.words.size() != expected) parser.fail("wrong number of arguments for " + command);
  if (opts.broadcast && command != "discover") parser.fail("--broadcast goes with discover");
  if (opts.count >= 0 && command != "listen") parser.fail("--count goes with listen");
  if (command != "discover" && opts.port > 65534) {
    parser.fail("the port must be from 1 to 65534: notifications use the next one");
  }
  if (expected >= 2) {
    const std::string& name = opts.words[1];
    if (name.empty() || name.find('\n') != std::string::npos) {
      parser.fail("the resource name must be one line of at least one byte");
    }
  }
  return opts;
}

// ---- Library results as the tool's messages --------------------------------

gameclient::milliseconds timeout_of(const options& opts) {
  long long ms = std::llround(opts.timeout * 1000.0);
  return gameclient::milliseconds(ms < 1 ? 1 : ms);
}

// The "host:port" that a library detail names after its verb ("connect to H:P: ...").
std::string target_in(const gameclient::error& e, std::string_view verb,
                      const std::string& fallback) {
  std::string_view detail = e.detail;
  if (detail.substr(0, verb.size()) != verb) return fallback;
  detail.remove_prefix(verb.size());
  size_t colon = detail.find(": ");
  return colon == std::string_view::npos ? fallback : std::string(detail.substr(0, colon));
}

// A failed connect, in the words the tool has always used.
void complain_connect(const options& opts, const gameclient::error& e) {
  std::string where = target_in(e, "connect to ", opts.host + ":" + std::to_string(opts.port));
  if (e.code == gameclient::status::timed_out) {
    complain("no connection to " + where + " within " + opts.timeout_text + " s");
  } else if (e.errnum != 0) {
    complain("cannot connect to " + where + ": " + std::strerror(e.errnum));
  } else {
    complain(e.detail);
  }
}

bool connect_session(const options& opts, gameclient::session& session) {
  gameclient::error e = session.connect(opts.host, opts.port, timeout_of(opts));
  if (e) complain_connect(opts, e);
  return !e;
}

// ---- Commands ---------------------------------------------------------------

int run_discover(const options& opts) {
  std::string address = opts.broadcast ? gameclient::broadcast_address() : opts.host;
  std::string where = (opts.broadcast ? std::string("the broadcast address") : opts.host) + ":" +
                      std::to_string(opts.port);
  std::vector<gameclient::server_info> servers;
  // One server answers a probe sent to one address, so the wait ends with its
  // answer; a broadcast may reach several, so it collects until the time is up.
  gameclient::error e =
      gameclient::discover(address, opts.port, timeout_of(opts), servers, opts.broadcast ? 0 : 1);
  if (e) {
    complain(e.detail);
    return 1;
  }
  for (const gameclient::server_info& server : servers) {
    std::printf("pyrolabyrinth server at %s:%d\n", server.address.c_str(), server.port);
    // What a server that describes itself says, as it said it.
    if (!server.info.empty()) std::printf("  info: %s\n", server.info.c_str());
  }
  // A list that cannot be written out is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
  if (!servers.empty()) return 0;
  complain("no pyrolabyrinth server answered on " + where + " within " + opts.timeout_text + " s");
  return 1;
}

// The body as it goes on the wire: without the JSON blanks around it.
std::string_view trimmed_body(std::string_view body) {
  constexpr std::string_view blanks = " \t\r\n";
  size_t first = body.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return body.substr(first, body.find_last_not_of(blanks) - first + 1);
}

int run_request(const options& opts) {
  const std::string& command = opts.words[0];
  // "GET name\n" or "POST name\nbody\n", as the library writes it.
  size_t size = command == "get" ? 5 + opts.words[1].size()
                                 : 7 + opts.words[1].size() + trimmed_body(opts.words[2]).size();
  if (size > gameclient::max_request) {
    complain("the request has " + std::to_string(size) + " bytes; the server reads at most " +
             std::to_string(gameclient::max_request) + " at once");
    return 2;
  }
  gameclient::session session;
  if (!connect_session(opts, session)) return 1;
  std::string where = opts.host + ":" + std::to_string(opts.port);

  std::string reply;
  gameclient::error e = command == "get"
                            ? session.get(opts.words[1], reply, timeout_of(opts))
                            : session.post(opts.words[1], opts.words[2], reply, timeout_of(opts));
  switch (e.code) {
    case gameclient::status::ok:
      reply += '\n';
      std::fwrite(reply.data(), 1, reply.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case gameclient::status::timed_out:
      complain("no reply from " + where + " within " + opts.timeout_text + " s");
      return 1;
    case gameclient::status::closed:
      complain("the server at " + where + " closed the connection without a whole reply");
      return 1;
    case gameclient::status::bad_reply:
      // Shown as it came, for whoever is trying the server.
      if (!reply.empty()) {
        reply += '\n';
        std::fwrite(reply.data(), 1, reply.size(), stdout);
      }
      std::fflush(stdout);
      complain("the reply from " + where + " is not one JSON object on one line");
      return 1;
    default:
      if (e.errnum != 0) {
        complain("cannot send the request to " + where + ": " + std::strerror(e.errnum));
      } else {
        complain(e.detail);
      }
      return 1;
  }
}

int run_listen(const options& opts) {
  gameclient::session session;
  if (!connect_session(opts, session)) return 1;
  std::fprintf(stderr, "connected to %s:%d, waiting for notifications on %s:%d\n",
               opts.host.c_str(), opts.port, opts.host.c_str(), opts.port + 1);

  long printed = 0;
  for (;;) {
    gameclient::notification note;
    gameclient::error e = session.next_notification(note, std::chrono::hours(1));
    if (e.code == gameclient::status::timed_out) continue;
    if (e.code == gameclient::status::closed) break;
    // One notification that is not the protocol is skipped by the library
    // and the stream goes on after it: say so and keep listening.
    if (e.code == gameclient::status::bad_reply) {
      complain(e.detail);
      continue;
    }
    if (e) {
      complain(e.detail);
      return 1;
    }
    std::string text = note.method + " " + note.resource + "\n" + note.body + "\n";
    // Notifications that cannot be written out are lost: that is no success.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      return 1;
    }
    if (++printed == opts.count) return 0;
  }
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
