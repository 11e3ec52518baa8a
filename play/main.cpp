// The labyrinth in a terminal: finds a game server, joins a level and draws
// it with every player, moves with the arrow keys or WASD, shows who joins,
// leaves and wins; q quits.
//
//   pyrolabyrinth-play [--host H] [--port P] [--name N] [--broadcast] [LEVEL]
//
// Without --host the server is looked for on 127.0.0.1, then, with
// --broadcast, on the local network's broadcast address. Without --host and
// LEVEL, the games found (each server's levels and their players) are listed
// and the player picks one; with --host and no LEVEL the first level the
// server lists is joined. The terminal is put back as it was
// on every way out, a signal included.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gameclient/gameclient.h"

namespace {

using namespace std::chrono_literals;
using gameclient::json_object;
using gameclient::json_value;

// A member as the view keeps it: -1 or "" when it is missing or of another type.
int int_of(const json_object& o, std::string_view key) {
  return static_cast<int>(o.integer(key).value_or(-1));
}
std::string text_of(const json_object& o, std::string_view key, std::string_view fallback = "") {
  return std::string(o.string(key).value_or(fallback));
}
// The objects of an array member, in order (what is not an object is passed over).
std::vector<json_object> objects_of(const json_object& o, std::string_view key) {
  std::vector<json_object> out;
  if (auto list = o.array(key))
    for (json_value item : *list)
      if (auto one = item.as_object()) out.push_back(*one);
  return out;
}

constexpr const char* kUsage =
    "usage: pyrolabyrinth-play [--host H] [--port P] [--name N] [--broadcast] [LEVEL]\n"
    "  --host H      the game server (default: the first that answers on 127.0.0.1)\n"
    "  --port P      its port (default 7777)\n"
    "  --name N      your name (default $USER)\n"
    "  --broadcast   without --host, also look on the local network\n"
    "  LEVEL         the level to join (default: pick one of the games found, or with\n"
    "                --host the first level the server lists)\n"
    "keys: arrows or WASD move, q quits\n";
constexpr auto kReplyWait = 3000ms;
constexpr size_t kMessages = 6;

// ---- The terminal ---------------------------------------------------------

termios saved_mode;
volatile sig_atomic_t terminal_taken = 0;

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l";  // alternate screen, no cursor
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";  // cursor back, main screen back

// Async-signal-safe: called from the signal handler as well.
void restore_terminal() {
  if (!terminal_taken) return;
  terminal_taken = 0;
  ssize_t ignored = write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  (void)ignored;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
}

void on_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool take_terminal() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, on_signal);
  termios raw = saved_mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // signals stay: Ctrl-C quits too
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  terminal_taken = 1;
  ssize_t ignored = write(STDOUT_FILENO, kEnter, sizeof kEnter - 1);
  (void)ignored;
  return true;
}

// ---- The game as this player sees it --------------------------------------

struct other {
  std::string name;
  int x = 0, y = 0;
  char letter = '?';
};

struct view {
  std::string level;
  std::vector<std::string> rows;
  std::string name;
  int id = -1;
  int x = 0, y = 0;
  int moves = 0;
  std::map<int, other> others;
  std::deque<std::string> messages;
  std::string status;
  int next_letter = 0;

  void say(const std::string& line) {
    messages.push_back(line);
    while (messages.size() > kMessages) messages.pop_front();
  }
  void add_other(int pid, const std::string& who, int px, int py) {
    auto [it, fresh] = others.try_emplace(pid);
    it->second.name = who;
    it->second.x = px;
    it->second.y = py;
    if (fresh) it->second.letter = static_cast<char>('a' + next_letter++ % 26);
  }
  const char* name_of(int pid) const {
    if (pid == id) return "you";
    auto it = others.find(pid);
    return it == others.end() ? "someone" : it->second.name.c_str();
  }
};

void draw(const view& v) {
  std::string s = "\x1b[H\x1b[2J";
  s += "pyrolabyrinth - level " + v.level + " - moves " + std::to_string(v.moves) + "\n\n";
  for (int y = 0; y < static_cast<int>(v.rows.size()); ++y) {
    std::string line = v.rows[static_cast<size_t>(y)];
    for (char& c : line)
      if (c == 'S') c = '.';
    for (const auto& [pid, o] : v.others)
      if (o.y == y && o.x >= 0 && o.x < static_cast<int>(line.size())) line[static_cast<size_t>(o.x)] = o.letter;
    if (v.y == y && v.x >= 0 && v.x < static_cast<int>(line.size())) line[static_cast<size_t>(v.x)] = '@';
    s += "  " + line + "\n";
  }
  s += "\n  @ " + v.name + " (you)\n";
  for (const auto& [pid, o] : v.others) s += std::string("  ") + o.letter + " " + o.name + "\n";
  s += "\n";
  for (const std::string& m : v.messages) s += "  " + m + "\n";
  s += "\n  " + (v.status.empty() ? std::string("arrows or WASD: move, q: quit") : v.status) + "\n";
  ssize_t ignored = write(STDOUT_FILENO, s.data(), s.size());
  (void)ignored;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// Applies one notification to the view.
void apply(view& v, const gameclient::notification& n) {
  json_object body = n.object();
  int pid = int_of(body, "id");
  if (n.resource == "joined") {
    v.add_other(pid, text_of(body, "name"), int_of(body, "x"), int_of(body, "y"));
    v.say(text_of(body, "name") + " joined");
  } else if (n.resource == "moved") {
    auto it = v.others.find(pid);
    if (it != v.others.end()) {
      it->second.x = int_of(body, "x");
      it->second.y = int_of(body, "y");
    }
  } else if (n.resource == "left") {
    v.say(text_of(body, "name") + " left");
    v.others.erase(pid);
  } else if (n.resource == "won") {
    std::string who = pid == v.id ? "you" : text_of(body, "name");
    v.say(who + " won in " + std::to_string(int_of(body, "moves")) + " moves, " +
          seconds_text(body.number("seconds").value_or(-1.0)) + " s");
  } else if (n.resource == "restart") {
    for (const json_object& p : objects_of(body, "players")) {
      if (int_of(p, "id") == v.id) {
        v.x = int_of(p, "x");
        v.y = int_of(p, "y");
        v.moves = 0;
      } else {
        v.add_other(int_of(p, "id"), text_of(p, "name"), int_of(p, "x"), int_of(p, "y"));
      }
    }
    v.say("the level starts over");
  }
}

// Arrow keys (ESC [ A..D or ESC O A..D) and WASD; 'q' for quit.
struct key_reader {
  std::string pending;
  // The next command in pending: "up", "down", "left", "right", "quit", or ""
  // when none is complete yet.
  std::string next() {
    while (!pending.empty()) {
      char c = pending[0];
      if (c == '\x1b') {
        if (pending.size() < 3) {
          if (pending.size() == 2 && pending[1] != '[' && pending[1] != 'O') {
            pending.erase(0, 1);
            continue;
          }
          return "";
        }
        char k = pending[2];
        pending.erase(0, 3);
        if (k == 'A') return "up";
        if (k == 'B') return "down";
        if (k == 'C') return "right";
        if (k == 'D') return "left";
        continue;
      }
      pending.erase(0, 1);
      switch (c) {
        case 'w': case 'W': case 'k': return "up";
        case 's': case 'S': case 'j': return "down";
        case 'a': case 'A': case 'h': return "left";
        case 'd': case 'D': case 'l': return "right";
        case 'q': case 'Q': return "quit";
        default: break;
      }
    }
    return "";
  }
};

struct options {
  std::string host;
  int port = 7777;
  std::string name;
  bool broadcast = false;
  std::string level;
};

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr, "pyrolabyrinth-play: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--host") {
      if (!has_value) usage_error("--host needs a value");
      o.host = argv[++i];
    } else if (a == "--port") {
      if (!has_value) usage_error("--port needs a value");
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end || p < 1 || p > 65534) usage_error("the port must be a number from 1 to 65534");
      o.port = static_cast<int>(p);
    } else if (a == "--name") {
      if (!has_value) usage_error("--name needs a value");
      o.name = argv[++i];
    } else if (a == "--broadcast") {
      o.broadcast = true;
    } else if (!a.empty() && a[0] == '-') {
      usage_error("unknown option: " + a);
    } else if (o.level.empty()) {
      o.level = a;
    } else {
      usage_error("one level at a time");
    }
  }
  if (o.name.empty()) {
    const char* user = std::getenv("USER");
    o.name = user && *user ? user : "player";
  }
  return o;
}

// A JSON string literal of text.
std::string json_quoted(const std::string& text) {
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
gameclient::reply ask(gameclient::session& s, const std::string& resource, const std::optional<std::string>& body) {
  gameclient::reply r;
  gameclient::error e = body ? s.post(resource, *body, r, kReplyWait) : s.get(resource, r, kReplyWait);
  if (e) fail(resource + ": " + e.detail);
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
      list += "  " + std::to_string(games.size()) + ") " + games.back().level + " on " + name + ", " +
              std::to_string(players) + (players == 1 ? " player" : " players") + "\n";
    }
  }
  std::printf("games found:\n%s", list.c_str());
  for (;;) {
    std::printf("play which one (1-%zu, q to quit)? ", games.size());
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) fail("no game chosen");
    if (line[0] == 'q' || line[0] == 'Q') fail("no game chosen");
    char* end = nullptr;
    long n = std::strtol(line, &end, 10);
    if (end != line && n >= 1 && static_cast<size_t>(n) <= games.size()) return games[static_cast<size_t>(n) - 1];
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
    if (found.empty() || (opts.broadcast && enough == 0))
      gameclient::discover(gameclient::broadcast_address(), opts.port, 1500ms, found, enough);
    if (found.empty())
      fail("no game server answered on " + std::string(opts.broadcast ? "127.0.0.1 or the local network" : "127.0.0.1") +
           " port " + std::to_string(opts.port) + " (give --host H" + (opts.broadcast ? "" : ", or --broadcast") + ")");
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

  gameclient::reply levels = ask(session, "levels", std::nullopt);
  std::vector<json_object> level_list = objects_of(levels.object(), "levels");
  if (level.empty()) {
    if (level_list.empty()) fail("the server has no level");
    level = text_of(level_list[0], "name");
  }
  gameclient::reply join_reply = ask(session, "join", "{\"level\": " + json_quoted(level) + ", \"name\": " + json_quoted(opts.name) + "}");
  json_object joined = join_reply.object();
  if (int_of(joined, "code") != 200) {
    std::string why = text_of(joined, "error", "refused");
    if (why == "unknown level") {
      why += ": " + level + " (levels:";
      for (const json_object& l : level_list) why += " " + text_of(l, "name");
      why += ")";
    }
    fail("cannot join: " + why);
  }

  view v;
  v.level = text_of(joined, "level");
  v.name = opts.name;
  v.id = int_of(joined, "id");
  v.x = int_of(joined, "x");
  v.y = int_of(joined, "y");
  if (auto rows = joined.array("rows"))
    for (json_value r : *rows) v.rows.emplace_back(r.as_string().value_or(""));
  for (const json_object& p : objects_of(joined, "players"))
    v.add_other(int_of(p, "id"), text_of(p, "name"), int_of(p, "x"), int_of(p, "y"));
  v.say("you joined " + v.level + " as " + v.name);

  if (!take_terminal()) fail("standard input is not a terminal");
  std::atexit(restore_terminal);
  draw(v);

  key_reader keys;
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
        apply(v, n);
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
        gameclient::reply moved = ask(session, "move", "{\"dir\": \"" + k + "\"}");
        json_object r = moved.object();
        if (int_of(r, "code") == 200) {
          v.x = int_of(r, "x");
          v.y = int_of(r, "y");
          v.moves = int_of(r, "moves");
          v.status = r.boolean("won").value_or(false) ? "you reached the exit!" : "";
        } else {
          v.status = "blocked: " + text_of(r, "error");
        }
        changed = true;
      }
    }
    if (changed && ending.empty()) draw(v);
  }

  restore_terminal();
  if (ending != "quit") {
    std::fprintf(stderr, "pyrolabyrinth-play: %s\n", ending.c_str());
    return 1;
  }
  std::string reply;
  session.post("leave", "{}", reply, 1000ms);
  session.close();
  std::printf("left %s after %d moves\n", v.level.c_str(), v.moves);
  return 0;
}
