// The rules of one labyrinth level, apart from any network: who is on it,
// where, and what a move does. Not thread-safe: the game server holds one
// lock per level around every call.
//
// Players join on a start cell (the level's S cells in turn), move one cell
// at a time, never into a wall or off the grid, and may share a cell. The
// first to step on an exit wins the round; the level then starts over with
// every player back on a start cell and every move count at 0.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "level.h"

namespace labyrinth {

using game_clock = std::chrono::steady_clock;

enum class direction { up, down, left, right };
// "up", "down", "left" or "right"; nothing for any other text.
std::optional<direction> parse_direction(std::string_view text);
// The text parse_direction takes for dir.
std::string_view direction_name(direction dir);

struct player {
  int id = -1;                   // the runtime's client id
  std::string name;              // decoded, checked name
  cell pos;                      // current cell
  int moves = 0;                 // moves since the round began or the player joined
  long seq = 0;                  // moves since the player joined, never reset: numbers each move
  game_clock::time_point since;  // when the round began or the player joined, the later
};

enum class move_result {
  moved,       // one cell further
  won,         // stepped on an exit: the round is over and the level started over
  wall,        // the cell is a wall: nothing changed
  edge,        // the cell is off the grid: nothing changed
  not_joined,  // no such player on this level
};

struct win {
  int id = -1;
  std::string name;
  int moves = 0;         // moves of the winning round, the last one included
  double seconds = 0.0;  // from the start of the round (or the player's join) to the win
};

struct move_outcome {
  move_result result = move_result::not_joined;
  player mover;  // the mover after the move (after the restart on a win)
  cell reached;  // the cell stepped on (the exit on a win)
  win winner;    // filled on a win
};

// For every cell of map, row by row (index y * width + x), the fewest moves
// from it to an exit: 0 on an exit, -1 on a wall and where no exit can be
// reached.
std::vector<int> steps_to_exit(const level& map);

class level_state {
 public:
  explicit level_state(level map);

  const level& map() const { return map_; }
  // Players in order of joining.
  const std::vector<player>& players() const { return players_; }
  const player* find(int id) const;

  // Adds player id on the next start cell. An id already there leaves first.
  const player& join(int id, std::string name, game_clock::time_point now);
  // Removes player id; false when it was not there.
  bool leave(int id);
  // Gives player from the id to, keeping everything else of it (a player
  // taken back by a new client); false when from is not there or to is.
  bool rekey(int from, int to);
  // Moves player id one cell.
  move_outcome move(int id, direction dir, game_clock::time_point now);

 private:
  player* find_mutable(int id);
  cell next_start();
  void restart(game_clock::time_point now);

  level map_;
  std::vector<player> players_;
  size_t next_start_ = 0;  // which S the next player is put on
};

}  // namespace labyrinth
