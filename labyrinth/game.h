// The labyrinth game server's handlers on the runtime: levels by name,
// players who join, move, leave and win, and the notifications that keep
// every player of a level up to date.
//
// Requests (every reply has a "code": 200 on success; a refusal has the code
// 400, 403, 404, 409, 410 or 503 and an "error" saying why):
//   GET levels   {"code": 200, "levels": [{"name", "width", "height", "players"}...]}
//   POST join    {"level": L, "name": N} -> {"code": 200, "level", "width", "height",
//                "rows": [...], "id", "x", "y", "players": [{"id", "name", "x", "y"}...],
//                (a player away has "away": true too)
//                "token", "grace"} (the players already there; the seat's token, and
//                the seconds it is kept when the connection drops); refusals
//                "bad request", "unknown level", "bad name", "name too long"
//   POST resume  {"token": T} or {"token": T, "level": L} -> the reply of a join, with
//                the seat's "moves" and "seq" and a fresh "token"; refusals "bad request"
//                (400), "unknown token" (404), "token of another level" (409),
//                "token already used", "seat expired", "seat left" (410), and
//                "no token" (503) when the system gives no random bytes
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
//   away     {"level", "id", "name"}                to the others
//   back     {"level", "id", "name", "x", "y", "was"}  to the others
// Watchers of the level receive all of them.
// A player's "seq" numbers its moves since it joined: 1, 2, 3... without gaps.
//
// Seats: a player whose client the runtime removes without the player having
// left (its connection dropped, it failed, it fell too far behind) is kept on
// the level, where it was, for the seat grace: the others see it "away". A
// new client that shows the seat's token with POST resume takes the player
// back: it keeps its name, cell and moves, and gets the new client's id (the
// others see "back", with the old id in "was"). When the grace ends first,
// the player leaves ("left"). A resume may come while the old client is still
// connected (its drop not noticed yet): the new client takes the seat over,
// and the old one is no longer on the level. A token is good for one resume:
// the reply brings the next; it dies with its seat, and a dead token is
// refused with the reason for a while (seat_token.h).
//
// Discovery: once described (describe), the server answers the info probe
// with {"name", "port", "game": "labyrinth", "levels": [{"name", "players"}...]},
// kept current as players come and go (away players count); levels that would
// not fit in one datagram are left out, and "more" then says how many.
//
// Each level has its own lock, held while its state changes and while its
// notifications are queued for its players and watchers (one text for all,
// through notify_clients; the runtime's writers send it), so everyone on a
// level sees its events in the same order. The game's one thread of its own
// ends the seats whose grace is over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "labyrinth/level.h"
#include "labyrinth/level_mutex.h"
#include "labyrinth/rules.h"

struct json_doc;

namespace labyrinth {

class game {
 public:
  // seat_grace: how long the seat of a player whose client went is kept
  // (0: it leaves at once).
  explicit game(std::vector<level> levels,
                std::chrono::milliseconds seat_grace = kDefaultSeatGrace);
  ~game();
  game(const game&) = delete;
  game& operator=(const game&) = delete;

  static constexpr std::chrono::milliseconds kDefaultSeatGrace = std::chrono::seconds(60);
  // How long a dead token is remembered to say why it is refused, and how
  // many at most; past either, it reads as unknown.
  static constexpr std::chrono::minutes kSpentTokenMemory{10};
  static constexpr size_t kSpentTokensKept = 4096;

  // Registers the handlers with add_handler, and the removal handler through
  // which a player whose client leaves the runtime goes away (or leaves, with
  // no grace), for this game, and starts the thread that ends seats; call
  // after ini_server. One game per process serves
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
  int on_resume(int client_id, const json_doc* body);
  // Takes client id out of whatever level holds it, telling the others: a
  // departure on purpose, its seat freed at once.
  void leave_everywhere(int client_id);
  // Takes client id off the watchers of every level: a watcher's departure.
  void unwatch_everywhere(int client_id);
  // The removal handler's body: client id stops watching, and its player
  // goes away for the grace (or leaves, with none). Departures that come
  // together are dropped together by one
  // thread, each level's lock taken once for them all, so that a crowd
  // leaving at once never queues for a level's lock before its players.
  // Returns at once while another thread drops them.
  void depart(int client_id);

 private:
  // Why a token is dead.
  enum class spent { used, expired, left };

  struct seat {
    int id = -1;        // the player's id on the level
    std::string token;  // "" when no token could be made: the seat goes with its client
    bool away = false;  // its client is gone
    std::chrono::steady_clock::time_point until{};  // when an away seat ends
  };

  struct slot {
    level_mutex lock;
    level_state state;
    std::vector<int> watchers;  // client ids that watch the level, in the order they came
    std::vector<seat> seats;    // one per player
    size_t away = 0;            // seats that are away
    explicit slot(level map) : state(std::move(map)) {}
    seat* seat_of(int id);
    seat* seat_by_token(const std::string& token);  // compared in constant time
  };

  slot* find_level(const std::string& name);
  // The players of s as an array of objects, leaving out except, the away
  // ones marked (its lock held).
  static std::string players_of(const slot& s, int except = -1);
  // Takes player id out of s (its lock held), telling the others; its token
  // is dead for why.
  void drop(slot& s, int id, spent why);
  // Player id of s, whose client the runtime removed, goes away until the
  // grace after now (or leaves, with none); s's lock held.
  void gone(slot& s, int id, std::chrono::steady_clock::time_point now);
  // Sends event to the players of s but except and the away ones, and to its
  // watchers (its lock held).
  template <typename Message>
  void notify(const slot& s, const Message& event, int except);

  void remember_spent(const std::string& token, spent why);
  // The refusal for a token no seat holds: why it died, or unknown.
  int refuse_dead_token(int client_id, const std::string& token);
  // Ends the seats whose grace is over, until the game goes.
  void reap();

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

  const std::chrono::milliseconds seat_grace_;
  int grace_seconds() const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(seat_grace_).count());
  }

  struct spent_token {
    std::string token;
    spent why;
    std::chrono::steady_clock::time_point forget;
  };
  std::mutex spent_lock_;          // a leaf: taken under a level's lock
  std::deque<spent_token> spent_;  // under spent_lock_, oldest first

  std::mutex timer_lock_;  // a leaf: taken under a level's lock
  std::condition_variable timer_wake_;
  std::chrono::steady_clock::time_point next_expiry_ =
      std::chrono::steady_clock::time_point::max();  // under timer_lock_
  bool stopping_ = false;                            // under timer_lock_
  std::thread reaper_;
};

}  // namespace labyrinth
