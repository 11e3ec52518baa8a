// The labyrinth's rules, level files and player names, without a network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game/protocol.h"
#include "gameclient/gameclient.h"
#include "labyrinth/game.h"
#include "labyrinth/level.h"
#include "labyrinth/names.h"
#include "labyrinth/rules.h"
#include "test_util.h"

namespace {

using labyrinth::direction;
using labyrinth::move_result;

// Two start cells on the left, an exit at the top right, and an open border
// (no wall around it) so that edges are tested apart from walls:
//   S  E
//   S##
constexpr const char* kMap = "S  E\nS## \n";

// The map is 4 cells wide and 2 high: starts at (0,0) and (0,1), the exit at (3,0), walls at (1,1)
// and (2,1). EXPECT is used because ASSERT needs a function that returns void, so a failed parse
// is reported but the caller still gets a level.
labyrinth::level test_level() {
  labyrinth::level l;
  std::string why;
  EXPECT_TRUE(labyrinth::parse_level("t", kMap, l, why)) << why;
  return l;
}

// One step of a rules case: what a player does and what must follow.
struct step {
  int player;
  // Any word other than "join" and "leave" is passed to parse_direction, and one it does not know
  // stops the whole table test.
  const char* action;  // "join", "leave", "up", "down", "left" or "right"
  move_result result;  // for a move; for join/leave: moved means done, not_joined refused
  // Column and row count from 0, and "down" adds one to y. A negative x ends the checks of the
  // step, so y and moves are then not looked at.
  int x, y;            // the player's cell afterwards (-1: not on the level)
  int moves;           // its move count afterwards (-1: not checked)
};

// The steps run in order on one level state, so each starts from what the earlier ones left
// behind; another case begins with a new state.
struct rules_case {
  const char* name;
  std::vector<step> steps;
};

constexpr auto moved = move_result::moved;
constexpr auto won = move_result::won;
constexpr auto wall = move_result::wall;
constexpr auto edge = move_result::edge;
constexpr auto not_joined = move_result::not_joined;

// The start cells are handed out in turn, also to a player who joins again: in "a rejoin starts
// afresh" player 0 first gets (0,0), walks to (1,0), then joins again and gets (0,1) with a count
// of 0. With only two starts, the third join is back at (0,0).
const rules_case kRules[] = {
    {"a move goes one cell",
     {{0, "join", moved, 0, 0, 0}, {0, "right", moved, 1, 0, 1}, {0, "left", moved, 0, 0, 2}}},
    {"walls stop a move",
     {{0, "join", moved, 0, 0, 0}, {0, "down", moved, 0, 1, 1}, {0, "right", wall, 0, 1, 1}}},
    {"edges stop a move",
     {{0, "join", moved, 0, 0, 0},
      {0, "up", edge, 0, 0, 0},
      {0, "left", edge, 0, 0, 0},
      {0, "down", moved, 0, 1, 1},
      {0, "down", edge, 0, 1, 1}}},
    {"an exit wins and the level starts over",
     {{0, "join", moved, 0, 0, 0},
      {1, "join", moved, 0, 1, 0},
      {1, "up", moved, 0, 0, 1},
      {0, "right", moved, 1, 0, 1},
      {0, "right", moved, 2, 0, 2},
      {0, "right", won, 0, 0, 0},
      // everyone is back on a start cell, in order of joining, with no moves
      {1, "up", moved, 0, 0, 1}}},
    {"two players share a cell",
     {{0, "join", moved, 0, 0, 0}, {1, "join", moved, 0, 1, 0}, {1, "up", moved, 0, 0, 1}}},
    {"a move before joining is refused", {{0, "up", not_joined, -1, -1, -1}}},
    {"a player who left cannot move",
     {{0, "join", moved, 0, 0, 0},
      {0, "leave", moved, -1, -1, -1},
      {0, "right", not_joined, -1, -1, -1},
      {0, "leave", not_joined, -1, -1, -1}}},
    {"a rejoin starts afresh",
     {{0, "join", moved, 0, 0, 0},
      {0, "right", moved, 1, 0, 1},
      {0, "join", moved, 0, 1, 0},
      {0, "up", moved, 0, 0, 1}}},
    {"the start cells are given in turn",
     {{0, "join", moved, 0, 0, 0}, {1, "join", moved, 0, 1, 0}, {2, "join", moved, 0, 0, 0}}},
};

TEST(LabyrinthRules, Table) {
  for (const rules_case& c : kRules) {
    SCOPED_TRACE(c.name);
    labyrinth::level_state state(test_level());
    // One time serves the whole case, so nothing in the table depends on how long a player took;
    // the test below covers that.
    auto now = labyrinth::game_clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": player " + std::to_string(s.player) + " " +
                   s.action);
      // A std::string makes the comparisons below compare text; on the const char* itself they
      // would compare addresses.
      std::string action = s.action;
      if (action == "join") {
        // What join returns is not looked at: the cell and the move count checked below show
        // whether the player was put on a start with no moves.
        state.join(s.player, "p" + std::to_string(s.player), now);
      } else if (action == "leave") {
        EXPECT_EQ(state.leave(s.player), s.result == moved);
      } else {
        auto dir = labyrinth::parse_direction(action);
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(state.move(s.player, *dir, now).result, s.result);
      }
      // Looked up after the action, so a winning step sees the level already started over: player
      // 0 steps from (2,0) onto the exit at (3,0), yet is found at (0,0) with 0 moves.
      const labyrinth::player* p = state.find(s.player);
      if (s.x < 0) {
        EXPECT_EQ(p, nullptr);
        // A player who is not on the level has no cell or count to compare, and p is null here.
        continue;
      }
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->pos, (labyrinth::cell{s.x, s.y}));
      if (s.moves >= 0) {
        EXPECT_EQ(p->moves, s.moves);
      }
    }
  }
}

// Ann (7) joins first and gets (0,0), bob (8) gets (0,1). Bob moves once before the win so that
// the restart has something to undo for a player who did not win.
TEST(LabyrinthRules, AWinTellsWhoHowManyMovesAndHowLongAndKeepsTheMoveNumbers) {
  labyrinth::level_state state(test_level());
  auto start = labyrinth::game_clock::now();
  state.join(7, "ann", start);
  state.join(8, "bob", start);
  state.move(8, direction::up, start);
  state.move(7, direction::right, start);
  state.move(7, direction::right, start);
  // The test passes the time in and so needs no waiting: the joins and earlier moves are all at
  // start, and the winning move 2500 ms later must give 2.5 seconds.
  auto m = state.move(7, direction::right, start + std::chrono::milliseconds(2500));
  ASSERT_EQ(m.result, won);
  EXPECT_EQ(m.winner.id, 7);
  EXPECT_EQ(m.winner.name, "ann");
  EXPECT_EQ(m.winner.moves, 3);
  EXPECT_DOUBLE_EQ(m.winner.seconds, 2.5);
  // The exit cell is told apart from the mover's cell, because by the time move returns the mover
  // is already back on a start.
  EXPECT_EQ(m.reached, (labyrinth::cell{3, 0}));
  EXPECT_EQ(m.mover.pos, (labyrinth::cell{0, 0}));
  // The move numbers go on across the restart; the move counts start over.
  EXPECT_EQ(m.mover.seq, 3);
  EXPECT_EQ(state.find(8)->moves, 0);
  // Bob had gone up to (0,0); the restart returns him to the second start because he joined
  // second.
  EXPECT_EQ(state.find(8)->pos, (labyrinth::cell{0, 1}));
  EXPECT_EQ(state.move(7, direction::right, start).mover.seq, 4);
}

TEST(LabyrinthRules, DirectionsAreExactWords) {
  EXPECT_EQ(labyrinth::parse_direction("up"), direction::up);
  EXPECT_EQ(labyrinth::parse_direction("down"), direction::down);
  EXPECT_EQ(labyrinth::parse_direction("left"), direction::left);
  EXPECT_EQ(labyrinth::parse_direction("right"), direction::right);
  // Covers the empty word, other case, a trailing blank, a synonym, a shortened word and a word
  // with a letter too many: nothing is trimmed, folded or matched by prefix.
  for (const char* bad : {"", "UP", "up ", "north", "u", "upp"})
    EXPECT_FALSE(labyrinth::parse_direction(bad).has_value()) << bad;
}

// Ties the two functions together, so a direction whose word is changed in only one of them fails
// here.
TEST(LabyrinthRules, EveryDirectionsNameReadsBackAsItself) {
  for (direction d : {direction::up, direction::down, direction::left, direction::right})
    EXPECT_EQ(labyrinth::parse_direction(labyrinth::direction_name(d)), d);
}

// Each level drawn with, in every cell, the fewest moves to an exit: a digit,
// or '#' for a wall and '-' for floor from which no exit can be reached.
TEST(LabyrinthRules, StepsToTheNearestExit) {
  struct row {
    const char* name;
    const char* level;
    std::vector<std::string> steps;
  };
  // In "around a wall" the start at (0,0) has a wall to its right, so the way is down, right,
  // right, up: 4 moves, with 3, 2, 1 along the lower row. Distances have to stay below 10, as each
  // is drawn as one digit.
  const row rows[] = {
      {"a row", "S  E\n", {"3210"}},
      {"the nearer of two exits", "E  S  E\n", {"0123210"}},
      {"around a wall", "S#E\n   \n", {"4#0", "321"}},
      {"a walled-off pocket", "S#E\n##E\n", {"-#0", "##0"}},
      {"a start cell is floor", "E S\n", {"012"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    labyrinth::level l;
    std::string why;
    ASSERT_TRUE(labyrinth::parse_level(r.name, r.level, l, why)) << why;
    std::vector<int> steps = labyrinth::steps_to_exit(l);
    // Stops here on a wrong size, since the loop below indexes the vector without a check of its
    // own.
    ASSERT_EQ(steps.size(), static_cast<size_t>(l.width * l.height));
    std::vector<std::string> drawn;
    for (int y = 0; y < l.height; ++y) {
      std::string line;
      for (int x = 0; x < l.width; ++x) {
        // The distances lie row after row in one vector: in a level 3 wide, cell (2,1) is at index
        // 1 * 3 + 2 = 5.
        int d = steps[static_cast<size_t>(y * l.width + x)];
        // The wall is tested first, so a wall is drawn as '#' whatever number it holds; only for
        // floor does a negative distance mean that no exit can be reached.
        line += !l.walkable(x, y) ? '#' : d < 0 ? '-' : static_cast<char>('0' + d);
      }
      drawn.push_back(line);
    }
    EXPECT_EQ(drawn, r.steps);
  }
}

// ---- Level files ----------------------------------------------------------

struct level_case {
  const char* name;
  std::string text;
  // The whole message is compared, so a change of wording in parse_level needs the same change
  // here.
  const char* why;  // nullptr: a good level
};

// Row 1 sets the width the others are held to, and messages count rows and columns from 1. Empty
// lines are dropped at the end but count as rows inside. In "too high by empty lines inside" there
// are 1 + 63 + 1 = 65 rows and row 2 is also too narrow, yet the height is what is told, so it
// takes precedence over the widths.
const level_case kLevels[] = {
    {"good", "#####\n#S E#\n#####\n", nullptr},
    {"good without a last newline", "#####\n#S E#\n#####", nullptr},
    {"good with CRLF", "#####\r\n#S E#\r\n#####\r\n", nullptr},
    {"empty", "", "the file is empty"},
    {"ragged", "#####\n#S E#\n####\n", "row 3 is 4 cells wide, row 1 is 5"},
    {"blank line inside", "#####\n\n#S E#\n", "row 2 is 0 cells wide, row 1 is 5"},
    {"bad character", "#####\n#S.E#\n#####\n", "unexpected '.' at row 2, column 3"},
    {"tab", "#####\n#S\tE#\n#####\n", "unexpected byte 0x09 at row 2, column 3"},
    {"no start", "#####\n#  E#\n#####\n", "no start cell 'S'"},
    {"no exit", "#####\n#S  #\n#####\n", "no exit cell 'E'"},
    {"too wide", "S" + std::string(64, ' ') + "E\n", "rows wider than 64 cells"},
    {"too high",
     [] {
       // One row and 64 more make 65, one over the limit. The added rows are two cells wide like
       // the first, so the height is the only thing wrong.
       std::string t = "SE\n";
       for (int i = 0; i < 64; ++i) t += "  \n";
       return t;
     }(),
     "more than 64 rows"},
    {"trailing empty lines", "#####\n#S E#\n#####\n\n\r\n\n", nullptr},
    {"an empty line inside", "#####\n\n#S E#\n#####\n", "row 2 is 0 cells wide, row 1 is 5"},
    {"an empty first line", "\n#####\n#S E#\n#####\n", "row 1 is empty"},
    {"only empty lines", "\n\r\n\n", "the file holds only empty lines"},
    {"too high by empty lines inside", "SE\n" + std::string(63, '\n') + "SE\n",
     "more than 64 rows"},
    {"largest",
     [] {
       // Exactly on both limits: 1 + 62 + 1 = 64 cells wide, and 1 + 63 = 64 rows.
       std::string t = "S" + std::string(62, ' ') + "E\n";
       for (int i = 1; i < 64; ++i) t += std::string(64, '#') + "\n";
       return t;
     }(),
     nullptr},
};

TEST(LabyrinthLevels, ChecksEveryRule) {
  for (const level_case& c : kLevels) {
    SCOPED_TRACE(c.name);
    labyrinth::level l;
    std::string why;
    bool ok = labyrinth::parse_level(c.name, c.text, l, why);
    EXPECT_EQ(ok, c.why == nullptr) << why;
    if (c.why) {
      EXPECT_EQ(why, c.why);
    }
  }
  // Accepting CRLF is not enough: the carriage return must not end up in a row, which would make
  // the width 6 instead of 5.
  labyrinth::level l;
  std::string why;
  ASSERT_TRUE(labyrinth::parse_level("crlf", "#####\r\n#S E#\r\n#####\r\n", l, why));
  EXPECT_EQ(l.width, 5);
  EXPECT_EQ(l.height, 3);
  EXPECT_EQ(l.rows[1], "#S E#");
  EXPECT_EQ(l.starts, (std::vector<labyrinth::cell>{{1, 1}}));
  EXPECT_EQ(l.exits, (std::vector<labyrinth::cell>{{3, 1}}));
}

TEST(LabyrinthLevels, LoadingSkipsBadFilesWithOneLineEachAndKeepsTheOthers) {
  testutil::TempDir dir;
  testutil::write_file(dir / "b-good", "#####\n#S E#\n#####\n");
  testutil::write_file(dir / "a-good", "SE\n");
  testutil::write_file(dir / "ragged", "###\n#S E#\n");
  // The length is given because a string built from the literal alone would end at the first zero
  // byte. The 9 takes in the zero that ends the literal as well.
  testutil::write_file(dir / "nul", std::string("SE\n\0junk", 9));
  // A name with a leading dot is passed over silently: it appears neither among the levels nor in
  // the expected lines.
  testutil::write_file(dir / ".hidden", "garbage");
  std::filesystem::create_directory(dir / "sub");
  // Standard error is caught from here until release, so load_levels has to run between the two
  // for its lines to be compared.
  testutil::FdCapture err(2);
  auto levels = labyrinth::load_levels(dir.path());
  std::string lines = err.release();
  ASSERT_EQ(levels.size(), 2u);
  // The files were written with b-good first, so this order shows that levels come sorted by name;
  // the skip lines below are in name order too.
  EXPECT_EQ(levels[0].name, "a-good");
  EXPECT_EQ(levels[1].name, "b-good");
  EXPECT_EQ(lines,
            "pyrolabyrinth-game: skipping level nul: the file holds a zero byte\n"
            "pyrolabyrinth-game: skipping level ragged: row 2 is 5 cells wide, row 1 is 3\n"
            "pyrolabyrinth-game: skipping level sub: a folder, not a level file\n");
}

// Each entry of a maps folder as an editor or a user may leave it: loaded
// (why empty) or skipped with its line.
TEST(LabyrinthLevels, LoadsFilesAsEditorsWriteThemAndTellsEveryOtherEntry) {
  testutil::TempDir dir;
  const std::string room = "#####\n#S E#\n#####\n";
  testutil::write_file(dir / "blank-end", room + "\n");
  testutil::write_file(dir / "blank-ends", "#####\r\n#S E#\r\n#####\r\n\r\n\n");
  testutil::write_file(dir / "blank-inside", "#####\n\n#S E#\n#####\n");
  testutil::write_file(dir / "blanks-only", "\n\n");
  testutil::write_file(dir / "real", room);
  // The target is relative to the folder that holds the link. The level loads under the link's own
  // name, so the same room appears as both "link" and "real".
  std::filesystem::create_symlink("real", dir / "link");
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  // Opening a FIFO for reading normally blocks until someone writes to it, so a loader that opened
  // this entry before looking at its type could hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The byte 0xff never occurs in UTF-8. The expected line shows it as the four characters \xff,
  // so the raw byte does not reach the terminal.
  testutil::write_file(dir / std::string("bad\xff-name"), room);
  // Sparse: its size says it cannot be a level, and it is never read.
  {
    testutil::Fd big(open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0600));
    // 200 << 20 is 209715200, the size named in the expected line.
    ASSERT_EQ(ftruncate(big.get(), 200 << 20), 0);
  }
  // One byte over the limit. The content is only newlines, so the line about the size also shows
  // that this check comes before parsing, which would complain of empty lines instead.
  testutil::write_file(dir / "just-over", std::string(labyrinth::kMaxLevelFileBytes + 1, '\n'));

  testutil::FdCapture err(2);
  auto levels = labyrinth::load_levels(dir.path());
  std::string lines = err.release();

  std::vector<std::string> names;
  for (const auto& l : levels) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"blank-end", "blank-ends", "link", "real"}));
  for (const auto& l : levels) {
    SCOPED_TRACE(l.name);
    // The same height for all four shows that the empty lines at the end of two of them were not
    // counted as rows.
    EXPECT_EQ(l.height, 3);
    EXPECT_EQ(l.rows[1], "#S E#");
  }
  const std::string max = std::to_string(labyrinth::kMaxLevelFileBytes);
  EXPECT_EQ(lines,
            "pyrolabyrinth-game: skipping level bad\\xff-name: the name is not UTF-8 text\n"
            "pyrolabyrinth-game: skipping level blank-inside: row 2 is 0 cells wide, row 1 is 5\n"
            "pyrolabyrinth-game: skipping level blanks-only: the file holds only empty lines\n"
            "pyrolabyrinth-game: skipping level dangling: a link to nothing\n"
            "pyrolabyrinth-game: skipping level fifo: a FIFO, not a level file\n"
            "pyrolabyrinth-game: skipping level huge: the file has 209715200 bytes, more than a "
            "level can have (" +
                max +
                ")\n"
                "pyrolabyrinth-game: skipping level just-over: the file has " +
                std::to_string(labyrinth::kMaxLevelFileBytes + 1) +
                " bytes, more than a level can have (" + max + ")\n");
}

TEST(LabyrinthLevels, TheLargestLevelWithCrlfAndTrailingLinesStillLoads) {
  std::string text = "S" + std::string(62, ' ') + "E\r\n";
  for (int i = 1; i < 64; ++i) text += std::string(64, '#') + "\r\n";
  text += "\r\n\r\n";
  // Each of the 64 rows takes 64 cells and 2 line-end bytes, 4224 in all, and the two empty lines
  // add 4. The byte limit must leave room for these 4228, or a level within the cell limits would
  // be refused for its size.
  ASSERT_LE(text.size(), labyrinth::kMaxLevelFileBytes);
  testutil::TempDir dir;
  testutil::write_file(dir / "largest", text);
  testutil::FdCapture err(2);
  auto levels = labyrinth::load_levels(dir.path());
  EXPECT_EQ(err.release(), "");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].height, 64);
}

TEST(LabyrinthLevels, TheRepositoryLevelsAreGood) {
  testutil::FdCapture err(2);
  auto levels = labyrinth::load_levels(std::string(PYRO_SOURCE_DIR) + "/map");
  // Silence is the stricter half of this test: a skipped file, or a start from which no exit can
  // be reached, would write a line.
  EXPECT_EQ(err.release(), "");
  EXPECT_GE(levels.size(), 1u);
}

// Every level shipped in map/ can be won: a breadth-first search from its
// exits reaches each of its start cells.
TEST(LabyrinthLevels, EveryShippedLevelCanBeWonFromEachStart) {
  const std::filesystem::path maps = std::filesystem::path(PYRO_SOURCE_DIR) / "map";
  // Counted so that an empty folder, where the loop checks nothing, cannot pass.
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(maps)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    SCOPED_TRACE(name);
    // Read as binary so that the parser gets the line ends as they are in the file.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as the declaration
    // of a function.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    labyrinth::level l;
    std::string why;
    ASSERT_TRUE(labyrinth::parse_level(name, text, l, why)) << why;
    const std::vector<int> steps = labyrinth::steps_to_exit(l);
    for (const labyrinth::cell& s : l.starts)
      EXPECT_GT(steps[static_cast<size_t>(s.y * l.width + s.x)], 0)
          << "no exit from the start at row " << s.y + 1 << ", column " << s.x + 1;
    ++checked;
  }
  EXPECT_GE(checked, 3u);
}

// A level that cannot be won is skipped; one with a start that leads nowhere
// loads, and that start is told.
TEST(LabyrinthLevels, LoadingTellsStartsFromWhichNoExitCanBeReached) {
  // In "one-stuck" the start at x 1 is shut in by walls while the one at x 3 has a clear way, so
  // the level is kept and the first start is told as row 2, column 2, counted from 1. In "pocket"
  // some floor does reach the exit, but the only start does not, and that is what decides.
  testutil::TempDir dir;
  testutil::write_file(dir / "open", "#####\n#S E#\n#####\n");
  testutil::write_file(dir / "walled", "#####\n#S#E#\n#####\n");
  testutil::write_file(dir / "one-stuck", "######\n#S#S E\n######\n");
  testutil::write_file(dir / "pocket", "S# \n## \n  E\n");
  testutil::FdCapture err(2);
  auto levels = labyrinth::load_levels(dir.path());
  std::string lines = err.release();
  std::vector<std::string> names;
  for (const auto& l : levels) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one-stuck", "open"}));
  EXPECT_EQ(lines,
            "pyrolabyrinth-game: level one-stuck: no exit can be reached from the start at row 2, "
            "column 2\n"
            "pyrolabyrinth-game: skipping level pocket: no exit can be reached from any start\n"
            "pyrolabyrinth-game: skipping level walled: no exit can be reached from any start\n");
}

// ---- Names ----------------------------------------------------------------

struct name_case {
  // Escapes are still undecoded here. C++ halves the backslashes first, so "a\\\\b" in the table
  // is the JSON text a\\b, which decodes to a\b.
  std::string raw;  // as the runtime's reader hands it out
  bool decodes;
  // Not compared when decodes is false, and neither is problem.
  std::string decoded;
  const char* problem;  // "" for a good name
};

// Decoding and judging are separate: a newline, a zero byte, U+0085 and a lone 0xff byte all
// decode and are refused only by the name check. The pair d83d, de00 joins into one character,
// 0x10000 + (0x3d << 10) + 0x200 = U+1F600, while either half alone fails to decode. Length is
// allowed up to 32 and refused at 33.
const name_case kNames[] = {
    {"ann", true, "ann", ""},
    {"a\\\\b", true, "a\\b", ""},
    {"a\\/b", true, "a/b", ""},
    {"\\u0041\\u00e9", true, "A\xc3\xa9", ""},
    {"\\ud83d\\ude00", true, "\xf0\x9f\x98\x80", ""},
    {"say \\u0022hi\\u0022}, {", true, "say \"hi\"}, {", ""},
    {"x\\ny", true, "x\ny", "bad name"},
    {"\\u0000", true, std::string(1, '\0'), "bad name"},
    {"\\u0085", true, "\xc2\x85", "bad name"},
    {"\xff", true, "\xff", "bad name"},
    {"", true, "", "bad name"},
    {std::string(32, 'n'), true, std::string(32, 'n'), ""},
    {std::string(33, 'n'), true, std::string(33, 'n'), "name too long"},
    {"a\\", false, "", ""},
    {"a\\x", false, "", ""},
    {"\\u12", false, "", ""},
    {"\\u12g4", false, "", ""},
    {"\\ud83d", false, "", ""},
    {"\\ude00", false, "", ""},
};

TEST(LabyrinthNames, DecodeThenCheck) {
  for (const name_case& c : kNames) {
    SCOPED_TRACE(c.raw);
    std::string out;
    ASSERT_EQ(labyrinth::decode_json_string(c.raw, out), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(out, c.decoded);
    EXPECT_EQ(labyrinth::name_problem(out), c.problem);
  }
}

// The discovery description holds as many levels as one datagram takes, in
// their order, and says how many it left out.
TEST(LabyrinthDescription, KeepsToOneDatagram) {
  // One and three levels must fit whole; sixty must not, which makes the description leave some
  // out.
  for (size_t count : {size_t{1}, size_t{3}, size_t{60}}) {
    SCOPED_TRACE(count);
    std::vector<labyrinth::level> levels;
    for (size_t i = 0; i < count; ++i) {
      labyrinth::level l;
      std::string why;
      // The number is padded to two digits, so every name is 43 bytes long and sixty names alone
      // take 2580 bytes.
      std::string name = "level-" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                         "-with-a-rather-long-name-" + std::string(10, 'x');
      ASSERT_TRUE(labyrinth::parse_level(name, "S E\n", l, why)) << why;
      levels.push_back(std::move(l));
    }
    // The levels are moved into the game, so the checks below compare with count and not with the
    // vector.
    labyrinth::game g(std::move(levels));
    g.describe("hall", 7777);
    gameclient::json_document doc;
    std::string text = g.description();
    EXPECT_LE(text.size(), pyrolabyrinth::protocol::max_info_answer);
    ASSERT_TRUE(doc.parse(text)) << text;
    auto shown = doc.root().array("levels");
    ASSERT_TRUE(shown.has_value());
    // A missing "more" is read as 0, so a description that leaves nothing out need not carry the
    // field.
    size_t more = static_cast<size_t>(doc.root().integer("more").value_or(0));
    // Levels shown and levels left out must add up to all of them, so none can be dropped without
    // being counted.
    EXPECT_EQ(shown->size() + more, count);
    EXPECT_EQ(more > 0, count == 60);
    EXPECT_EQ(shown->at(0)->as_object()->string("name")->substr(0, 8), "level-00");
    EXPECT_EQ(doc.root().string("name"), "hall");
  }
}

}  // namespace
