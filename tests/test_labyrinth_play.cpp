// The terminal client as a person uses it: two players in tmux sessions of
// the test's own tmux server, keys sent with send-keys, screens read with
// capture-pane, the terminal checked after quitting and after a signal.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "game/protocol.h"
#include "labyrinth_fixture.h"

namespace {

using labyrinth_test::bin;
using labyrinth_test::GameServer;
using labyrinth_test::Maps;
using labyrinth_test::Player;

// The program's path on PATH, or "".
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string find_tmux() {
  return find_program("tmux");
}

// A tmux server of the test's own (its own socket name), killed at the end.
class Tmux {
 public:
  explicit Tmux(std::string program) : program_(std::move(program)) {
    socket_ = "pyro-play-test-" + std::to_string(getpid());
  }
  ~Tmux() {
    run({"kill-server"});
    if (server_pid_ > 0 && kill(server_pid_, 0) == 0) kill(server_pid_, SIGKILL);
  }
  testutil::ProcessResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_, "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run_process(argv, "", std::chrono::seconds(10));
  }
  // A session running an interactive shell with a plain prompt.
  bool open_shell(const std::string& name) {
    auto r = run({"new-session", "-d", "-s", name, "-x", "80", "-y", "30",
                  "env PS1='prompt$ ' bash --norc --noprofile -i"});
    if (r.status != 0) return false;
    if (server_pid_ <= 0)
      server_pid_ = std::atoi(run({"display-message", "-p", "#{pid}"}).out.c_str());
    return eventually_shows(name, "prompt$");
  }
  void type(const std::string& session, const std::string& text) {
    run({"send-keys", "-t", session, "-l", text});
  }
  void key(const std::string& session, const std::string& key) {
    run({"send-keys", "-t", session, key});
  }
  std::string screen(const std::string& session) {
    return run({"capture-pane", "-p", "-t", session}).out;
  }
  bool eventually_shows(const std::string& session, const std::string& text) {
    return testutil::eventually([&] { return screen(session).find(text) != std::string::npos; });
  }

 private:
  std::string program_;
  std::string socket_;
  pid_t server_pid_ = -1;
};

// Whether an `stty -a` listing shows a cooked terminal: canonical input and echo.
bool cooked(const std::string& stty) {
  std::string words = " " + stty + " ";
  for (char& c : words)
    if (c == '\n' || c == ';') c = ' ';
  return words.find(" icanon ") != std::string::npos && words.find(" echo ") != std::string::npos;
}

// A test of the terminal client as a person uses it: its levels, and a tmux
// server of its own to type into and read the screen of; skipped without tmux.
class LabyrinthPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string program = find_tmux();
    if (program.empty()) GTEST_SKIP() << "tmux is not installed: the terminal client is not tested";
    tmux_ = std::make_unique<Tmux>(program);
  }
  Tmux& terminal() { return *tmux_; }

  Maps maps;

 private:
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(LabyrinthPlay, TwoPlayersSeeEachOtherMoveAndTheTerminalComesBack) {
  maps.add("room", "#######\n#S    #\n#    E#\n#######\n");
  GameServer server(maps.path());
  ASSERT_TRUE(server.up()) << server.process().err();
  testutil::TempDir files;
  const std::string play = "'" + bin("pyrolabyrinth-play") + "' --host 127.0.0.1 --port " +
                           std::to_string(server.port());

  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("ann"));
  ASSERT_TRUE(tmux.open_shell("bob"));
  tmux.type("ann",
            play + " --name ann room; stty -a > '" + (files / "ann.stty") + "'; echo ann-done-$?");
  tmux.key("ann", "Enter");
  ASSERT_TRUE(tmux.eventually_shows("ann", "@ ann (you)")) << tmux.screen("ann");
  EXPECT_NE(tmux.screen("ann").find("you joined room as ann"), std::string::npos);
  // Bob's client replaces the shell that writes its id, so it can be signalled.
  tmux.type("bob", "sh -c 'echo $$ > \"" + (files / "bob.pid") + "\"; exec " + play +
                       " --name bob room'; stty -a > '" + (files / "bob.stty") +
                       "'; echo bob-$((1+1))-done");
  tmux.key("bob", "Enter");
  ASSERT_TRUE(tmux.eventually_shows("bob", "@ bob (you)")) << tmux.screen("bob");
  EXPECT_TRUE(tmux.eventually_shows("bob", "  a ann\n")) << tmux.screen("bob");
  EXPECT_TRUE(tmux.eventually_shows("ann", "bob joined")) << tmux.screen("ann");
  EXPECT_TRUE(tmux.eventually_shows("ann", "  a bob\n")) << tmux.screen("ann");

  // Both start on S; bob goes right with an arrow key, ann down with WASD.
  tmux.key("bob", "Right");
  EXPECT_TRUE(tmux.eventually_shows("ann", "  #@a   #\n")) << tmux.screen("ann");
  EXPECT_TRUE(tmux.eventually_shows("bob", "  #a@   #\n")) << tmux.screen("bob");
  tmux.type("ann", "s");
  EXPECT_TRUE(tmux.eventually_shows("bob", "  #a   E#\n")) << tmux.screen("bob");
  EXPECT_TRUE(tmux.eventually_shows("ann", "  #@   E#\n")) << tmux.screen("ann");
  // A wall refuses the move and says so.
  tmux.type("ann", "a");
  EXPECT_TRUE(tmux.eventually_shows("ann", "blocked: wall")) << tmux.screen("ann");

  // q quits: the shell is back, with its terminal as it was.
  tmux.type("ann", "q");
  EXPECT_TRUE(tmux.eventually_shows("ann", "ann-done-0")) << tmux.screen("ann");
  EXPECT_NE(tmux.screen("ann").find("left room after 1 move\n"), std::string::npos)
      << tmux.screen("ann");
  EXPECT_TRUE(cooked(testutil::read_file(files / "ann.stty")))
      << testutil::read_file(files / "ann.stty");
  EXPECT_TRUE(tmux.eventually_shows("bob", "ann left")) << tmux.screen("bob");

  // A signal ends bob's client: the terminal is given back all the same.
  pid_t bob = std::atoi(testutil::read_file(files / "bob.pid").c_str());
  ASSERT_GT(bob, 0);
  ASSERT_EQ(kill(bob, SIGTERM), 0);
  // The marker as the shell prints it, not as it was typed.
  EXPECT_TRUE(tmux.eventually_shows("bob", "bob-2-done")) << tmux.screen("bob");
  EXPECT_TRUE(cooked(testutil::read_file(files / "bob.stty")))
      << testutil::read_file(files / "bob.stty");
  EXPECT_EQ(tmux.screen("bob").find("@ bob (you)"), std::string::npos)
      << "the game's screen is gone";
}

// The game server's side of a player's connections is reset (ss -K, as the
// kernel does for a connection it gives up on): the client reconnects by
// itself and takes its seat back, on the same cell; another player sees it
// away and back, never leave or join.
TEST_F(LabyrinthPlay, ACutConnectionComesBackToTheSameCell) {
  std::string ss = find_program("ss");
  if (ss.empty()) GTEST_SKIP() << "ss is not installed: no connection can be cut";
  maps.add("room", "#######\n#S    #\n#    E#\n#######\n");
  GameServer server(maps.path(), {"--seat-grace", "30"});
  ASSERT_TRUE(server.up()) << server.process().err();
  const int port = server.port();
  Player bob;
  ASSERT_TRUE(bob.connect(port));
  ASSERT_EQ(bob.join("room", "bob")->integer("code"), 200);

  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("ann"));
  tmux.type("ann", "'" + bin("pyrolabyrinth-play") + "' --host 127.0.0.1 --port " +
                       std::to_string(port) + " --name ann room; echo ann-done-$?");
  tmux.key("ann", "Enter");
  ASSERT_TRUE(tmux.eventually_shows("ann", "@ ann (you)")) << tmux.screen("ann");
  auto e = bob.next_event();
  ASSERT_EQ(e.what, "joined");
  const int ann = e.body.integer("id");
  tmux.key("ann", "Right");
  tmux.key("ann", "Right");
  for (int x : {2, 3}) {
    e = bob.next_event();
    ASSERT_EQ(e.what, "moved");
    EXPECT_EQ(e.body.integer("x"), x);
  }
  ASSERT_TRUE(tmux.eventually_shows("ann", "  #a @  #\n")) << tmux.screen("ann");

  // The server's ends of every connection but bob's.
  const std::string p = std::to_string(port), q = std::to_string(port + 1);
  const std::string b1 = std::to_string(testutil::bound_port(bob.raw.request));
  const std::string b2 = std::to_string(testutil::bound_port(bob.raw.notification));
  auto cut =
      testutil::run_process({ss, "-K", "-t", "-n", "state", "established",
                             "( sport = :" + p + " or sport = :" + q +
                                 " ) and not ( dport = :" + b1 + " or dport = :" + b2 + " )"},
                            "", std::chrono::seconds(10));
  if (cut.status != 0 || cut.out.find("127.0.0.1:" + p) == std::string::npos)
    GTEST_SKIP() << "ss cannot close sockets here (it needs CAP_NET_ADMIN and a kernel with "
                    "socket destruction): "
                 << cut.err << cut.out;

  e = bob.next_event();
  // The server hears of the cut first (away, then back), or of the resume
  // first, which takes the seat over from the old client (back alone).
  if (e.what == "away") {
    EXPECT_EQ(e.body.integer("id"), ann);
    e = bob.next_event();
  }
  ASSERT_EQ(e.what, "back");
  EXPECT_EQ(e.body.integer("was"), ann);
  EXPECT_EQ(e.body.integer("x"), 3);
  const int now = e.body.integer("id");
  EXPECT_NE(now, ann);
  EXPECT_TRUE(tmux.eventually_shows("ann", "you are back on room")) << tmux.screen("ann");
  EXPECT_TRUE(tmux.eventually_shows("ann", "  #a @  #\n")) << tmux.screen("ann");
  // It plays on from there, under its new id.
  tmux.type("ann", "s");
  e = bob.next_event();
  ASSERT_EQ(e.what, "moved");
  EXPECT_EQ(e.body.integer("id"), now);
  EXPECT_EQ(e.body.integer("x"), 3);
  EXPECT_EQ(e.body.integer("y"), 2);
  EXPECT_EQ(e.body.integer("seq"), 3);
  EXPECT_TRUE(tmux.eventually_shows("ann", "  #a    #\n  #  @ E#\n")) << tmux.screen("ann");
  tmux.type("ann", "q");
  EXPECT_TRUE(tmux.eventually_shows("ann", "left room after 3 moves\nann-done-0"))
      << tmux.screen("ann");
  e = bob.next_event();
  EXPECT_EQ(e.what, "left");
  EXPECT_EQ(e.body.integer("id"), now);
}

// Past the grace the seat is gone, and the client says so.
TEST_F(LabyrinthPlay, AServerThatStaysAwayPastTheGraceEndsTheGameSayingSo) {
  maps.add("room", "#######\n#S    #\n#    E#\n#######\n");
  GameServer server(maps.path(), {"--seat-grace", "1"});
  ASSERT_TRUE(server.up()) << server.process().err();
  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("ann"));
  tmux.type("ann", "'" + bin("pyrolabyrinth-play") + "' --host 127.0.0.1 --port " +
                       std::to_string(server.port()) + " --name ann room; echo ann-done-$?");
  tmux.key("ann", "Enter");
  ASSERT_TRUE(tmux.eventually_shows("ann", "@ ann (you)")) << tmux.screen("ann");
  ASSERT_EQ(server.process().stop(SIGTERM), 0);
  EXPECT_TRUE(tmux.eventually_shows("ann", "the connection was lost and the seat is gone: "))
      << tmux.screen("ann");
  EXPECT_TRUE(tmux.eventually_shows("ann", "ann-done-1")) << tmux.screen("ann");
}

TEST_F(LabyrinthPlay, AWinIsToldBeforeTheRestartWhichClearsTheLastRefusal) {
  maps.add("step", "#####\n#SE #\n#####\n");
  GameServer server(maps.path());
  ASSERT_TRUE(server.up()) << server.process().err();
  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("ann"));
  tmux.type("ann", "'" + bin("pyrolabyrinth-play") + "' --host 127.0.0.1 --port " +
                       std::to_string(server.port()) + " --name ann step; echo ann-done-$?");
  tmux.key("ann", "Enter");
  ASSERT_TRUE(tmux.eventually_shows("ann", "  #@E #\n")) << tmux.screen("ann");
  EXPECT_NE(tmux.screen("ann").find("  . a start cell   E an exit: the first player on it wins\n"),
            std::string::npos)
      << tmux.screen("ann");
  tmux.type("ann", "w");
  ASSERT_TRUE(tmux.eventually_shows("ann", "blocked: wall")) << tmux.screen("ann");
  tmux.type("ann", "d");
  ASSERT_TRUE(tmux.eventually_shows("ann", "the level starts over")) << tmux.screen("ann");
  std::string screen = tmux.screen("ann");
  size_t won = screen.find("  you reached the exit: you won in 1 move, ");
  size_t over = screen.find("  the level starts over\n");
  ASSERT_NE(won, std::string::npos) << screen;
  EXPECT_LT(won, over) << screen;
  EXPECT_EQ(screen.find("blocked"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  #@E #\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("arrows or WASD: move, q: quit"), std::string::npos) << screen;
  tmux.type("ann", "q");
  EXPECT_TRUE(tmux.eventually_shows("ann", "left step after 0 moves\nann-done-0"))
      << tmux.screen("ann");
}

TEST_F(LabyrinthPlay, AnUnknownLevelIsToldWithTheLevelsThereAre) {
  maps.add("room", "#######\n#S    #\n#    E#\n#######\n");
  GameServer server(maps.path());
  ASSERT_TRUE(server.up()) << server.process().err();
  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("p"));
  // Found on loopback, without --host.
  tmux.type("p", "'" + bin("pyrolabyrinth-play") + "' --port " + std::to_string(server.port()) +
                     " hall; echo status-$?");
  tmux.key("p", "Enter");
  EXPECT_TRUE(tmux.eventually_shows(
      "p", "pyrolabyrinth-play: cannot join: unknown level: hall (levels: room)\nstatus-1"))
      << tmux.screen("p");
}

TEST_F(LabyrinthPlay, WithoutALevelOrAHostItListsTheGamesFoundAndJoinsTheOnePicked) {
  maps.add("hall", "#####\n#S E#\n#####\n");
  maps.add("room", "#######\n#S    #\n#    E#\n#######\n");
  GameServer server(maps.path(), {"--name", "test hall"});
  ASSERT_TRUE(server.up()) << server.process().err();
  const std::string where = "test hall (127.0.0.1:" + std::to_string(server.port()) + ")";
  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("p"));
  tmux.type("p", "'" + bin("pyrolabyrinth-play") + "' --port " + std::to_string(server.port()) +
                     " --name ann; echo status-$?");
  tmux.key("p", "Enter");
  EXPECT_TRUE(tmux.eventually_shows("p", "games found:\n  1) hall on " + where +
                                             ", 0 players\n  2) room on " + where +
                                             ", 0 players\nplay which one (1-2, q to quit)?"))
      << tmux.screen("p");
  // A number that is no game is asked again.
  tmux.type("p", "7");
  tmux.key("p", "Enter");
  // (capture-pane drops the blanks at the end of a line)
  EXPECT_TRUE(tmux.eventually_shows("p", "quit)? 7\nplay which one (1-2, q to quit)?"))
      << tmux.screen("p");
  tmux.type("p", "2");
  tmux.key("p", "Enter");
  EXPECT_TRUE(tmux.eventually_shows("p", "you joined room as ann")) << tmux.screen("p");
  tmux.type("p", "q");
  EXPECT_TRUE(tmux.eventually_shows("p", "left room after 0 moves\nstatus-0")) << tmux.screen("p");
}

// A discovery answer on 127.0.0.1 with escape sequences in its name and its
// level's: the list of games shows them as text, and the terminal keeps its
// screen and title.
TEST_F(LabyrinthPlay, AServersNamesReachTheScreenAsTextOnly) {
  int port = labyrinth_test::free_game_port();
  ASSERT_GT(port, 0);
  testutil::Fd udp = testutil::bound_socket(SOCK_DGRAM, port);
  ASSERT_GE(udp.get(), 0);
  const std::string info = R"({"name": "\u001b]2;owned\u0007evil\u001b[2J", "port": )" +
                           std::to_string(port) +
                           R"(, "levels": [{"name": "\u001b[31mred", "players": 1}]})";
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    for (int polls = 0; polls < 300 && !stop; ++polls) {
      if (!testutil::readable(udp.get(), 100)) continue;
      char buf[256];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string_view probe(buf, static_cast<size_t>(n));
      std::string_view reply =
          probe == pyrolabyrinth::protocol::info_probe ? info : pyrolabyrinth::protocol::answer;
      sendto(udp.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  Tmux& tmux = terminal();
  ASSERT_TRUE(tmux.open_shell("p"));
  tmux.type("p", "'" + bin("pyrolabyrinth-play") + "' --port " + std::to_string(port) +
                     "; echo status-$?");
  tmux.key("p", "Enter");
  EXPECT_TRUE(tmux.eventually_shows(
      "p", "games found:\n  1) ?[31mred on ?]2;owned?evil?[2J (127.0.0.1:" + std::to_string(port) +
               "), 1 player\nplay which one (1-1, q to quit)?"))
      << tmux.screen("p");
  EXPECT_NE(tmux.run({"display-message", "-p", "-t", "p", "#{pane_title}"}).out, "owned\n");
  tmux.type("p", "q");
  tmux.key("p", "Enter");
  EXPECT_TRUE(tmux.eventually_shows("p", "pyrolabyrinth-play: no game chosen\nstatus-1"))
      << tmux.screen("p");
  stop = true;
  responder.join();
}

TEST(LabyrinthPlayOutsideATerminal, WithoutATerminalOrAServerItSaysSo) {
  int port = labyrinth_test::free_game_port();
  ASSERT_GT(port, 0);
  auto r = testutil::run_process({bin("pyrolabyrinth-play"), "--port", std::to_string(port)}, "",
                                 std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pyrolabyrinth-play: standard input is not a terminal\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
