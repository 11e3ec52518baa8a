// A labyrinth player: finds a game server on HOST (default 127.0.0.1) and UDP
// PORT (default 7777), joins the first level it describes, walks the shortest
// way to an exit, waits for the news of its own win, and leaves.
//
//   walk_client [HOST [PORT]]
//
// Exit status 0 after the win and the leave, 1 otherwise (with the reason).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <pyrolabyrinth/gameclient.h>

using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "walk_client: %s\n", why.c_str());
  std::exit(1);
}

struct step {
  int dx, dy;
  const char* name;
};
constexpr step kSteps[] = {{0, -1, "up"}, {0, 1, "down"}, {-1, 0, "left"}, {1, 0, "right"}};

// The moves from (x, y) to the nearest exit of rows, breadth first.
std::vector<const char*> way_out(const std::vector<std::string>& rows, int x, int y) {
  int height = static_cast<int>(rows.size());
  int width = height ? static_cast<int>(rows[0].size()) : 0;
  auto open = [&](int cx, int cy) {
    return cx >= 0 && cy >= 0 && cx < width && cy < height && rows[cy][cx] != '#';
  };
  std::vector<int> came(static_cast<size_t>(width * height),
                        -1);  // the step that reached each cell
  std::deque<std::pair<int, int>> queue{{x, y}};
  came[static_cast<size_t>(y * width + x)] = 4;
  while (!queue.empty()) {
    auto [cx, cy] = queue.front();
    queue.pop_front();
    if (rows[cy][cx] == 'E') {
      std::vector<const char*> path;
      while (came[static_cast<size_t>(cy * width + cx)] != 4) {
        const step& s = kSteps[came[static_cast<size_t>(cy * width + cx)]];
        path.insert(path.begin(), s.name);
        cx -= s.dx;
        cy -= s.dy;
      }
      return path;
    }
    for (int i = 0; i < 4; ++i) {
      int nx = cx + kSteps[i].dx, ny = cy + kSteps[i].dy;
      if (!open(nx, ny) || came[static_cast<size_t>(ny * width + nx)] != -1) continue;
      came[static_cast<size_t>(ny * width + nx)] = i;
      queue.emplace_back(nx, ny);
    }
  }
  fail("no way to an exit");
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

  gameclient::session s;
  int game_port = server.game_port > 0 ? server.game_port : server.port;
  if (gameclient::error e = s.connect(server.address, game_port, 2s)) fail(e.detail);
  gameclient::reply r;
  // Level names come from file names; this one is quoted as it stands.
  if (gameclient::error e =
          s.post("join", R"({"level": ")" + level + R"(", "name": "walker"})", r, 2s))
    fail(e.detail);
  gameclient::json_object joined = r.object();
  if (joined.integer("code") != 200) fail("join: " + r.text);
  std::int64_t id = joined.integer("id").value_or(-1);
  std::vector<std::string> rows;
  if (auto list = joined.array("rows"))
    for (gameclient::json_value row : *list) rows.emplace_back(row.as_string().value_or(""));
  std::vector<const char*> path = way_out(rows, static_cast<int>(joined.integer("x").value_or(0)),
                                          static_cast<int>(joined.integer("y").value_or(0)));

  bool won = false;
  for (const char* dir : path) {
    if (gameclient::error e = s.post("move", std::string(R"({"dir": ")") + dir + "\"}", r, 2s))
      fail(e.detail);
    if (r.object().integer("code") != 200) fail("move " + std::string(dir) + ": " + r.text);
    won = r.object().boolean("won").value_or(false);
  }
  if (!won) fail("the last move did not win");

  // Everyone on the level hears of the win, the winner too.
  gameclient::notification n;
  for (int i = 0; i < 1000; ++i) {
    if (gameclient::error e = s.next_notification(n, 2s)) fail("waiting for the win: " + e.detail);
    if (n.resource == "won" && n.object().integer("id") == id) break;
  }
  if (n.resource != "won") fail("no news of the win");
  std::printf("won %s in %lld moves\n", level.c_str(),
              static_cast<long long>(n.object().integer("moves").value_or(-1)));

  if (gameclient::error e = s.post("leave", "{}", r, 2s)) fail(e.detail);
  if (r.object().integer("code") != 200) fail("leave: " + r.text);
  std::printf("left\n");
  return 0;
}
