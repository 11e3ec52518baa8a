// The bots' open loop against a real game server, briefly and at a low rate:
// every move sent on schedule is answered with success and reaches every
// other bot, all and in order.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "labyrinth_fixture.h"

namespace {

using labyrinth_test::bin;
using labyrinth_test::GameServer;
using labyrinth_test::Player;

// A number of the bots' JSON line: "name", or "object.name" for a member of
// a nested object; NAN when it is not there.
double figure(const std::string& line, const std::string& key) {
  size_t dot = key.find('.');
  size_t from = 0;
  std::string name = key;
  if (dot != std::string::npos) {
    from = line.find("\"" + key.substr(0, dot) + "\": {");
    if (from == std::string::npos) return NAN;
    name = key.substr(dot + 1);
  }
  size_t at = line.find("\"" + name + "\": ", from);
  if (at == std::string::npos) return NAN;
  return std::strtod(line.c_str() + at + name.size() + 4, nullptr);
}

// 12x6 of floor with starts spread over it and an exit the bots keep off.
const char* const kOpen =
    "S    S     S\n"
    "            \n"
    "     S      \n"
    "  S        S\n"
    "            \n"
    "S    S     E\n";

TEST(LabyrinthBotsOpenLoop, EveryMoveOnScheduleIsServedAndSeenByAllOthersInOrder) {
  labyrinth_test::Maps maps;
  maps.add("open", kOpen);
  // A maze of the repository as well: the bots keep to its floor.
  maps.add("level2", testutil::read_file(std::string(PYRO_SOURCE_DIR) + "/map/level2"));
  GameServer server(maps.path());
  ASSERT_TRUE(server.up()) << server.process().err();

  struct row {
    const char* level;
    int players, threads;
    double rate, seconds;
  };
  const row rows[] = {
      {"open", 1, 1, 20, 0.5},  // alone: nobody to notify
      {"open", 5, 2, 10, 1},    // threads that do not divide the bots
      {"open", 8, 8, 40, 0.5},  // a thread per bot, pipelined when replies lag
      {"level2", 4, 3, 10, 1},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.level) + ", " + std::to_string(c.players) + " bots");
    auto r = testutil::run_process(
        {bin("pyrolabyrinth-bots"), "--rate", std::to_string(c.rate), "--players",
         std::to_string(c.players), "--seconds", std::to_string(c.seconds), "--threads",
         std::to_string(c.threads), "--level", c.level, "--host", "127.0.0.1", "--port",
         std::to_string(server.port()), "--drain", "20"},
        "", std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    const double each = std::floor(c.rate * c.seconds);
    EXPECT_EQ(figure(r.out, "offered"), c.players * each) << r.out;
    EXPECT_EQ(figure(r.out, "served"), c.players * each) << r.out;
    EXPECT_EQ(figure(r.out, "offered_per_second"), c.players * each / c.seconds) << r.out;
    for (const char* none : {"refused", "unanswered", "missing", "out_of_order", "errors"})
      EXPECT_EQ(figure(r.out, none), 0) << none << ": " << r.out;
    EXPECT_EQ(figure(r.out, "notifications"), c.players * each * (c.players - 1)) << r.out;
    EXPECT_EQ(figure(r.out, "threads"), c.threads) << r.out;
    for (const char* delay : {"reply_delay_ms", "notification_delay_ms"}) {
      if (c.players == 1 && std::string(delay) == "notification_delay_ms") continue;
      const std::string d = delay;
      EXPECT_GT(figure(r.out, d + ".p50"), 0) << r.out;
      EXPECT_GE(figure(r.out, d + ".p99"), figure(r.out, d + ".p50")) << r.out;
      EXPECT_GE(figure(r.out, d + ".max"), figure(r.out, d + ".p99")) << r.out;
    }
  }
  EXPECT_TRUE(server.process().running())
      << "status " << server.process().status() << ": " << server.process().err();
}

// A server that dies under the bots: they stop at once, saying why, rather
// than send on until their seconds are over.
TEST(LabyrinthBotsOpenLoop, StopsOnceEveryBotHasLostItsServer) {
  labyrinth_test::Maps maps;
  maps.add("open", kOpen);
  GameServer server(maps.path());
  ASSERT_TRUE(server.up()) << server.process().err();
  testutil::Background bots(
      {bin("pyrolabyrinth-bots"), "--rate", "10", "--players", "4", "--seconds", "60", "--threads",
       "2", "--level", "open", "--host", "127.0.0.1", "--port", std::to_string(server.port())},
      "", std::chrono::seconds(90));
  // Under way: the bots have joined and move. Asked from another address, so
  // that the probe's connections are never paired with a bot's.
  ASSERT_TRUE(testutil::eventually(
      [&] {
        Player p;
        p.raw.request = testutil::connect_from("127.0.0.2", server.port());
        p.raw.notification = testutil::connect_from("127.0.0.2", server.port() + 1);
        if (p.raw.request < 0 || p.raw.notification < 0) return false;
        auto levels = p.ask("GET levels");
        return levels && levels->get("levels") && levels->get("levels")->items().size() == 1 &&
               levels->get("levels")->items()[0].integer("players") == 4;
      },
      std::chrono::seconds(10)))
      << bots.err() << server.process().err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto killed = std::chrono::steady_clock::now();
  server.process().stop(SIGKILL);
  int status = bots.wait_exit();
  auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(status, 1);
  EXPECT_NE(bots.err().find("the server closed a connection"), std::string::npos) << bots.err();
  EXPECT_NE(bots.out().find("\"unanswered\": "), std::string::npos) << bots.out();
}

// The game server's two ports on 127.0.0.1, played by the test itself.
struct fake_server {
  int port = labyrinth_test::free_game_port();
  testutil::Fd listeners[2] = {
      testutil::bound_socket(SOCK_STREAM, port, INADDR_LOOPBACK, true),
      testutil::bound_socket(SOCK_STREAM, port + 1, INADDR_LOOPBACK, true)};
  bool listening() {
    return port > 0 && listen(listeners[0].get(), 8) == 0 && listen(listeners[1].get(), 8) == 0;
  }
  // The open-loop bots' command against it: players, a thread each, at 20
  // moves a second on level "line".
  std::vector<std::string> bots(int players, const char* seconds, const char* drain) const {
    return {bin("pyrolabyrinth-bots"), "--rate",    "20",    "--players",
            std::to_string(players),   "--seconds", seconds, "--threads",
            std::to_string(players),   "--level",   "line",  "--port",
            std::to_string(port),      "--drain",   drain};
  }
  // The next connection on the requests' port (0) or the notifications' (1),
  // or none by the deadline.
  testutil::Fd accept_one(int side, std::chrono::steady_clock::time_point deadline) {
    int listener = listeners[side].get();
    return testutil::Fd(testutil::readable(listener, testutil::ms_left(deadline))
                            ? accept(listener, nullptr, nullptr)
                            : -1);
  }
};

// A server that gets its notifications wrong on purpose, for two bots that
// send 10 moves each: every move is answered and told to the other bot, but
// bot 0's last move is never told, and bot 1's moves 3 and 4 are told the
// wrong way round.
TEST(LabyrinthBotsOpenLoop, CountsTheNotificationsAServerLosesOrReorders) {
  fake_server server;
  ASSERT_TRUE(server.listening());
  testutil::Background bots(server.bots(2, "0.5", "2"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct conn {
    testutil::Fd requests, notifications;
    std::string in;
    int moves = 0;
    bool open = true;
  } bot[2];
  // Whole requests read so far from b: each ends with its object.
  auto take = [](conn& b) {
    std::vector<std::string> whole;
    for (size_t end; (end = b.in.find("}\n")) != std::string::npos; b.in.erase(0, end + 2))
      whole.push_back(b.in.substr(0, end + 1));
    return whole;
  };
  auto read_some = [](conn& b) {
    char buf[4096];
    ssize_t n = recv(b.requests.get(), buf, sizeof buf, 0);
    if (n <= 0)
      b.open = false;
    else
      b.in.append(buf, static_cast<size_t>(n));
  };
  for (int i = 0; i < 2; ++i) {
    bot[i].requests = server.accept_one(0, deadline);
    bot[i].notifications = server.accept_one(1, deadline);
    ASSERT_GE(bot[i].notifications.get(), 0) << bots.err();
    while (take(bot[i]).empty() && bot[i].open &&
           testutil::readable(bot[i].requests.get(), testutil::ms_left(deadline)))
      read_some(bot[i]);
    ASSERT_TRUE(
        testutil::send_all(bot[i].requests.get(),
                           "{\"code\": 200, \"level\": \"line\", \"width\": 12, \"height\": 1, "
                           "\"rows\": [\"S           \"], \"id\": " +
                               std::to_string(i) + ", \"x\": 0, \"y\": 0, \"players\": []}\n"));
  }
  std::string held;  // bot 1's move 3, told after its move 4
  while ((bot[0].open || bot[1].open) && testutil::ms_left(deadline) > 0) {
    pollfd p[2] = {{bot[0].requests.get(), POLLIN, 0}, {bot[1].requests.get(), POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!bot[i].open || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      read_some(bot[i]);
      for (const std::string& request : take(bot[i])) {
        ASSERT_EQ(request.rfind("POST move\n", 0), 0u) << request;
        int seq = ++bot[i].moves;
        testutil::send_all(bot[i].requests.get(),
                           "{\"code\": 200, \"seq\": " + std::to_string(seq) + "}\n");
        std::string told = "POST moved\n{\"id\": " + std::to_string(i) +
                           ", \"seq\": " + std::to_string(seq) + "}\n";
        if (i == 0 && seq == 10) continue;
        if (i == 1 && seq == 3) {
          held = told;
          continue;
        }
        if (i == 1 && seq == 4) told += held;
        testutil::send_all(bot[1 - i].notifications.get(), told);
      }
    }
  }
  ASSERT_EQ(bots.wait_exit(), 1) << bots.out() << bots.err();
  const std::string out = bots.out();
  EXPECT_EQ(bot[0].moves, 10);
  EXPECT_EQ(bot[1].moves, 10);
  EXPECT_EQ(figure(out, "served"), 20) << out;
  EXPECT_EQ(figure(out, "unanswered"), 0) << out;
  EXPECT_EQ(figure(out, "missing"), 1) << out;
  EXPECT_EQ(figure(out, "out_of_order"), 1) << out;
  EXPECT_EQ(figure(out, "notifications"), 19) << out;
}

// A join reply whose rows do not fill the height it gives: the bots choose
// their moves on the rows they were given, never reading past them.
TEST(LabyrinthBotsOpenLoop, AJoinReplyWithFewerRowsThanItsHeightIsNoCrash) {
  const struct {
    const char* what;
    std::string layout;  // the reply's width, height and rows
  } rows[] = {
      {"one row of three", "\"width\": 3, \"height\": 3, \"rows\": [\"S  \"]"},
      {"no row at all", "\"width\": 3, \"height\": 2, \"rows\": []"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fake_server server;
    ASSERT_TRUE(server.listening());
    testutil::Background bots(server.bots(1, "0.3", "0"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    testutil::Fd requests = server.accept_one(0, deadline);
    testutil::Fd notifications = server.accept_one(1, deadline);
    ASSERT_GE(notifications.get(), 0) << bots.err();
    std::string in;
    char buf[4096];
    while (in.find("}\n") == std::string::npos &&
           testutil::readable(requests.get(), testutil::ms_left(deadline))) {
      ssize_t n = recv(requests.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(testutil::send_all(requests.get(), "{\"code\": 200, \"level\": \"line\", " +
                                                       row.layout +
                                                       ", \"id\": 0, \"x\": 0, \"y\": 0, "
                                                       "\"players\": []}\n"));
    // Every move answered until the bots are done.
    int seq = 0;
    in.clear();
    while (testutil::readable(requests.get(), testutil::ms_left(deadline))) {
      ssize_t n = recv(requests.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = in.find("}\n")) != std::string::npos; in.erase(0, end + 2))
        testutil::send_all(requests.get(),
                           "{\"code\": 200, \"seq\": " + std::to_string(++seq) + "}\n");
    }
    int status = bots.wait_exit();
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << bots.err();
    EXPECT_EQ(bots.err().find("Sanitizer"), std::string::npos) << bots.err();
  }
}

TEST(LabyrinthBotsOpenLoop, SaysWhatIsWrongWithItsArguments) {
  struct row {
    std::vector<std::string> args;
    const char* says;
  };
  const row rows[] = {
      {{"--rate", "5"}, "--players and --seconds are needed"},
      {{"--rate", "0", "--players", "2", "--seconds", "1"},
       "bad value for --rate: 0 (a number above 0 and at most 1000)"},
      {{"--rate", "x", "--players", "2", "--seconds", "1"},
       "bad value for --rate: x (a number above 0 and at most 1000)"},
      {{"--rate", "5", "--players", "2", "--seconds", "1", "--threads", "0"},
       "bad value for --threads: 0 (a whole number from 1 to 64)"},
      {{"--rate", "5", "--players", "2.5", "--seconds", "1"},
       "bad value for --players: 2.5 (a whole number from 1 to 1024)"},
      {{"--rate", "5", "--players", "2", "--seconds", "1", "--drain", "-1"},
       "bad value for --drain: -1 (a number from 0 to 600)"},
      {{"--rate", "5", "--players", "2", "--seconds", "1", "--port", "65535"},
       "bad value for --port: 65535 (a whole number from 1 to 65534)"},
      {{"--rate", "5", "--players", "2", "--seconds", "1", "--bogus", "x"},
       "unknown option: --bogus"},
  };
  for (const row& c : rows) {
    std::vector<std::string> argv = {bin("pyrolabyrinth-bots")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testutil::run_process(argv, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_EQ(r.err.rfind(std::string("pyrolabyrinth-bots: ") + c.says + "\n", 0), 0u) << r.err;
  }
}

}  // namespace
