// The terminal client's parts without a terminal: the reading of keys, and
// the view that notifications and replies change and the screen drawn from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "play/terminal.h"
#include "play/view.h"

namespace {

struct key_case {
  const char* name;
  std::vector<std::string> reads;  // what each read() brings
  std::vector<std::string> keys;   // the commands taken after all of them
};

const key_case kKeys[] = {
    {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {"up", "down", "right", "left"}},
    {"arrows in application mode", {"\x1bOA\x1bOD"}, {"up", "left"}},
    {"WASD either case", {"wAsD"}, {"up", "left", "down", "right"}},
    {"hjkl", {"hjkl"}, {"left", "down", "up", "right"}},
    {"quit", {"xq"}, {"quit"}},
    {"an arrow cut between two reads", {"\x1b", "[", "C"}, {"right"}},
    {"a lone escape before a key", {"\x1bw"}, {"up"}},
    {"other keys and sequences dropped", {"z1\x1b[Z\x1b[Bm"}, {"down"}},
};

TEST(PlayKeys, ReadsArrowsLettersAndCutSequences) {
  for (const key_case& c : kKeys) {
    SCOPED_TRACE(c.name);
    play::key_reader keys;
    std::vector<std::string> got;
    for (const std::string& bytes : c.reads) {
      keys.pending += bytes;
      for (std::string k = keys.next(); !k.empty(); k = keys.next()) got.push_back(k);
    }
    EXPECT_EQ(got, c.keys);
  }
}

gameclient::notification note(const std::string& resource, const std::string& body) {
  gameclient::notification n;
  n.method = "POST";
  n.resource = resource;
  n.body = body;
  n.json.parse(body);
  return n;
}

play::view room() {
  play::view v;
  v.level = "room";
  v.rows = {"#####", "#S E#", "#S  #", "#####"};
  v.name = "ann";
  v.id = 1;
  v.x = 1;
  v.y = 1;
  return v;
}

// The lines of the screen between its title and its status.
std::vector<std::string> lines_of(const std::string& screen) {
  std::vector<std::string> lines;
  size_t at = screen.find("\x1b[2J");
  at = at == std::string::npos ? 0 : at + 4;
  while (at < screen.size()) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    lines.push_back(screen.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(PlayView, DrawsTheGridTheLegendAndTheKeys) {
  play::view v = room();
  v.apply(note("joined", R"({"level": "room", "id": 2, "name": "bob", "x": 1, "y": 2})"));
  EXPECT_EQ(lines_of(play::render(v)),
            (std::vector<std::string>{
                "pyrolabyrinth - level room - moves 0",
                "",
                "  #####",
                "  #@ E#",
                "  #a  #",
                "  #####",
                "",
                "  @ ann (you)",
                "  a bob",
                "  . a start cell   E an exit: the first player on it wins",
                "",
                "  bob joined",
                "",
                "  arrows or WASD: move, q: quit",
            }));
  // A start cell nobody stands on shows as '.'.
  v.apply(note("moved", R"({"level": "room", "id": 2, "x": 2, "y": 2, "moves": 1, "seq": 1})"));
  EXPECT_EQ(lines_of(play::render(v))[4], "  #.a #");
}

// A player whose connection dropped keeps its letter and cell, marked away;
// back under a new id it keeps them still, and nobody else's letter moves.
TEST(PlayView, AnAwayPlayerKeepsItsLetterAndComesBackUnderItsNewId) {
  play::view v = room();
  v.apply(note("joined", R"({"level": "room", "id": 2, "name": "bob", "x": 1, "y": 2})"));
  v.apply(note("joined", R"({"level": "room", "id": 3, "name": "eve", "x": 3, "y": 2})"));
  v.apply(note("away", R"({"level": "room", "id": 2, "name": "bob"})"));
  std::vector<std::string> lines = lines_of(play::render(v));
  EXPECT_EQ(lines[4], "  #a b#");
  EXPECT_EQ(lines[8], "  a bob (away)");
  v.apply(note("back", R"({"level": "room", "id": 7, "name": "bob", "x": 1, "y": 2, "was": 2})"));
  lines = lines_of(play::render(v));
  EXPECT_EQ(lines[4], "  #a b#");
  // (the legend goes by id)
  EXPECT_EQ(lines[8], "  b eve");
  EXPECT_EQ(lines[9], "  a bob");
  EXPECT_EQ(v.others.count(2), 0u);
  v.apply(note("moved", R"({"level": "room", "id": 7, "x": 2, "y": 2, "moves": 1, "seq": 1})"));
  EXPECT_EQ(lines_of(play::render(v))[4], "  #.ab#");
  EXPECT_EQ(v.messages,
            (std::deque<std::string>{"bob joined", "eve joined", "bob is away", "bob is back"}));
  // Our own resume: our new id and cell, and the others as they are now.
  labyrinth::messages::join_reply r;
  r.level = "room";
  r.id = 9;
  r.x = 3;
  r.y = 1;
  r.moves = 4;
  // Dan's connection dropped meanwhile too: the reply says so.
  r.players = {{7, "bob", 2, 2}, {8, "dan", 1, 2, true}};
  v.resumed(r);
  EXPECT_EQ(v.id, 9);
  EXPECT_EQ(v.moves, 4);
  lines = lines_of(play::render(v));
  EXPECT_EQ(lines[3], "  #. @#");
  EXPECT_EQ(lines[4], "  #ca #");
  EXPECT_EQ(lines[8], "  a bob");
  EXPECT_EQ(lines[9], "  c dan (away)");
  EXPECT_EQ(v.messages.back(), "you are back on room");
}

TEST(PlayView, SaysWhatHappenedInTheOrderItHappened) {
  play::view v = room();
  v.refused("wall");
  EXPECT_EQ(v.status, "blocked: wall");
  // The winning move's reply, then its notifications, as the client takes them.
  v.moved(2, 1, 1);
  EXPECT_EQ(v.status, "");
  v.refused("wall");
  v.apply(note("won", R"({"level": "room", "id": 1, "name": "ann", "moves": 1, "seconds": 0.4})"));
  v.apply(note("restart",
               R"({"level": "room", "players": [{"id": 1, "name": "ann", "x": 1, "y": 2}]})"));
  EXPECT_EQ(v.messages, (std::deque<std::string>{"you reached the exit: you won in 1 move, 0.4 s",
                                                 "the level starts over"}));
  EXPECT_EQ(v.status, "") << "what the last key met belongs to the level that is over";
  EXPECT_EQ(v.x, 1);
  EXPECT_EQ(v.y, 2);
  EXPECT_EQ(v.moves, 0);
  v.apply(note("won", R"({"level": "room", "id": 2, "name": "bob", "moves": 7, "seconds": 2})"));
  EXPECT_EQ(v.messages.back(), "bob won in 7 moves, 2.0 s");
}

TEST(PlayView, CountsMovesInTheFarewell) {
  const struct {
    int moves;
    const char* line;
  } cases[] = {{0, "left room after 0 moves"},
               {1, "left room after 1 move"},
               {2, "left room after 2 moves"}};
  for (const auto& c : cases) {
    play::view v = room();
    v.moves = c.moves;
    EXPECT_EQ(v.farewell(), c.line);
  }
}

// What a server sends reaches the terminal as text only: its controls, DEL,
// the C1 controls and bytes that are not UTF-8 show as '?', letters of any
// script as they are.
TEST(PlayView, ShowsAServersTextsWithoutTheirControls) {
  const struct {
    const char* what;
    std::string text, shown;
  } cases[] = {
      {"a window title", "\033]0;owned\007bob", "?]0;owned?bob"},
      {"a clear screen", "\033[2Jbob", "?[2Jbob"},
      {"a carriage return and a tab", "bob\rann\t", "bob?ann?"},
      {"DEL", "b\177b", "b?b"},
      {"a C1 control as UTF-8", "b\302\2332J", "b?2J"},
      {"a C1 control as a byte", "b\2332J", "b?2J"},
      {"Latin-1", "Zo\xe9", "Zo?"},
      {"a sequence cut short", "bob\xe2\x82", "bob??"},
      {"letters and signs kept", "Zo\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80",
       "Zo\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line ends kept", "a\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(play::printable(c.text), c.shown);
  }
  // A name with controls in a notification, as the JSON escapes them.
  play::view v = room();
  v.apply(
      note("joined",
           R"({"level": "room", "id": 2, "name": "\u001b]52;c;aGk=\u0007bob", "x": 1, "y": 2})"));
  std::string screen = play::render(v);
  ASSERT_EQ(screen.rfind("\x1b[H\x1b[2J", 0), 0u);
  for (char ch : screen.substr(7))
    EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n') << static_cast<int>(ch);
  EXPECT_NE(screen.find("  a ?]52;c;aGk=?bob\n"), std::string::npos) << screen;
  EXPECT_EQ(v.messages.back(),
            "\x1b]52;c;aGk=\x07"
            "bob joined");
}

// Without --host the client probes this machine; the local network only
// when asked to, and then when nothing answered here or every game is wanted.
TEST(PlayDiscovery, LooksOnTheLocalNetworkOnlyWhenAsked) {
  const struct {
    bool asked, found_here, want_all, looks;
  } cases[] = {
      {false, false, false, false}, {false, false, true, false}, {false, true, true, false},
      {true, false, false, true},   {true, false, true, true},   {true, true, true, true},
      {true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.asked << c.found_here << c.want_all);
    EXPECT_EQ(play::looks_on_network(c.asked, c.found_here, c.want_all), c.looks);
  }
}

TEST(PlayView, KeepsTheLastEventsOnly) {
  play::view v = room();
  for (int i = 0; i < 10; ++i) v.say("event " + std::to_string(i));
  ASSERT_EQ(v.messages.size(), play::kMessages);
  EXPECT_EQ(v.messages.front(), "event 4");
  EXPECT_EQ(v.messages.back(), "event 9");
}

}  // namespace
