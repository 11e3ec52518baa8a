// The bots against a real game server for a few seconds: every move gets its
// reply, and every bot receives every other bot's moves, all and in order.
#include <gtest/gtest.h>

#include <string>

#include "labyrinth_fixture.h"

namespace {

using labyrinth_test::bin;
using labyrinth_test::GameServer;

TEST(LabyrinthBots, EveryMoveIsAnsweredAndReachesEveryOtherBotInOrder) {
  GameServer server(std::string(PYRO_SOURCE_DIR) + "/map");
  ASSERT_TRUE(server.up()) << server.process().err();
  auto r = testutil::run_process(
      {bin("pyrolabyrinth-bots"), "--players", "6", "--seconds", "2", "--level", "level2", "--host",
       "127.0.0.1", "--port", std::to_string(server.port())},
      "", std::chrono::seconds(60));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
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
  const row rows[] = {
      {{}, "--players and --seconds are needed"},
      {{"--players", "0", "--seconds", "1"},
       "bad value for --players: 0 (a whole number from 1 to 1024)"},
      {{"--players", "2", "--seconds", "-1"},
       "bad value for --seconds: -1 (a number above 0 and at most 86400)"},
      {{"--players", "2", "--seconds", "1", "--bogus", "x"}, "unknown option: --bogus"},
  };
  for (const row& c : rows) {
    std::vector<std::string> argv = {bin("pyrolabyrinth-bots")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testutil::run_process(argv, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(r.err.rfind(std::string("pyrolabyrinth-bots: ") + c.says + "\n", 0), 0u) << r.err;
  }
}

TEST(LabyrinthBots, NoServerIsAClearFailure) {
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
