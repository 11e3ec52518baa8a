// Labyrinth levels: the text of a level file checked and turned into a grid,
// and the loading of every level of a folder.
//
// A level is rectangular rows of '#' (wall), ' ' (floor), 'S' (start, floor)
// and 'E' (exit, floor), with at least one S and one E, at most
// kMaxLevelSide cells on each side. Rows end with "\n" (or "\r\n"); the last
// row may end without one, and empty lines after it are no rows.
#pragma once

#include <string>
#include <vector>

namespace labyrinth {

inline constexpr int kMaxLevelSide = 64;
// The largest level file read: the largest level with "\r\n" endings, and
// room for as many bytes again of trailing empty lines. Larger files are
// refused by their size, unread.
inline constexpr size_t kMaxLevelFileBytes = 2 * kMaxLevelSide * (kMaxLevelSide + 2);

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

// Loads every entry of dir whose name does not begin with '.' as a level,
// sorted by name; a link to a regular file loads as that file. An entry that
// is no level is skipped with one line on standard error: "pyrolabyrinth-game:
// skipping level NAME: REASON" (a folder, a FIFO or a device, a file too large
// to be a level, a name that is not UTF-8, shown with such bytes as \xHH).
// A level no start of which leads to an exit cannot be won and is skipped
// ("no exit can be reached from any start"); a level with some such starts
// loads, with one line for each ("pyrolabyrinth-game: level NAME: no exit can
// be reached from the start at row R, column C").
// Nothing blocks: a FIFO is never opened for reading. A folder that cannot be
// listed gives no level and one line.
std::vector<level> load_levels(const std::string& dir);

}  // namespace labyrinth
