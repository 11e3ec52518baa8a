// The labyrinth game server's handlers on the runtime: levels by name,
// players who join, move, leave and win, and the notifications that keep
// every player of a level up to date.
//
// Requests (every reply has a "code": 200 on success; a refusal has the code
// 400, 403, 404 or 409 and an "error" saying why):
//   GET levels   {"code": 200, "levels": [{"name", "width", "height", "players"}...]}
//   POST join    {"level": L, "name": N} -> {"code": 200, "level", "width", "height",
//                "rows": [...], "id", "x", "y", "players": [{"id", "name", "x", "y"}...]}
//                (the players already there); refusals "bad request", "unknown level",
//                "bad name", "name too long"
//   POST move    {"dir": "up"|"down"|"left"|"right"} -> {"code": 200, "x", "y", "moves",
//                "seq", "won"}; refusals "bad direction", "not joined", "wall", "edge"
//   POST leave   {} -> {"code": 200}; refusal "not joined"
//   GET state    {"code": 200, "level", "id", "x", "y", "moves", "seq", "players": [...]}
//                (everyone on the level, the caller included); refusal "not joined"
//   POST watch   {"level": L} -> {"code": 200, "level", "width", "height", "rows": [...],
//                "players": [...]} (everyone on the level); refusals "bad request",
//                "unknown level". The caller then receives every notification of
//                the level, as a player does, without being one; it watches one
//                level at a time and stops when its client goes.
//
// Notifications, "POST <what>" to the players of the level:
//   joined   {"level", "id", "name", "x", "y"}      to the others
//   moved    {"level", "id", "x", "y", "moves", "seq"}  to the others
//   left     {"level", "id", "name"}                to the others
//   won      {"level", "id", "name", "moves", "seconds"}  to everyone
//   restart  {"level", "players": [...]}            to everyone, right after a win
// Watchers of the level receive all of them.
// A player's "seq" numbers its moves since it joined: 1, 2, 3... without gaps.
//
// Each level has its own lock, held while its state changes and while its
// notifications go out, so every player of a level sees its events in the
// same order. A player whose client has gone (no longer registered, or a
// notification to it failed) leaves the level as if it had asked to.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "labyrinth/level.h"
#include "labyrinth/rules.h"

struct json_doc;

namespace labyrinth {

class game {
 public:
  explicit game(std::vector<level> levels);
  game(const game&) = delete;
  game& operator=(const game&) = delete;

  // Registers the handlers with add_handler, for this game; call after
  // ini_server. One game per process serves requests: the last one installed.
  void install();

  // Players whose client the runtime no longer knows leave their level.
  // The server calls it now and then, so departures show without a request.
  void sweep();

  size_t level_count() const { return levels_.size(); }

  // The handlers' bodies, for the runtime's plain function handlers.
  int on_levels(int client_id);
  int on_join(int client_id, const json_doc* body);
  int on_move(int client_id, const json_doc* body);
  int on_leave(int client_id);
  int on_state(int client_id);
  int on_watch(int client_id, const json_doc* body);

 private:
  struct slot {
    std::mutex lock;
    level_state state;
    std::vector<int> watchers;  // client ids that watch the level, in the order they came
    explicit slot(level map) : state(std::move(map)) {}
  };

  slot* find_level(const std::string& name);
  // Takes client id out of whatever level holds it, telling the others.
  void leave_everywhere(int client_id);
  // Removes the players in gone from s (its lock held), telling the others,
  // and again for anyone found gone meanwhile.
  void drop(slot& s, std::vector<int> gone);
  // Takes client id off the watchers of every level.
  void unwatch_everywhere(int client_id);

  std::vector<std::unique_ptr<slot>> levels_;
};

}  // namespace labyrinth
