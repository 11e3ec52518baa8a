// The labyrinth in a terminal: finds a game server, joins a level and draws
// it with every player, moves with the arrow keys or WASD, shows who joins,
// leaves and wins; q quits.
//
//   pyrolabyrinth-play [--host H] [--port P] [--name N] [--broadcast] [LEVEL]
//
// Without --host the server is looked for on 127.0.0.1, then, with
// --broadcast, on the local network's broadcast address. Without LEVEL the
// first level the server lists is joined. The terminal is put back as it was
// on every way out, a signal included.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "gameclient/gameclient.h"
#include "labyrinth/json_value.h"
#include "play/terminal.h"
#include "play/view.h"

namespace {

using namespace std::chrono_literals;
using labyrinth::json::value;
using play::restore_terminal;

constexpr const char* kUsage =
    "usage: pyrolabyrinth-play [--host H] [--port P] [--name N] [--broadcast] [LEVEL]\n"
    "  --host H      the game server (default: the first that answers on 127.0.0.1)\n"
    "  --port P      its port (default 7777)\n"
    "  --name N      your name (default $USER)\n"
    "  --broadcast   without --host, also look on the local network\n"
    "  LEVEL         the level to join (default: the first the server lists)\n"
    "keys: arrows or WASD move, q quits\n"
    "screen: @ you, a b c... the others, # wall, . a start cell, E an exit\n";
constexpr auto kReplyWait = 3000ms;

struct options {
  std::string host;
  int port = 7777;
  std::string name;
  bool broadcast = false;
  std::string level;
};

options parse_options(int argc, char** argv) {
  options o;
  cmdline::parser parser("pyrolabyrinth-play", kUsage);
  parser.text("--host", o.host);
  parser.integer("--port", 1, 65534, o.port);
  parser.text("--name", o.name);
  parser.flag("--broadcast", o.broadcast);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  if (words.size() > 1) parser.fail("one level at a time: " + words[1]);
  if (!words.empty()) o.level = words[0];
  if (o.name.empty()) {
    const char* user = std::getenv("USER");
    o.name = user && *user ? user : "player";
  }
  return o;
}

// A JSON string literal of text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

[[noreturn]] void fail(const std::string& why) {
  restore_terminal();
  std::fprintf(stderr, "pyrolabyrinth-play: %s\n", why.c_str());
  std::exit(1);
}

// A request's parsed reply, or the end of the program with what went wrong.
value ask(gameclient::session& s, const std::string& resource, const std::optional<std::string>& body) {
  std::string line;
  gameclient::error e = body ? s.post(resource, *body, line, kReplyWait) : s.get(resource, line, kReplyWait);
  if (e) fail(resource + ": " + e.detail);
  auto v = labyrinth::json::parse(line);
  if (!v) fail(resource + ": the server's reply is no JSON: " + line);
  return *v;
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);

  if (!isatty(STDIN_FILENO)) fail("standard input is not a terminal");
  std::string host = opts.host;
  if (host.empty()) {
    std::vector<gameclient::server_info> found;
    gameclient::discover("127.0.0.1", opts.port, 500ms, found, 1);
    if (found.empty() && opts.broadcast)
      gameclient::discover(gameclient::broadcast_address(), opts.port, 1500ms, found, 1);
    if (found.empty())
      fail("no game server answered on " + std::string(opts.broadcast ? "127.0.0.1 or the local network" : "127.0.0.1") +
           " port " + std::to_string(opts.port) + " (give --host H" + (opts.broadcast ? "" : ", or --broadcast") + ")");
    host = found[0].address;
  }

  gameclient::session session;
  if (gameclient::error e = session.connect(host, opts.port, 3000ms)) fail(e.detail);

  value levels = ask(session, "levels", std::nullopt);
  std::string level = opts.level;
  if (level.empty()) {
    const value* list = levels.get("levels");
    if (!list || list->items.empty()) fail("the server has no level");
    level = list->items[0].string("name");
  }
  value joined = ask(session, "join", "{\"level\": " + quoted(level) + ", \"name\": " + quoted(opts.name) + "}");
  if (joined.integer("code") != 200) {
    std::string why = joined.string("error", "refused");
    if (why == "unknown level") {
      why += ": " + level + " (levels:";
      if (const value* list = levels.get("levels"))
        for (const value& l : list->items) why += " " + l.string("name");
      why += ")";
    }
    fail("cannot join: " + why);
  }

  play::view v;
  v.level = joined.string("level");
  v.name = opts.name;
  v.id = joined.integer("id");
  v.x = joined.integer("x");
  v.y = joined.integer("y");
  if (const value* rows = joined.get("rows"))
    for (const value& r : rows->items) v.rows.push_back(r.text);
  if (const value* players = joined.get("players"))
    for (const value& p : players->items) v.add_other(p.integer("id"), p.string("name"), p.integer("x"), p.integer("y"));
  v.say("you joined " + v.level + " as " + v.name);

  if (!play::take_terminal()) fail("standard input is not a terminal");
  std::atexit(restore_terminal);
  play::write_screen(play::render(v));

  play::key_reader keys;
  std::string ending;
  while (ending.empty()) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {session.notification_fd(), POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    bool changed = false;
    if (fds[1].revents) {
      gameclient::notification n;
      gameclient::error e;
      // The library may have read several at once: take all that are there.
      while (!(e = session.next_notification(n, 0ms))) {
        v.apply(n);
        changed = true;
      }
      if (e.code == gameclient::status::closed) ending = "the server closed the connection";
    }
    if (fds[0].revents) {
      char buf[64];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        ending = "quit";
      } else {
        keys.pending.append(buf, static_cast<size_t>(n));
      }
      for (std::string k = keys.next(); !k.empty() && ending.empty(); k = keys.next()) {
        if (k == "quit") {
          ending = "quit";
          break;
        }
        value r = ask(session, "move", "{\"dir\": \"" + k + "\"}");
        if (r.integer("code") == 200)
          v.moved(r.integer("x"), r.integer("y"), r.integer("moves"));
        else
          v.refused(r.string("error"));
        changed = true;
      }
    }
    if (changed && ending.empty()) play::write_screen(play::render(v));
  }

  restore_terminal();
  if (ending != "quit") {
    std::fprintf(stderr, "pyrolabyrinth-play: %s\n", ending.c_str());
    return 1;
  }
  std::string reply;
  session.post("leave", "{}", reply, 1000ms);
  session.close();
  std::printf("%s\n", v.farewell().c_str());
  return 0;
}
