// Labyrinth levels: the text of a level file checked and turned into a grid,
// and the loading of every level of a folder.
//
// A level is rectangular rows of '#' (wall), ' ' (floor), 'S' (start, floor)
// and 'E' (exit, floor), with at least one S and one E, at most
// kMaxLevelSide cells on each side. Rows end with "\n" (or "\r\n"); the last
// row may end without one.
#pragma once

#include <string>
#include <vector>

namespace labyrinth {

inline constexpr int kMaxLevelSide = 64;

struct cell {
  int x = 0;  // column, 0 at the left
  int y = 0;  // row, 0 at the top
  friend bool operator==(const cell&, const cell&) = default;
};

struct level {
  std::string name;               // the file's name
  std::vector<std::string> rows;  // height rows of width characters
  int width = 0;
  int height = 0;
  std::vector<cell> starts;  // every S, row by row
  std::vector<cell> exits;   // every E, row by row

  // Whether (x, y) is on the grid and no wall.
  bool walkable(int x, int y) const;
  bool is_exit(int x, int y) const;
};

// Checks text as a level named name. True with out filled, or false with why
// holding the reason in a few words ("row 3 is 7 cells wide, row 1 is 9").
bool parse_level(const std::string& name, const std::string& text, level& out, std::string& why);

// Loads every regular file of dir (names not beginning with '.') as a level,
// sorted by name. A file that is no level is skipped with one line on
// standard error: "pyrolabyrinth-game: skipping level NAME: REASON". A folder
// that cannot be listed gives no level (the file module writes its line).
std::vector<level> load_levels(const std::string& dir);

}  // namespace labyrinth
