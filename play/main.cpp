// The labyrinth in a terminal: finds a game server, joins a level and draws
// it with every player, moves with the arrow keys or WASD, shows who joins,
// leaves and wins; q quits. When the connection to the server is lost, it
// reconnects and takes its seat back for as long as the server keeps it.
//
//   pyrolabyrinth-play [--host H] [--port P] [--name N] [--broadcast] [LEVEL]
//
// Without --host the server is looked for on 127.0.0.1, then, with
// --broadcast, on the local network's broadcast address. Without --host and
// LEVEL, the games found (each server's levels and their players) are listed
// and the player picks one; with --host and no LEVEL the first level the
// server lists is joined. The terminal is put back as it was on every way
// out, a signal included.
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
#include "labyrinth/messages_client.h"
#include "labyrinth/names.h"
#include "play/terminal.h"
#include "play/view.h"

namespace {

using namespace std::chrono_literals;
using gameclient::json_object;
namespace messages = labyrinth::messages;
using play::int_of;
using play::objects_of;
using play::restore_terminal;
using play::text_of;

constexpr const char* kUsage =
    "usage: pyrolabyrinth-play [--host H] [--port P] [--name N] [--broadcast] [LEVEL]\n"
    "  --host H      the game server (default: the first that answers on 127.0.0.1)\n"
    "  --port P      its port (default 7777)\n"
    "  --name N      your name: 1 to 32 bytes of text, any characters but control\n"
    "                characters (default $USER)\n"
    "  --broadcast   without --host, also look on the local network\n"
    "  LEVEL         the level to join (default: pick one of the games found, or with\n"
    "                --host the first level the server lists)\n"
    "keys: arrows or WASD move, q quits\n"
    "screen: @ you, a b c... the others, # wall, . a start cell, E an exit\n";
constexpr auto kReplyWait = 3000ms;
// How long to try to take the seat back when the server did not say.
constexpr int kDefaultGraceSeconds = 60;
constexpr auto kRetryPause = 500ms;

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
  if (std::string why = labyrinth::name_problem(o.name); !why.empty())
    parser.fail("--name: " + why + " (a name is 1 to " + std::to_string(labyrinth::kMaxNameBytes) +
                " bytes of text, any characters but control characters)");
  return o;
}

[[noreturn]] void fail(const std::string& why) {
  restore_terminal();
  std::fprintf(stderr, "pyrolabyrinth-play: %s\n", play::printable(why).c_str());
  std::exit(1);
}

// A request's parsed reply, or the end of the program with what went wrong.
gameclient::reply ask(gameclient::session& s, std::string_view resource,
                      const std::optional<std::string>& body) {
  gameclient::reply r;
  const std::string name(resource);
  gameclient::error e = body ? s.post(name, *body, r, kReplyWait) : s.get(name, r, kReplyWait);
  if (e) fail(name + ": " + e.detail);
  return r;
}

// A game a server hosts: one of its levels.
struct game_choice {
  std::string host;
  int port;
  std::string level;
};

// Lists the levels of every server found and asks which one to play; the
// chosen one, or the end of the program when none is found or none chosen.
game_choice pick_game(const std::vector<gameclient::server_info>& found, int port) {
  std::vector<game_choice> games;
  std::string list;
  for (const gameclient::server_info& server : found) {
    int game_port = server.game_port > 0 ? server.game_port : port;
    std::string where = server.address + ":" + std::to_string(game_port);
    std::string name = server.name.empty() ? where : server.name + " (" + where + ")";
    std::vector<json_object> levels = objects_of(server.details.root(), "levels");
    if (levels.empty()) {
      // A server that does not describe itself: its first level, as without a list.
      games.push_back({server.address, game_port, ""});
      list += "  " + std::to_string(games.size()) + ") " + name + "\n";
      continue;
    }
    for (const json_object& l : levels) {
      int players = int_of(l, "players");
      games.push_back({server.address, game_port, text_of(l, "name")});
      list += "  " + std::to_string(games.size()) + ") " + games.back().level + " on " + name +
              ", " + std::to_string(players) + (players == 1 ? " player" : " players") + "\n";
    }
  }
  std::printf("games found:\n%s", play::printable(list).c_str());
  for (;;) {
    std::printf("play which one (1-%zu, q to quit)? ", games.size());
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) fail("no game chosen");
    if (line[0] == 'q' || line[0] == 'Q') fail("no game chosen");
    char* end = nullptr;
    long n = std::strtol(line, &end, 10);
    if (end != line && n >= 1 && static_cast<size_t>(n) <= games.size())
      return games[static_cast<size_t>(n) - 1];
  }
}

// Reconnects after the connection was lost and takes the seat back with
// token (the next token replaces it), trying for grace; "" once back, "quit"
// when q was pressed meanwhile, or why the seat is gone.
std::string take_seat_back(gameclient::session& s, play::view& v, play::key_reader& keys,
                           std::string& token, std::chrono::seconds grace) {
  v.status = "connection lost: taking your seat back (q quits)";
  play::write_screen(play::render(v));
  bool quit = false;
  auto pressed_q = [&] {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    char buf[64];
    ssize_t n;
    while (poll(&in, 1, 0) > 0 && (n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
      keys.pending.append(buf, static_cast<size_t>(n));
    for (std::string k = keys.next(); !k.empty(); k = keys.next())
      if (k == "quit") quit = true;
    return quit;
  };
  const std::string gone = "the connection was lost and the seat is gone: ";
  const auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return gone + "no answer from " + s.server();
    gameclient::error e = s.reconnect_for(left, kRetryPause, pressed_q);
    if (quit) return "quit";
    if (e) return gone + e.detail;
    gameclient::reply r;
    e = s.post(std::string(messages::resource::resume), messages::resume_body(token, v.level), r,
               kReplyWait);
    if (e && gameclient::connection_lost(e)) continue;
    if (e) return gone + e.detail;
    auto status = messages::read_status(r.object());
    if (!status || !status->ok()) return gone + (status ? status->error : "refused");
    auto back = messages::read_join_reply(r.object());
    if (!back) return gone + "the reply is not the game's: " + r.text;
    token = back->token;
    v.resumed(*back);
    return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);

  if (!isatty(STDIN_FILENO)) fail("standard input is not a terminal");
  std::string host = opts.host;
  int port = opts.port;
  std::string level = opts.level;
  if (host.empty()) {
    // Without a level, every server that answers is listed; with one, the first will do.
    std::size_t enough = level.empty() ? 0 : 1;
    std::vector<gameclient::server_info> found;
    gameclient::discover("127.0.0.1", opts.port, 500ms, found, enough);
    if (play::looks_on_network(opts.broadcast, !found.empty(), enough == 0))
      gameclient::discover(gameclient::broadcast_address(), opts.port, 1500ms, found, enough);
    if (found.empty())
      fail("no game server answered on " +
           std::string(opts.broadcast ? "127.0.0.1 or the local network" : "127.0.0.1") + " port " +
           std::to_string(opts.port) + " (give --host H" +
           (opts.broadcast ? "" : ", or --broadcast") + ")");
    if (level.empty()) {
      game_choice chosen = pick_game(found, opts.port);
      host = chosen.host;
      port = chosen.port;
      level = chosen.level;
    } else {
      host = found[0].address;
      if (found[0].game_port > 0) port = found[0].game_port;
    }
  }

  gameclient::session session;
  if (gameclient::error e = session.connect(host, port, 3000ms)) fail(e.detail);

  gameclient::reply levels = ask(session, messages::resource::levels, std::nullopt);
  std::vector<messages::level_entry> level_list =
      messages::read_levels(levels.object()).value_or(std::vector<messages::level_entry>{});
  if (level.empty()) {
    if (level_list.empty()) fail("the server has no level");
    level = level_list[0].name;
  }
  gameclient::reply join_reply =
      ask(session, messages::resource::join, messages::join_body(level, opts.name));
  auto join_status = messages::read_status(join_reply.object());
  if (!join_status || !join_status->ok()) {
    std::string why = join_status ? join_status->error : "refused";
    if (why == "unknown level") {
      why += ": " + level + " (levels:";
      for (const messages::level_entry& l : level_list) why += " " + l.name;
      why += ")";
    }
    fail("cannot join: " + why);
  }
  auto joined = messages::read_join_reply(join_reply.object());
  if (!joined) fail("join: the reply is not the game's: " + join_reply.text);

  play::view v;
  v.name = opts.name;
  v.joined(*joined);
  std::string token = joined->token;
  const std::chrono::seconds grace(joined->grace > 0 ? joined->grace : kDefaultGraceSeconds);

  if (!play::take_terminal()) fail("standard input is not a terminal");
  std::atexit(restore_terminal);
  play::write_screen(play::render(v));

  play::key_reader keys;
  std::string ending;
  while (ending.empty()) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {session.notification_fd(), POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    bool changed = false;
    bool lost = false;
    if (fds[1].revents) {
      gameclient::notification n;
      gameclient::error e;
      // The library may have read several at once: take all that are there.
      while (!(e = session.next_notification(n, 0ms))) {
        v.apply(n);
        changed = true;
      }
      if (e.code != gameclient::status::timed_out && gameclient::connection_lost(e)) lost = true;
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
        std::optional<labyrinth::direction> dir = labyrinth::parse_direction(k);
        if (!dir || lost) continue;
        gameclient::reply reply;
        gameclient::error e = session.post(std::string(messages::resource::move),
                                           messages::move_body(*dir), reply, kReplyWait);
        if (e && gameclient::connection_lost(e)) {
          lost = true;
          continue;
        }
        if (e) fail("move: " + e.detail);
        auto status = messages::read_status(reply.object());
        auto moved =
            status && status->ok() ? messages::read_move_reply(reply.object()) : std::nullopt;
        if (moved)
          v.moved(moved->x, moved->y, moved->moves);
        else
          v.refused(status && !status->ok() ? status->error : "the reply is not the game's");
        changed = true;
      }
    }
    if (lost && ending.empty()) {
      if (token.empty()) {
        ending = "the server closed the connection";
      } else {
        ending = take_seat_back(session, v, keys, token, grace);
        changed = true;
      }
    }
    if (changed && ending.empty()) play::write_screen(play::render(v));
  }

  restore_terminal();
  if (ending != "quit") {
    std::fprintf(stderr, "pyrolabyrinth-play: %s\n", play::printable(ending).c_str());
    return 1;
  }
  std::string reply;
  session.post(std::string(messages::resource::leave), messages::leave_body(), reply, 1000ms);
  session.close();
  std::printf("%s\n", v.farewell().c_str());
  return 0;
}
