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
// Discovery: once described (describe), the server answers the info probe
// with {"name", "port", "game": "labyrinth", "levels": [{"name", "players"}...]},
// kept current as players come and go; levels that would not fit in one
// datagram are left out, and "more" then says how many.
//
// Each level has its own lock, held while its state changes and while its
// notifications are queued for its players and watchers (one text for all,
// through notify_clients; the runtime's writers send it), so everyone on a
// level sees its events in the same order. A player whose client the runtime
// removes (it left, failed, or fell too far behind) leaves the level at once,
// through the runtime's removal handler, as if it had asked to.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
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

  // Registers the handlers with add_handler, and the removal handler through
  // which a player whose client leaves the runtime leaves its level at once,
  // for this game; call after ini_server. One game per process serves
  // requests: the last one installed.
  void install();

  size_t level_count() const { return levels_.size(); }

  // Sets the name and port that the discovery description gives, and
  // publishes it with set_discovery_info.
  void describe(std::string server_name, int port);
  // The discovery description as it stands (at most one datagram).
  std::string description();

  // The handlers' bodies, for the runtime's plain function handlers.
  int on_levels(int client_id);
  int on_join(int client_id, const json_doc* body);
  int on_move(int client_id, const json_doc* body);
  int on_leave(int client_id);
  int on_state(int client_id);
  int on_watch(int client_id, const json_doc* body);
  // Takes client id out of whatever level holds it, telling the others: the
  // departure of a client the runtime has removed.
  void leave_everywhere(int client_id);
  // Takes client id off the watchers of every level: a watcher's departure.
  void unwatch_everywhere(int client_id);
  // The removal handler's body: client id leaves every level it plays or
  // watches. Departures that come together are dropped together by one
  // thread, each level's lock taken once for them all, so that a crowd
  // leaving at once never queues for a level's lock before its players.
  // Returns at once while another thread drops them.
  void depart(int client_id);

 private:
  struct slot {
    std::mutex lock;
    level_state state;
    std::vector<int> watchers;  // client ids that watch the level, in the order they came
    explicit slot(level map) : state(std::move(map)) {}
  };

  slot* find_level(const std::string& name);
  // Takes player id out of s (its lock held), telling the others.
  void drop(slot& s, int id);

  // Publishes the description again if a level's players changed since.
  // Takes the levels' locks: call it with none held.
  void publish_if_changed();
  std::string description_locked();  // publish_lock_ held

  std::vector<std::unique_ptr<slot>> levels_;
  std::mutex publish_lock_;  // taken before any level's lock
  std::string server_name_;  // under publish_lock_
  int port_ = 0;             // under publish_lock_
  bool described_ = false;   // under publish_lock_
  std::atomic<bool> counts_changed_{false};
  std::mutex departures_lock_;   // a leaf: departures_ and departing_
  std::vector<int> departures_;  // departed clients not dropped yet
  bool departing_ = false;       // a thread is dropping them
};

}  // namespace labyrinth
