// A labyrinth game server run as a process for the tests of the game, the
// terminal client and the bots, on a port pair of their own range.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gameclient/gameclient.h"
#include "labyrinth/messages.h"
#include "port_plan.h"
#include "test_util.h"

namespace labyrinth_test {

// The game's tests take their ports from here.
inline const int kPortLow = port_plan::at(port_plan::kLabyrinth).low;
inline const int kPortHigh = port_plan::at(port_plan::kLabyrinth).high;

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
  // extra: more options of the server's.
  explicit GameServer(const std::string& maps, const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
      port_ = free_game_port();
      if (port_ < 0) continue;
      std::vector<std::string> argv{bin("pyrolabyrinth-game"), "--port", std::to_string(port_),
                                    "--maps", maps};
      argv.insert(argv.end(), extra.begin(), extra.end());
      process_ = std::make_unique<testutil::Background>(argv);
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
  void add(const std::string& name, const std::string& text) {
    testutil::write_file(dir_ / name, text);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
};

// A value of a reply or notification, parsed by the game-client library,
// with the lookups the tests make: a missing member or one of another type
// gives the fallback. It keeps its document alive.
class node {
 public:
  node() = default;
  // The object of text, or nothing when text is not exactly one JSON object.
  static std::optional<node> parse(std::string_view text) {
    auto doc = std::make_shared<gameclient::json_document>();
    if (!doc->parse(text)) return std::nullopt;
    gameclient::json_value root = doc->value();
    return node(std::move(doc), root);
  }
  int integer(std::string_view key, int fallback = -1) const {
    auto n = member(key).as_integer();
    return n ? static_cast<int>(*n) : fallback;
  }
  double real(std::string_view key, double fallback = -1.0) const {
    return member(key).as_number().value_or(fallback);
  }
  std::string string(std::string_view key, const std::string& fallback = "") const {
    auto t = member(key).as_string();
    return t ? std::string(*t) : fallback;
  }
  bool flag(std::string_view key, bool fallback = false) const {
    return member(key).as_boolean().value_or(fallback);
  }
  // The member named key, or nothing.
  std::optional<node> get(std::string_view key) const {
    auto o = value_.as_object();
    auto v = o ? o->get(key) : std::nullopt;
    if (!v) return std::nullopt;
    return node(doc_, *v);
  }
  // The items of an array (none for any other value).
  std::vector<node> items() const {
    std::vector<node> out;
    if (auto a = value_.as_array())
      for (gameclient::json_value item : *a) out.push_back(node(doc_, item));
    return out;
  }
  // The members of an object (0 for any other value).
  size_t member_count() const {
    auto o = value_.as_object();
    return o ? o->size() : 0;
  }
  // A string's text ("" for any other value).
  std::string text() const { return std::string(value_.as_string().value_or("")); }

 private:
  node(std::shared_ptr<const gameclient::json_document> doc, gameclient::json_value v)
      : doc_(std::move(doc)), value_(v) {}
  gameclient::json_value member(std::string_view key) const {
    auto o = value_.as_object();
    auto v = o ? o->get(key) : std::nullopt;
    return v.value_or(gameclient::json_value());
  }

  std::shared_ptr<const gameclient::json_document> doc_;
  gameclient::json_value value_;
};

// A player over bare sockets: requests with their parsed replies, and
// notifications as (resource, parsed body).
struct Player {
  testutil::GameClient raw;

  bool connect(int port) { return raw.connect(port, std::chrono::seconds(2)); }

  // The reply to request, parsed; nothing when none came or it is no JSON line.
  std::optional<node> ask(const std::string& request) {
    if (!raw.send_request(request)) return std::nullopt;
    std::string line = raw.reply();
    if (line.empty() || line.back() != '\n') return std::nullopt;
    return node::parse(line.substr(0, line.size() - 1));
  }
  // POST resource with body.
  std::optional<node> post(std::string_view resource, const std::string& body) {
    return ask("POST " + std::string(resource) + "\n" + body);
  }
  std::optional<node> join(const std::string& level, const std::string& name) {
    return post(labyrinth::messages::resource::join, labyrinth::messages::join_body(level, name));
  }
  // A join whose name is sent as the JSON text name_json, escapes as they are.
  std::optional<node> join_raw(const std::string& level, const std::string& name_json) {
    return post(
        labyrinth::messages::resource::join,
        "{\"level\": " + labyrinth::messages::quoted(level) + ", \"name\": \"" + name_json + "\"}");
  }
  // dir is "up", "down", "left" or "right".
  std::optional<node> move(const std::string& dir) {
    auto d = labyrinth::parse_direction(dir);
    if (!d) return std::nullopt;
    return post(labyrinth::messages::resource::move, labyrinth::messages::move_body(*d));
  }
  std::optional<node> leave() {
    return post(labyrinth::messages::resource::leave, labyrinth::messages::leave_body());
  }
  std::optional<node> watch(const std::string& level) {
    return post(labyrinth::messages::resource::watch, labyrinth::messages::watch_body(level));
  }

  struct event {
    std::string what;  // "" when none came in time
    node body;
  };
  std::string last_event_text;  // the two lines of the last event read, as they came
  event next_event() {
    event e;
    std::string two = raw.next_notification();
    last_event_text = two;
    size_t nl = two.find('\n');
    if (nl == std::string::npos || two.compare(0, 5, "POST ") != 0) return e;
    auto body = node::parse(two.substr(nl + 1, two.size() - nl - 2));
    if (!body) return e;
    e.what = two.substr(5, nl - 5);
    e.body = *body;
    return e;
  }
};

}  // namespace labyrinth_test
