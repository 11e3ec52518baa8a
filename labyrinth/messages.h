// The labyrinth game's messages, typed, for the server and its clients alike:
// the names of the resources, the request bodies and the builders that write
// them, the notifications, and the replies the clients read.
//
// This part depends on neither the runtime nor the client library. The server
// writes the notifications with the runtime's builder
// (labyrinth/messages_server.h); the clients read them, and the replies, from
// the client library's parsed values (labyrinth/messages_client.h).
//
// Requests, "METHOD resource" and a body:
//   GET levels, GET state                    no body
//   POST join    {"level": L, "name": N}
//   POST move    {"dir": "up"|"down"|"left"|"right"}
//   POST leave   {}
//   POST watch   {"level": L}
//   POST resume  {"token": T} or {"token": T, "level": L}
// Notifications, "POST <resource>" and the members in this order:
//   joined   {"level", "id", "name", "x", "y"}
//   moved    {"level", "id", "x", "y", "moves", "seq"}
//   left     {"level", "id", "name"}
//   won      {"level", "id", "name", "moves", "seconds"}
//   restart  {"level", "players": [{"id", "name", "x", "y"}...]}
//   away     {"level", "id", "name"}
//   back     {"level", "id", "name", "x", "y", "was"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

namespace labyrinth::messages {

namespace resource {
// Requests.
inline constexpr std::string_view levels = "levels";
inline constexpr std::string_view join = "join";
inline constexpr std::string_view move = "move";
inline constexpr std::string_view leave = "leave";
inline constexpr std::string_view state = "state";
inline constexpr std::string_view watch = "watch";
inline constexpr std::string_view resume = "resume";
// Notifications.
inline constexpr std::string_view joined = "joined";
inline constexpr std::string_view moved = "moved";
inline constexpr std::string_view left = "left";
inline constexpr std::string_view won = "won";
inline constexpr std::string_view restart = "restart";
inline constexpr std::string_view away = "away";
inline constexpr std::string_view back = "back";
}  // namespace resource

// The code of every successful reply.
inline constexpr int kOk = 200;

// A JSON string literal of text, quotes included: \" \\ \n \r \t \b \f, and
// \u00xx for the other control characters; every other byte as it is.
std::string quoted(std::string_view text);

// ---- Request bodies ------------------------------------------------------
//
// The server's JSON reader ends a text at its first quote, escaped or not, and
// hands the rest to the game as written, which decodes it: a quote in a text
// of a body is written \u0022, the rest as quoted() writes it.

// A JSON string literal for a request body: quoted(text), with \u0022 for a
// quote.
std::string body_quoted(std::string_view text);

struct join_request {
  std::string level;
  std::string name;
};
struct move_request {
  direction dir = direction::up;
};
struct watch_request {
  std::string level;
};

// The body texts, ready for a POST.
std::string join_body(std::string_view level, std::string_view name);
std::string move_body(direction dir);
std::string leave_body();
std::string watch_body(std::string_view level);
// level "" leaves the level out: the server then takes the token's own.
std::string resume_body(std::string_view token, std::string_view level = "");
inline std::string body(const join_request& r) {
  return join_body(r.level, r.name);
}
inline std::string body(const move_request& r) {
  return move_body(r.dir);
}
inline std::string body(const watch_request& r) {
  return watch_body(r.level);
}

// ---- Notifications -------------------------------------------------------

// A player as the lists of replies and notifications give it.
struct player_entry {
  int id = -1;
  std::string name;
  int x = 0, y = 0;
  bool away = false;  // its connection dropped; its seat is kept ("away": true, else left out)
  friend bool operator==(const player_entry&, const player_entry&) = default;
};

struct joined {
  static constexpr std::string_view what = resource::joined;
  std::string level;
  int id = -1;
  std::string name;
  int x = 0, y = 0;
  friend bool operator==(const joined&, const joined&) = default;
};

struct moved {
  static constexpr std::string_view what = resource::moved;
  std::string level;
  int id = -1;
  int x = 0, y = 0;
  int moves = 0;  // the mover's moves of the round (of the winning round on a win)
  long seq = 0;   // numbers the mover's moves since it joined: 1, 2, 3...
  friend bool operator==(const moved&, const moved&) = default;
};

struct left {
  static constexpr std::string_view what = resource::left;
  std::string level;
  int id = -1;
  std::string name;
  friend bool operator==(const left&, const left&) = default;
};

struct won {
  static constexpr std::string_view what = resource::won;
  std::string level;
  int id = -1;
  std::string name;
  int moves = 0;
  double seconds = 0;  // written with 3 decimals
  friend bool operator==(const won&, const won&) = default;
};

struct restart {
  static constexpr std::string_view what = resource::restart;
  std::string level;
  std::vector<player_entry> players;  // everyone, back on a start cell
  friend bool operator==(const restart&, const restart&) = default;
};

// A player whose client went without leaving: its seat is kept for a grace,
// and it is still on the level, where it was.
struct away {
  static constexpr std::string_view what = resource::away;
  std::string level;
  int id = -1;
  std::string name;
  friend bool operator==(const away&, const away&) = default;
};

// A player who resumed its seat from a new client: id is the new client's,
// was the id it had until now.
struct back {
  static constexpr std::string_view what = resource::back;
  std::string level;
  int id = -1;
  std::string name;
  int x = 0, y = 0;
  int was = -1;
  friend bool operator==(const back&, const back&) = default;
};

// ---- Replies the clients read ----------------------------------------------

// Any reply: its code, and on a refusal the reason.
struct status_reply {
  int code = 0;
  std::string error;  // "" on success
  bool ok() const { return code == kOk; }
};

// The reply to a successful join, or to a resume.
struct join_reply {
  std::string level;
  int width = 0, height = 0;
  std::vector<std::string> rows;
  int id = -1;
  int x = 0, y = 0;
  std::vector<player_entry> players;  // the others already there
  std::string token;                  // the seat's token ("" from a server that gives none)
  int moves = 0;                      // a resumed player's moves of the round (0 on a join)
  long seq = 0;                       // a resumed player's moves since it joined (0 on a join)
  int grace = 0;  // seconds the seat is kept when the connection drops (0: none, or not said)
  friend bool operator==(const join_reply&, const join_reply&) = default;
};

// The reply to a successful move.
struct move_reply {
  int x = 0, y = 0;
  int moves = 0;
  long seq = 0;
  bool won = false;
  friend bool operator==(const move_reply&, const move_reply&) = default;
};

// One level of the listing of GET levels.
struct level_entry {
  std::string name;
  int width = 0, height = 0;
  int players = 0;
  friend bool operator==(const level_entry&, const level_entry&) = default;
};

}  // namespace labyrinth::messages
