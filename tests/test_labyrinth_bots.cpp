// The bots against a real game server for a few seconds: every move gets its
// reply, and every bot receives every other bot's moves, all and in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "labyrinth_fixture.h"

namespace {

using labyrinth_test::bin;
using labyrinth_test::GameServer;

// Runs the bots as a separate process beside a server on the repository's maps, and judges the run
// by its exit status and the JSON line it prints.
TEST(LabyrinthBots, EveryMoveIsAnsweredAndReachesEveryOtherBotInOrder) {
  GameServer server(std::string(PYRO_SOURCE_DIR) + "/map");
  ASSERT_TRUE(server.up()) << server.process().err();
  auto r = testutil::run_process(
      {bin("pyrolabyrinth-bots"), "--players", "6", "--seconds", "2", "--level", "level2", "--host",
       "127.0.0.1", "--port", std::to_string(server.port())},
      "", std::chrono::seconds(60));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // This check has to come before the next one. For an empty string find() gives npos, and size()
  // - 1 wraps round to the same value, so the one-line test would pass on no output at all.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  auto v = labyrinth_test::node::parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  EXPECT_EQ(v->integer("players"), 6);
  EXPECT_EQ(v->string("level"), "level2");
  EXPECT_EQ(v->integer("errors"), 0);
  EXPECT_EQ(v->integer("missing"), 0);
  EXPECT_EQ(v->integer("out_of_order"), 0);
  int moves = v->integer("moves");
  EXPECT_GT(moves, 0);
  EXPECT_GT(v->real("moves_per_second"), 0.0);
  // Each move went to the five others; wins and restarts come on top.
  EXPECT_GE(v->integer("notifications"), moves * 5);
  // Both figures are objects holding percentiles. The median must be above zero, so a delay that
  // was never measured and stayed at 0 fails, and p99 cannot lie below p50.
  for (const char* figure : {"latency_ms", "notification_delay_ms"}) {
    auto f = v->get(figure);
    ASSERT_TRUE(f.has_value()) << figure;
    EXPECT_GT(f->real("p50"), 0.0) << figure;
    EXPECT_GE(f->real("p99"), f->real("p50")) << figure;
  }
  // The bots left: the server is still up and empty.
  EXPECT_TRUE(server.process().running());
}

TEST(LabyrinthBots, SaysWhatIsWrongWithItsArguments) {
  struct row {
    std::vector<std::string> args;
    const char* says;
  };
  // No server is started here: each row must be turned down for its arguments alone, within the
  // ten seconds given to the process.
  const row rows[] = {
      {{}, "--players and --seconds are needed"},
      {{"--players", "0", "--seconds", "1"},
       "bad value for --players: 0 (a whole number from 1 to 1024)"},
      {{"--players", "2", "--seconds", "-1"},
       "bad value for --seconds: -1 (a number above 0 and at most 86400)"},
      {{"--players", "2", "--seconds", "1", "--bogus", "x"}, "unknown option: --bogus"},
      {{"--players", "2", "--seconds", "1", "--threads", "2"},
       "--threads and --drain go with --rate"},
      {{"--rate", "5", "--players", "2", "--seconds", "1", "--flat-out"},
       "--pace and --flat-out go without --rate"},
      {{"--players", "2", "--seconds", "1", "--pace", "2", "--flat-out"},
       "give one of --pace and --flat-out"},
      {{"--players", "2", "--seconds", "1", "--pace", "0"},
       "bad value for --pace: 0 (a number above 0 and at most 1000)"},
  };
  for (const row& c : rows) {
    std::vector<std::string> argv = {bin("pyrolabyrinth-bots")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testutil::run_process(argv, "", std::chrono::seconds(10));
    // Status 2 stands for bad arguments; a run that fails later, as with no server to connect to,
    // ends with 1.
    EXPECT_EQ(r.status, 2) << c.says;
    // rfind() with position 0 can match only at the start, so this is a prefix test. The newline
    // makes the message the whole first line, while text after it is left unchecked.
    EXPECT_EQ(r.err.rfind(std::string("pyrolabyrinth-bots: ") + c.says + "\n", 0), 0u) << r.err;
  }
}

// One usage shows every option, the load tool's too, with --help alone.
TEST(LabyrinthBots, OneUsageShowsEveryOption) {
  auto r =
      testutil::run_process({bin("pyrolabyrinth-bots"), "--help"}, "", std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0);
  // Two spaces before the name and one after it match an option's own entry in the list, not a
  // mention of it inside a sentence.
  for (const char* option : {"--players", "--seconds", "--level", "--host", "--port", "--pace",
                             "--flat-out", "--rate", "--threads", "--drain"})
    EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option;
  auto with_rate = testutil::run_process({bin("pyrolabyrinth-bots"), "--rate", "1", "--help"}, "",
                                         std::chrono::seconds(10));
  EXPECT_EQ(with_rate.out, r.out);
}

// Beside a person the bots move at a person's pace; with --flat-out, or
// among bots alone, as fast as the replies come.
TEST(LabyrinthBots, BesideAPersonTheyMoveAtAPersonsPace) {
  GameServer server(std::string(PYRO_SOURCE_DIR) + "/map");
  ASSERT_TRUE(server.up()) << server.process().err();
  // ann is the person. She stays in scope through both runs below, so each of them finds her on
  // level1.
  labyrinth_test::Player ann;
  ASSERT_TRUE(ann.connect(server.port()));
  auto joined = ann.join("level1", "ann");
  ASSERT_TRUE(joined.has_value());
  ASSERT_EQ(joined->integer("code"), 200);
  // The lambda returns a value, and the ASSERT macros can only leave a function that returns void.
  // It therefore uses EXPECT, and the callers assert has_value() before they read the result.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{bin("pyrolabyrinth-bots"),
                                  "--players",
                                  "2",
                                  "--seconds",
                                  "1",
                                  "--level",
                                  "level1",
                                  "--port",
                                  std::to_string(server.port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = testutil::run_process(argv, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto v = labyrinth_test::node::parse(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v;
  };
  auto paced = run({"--pace", "5"});
  ASSERT_TRUE(paced.has_value());
  EXPECT_EQ(paced->integer("people"), 1);
  EXPECT_EQ(paced->real("pace"), 5.0);
  // Two bots, 5 moves a second each, every wait at least 3/4 of a period.
  EXPECT_LE(paced->integer("moves"), 2 * 5 * 4 / 3 + 2);
  // The bound above is worked out in whole numbers from left to right: 2 * 5 * 4 is 40, 40 / 3 is
  // 13, and 2 more make 15. The lower bound keeps the comparison with the flat-out run from being
  // one with zero.
  EXPECT_GE(paced->integer("moves"), 2);
  auto flat = run({"--flat-out"});
  ASSERT_TRUE(flat.has_value());
  // The same key holds a number in a paced run and a text in this one.
  EXPECT_EQ(flat->string("pace"), "flat-out");
  // With 15 paced moves, the most allowed above, this asks for more than 60 in the same second.
  EXPECT_GT(flat->integer("moves"), 4 * paced->integer("moves"));
}

TEST(LabyrinthBots, NoServerIsAClearFailure) {
  // Nothing listens on this port, so the connection is refused.
  int port = labyrinth_test::free_game_port();
  ASSERT_GT(port, 0);
  auto r = testutil::run_process({bin("pyrolabyrinth-bots"), "--players", "1", "--seconds", "1",
                                  "--port", std::to_string(port)},
                                 "", std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pyrolabyrinth-bots: bot 0: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
}

}  // namespace
