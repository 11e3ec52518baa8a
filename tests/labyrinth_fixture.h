// A labyrinth game server run as a process for the tests of the game, the
// terminal client and the bots, on a port pair of their own range.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "labyrinth/json_value.h"
#include "port_plan.h"
#include "test_util.h"

namespace labyrinth_test {

// The game's tests take their ports from here.
inline constexpr int kPortLow = port_plan::kLabyrinth.low;
inline constexpr int kPortHigh = port_plan::kLabyrinth.high;

inline std::string bin(const std::string& program) {
  return std::string(PYRO_BIN_DIR) + "/" + program;
}

// A free port P for the game: TCP P and P+1, UDP P.
inline int free_game_port() {
  for (int tries = 0; tries < 50; ++tries) {
    int p = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
    if (p > 0 && testutil::bindable(SOCK_DGRAM, p)) return p;
  }
  return -1;
}

// pyrolabyrinth-game on a free port with the levels of maps, stopped by its
// id at the end of the scope.
class GameServer {
 public:
  explicit GameServer(const std::string& maps) {
    for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
      port_ = free_game_port();
      if (port_ < 0) continue;
      process_ = std::make_unique<testutil::Background>(std::vector<std::string>{
          bin("pyrolabyrinth-game"), "--port", std::to_string(port_), "--maps", maps});
      up_ = process_->wait_for("listening on port " + std::to_string(port_));
    }
  }
  bool up() const { return up_; }
  int port() const { return port_; }
  testutil::Background& process() { return *process_; }

 private:
  int port_ = -1;
  bool up_ = false;
  std::unique_ptr<testutil::Background> process_;
};

// Small levels written into a temporary folder.
class Maps {
 public:
  void add(const std::string& name, const std::string& text) { testutil::write_file(dir_ / name, text); }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
};

// A player over bare sockets: requests with their parsed replies, and
// notifications as (resource, parsed body).
struct Player {
  testutil::GameClient raw;

  bool connect(int port) { return raw.connect(port, std::chrono::seconds(2)); }

  // The reply to request, parsed; nothing when none came or it is no JSON line.
  std::optional<labyrinth::json::value> ask(const std::string& request) {
    if (!raw.send_request(request)) return std::nullopt;
    std::string line = raw.reply();
    if (line.empty() || line.back() != '\n') return std::nullopt;
    return labyrinth::json::parse(line.substr(0, line.size() - 1));
  }
  std::optional<labyrinth::json::value> join(const std::string& level, const std::string& name_json) {
    return ask("POST join\n{\"level\": \"" + level + "\", \"name\": \"" + name_json + "\"}");
  }
  std::optional<labyrinth::json::value> move(const std::string& dir) {
    return ask("POST move\n{\"dir\": \"" + dir + "\"}");
  }

  struct event {
    std::string what;  // "" when none came in time
    labyrinth::json::value body;
  };
  event next_event() {
    event e;
    std::string two = raw.next_notification();
    size_t nl = two.find('\n');
    if (nl == std::string::npos || two.compare(0, 5, "POST ") != 0) return e;
    auto body = labyrinth::json::parse(two.substr(nl + 1, two.size() - nl - 2));
    if (!body) return e;
    e.what = two.substr(5, nl - 5);
    e.body = *body;
    return e;
  }
};

}  // namespace labyrinth_test
