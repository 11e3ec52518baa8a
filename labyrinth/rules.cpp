/*
 * Tracks the players of one level and applies their moves, and separately measures how far each
 * cell is from an exit. A move finds the player by id, tests the target cell and only then changes
 * the player; a step on an exit also restarts the round within the same call. Joins and restarts
 * share one counter for start cells, so the order of joining decides who stands where after a win.
 * Pointers and references to players point into a vector and hold only until the next join or
 * leave.
 */
#include "labyrinth/rules.h"

#include <algorithm>
#include <queue>

namespace labyrinth {

std::optional<direction> parse_direction(std::string_view text) {
  if (text == "up") return direction::up;
  if (text == "down") return direction::down;
  if (text == "left") return direction::left;
  if (text == "right") return direction::right;
  return std::nullopt;
}

std::string_view direction_name(direction dir) {
  switch (dir) {
    case direction::up:
      return "up";
    case direction::down:
      return "down";
    case direction::left:
      return "left";
    case direction::right:
      return "right";
  }
  return "up";
}

// -1 also marks a cell as not yet visited, so each cell is queued at its first, shortest distance.
// With width 5, cell (2, 1) has index 1 * 5 + 2 = 7.
std::vector<int> steps_to_exit(const level& map) {
  const size_t width = static_cast<size_t>(map.width);
  const auto at = [width](int x, int y) {
    return static_cast<size_t>(y) * width + static_cast<size_t>(x);
  };
  std::vector<int> steps(width * static_cast<size_t>(map.height), -1);
  // Breadth first from every exit at once.
  std::queue<cell> next;
  for (const cell& e : map.exits) {
    steps[at(e.x, e.y)] = 0;
    next.push(e);
  }
  while (!next.empty()) {
    cell c = next.front();
    next.pop();
    const int d = steps[at(c.x, c.y)];
    for (cell n :
         {cell{c.x + 1, c.y}, cell{c.x - 1, c.y}, cell{c.x, c.y + 1}, cell{c.x, c.y - 1}}) {
      // walkable is asked before an index is formed, since a negative x would land elsewhere: with
      // width 5, (-1, 1) gives 4, the end of the row above.
      if (!map.walkable(n.x, n.y) || steps[at(n.x, n.y)] >= 0) continue;
      steps[at(n.x, n.y)] = d + 1;
      next.push(n);
    }
  }
  return steps;
}

level_state::level_state(level map) : map_(std::move(map)) {}

const player* level_state::find(int id) const {
  auto it =
      std::find_if(players_.begin(), players_.end(), [id](const player& p) { return p.id == id; });
  return it == players_.end() ? nullptr : &*it;
}

player* level_state::find_mutable(int id) {
  return const_cast<player*>(find(id));
}

cell level_state::next_start() {
  // Needs at least one start cell, as their number is the divisor. With three, players get 0, 1,
  // 2, then 0 again.
  cell c = map_.starts[next_start_ % map_.starts.size()];
  next_start_ = (next_start_ + 1) % map_.starts.size();
  return c;
}

const player& level_state::join(int id, std::string name, game_clock::time_point now) {
  // Keeps ids unique. A player who joins again goes to the end of the order, with moves and seq
  // back at 0.
  leave(id);
  player p;
  p.id = id;
  p.name = std::move(name);
  p.pos = next_start();
  p.since = now;
  players_.push_back(std::move(p));
  return players_.back();
}

bool level_state::leave(int id) {
  auto it =
      std::find_if(players_.begin(), players_.end(), [id](const player& p) { return p.id == id; });
  if (it == players_.end()) return false;
  players_.erase(it);
  return true;
}

bool level_state::rekey(int from, int to) {
  player* p = find_mutable(from);
  // The target id must be free, so a rekey to the player's own id is refused too.
  if (!p || find(to)) return false;
  p->id = to;
  return true;
}

void level_state::restart(game_clock::time_point now) {
  // Placing begins again at the first start cell; a later join continues after the last player
  // placed here. seq is left alone, so move numbers keep rising across rounds.
  next_start_ = 0;
  for (player& p : players_) {
    p.pos = next_start();
    p.moves = 0;
    p.since = now;
  }
}

move_outcome level_state::move(int id, direction dir, game_clock::time_point now) {
  move_outcome out;
  player* p = find_mutable(id);
  if (!p) return out;
  cell to = p->pos;
  switch (dir) {
    case direction::up:
      --to.y;
      break;
    case direction::down:
      ++to.y;
      break;
    case direction::left:
      --to.x;
      break;
    case direction::right:
      ++to.x;
      break;
  }
  // Set before the tests, so a refused move also reports the cell it aimed at.
  out.reached = to;
  if (to.x < 0 || to.y < 0 || to.x >= map_.width || to.y >= map_.height) {
    out.result = move_result::edge;
  } else if (!map_.walkable(to.x, to.y)) {
    out.result = move_result::wall;
  } else {
    p->pos = to;
    ++p->moves;
    ++p->seq;
    out.result = move_result::moved;
    if (map_.is_exit(to.x, to.y)) {
      out.result = move_result::won;
      // The winner's figures are copied before restart, which sets moves to 0 and since to now.
      out.winner.id = p->id;
      out.winner.name = p->name;
      out.winner.moves = p->moves;
      out.winner.seconds = std::chrono::duration<double>(now - p->since).count();
      restart(now);
      p = find_mutable(id);
    }
  }
  out.mover = *p;
  return out;
}

}  // namespace labyrinth
