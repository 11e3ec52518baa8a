// The labyrinth game server as its players see it: a process on loopback,
// requests over bare sockets, replies and notifications read as JSON.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "labyrinth_fixture.h"

namespace {

using labyrinth_test::GameServer;
using labyrinth_test::Maps;
using labyrinth_test::Player;

// "line" has a start, a floor cell and an exit in a row; "box" a walled room.
void standard_maps(Maps& maps) {
  // Three cells in one row: start at x 0, floor at x 1, exit at x 2. From the start two moves
  // right win, and the tests of wins and of watchers count on exactly that.
  maps.add("line", "S E\n");
  // Five cells wide and four high, with the start at x 1, y 1 and the exit at x 3, y 2. From the
  // start, up is a wall while right and down are floor, so tests can make a refused move or a few
  // good ones without winning by accident.
  maps.add("box", "#####\n#S  #\n#  E#\n#####\n");
}

// A test's levels, and the game server it starts on them.
class LabyrinthServer : public ::testing::Test {
 protected:
  // The game server on the standard levels and any the test added, with the
  // options extra.
  GameServer& standard_server(const std::vector<std::string>& extra = {}) {
    // Writes the level files before the server is started on their directory. A test with levels
    // of its own must add them to maps before it calls this.
    standard_maps(maps);
    // The fixture owns the process. The returned reference holds until the test ends or this is
    // called again, since a second call replaces the server.
    server_ = std::make_unique<GameServer>(maps.path(), extra);
    return *server_;
  }

  // Declared before server_ and so destroyed after it: the server object goes first, while the
  // levels it was started on are still held.
  Maps maps;

 private:
  std::unique_ptr<GameServer> server_;
};

// Three unplayable levels, each bad in a different way, join the two standard ones. A bad level
// must cost one line on stderr and its own place in the listing, nothing more.
TEST_F(LabyrinthServer, SkipsBadLevelsWithOneLineEachAndServesTheOthers) {
  maps.add("no-exit", "#S#\n");
  // The first row has three cells and the second only one, which gives the "row 2 is 1 cells wide,
  // row 1 is 3" expected below.
  maps.add("ragged", "S E\nS\n");
  // A name no JSON text can carry as it stands: the listing stays standard JSON.
  maps.add("caf\xe9", "S E\n");
  GameServer& server = standard_server();
  ASSERT_TRUE(server.up()) << server.process().err();
  std::string err = server.process().err();
  // The lone byte e9 is no complete UTF-8 sequence. The message shows it as the four characters
  // \xe9, so the doubled backslash here is one in the output.
  EXPECT_NE(err.find("pyrolabyrinth-game: skipping level caf\\xe9: the name is not UTF-8 text\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("pyrolabyrinth-game: skipping level no-exit: no exit cell 'E'\n"),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find("pyrolabyrinth-game: skipping level ragged: row 2 is 1 cells wide, row 1 is 3\n"),
      std::string::npos)
      << err;
  Player p;
  ASSERT_TRUE(p.connect(server.port()));
  auto levels = p.ask("GET levels");
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->integer("code"), 200);
  const auto& list = levels->get("levels")->items();
  // An assertion that stops the test, because the lines below index both entries. With any other
  // size they would read past the end or check the wrong level.
  ASSERT_EQ(list.size(), 2u);
  // standard_maps adds "line" before "box", yet "box" comes first: the listing does not follow the
  // order in which levels were added.
  EXPECT_EQ(list[0].string("name"), "box");
  EXPECT_EQ(list[0].integer("width"), 5);
  EXPECT_EQ(list[0].integer("height"), 4);
  EXPECT_EQ(list[1].string("name"), "line");
  EXPECT_EQ(list[1].integer("players"), 0);
}

// What the info probe brings back, through the game-client library and the
// client tool: the server's name and port, and its levels with their players
// as they come and go.
TEST_F(LabyrinthServer, DiscoveryGivesTheLevelsWithTheirPlayers) {
  // The quotes in the name test the escaping in the description. The grace of 0 is there for the
  // end of the test, where ann's seat must be given up once her connections close.
  GameServer& server = standard_server({"--name", "maze \"hall\"", "--seat-grace", "0"});
  ASSERT_TRUE(server.up()) << server.process().err();
  const std::string port = std::to_string(server.port());
  // Builds the exact text expected, spaces and member order included, since it is compared as a
  // string and not parsed. Only the number of players in "box" varies; "line" stays at 0
  // throughout.
  auto description = [&](int box_players) {
    return "{\"name\": \"maze \\\"hall\\\"\", \"port\": " + port +
           ", \"game\": \"labyrinth\", \"levels\": [{\"name\": \"box\", \"players\": " +
           std::to_string(box_players) + "}, {\"name\": \"line\", \"players\": 0}]}";
  };
  // Sends a new probe at each call, so it can be polled while players come and go. If no server is
  // found it gives "nothing", which matches no description and makes a failed comparison readable.
  auto discovered = [&] {
    std::vector<gameclient::server_info> found;
    gameclient::discover("127.0.0.1", server.port(), std::chrono::seconds(5), found, 1);
    return found.empty() ? std::string("nothing") : found[0].info;
  };
  EXPECT_EQ(discovered(), description(0));
  std::vector<gameclient::server_info> found;
  // The result is true on failure, hence ASSERT_FALSE. This call repeats the probe to look at the
  // fields beside info: the name arrives there with plain quotes, without the backslashes of the
  // JSON text.
  ASSERT_FALSE(gameclient::discover("127.0.0.1", server.port(), std::chrono::seconds(5), found, 1));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "maze \"hall\"");
  EXPECT_EQ(found[0].game_port, server.port());

  {
    // The block sets how long ann is connected. Her Player is destroyed at the closing brace
    // without a leave request, and that is what must bring the count back to 0.
    Player ann;
    ASSERT_TRUE(ann.connect(server.port()));
    ASSERT_EQ(ann.join("box", "ann")->integer("code"), 200);
    // Polled rather than read once, so that the test does not require the description to be up to
    // date at the very moment the join is answered.
    EXPECT_TRUE(testutil::eventually([&] { return discovered() == description(1); }))
        << discovered();
    // The tool runs while ann is still in "box", so its output must carry the description with one
    // player.
    auto r = testutil::run_process(
        {labyrinth_test::bin("pyrolabyrinth-client"), "discover", "--port", port}, "",
        std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "pyrolabyrinth server at 127.0.0.1:" + port + "\n  info: " + description(1) + "\n");
  }
  // Ann's client has gone: her level is empty again.
  EXPECT_TRUE(testutil::eventually([&] { return discovered() == description(0); })) << discovered();
}

TEST_F(LabyrinthServer, RefusesANameThatIsNoName) {
  struct row {
    std::vector<std::string> args;
    std::string problem;
  };
  // The lengths sit at the edges: an empty name is refused, and 65 bytes is one more than the 64
  // allowed. The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that ends here
  // without its second byte.
  const row rows[] = {
      {{"--name"}, "--name needs a value"},
      {{"--name", ""}, "bad value for --name: empty (a text of at least one byte)"},
      {{"--name", std::string(65, 'n')}, "the name must be at most 64 bytes"},
      // Discovery's description is standard JSON: its clients could not read it.
      {{"--name", "x\xffy"}, "the name must be UTF-8 text"},
      {{"--name", "caf\xc3"}, "the name must be UTF-8 text"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.problem);
    // No --maps is passed: a bad name must be reported as a usage error, status 2, without regard
    // to any levels.
    std::vector<std::string> argv{labyrinth_test::bin("pyrolabyrinth-game")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto result = testutil::run_process(argv, "", std::chrono::seconds(10));
    EXPECT_EQ(result.status, 2);
    // rfind with position 0 can only match at the very beginning, so this checks that stderr
    // starts with the problem and the usage line. The rest of the usage text may change freely.
    EXPECT_EQ(
        result.err.rfind("pyrolabyrinth-game: " + r.problem + "\nusage: pyrolabyrinth-game ", 0),
        0u)
        << result.err;
  }
}

TEST_F(LabyrinthServer, WithoutAPlayableLevelItSaysSoAndEnds) {
  // The only level, as standard_server is not called here. Its first cell is already refused, and
  // the message counts rows and columns from 1, unlike the x and y of players, which count from 0.
  maps.add("bad", "xyz\n");
  auto r = testutil::run_process(
      {labyrinth_test::bin("pyrolabyrinth-game"), "--port", "1", "--maps", maps.path()}, "",
      std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  // Compares the whole of stderr, so the server must stop at the missing levels and print nothing
  // about port 1.
  EXPECT_EQ(r.err,
            "pyrolabyrinth-game: skipping level bad: unexpected 'x' at row 1, column 1\n"
            "pyrolabyrinth-game: no playable level in " +
                maps.path() + "\n");
}

// A second server on the same port keeps the runtime's lines and adds one
// plain line that names the port and what to do.
TEST_F(LabyrinthServer, APortInUseIsNamedInPlainWords) {
  // Stays up until the test ends, held by the fixture, so the port is still taken when the second
  // process tries it.
  GameServer& first = standard_server();
  ASSERT_TRUE(first.up()) << first.process().err();
  const int port = first.port();
  auto r = testutil::run_process({labyrinth_test::bin("pyrolabyrinth-game"), "--port",
                                  std::to_string(port), "--maps", maps.path()},
                                 "", std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Impossible de bind la socket : Address already in use\n"),
            std::string::npos)
      << r.err;
  // The line names the port three times and the next one once: for port 5000 it speaks of UDP and
  // TCP 5000, and TCP 5001.
  const std::string line = "pyrolabyrinth-game: UDP port " + std::to_string(port) +
                           " is already in use, perhaps by another game server: stop that "
                           "program, or start this one with another --port (it takes UDP and TCP " +
                           std::to_string(port) + ", and TCP " + std::to_string(port + 1) + ")\n";
  // Guards the subtraction in the next check. The sizes are unsigned, so a shorter stderr would
  // wrap round to a huge position and make substr throw.
  ASSERT_GE(r.err.size(), line.size());
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
}

// One request of a player and the refusal it must get.
struct refusal_case {
  const char* name;
  bool joined;  // whether the player joined "box" first
  // The request line, then for a POST a line break and the JSON body. It is a std::string because
  // the rows with long names are put together at run time.
  std::string request;
  int code;
  const char* error;
};

// A missing or mistyped member of a join is a "bad request", while a text with unfit content is a
// "bad name". Level names and keys must match in full: "bo" does not find "box", nor does
// "direction" pass for "dir". In the raw strings \n stays two characters, so it reaches the server
// as a JSON escape and becomes a line break only when decoded; \x41 is no JSON escape at all. The
// name of 33 bytes is one over the limit of 32.
const refusal_case kRefusals[] = {
    {"unknown level", false, R"(POST join
{"level": "nowhere", "name": "ann"})",
     404, "unknown level"},
    {"level named by its beginning", false, R"(POST join
{"level": "bo", "name": "ann"})",
     404, "unknown level"},
    {"join without a name", false, R"(POST join
{"level": "box"})",
     400, "bad request"},
    {"join with a number for a name", false, R"(POST join
{"level": "box", "name": 12})",
     400, "bad request"},
    {"join with an empty name", false, R"(POST join
{"level": "box", "name": ""})",
     400, "bad name"},
    {"join with a line break in the name", false, R"(POST join
{"level": "box", "name": "a\nb"})",
     400, "bad name"},
    {"join with a broken escape", false, R"(POST join
{"level": "box", "name": "a\x41"})",
     400, "bad name"},
    {"join with an oversized name", false,
     "POST join\n{\"level\": \"box\", \"name\": \"" + std::string(33, 'n') + "\"}", 400,
     "name too long"},
    {"join with a huge name", false,
     "POST join\n{\"level\": \"box\", \"name\": \"" + std::string(1900, 'n') + "\"}", 400,
     "name too long"},
    {"move before join", false, R"(POST move
{"dir": "up"})",
     403, "not joined"},
    {"leave before join", false, "POST leave\n{}", 403, "not joined"},
    {"state before join", false, "GET state", 403, "not joined"},
    {"unknown direction", true, R"(POST move
{"dir": "north"})",
     400, "bad direction"},
    {"direction with a longer key", true, R"(POST move
{"direction": "up"})",
     400, "bad direction"},
    {"direction as a number", true, R"(POST move
{"dir": 1})",
     400, "bad direction"},
    {"into a wall", true, R"(POST move
{"dir": "up"})",
     409, "wall"},
};

TEST_F(LabyrinthServer, RefusesBadRequestsWithTheReason) {
  GameServer& server = standard_server();
  ASSERT_TRUE(server.up()) << server.process().err();
  // Each case opens its own connections to the one server, so no case starts out joined because of
  // the one before it.
  for (const refusal_case& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Player p;
    ASSERT_TRUE(p.connect(server.port()));
    if (c.joined) {
      auto joined = p.join("box", "ann");
      ASSERT_TRUE(joined.has_value());
      ASSERT_EQ(joined->integer("code"), 200);
    }
    auto reply = p.ask(c.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->integer("code"), c.code);
    EXPECT_EQ(reply->string("error"), c.error);
    // The player can still play afterwards.
    auto again = p.join("box", "ann");
    // In the rows that joined first, this is a second join to the same level by the same client,
    // and it must be accepted as well.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->integer("code"), 200);
  }
}

TEST_F(LabyrinthServer, AHostileNameComesBackAsTheSameTextWithoutChangingTheReply) {
  GameServer& server = standard_server();
  ASSERT_TRUE(server.up()) << server.process().err();
  // As a standard client would send it: a quote through \u0022, backslashes,
  // braces, a fake member, non-ASCII text. Exactly 32 bytes once decoded.
  const std::string sent = R"(\u0022}, \u0022id\u0022: 9, \\\/\u00e9)";
  const std::string name = "\"}, \"id\": 9, \\/\xc3\xa9";
  // A longer name would be refused with "name too long", and the test would then say nothing about
  // quoting.
  ASSERT_LE(name.size(), 32u);
  Player a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  // The text already holds its JSON escapes, so it goes through join_raw.
  auto ja = a.join_raw("box", sent);
  ASSERT_TRUE(ja.has_value());
  ASSERT_EQ(ja->integer("code"), 200);
  auto jb = b.join("box", "bob");
  ASSERT_TRUE(jb.has_value());
  // A join's reply lists the players who were there before, not the one who joins, so bob finds a
  // single entry.
  const auto& others = jb->get("players")->items();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].string("name"), name);
  EXPECT_EQ(others[0].member_count(), 4u);  // id, name, x, y: nothing smuggled in
  EXPECT_EQ(others[0].integer("id"), ja->integer("id"));
  auto state = a.ask("GET state");
  ASSERT_TRUE(state.has_value());
  // The state, unlike the reply to a join, includes the player who asks. Here a comes first,
  // having joined before bob.
  EXPECT_EQ(state->get("players")->items().at(0).string("name"), name);
  auto joined = a.next_event();
  EXPECT_EQ(joined.what, "joined");
  EXPECT_EQ(joined.body.string("name"), "bob");
  // The departure is a third way for the name to travel, after the join reply and the state: this
  // time inside a notification.
  ASSERT_EQ(a.leave()->integer("code"), 200);
  auto left = b.next_event();
  EXPECT_EQ(left.what, "left");
  EXPECT_EQ(left.body.string("name"), name);
}

TEST_F(LabyrinthServer, PlayersSeeEachOtherJoinMoveAndLeave) {
  GameServer& server = standard_server({"--seat-grace", "0"});
  ASSERT_TRUE(server.up()) << server.process().err();
  Player a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  auto ja = a.join("box", "ann");
  ASSERT_TRUE(ja.has_value());
  EXPECT_EQ(ja->integer("x"), 1);
  EXPECT_EQ(ja->integer("y"), 1);
  ASSERT_EQ(ja->get("rows")->items().size(), 4u);
  // Rows are indexed by y from 0, so this is the third line of the map, the one with the exit.
  EXPECT_EQ(ja->get("rows")->items()[2].text(), "#  E#");
  EXPECT_TRUE(ja->get("players")->items().empty());
  auto jb = b.join("box", "bob");
  ASSERT_TRUE(jb.has_value());
  int bob = jb->integer("id");
  auto e = a.next_event();
  EXPECT_EQ(e.what, "joined");
  EXPECT_EQ(e.body.integer("id"), bob);
  EXPECT_EQ(e.body.string("level"), "box");

  auto m = b.move("right");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->integer("code"), 200);
  EXPECT_EQ(m->integer("x"), 2);
  EXPECT_EQ(m->integer("seq"), 1);
  // The second argument is the value used if "won" is absent. Passing true makes a reply without
  // that member fail the check.
  EXPECT_FALSE(m->flag("won", true));
  e = a.next_event();
  EXPECT_EQ(e.what, "moved");
  EXPECT_EQ(e.body.integer("id"), bob);
  EXPECT_EQ(e.body.integer("x"), 2);
  EXPECT_EQ(e.body.integer("y"), 1);
  EXPECT_EQ(e.body.integer("seq"), 1);
  // A refused move tells nobody.
  EXPECT_EQ(b.move("up")->string("error"), "wall");

  ASSERT_EQ(b.leave()->integer("code"), 200);
  // This also proves that the refused move up was not announced: events arrive in order, so a
  // stray "moved" would have been read here instead of "left".
  e = a.next_event();
  EXPECT_EQ(e.what, "left");
  EXPECT_EQ(e.body.integer("id"), bob);
  // Gone without a word: the server notices the closed connections.
  Player c;
  ASSERT_TRUE(c.connect(server.port()));
  int carl = c.join("box", "carl")->integer("id");
  EXPECT_EQ(a.next_event().what, "joined");
  // Closes the connections without a leave request. With the seat grace at 0 the server must still
  // announce the departure to ann.
  c.raw.close_all();
  e = a.next_event();
  EXPECT_EQ(e.what, "left");
  EXPECT_EQ(e.body.integer("id"), carl);
  EXPECT_EQ(e.body.string("name"), "carl");
  // The mover itself is told nothing of its own moves.
  a.raw.wait = std::chrono::milliseconds(300);
  EXPECT_EQ(a.move("right")->integer("code"), 200);
  // An event with an empty what means that none came in time. Silence takes the whole wait to
  // confirm, which is why it was cut to 300 ms.
  EXPECT_EQ(a.next_event().what, "");
}

TEST_F(LabyrinthServer, AWinIsToldToEveryoneAndTheLevelStartsOver) {
  GameServer& server = standard_server();
  ASSERT_TRUE(server.up()) << server.process().err();
  Player a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  int ann = a.join("line", "ann")->integer("id");
  b.join("line", "bob");
  // Takes bob's arrival out of the way, so that the next event ann reads in the loop below is the
  // win.
  EXPECT_EQ(a.next_event().what, "joined");
  EXPECT_EQ(a.move("right")->integer("seq"), 1);
  // The second step lands on the exit. The reply already describes the new round, with ann at x 0
  // and no moves, while seq runs on to 2 and does not start over with the level.
  auto m = a.move("right");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->flag("won"));
  EXPECT_EQ(m->integer("x"), 0);  // back on the start cell
  EXPECT_EQ(m->integer("moves"), 0);
  EXPECT_EQ(m->integer("seq"), 2);
  // Both players must get "won" and then "restart". Only bob has two "moved" events before them,
  // as ann is told of her own moves by the replies. The last of these still shows her at x 2, the
  // exit, although her reply put her back at 0.
  for (Player* p : {&a, &b}) {
    if (p == &b) {
      EXPECT_EQ(b.next_event().what, "moved");
      auto last = b.next_event();
      EXPECT_EQ(last.what, "moved");
      EXPECT_EQ(last.body.integer("x"), 2);  // the exit
    }
    auto won = p->next_event();
    EXPECT_EQ(won.what, "won");
    EXPECT_EQ(won.body.integer("id"), ann);
    EXPECT_EQ(won.body.string("name"), "ann");
    // The count that won the round, taken before the restart set it back to 0.
    EXPECT_EQ(won.body.integer("moves"), 2);
    EXPECT_GE(won.body.real("seconds"), 0.0);
    auto restart = p->next_event();
    EXPECT_EQ(restart.what, "restart");
    ASSERT_EQ(restart.body.get("players")->items().size(), 2u);
    for (const auto& q : restart.body.get("players")->items()) EXPECT_EQ(q.integer("x"), 0);
  }
}

TEST_F(LabyrinthServer, AWatcherSeesTheLevelAndEveryEventWithoutPlaying) {
  GameServer& server = standard_server({"--seat-grace", "0"});
  ASSERT_TRUE(server.up()) << server.process().err();
  Player a, w;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(w.connect(server.port()));
  int ann = a.join("line", "ann")->integer("id");
  auto seen = w.watch("line");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->integer("code"), 200);
  EXPECT_EQ(seen->string("level"), "line");
  EXPECT_EQ(seen->integer("width"), 3);
  ASSERT_EQ(seen->get("rows")->items().size(), 1u);
  EXPECT_EQ(seen->get("rows")->items()[0].text(), "S E");
  // The watcher came after ann, so it learns of her from this list. Her arrival is not among the
  // events it reads later.
  ASSERT_EQ(seen->get("players")->items().size(), 1u);
  EXPECT_EQ(seen->get("players")->items()[0].string("name"), "ann");

  // No player: the level counts only ann, and a newcomer is told only of her.
  auto levels = w.ask("GET levels");
  ASSERT_TRUE(levels.has_value());
  for (const auto& l : levels->get("levels")->items())
    EXPECT_EQ(l.integer("players"), l.string("name") == "line" ? 1 : 0) << l.string("name");
  // Watching gives no right to move: the refusal is the one a client gets before it joins.
  EXPECT_EQ(w.move("right")->string("error"), "not joined");
  Player b;
  ASSERT_TRUE(b.connect(server.port()));
  auto jb = b.join("line", "bob");
  // One entry, ann: bob is not listed to himself, and the watcher is not listed at all.
  ASSERT_EQ(jb->get("players")->items().size(), 1u);
  int bob = jb->integer("id");
  EXPECT_EQ(a.next_event().what, "joined");

  // Each move waits for its reply, so both moves, the win and the restart come before bob's
  // connections close. That fixes the order of the events expected below.
  a.move("right");
  a.move("right");
  b.raw.close_all();
  // Everything, in order, the win and the restart included.
  const char* expected[] = {"joined", "moved", "moved", "won", "restart", "left"};
  for (const char* what : expected) {
    auto e = w.next_event();
    // Stops at the first mismatch, since after a missing or extra event the remaining names would
    // be compared out of step.
    ASSERT_EQ(e.what, what);
    EXPECT_EQ(e.body.string("level"), "line");
    if (e.what == "won") {
      EXPECT_EQ(e.body.integer("id"), ann);
    }
    if (e.what == "left") {
      EXPECT_EQ(e.body.integer("id"), bob);
    }
  }
}

TEST_F(LabyrinthServer, WatchRefusalsAndAWatcherWhoGoesOrSwitches) {
  GameServer& server = standard_server();
  ASSERT_TRUE(server.up()) << server.process().err();
  Player w;
  // The same client makes the refused requests and the good ones after them, so a refusal must not
  // spoil its connection.
  ASSERT_TRUE(w.connect(server.port()));
  struct row {
    const char* request;
    int code;
    const char* error;
  } rows[] = {
      {"POST watch\n{}", 400, "bad request"},
      {"POST watch\n{\"level\": 3}", 400, "bad request"},
      {"POST watch\n{\"level\": \"nowhere\"}", 404, "unknown level"},
  };
  for (const row& r : rows) {
    auto reply = w.ask(r.request);
    ASSERT_TRUE(reply.has_value()) << r.request;
    EXPECT_EQ(reply->integer("code"), r.code) << r.request;
    EXPECT_EQ(reply->string("error"), r.error) << r.request;
  }
  // One level at a time: watching box stops the events of line.
  ASSERT_EQ(w.watch("line")->integer("code"), 200);
  ASSERT_EQ(w.watch("box")->integer("code"), 200);
  Player a;
  ASSERT_TRUE(a.connect(server.port()));
  // The join to "line" comes first on purpose. If the watcher were still on "line", that event
  // would be the first one it reads, and the check for "box" would fail.
  a.join("line", "ann");
  a.join("box", "ann");
  auto e = w.next_event();
  EXPECT_EQ(e.what, "joined");
  EXPECT_EQ(e.body.string("level"), "box");
  // A watcher that vanishes costs the players nothing.
  w.raw.close_all();
  // Goes right, left, right, so x runs 2, 1, 2: each step stays on floor and off the exit, and
  // each should succeed though the watcher is gone.
  for (int i = 0; i < 3; ++i) {
    auto m = a.move(i % 2 ? "left" : "right");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->integer("code"), 200);
  }
}

// A client that both watches a level and plays on it, whichever it began
// with: each event of the level reaches it once, its own moves included.
TEST_F(LabyrinthServer, AClientThatWatchesAndPlaysGetsEachEventOnce) {
  // One server serves all three rows. Both players leave at the end of each, so the next row finds
  // "box" empty and its events can be listed exactly.
  GameServer& server = standard_server();
  ASSERT_TRUE(server.up()) << server.process().err();
  struct row {
    const char* name;
    std::vector<std::string> steps;  // "watch" or "join", in order
  } rows[] = {
      {"watch then join", {"watch", "join"}},
      {"join then watch", {"join", "watch"}},
      {"watch, join, watch again", {"watch", "join", "watch"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Player x, o;
    ASSERT_TRUE(x.connect(server.port()));
    ASSERT_TRUE(o.connect(server.port()));
    int xid = -1;
    for (const std::string& step : r.steps) {
      auto reply = step == "watch" ? x.watch("box") : x.join("box", "xavier");
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(reply->integer("code"), 200);
      if (step == "join") xid = reply->integer("id");
    }
    // Its own join, where it watched already, is an event it sees once too.
    x.raw.wait = std::chrono::milliseconds(300);
    // Reads until 300 ms pass without an event. A client that watched first may find its own join
    // here; one that joined first may find nothing. The events counted below then start from an
    // empty queue.
    for (auto e = x.next_event(); !e.what.empty(); e = x.next_event()) {
      EXPECT_EQ(e.what, "joined");
      EXPECT_EQ(e.body.integer("id"), xid);
    }
    // Back to the normal wait, so that a slow reply or event below is not taken for silence.
    x.raw.wait = testutil::kDefaultWait;
    int oid = o.join("box", "olga")->integer("id");
    ASSERT_EQ(o.move("right")->integer("code"), 200);
    // One step down from the start is floor, and neither player reaches the exit, so no win or
    // restart mixes with the four events expected.
    ASSERT_EQ(x.move("down")->integer("code"), 200);
    ASSERT_EQ(o.leave()->integer("code"), 200);
    // The third entry is x's own move. A client that only plays is not told of its moves; this one
    // must be, because it watches too.
    const std::pair<const char*, int> expected[] = {
        {"joined", oid}, {"moved", oid}, {"moved", xid}, {"left", oid}};
    for (const auto& [what, who] : expected) {
      auto e = x.next_event();
      EXPECT_EQ(e.what, what);
      EXPECT_EQ(e.body.integer("id"), who) << what;
    }
    // A duplicate could still be waiting in the socket or have been read already along with an
    // earlier event. This looks at the first place for 300 ms, and the next check looks at the
    // second.
    EXPECT_FALSE(testutil::readable(x.raw.notification, 300)) << x.raw.notification_pending;
    EXPECT_EQ(x.raw.notification_pending, "");
    ASSERT_EQ(x.leave()->integer("code"), 200);
  }
}

}  // namespace
