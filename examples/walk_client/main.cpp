// A labyrinth player: finds a game server on HOST (default 127.0.0.1) and UDP
// PORT (default 7777), joins the first level it describes, walks the shortest
// way to an exit, waits for the news of its own win, and leaves. The bodies it
// sends and the replies and notifications it reads are the game's typed
// messages, and the way out comes from the game's own rules, all from the
// installed labyrinth library.
//
//   walk_client [HOST [PORT]]
//
// Exit status 0 after the win and the leave, 1 otherwise (with the reason).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <pyrolabyrinth/gameclient.h>
#include <pyrolabyrinth/labyrinth.h>

using namespace std::chrono_literals;
namespace msg = labyrinth::messages;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "walk_client: %s\n", why.c_str());
  std::exit(1);
}

// Sends one request and reads its reply; a refusal ends the program.
gameclient::reply request(gameclient::session& s, std::string_view resource,
                          const std::string& body) {
  gameclient::reply r;
  if (gameclient::error e = s.post(std::string(resource), body, r, 2s)) fail(e.detail);
  std::optional<msg::status_reply> status = msg::read_status(r.object());
  if (!status || !status->ok()) fail(std::string(resource) + ": " + r.text);
  return r;
}

// The moves from (x, y) to the nearest exit: each step goes to a neighbour
// one move nearer, by the rules' own count of moves to an exit.
std::vector<labyrinth::direction> way_out(const labyrinth::level& map, int x, int y) {
  using labyrinth::direction;
  struct step {
    int dx, dy;
    direction dir;
  };
  constexpr step kSteps[] = {{0, -1, direction::up},
                             {0, 1, direction::down},
                             {-1, 0, direction::left},
                             {1, 0, direction::right}};
  std::vector<int> steps = labyrinth::steps_to_exit(map);
  auto at = [&](int cx, int cy) { return steps[static_cast<size_t>(cy * map.width + cx)]; };
  if (!map.walkable(x, y) || at(x, y) < 0) fail("no way to an exit");
  std::vector<direction> path;
  while (at(x, y) > 0) {
    for (const step& s : kSteps) {
      int nx = x + s.dx, ny = y + s.dy;
      if (map.walkable(nx, ny) && at(nx, ny) == at(x, y) - 1) {
        path.push_back(s.dir);
        x = nx;
        y = ny;
        break;
      }
    }
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  int port = argc > 2 ? std::atoi(argv[2]) : 7777;

  std::vector<gameclient::server_info> servers;
  if (gameclient::error e = gameclient::discover(host, port, 2s, servers, 1)) fail(e.detail);
  if (servers.empty()) fail("no server answered on " + host + ":" + std::to_string(port));
  const gameclient::server_info& server = servers[0];
  // The server's description names its levels; take the first.
  auto levels = server.details.root().array("levels");
  auto first = levels ? levels->at(0) : std::nullopt;
  auto first_level = first ? first->as_object() : std::nullopt;
  if (!first_level) fail("the server describes no level: " + server.info);
  std::string level(first_level->string("name").value_or(""));
  std::printf("found %s at %s, level %s\n", server.name.c_str(), server.address.c_str(),
              level.c_str());

  // Requests go to the game port the server names (an older server names
  // none: its discovery port, then).
  gameclient::session s;
  int game_port = server.game_port > 0 ? server.game_port : server.port;
  if (gameclient::error e = s.connect(server.address, game_port, 2s)) fail(e.detail);

  gameclient::reply r = request(s, msg::resource::join, msg::join_body(level, "walker"));
  std::optional<msg::join_reply> joined = msg::read_join_reply(r.object());
  if (!joined) fail("join: " + r.text);
  // The level as the rules see it, from the rows the reply gives.
  std::string text;
  for (const std::string& row : joined->rows) text += row + "\n";
  labyrinth::level map;
  std::string why;
  if (!labyrinth::parse_level(joined->level, text, map, why)) fail("the level: " + why);

  bool won = false;
  for (labyrinth::direction dir : way_out(map, joined->x, joined->y)) {
    r = request(s, msg::resource::move, msg::move_body(dir));
    std::optional<msg::move_reply> moved = msg::read_move_reply(r.object());
    if (!moved) fail("move " + std::string(labyrinth::direction_name(dir)) + ": " + r.text);
    won = moved->won;
  }
  if (!won) fail("the last move did not win");

  // Everyone on the level hears of the win, the winner too.
  gameclient::notification n;
  std::optional<msg::won> news;
  for (int i = 0; i < 1000 && !news; ++i) {
    if (gameclient::error e = s.next_notification(n, 2s)) fail("waiting for the win: " + e.detail);
    std::optional<msg::notification> typed = msg::read_notification(n);
    if (auto* w = typed ? std::get_if<msg::won>(&*typed) : nullptr; w && w->id == joined->id)
      news = *w;
  }
  if (!news) fail("no news of the win");
  std::printf("won %s in %d moves\n", level.c_str(), news->moves);

  request(s, msg::resource::leave, msg::leave_body());
  std::printf("left\n");
  return 0;
}
