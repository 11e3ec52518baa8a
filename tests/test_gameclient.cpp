// The game-client library against the real sample server (started as a
// process on a port pair of this file's own range and stopped by its id), and
// against small servers of bare sockets on 127.0.0.1 that misbehave on purpose.
#include "gameclient/gameclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port_plan.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using gameclient::error;
using gameclient::json_object;
using gameclient::session;
using gameclient::status;
using testutil::Background;
using testutil::Fd;

const std::string kServer = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-server";

// Port pairs of this file: P and P+1 for P = 28400, 28402, ... 28798.
const int kPortLow = port_plan::at(port_plan::kGameClient).low;
const int kPortHigh = port_plan::at(port_plan::kGameClient).high;

// Bounds on every wait, generous enough for sanitizer builds.
constexpr auto kWait = 20s;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}";

std::string errors_of(const error& e) {
  return std::string(gameclient::status_text(e.code)) + ": " + e.detail;
}

// The sample server on a free pair of the range.
class SampleServer {
 public:
  SampleServer() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      port_ = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
      if (port_ < 0 || !testutil::bindable(SOCK_DGRAM, port_)) continue;
      process_ = std::make_unique<Background>(
          std::vector<std::string>{kServer, "--port", std::to_string(port_)}, "", kWait);
      if (process_->wait_for("listening on port " + std::to_string(port_) + "\n")) return;
      process_->wait_exit();  // the pair was taken meanwhile: try another
    }
    port_ = -1;
  }
  int port() const { return port_; }
  int stop(int sig = SIGTERM) { return process_ ? process_->stop(sig) : -1; }

 private:
  int port_ = -1;
  std::unique_ptr<Background> process_;
};

// A listening TCP socket on 127.0.0.1:port, or invalid.
Fd listener(int port, int backlog = 16) {
  Fd fd = testutil::bound_socket(SOCK_STREAM, port, INADDR_LOOPBACK, true);
  if (fd.get() >= 0 && listen(fd.get(), backlog) != 0) fd.reset();
  return fd;
}

// A game server of bare sockets: a listening pair on P and P+1, whose
// accepted connections the test drives by hand.
struct FakeServer {
  int port = -1;
  Fd requests, notes;        // the listening sockets
  Fd request, notification;  // the accepted pair

  bool listen_pair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      port = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
      if (port < 0) return false;
      requests = listener(port);
      notes = listener(port + 1);
      if (requests.get() >= 0 && notes.get() >= 0) return true;
    }
    return false;
  }
  // Connects c to the pair and accepts both connections.
  bool connect(session& c) {
    if (c.connect("127.0.0.1", port, kWait)) return false;
    request = Fd(accept(requests.get(), nullptr, nullptr));
    notification = Fd(accept(notes.get(), nullptr, nullptr));
    return request.get() >= 0 && notification.get() >= 0;
  }
};

// ---- Discovery --------------------------------------------------------------

TEST(GameClientDiscover, FindsTheSampleServerByItsAddress) {
  SampleServer server;
  ASSERT_GT(server.port(), 0);
  std::vector<gameclient::server_info> found;
  auto start = std::chrono::steady_clock::now();
  // Stopping at the first answer does not wait out the time.
  error e = gameclient::discover("127.0.0.1", server.port(), kWait, found, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait / 2);
  ASSERT_FALSE(e) << errors_of(e);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "127.0.0.1");
  EXPECT_EQ(found[0].port, server.port());

  // Collecting for the whole time: still one answer, appended after what was there.
  e = gameclient::discover("localhost", server.port(), 300ms, found);
  ASSERT_FALSE(e) << errors_of(e);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].address, "127.0.0.1");
}

// What a broadcast brings back, played on loopback: answers from two
// addresses, one of them twice, and datagrams that are not the answer.
TEST(GameClientDiscover, CollectsDistinctAnswersInArrivalOrder) {
  Fd first = testutil::bound_socket(SOCK_DGRAM);
  Fd second = testutil::bound_socket(SOCK_DGRAM, 0, INADDR_LOOPBACK + 1);  // 127.0.0.2
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  int port = testutil::bound_port(first.get());
  std::thread responder([&] {
    char probe[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    testutil::set_receive_timeout(first.get(), kWait);
    // The info probe comes first; this server, an old one, waits for the plain probe.
    ssize_t n =
        recvfrom(first.get(), probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == 31 && std::string(probe, 31) == "looking for pyrolabyrinth games") {
      n = recvfrom(first.get(), probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &len);
    }
    if (n != 33 || std::string(probe, 33) != "looking for pyrolabyrinth servers") return;
    auto answer = [&](const Fd& fd, const std::string& text) {
      sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof from);
    };
    answer(second, "i'm a pyrolabyrinth server");
    answer(first, "i'm a pyrolabyrinth server!");  // not the answer
    answer(first, "i'm a pyrolabyrinth server");
    answer(second, "i'm a pyrolabyrinth server");
    answer(first, "");
  });
  std::vector<gameclient::server_info> found;
  error e = gameclient::discover("127.0.0.1", port, 1s, found);
  responder.join();
  ASSERT_FALSE(e) << errors_of(e);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, "127.0.0.2");
  EXPECT_EQ(found[1].address, "127.0.0.1");
  EXPECT_EQ(found[0].port, port);
}

TEST(GameClientDiscover, SilenceIsNoServerAndBadArgumentsAreRefused) {
  Fd silent = testutil::bound_socket(SOCK_DGRAM);
  std::vector<gameclient::server_info> found;
  auto start = std::chrono::steady_clock::now();
  error e = gameclient::discover("127.0.0.1", testutil::bound_port(silent.get()), 200ms, found);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(e) << errors_of(e);
  EXPECT_TRUE(found.empty());

  EXPECT_EQ(gameclient::discover("127.0.0.1", 0, 10ms, found).code, status::bad_argument);
  EXPECT_EQ(gameclient::discover("127.0.0.1", 65536, 10ms, found).code, status::bad_argument);
  EXPECT_EQ(gameclient::discover("", 7777, 10ms, found).code, status::bad_argument);

  // Only looked at, never sent to.
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, gameclient::broadcast_address().c_str(), &address), 1)
      << gameclient::broadcast_address();
}

// ---- Connecting -------------------------------------------------------------

TEST(GameClientConnect, SaysWhichConnectionWasRefused) {
  // A bound port that does not listen refuses connections.
  Fd closed = testutil::bound_socket(SOCK_STREAM);
  int port = testutil::bound_port(closed.get());
  session c;
  error e = c.connect("127.0.0.1", port, kWait);
  EXPECT_EQ(e.code, status::refused);
  EXPECT_EQ(e.detail, "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(e.errnum, ECONNREFUSED);
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.notification_fd(), -1);

  // The request port listens, the notification port refuses: the request
  // connection made first is closed again.
  FakeServer half;
  ASSERT_TRUE(half.listen_pair());
  half.notes.reset();
  Fd still_closed = testutil::bound_socket(SOCK_STREAM, half.port + 1);
  e = c.connect("127.0.0.1", half.port, kWait);
  EXPECT_EQ(e.code, status::refused);
  EXPECT_EQ(e.detail,
            "connect to 127.0.0.1:" + std::to_string(half.port + 1) + ": connection refused");
  EXPECT_FALSE(c.connected());
  Fd accepted(accept(half.requests.get(), nullptr, nullptr));
  EXPECT_EQ(testutil::read_to_end(accepted.get(), kWait), "");  // closed, nothing sent
}

TEST(GameClientConnect, TimesOutOnAServerThatAcceptsNothing) {
  // A listening queue that is full drops further connection attempts.
  FakeServer full;
  ASSERT_TRUE(full.listen_pair());
  full.requests.reset();
  full.requests = listener(full.port, 0);
  ASSERT_GE(full.requests.get(), 0);
  std::vector<Fd> queued;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = testutil::loopback(full.port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.emplace_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  session c;
  auto start = std::chrono::steady_clock::now();
  error e = c.connect("127.0.0.1", full.port, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.code, status::timed_out) << errors_of(e);
  EXPECT_EQ(e.detail, "connect to 127.0.0.1:" + std::to_string(full.port) + ": timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, kWait);
  EXPECT_FALSE(c.connected());
}

TEST(GameClientConnect, RefusesBadArguments) {
  session c;
  for (int port : {0, -1, 65535, 70000}) {
    EXPECT_EQ(c.connect("127.0.0.1", port, 10ms).code, status::bad_argument) << port;
  }
  EXPECT_EQ(c.connect("", 7777, 10ms).code, status::bad_argument);
  // A session that never connected answers every call with closed.
  std::string reply;
  gameclient::notification note;
  EXPECT_EQ(c.get("ping", reply, 10ms).code, status::closed);
  EXPECT_EQ(c.send_post("echo", "{}").code, status::closed);
  EXPECT_EQ(c.read_reply(reply, 10ms).code, status::closed);
  EXPECT_EQ(c.next_notification(note, 10ms).code, status::closed);
  c.close();
  c.close();
}

// ---- Reconnecting -------------------------------------------------------------

TEST(GameClientReconnect, ConnectsAgainToTheSameServerWithItsTimeout) {
  session c;
  // Never connected: nothing to reconnect to, and no wait.
  EXPECT_EQ(c.reconnect().code, status::closed);
  EXPECT_EQ(c.reconnect_for(5s, 10ms).code, status::closed);
  EXPECT_EQ(c.server(), "");
  FakeServer server;
  ASSERT_TRUE(server.listen_pair());
  ASSERT_TRUE(server.connect(c));
  EXPECT_EQ(c.server(), "127.0.0.1:" + std::to_string(server.port));
  // The server resets the pair: a reply is lost, and a reconnect makes a new pair.
  linger hard{1, 0};
  setsockopt(server.request.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  server.request.reset();
  server.notification.reset();
  std::string reply;
  error lost = c.get("state", reply, 2s);
  EXPECT_TRUE(gameclient::connection_lost(lost)) << errors_of(lost);
  error e = c.reconnect();
  ASSERT_FALSE(e) << errors_of(e);
  Fd request(accept(server.requests.get(), nullptr, nullptr));
  Fd notification(accept(server.notes.get(), nullptr, nullptr));
  ASSERT_GE(request.get(), 0);
  ASSERT_TRUE(testutil::send_all(request.get(), kOk + "\n"));
  e = c.read_reply(reply, kWait);
  EXPECT_FALSE(e) << errors_of(e);
  EXPECT_EQ(reply, kOk);
  EXPECT_FALSE(gameclient::connection_lost(error{}));
  EXPECT_FALSE(gameclient::connection_lost(error{status::bad_reply, "x", 0}));
}

TEST(GameClientReconnect, RetriesForItsWindowThenGivesTheLastError) {
  session c;
  FakeServer server;
  ASSERT_TRUE(server.listen_pair());
  ASSERT_TRUE(server.connect(c));
  const int port = server.port;
  auto server_goes = [&] {
    for (Fd* fd : {&server.requests, &server.notes, &server.request, &server.notification})
      fd->reset();
  };
  // The server goes: every try is refused until the window ends.
  server_goes();
  auto start = std::chrono::steady_clock::now();
  error e = c.reconnect_for(400ms, 50ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.code, status::refused) << errors_of(e);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, kWait / 2);
  EXPECT_FALSE(c.connected());
  // It comes back during the window: the tries end with it.
  std::thread back([&] {
    std::this_thread::sleep_for(300ms);
    server.requests = listener(port);
    server.notes = listener(port + 1);
  });
  e = c.reconnect_for(kWait, 50ms);
  back.join();
  EXPECT_FALSE(e) << errors_of(e);
  EXPECT_TRUE(c.connected());
  // A program may end the tries, e.g. on a key.
  server_goes();
  int asked = 0;
  e = c.reconnect_for(kWait, 10ms, [&] { return ++asked == 3; });
  EXPECT_EQ(e.code, status::closed) << errors_of(e);
  EXPECT_EQ(asked, 3);
}

// ---- Requests and notifications against the sample server -------------------

class GameClientSample : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.port(), 0) << "no free port pair in the range";
    error e = c_.connect("127.0.0.1", server_.port(), kWait);
    ASSERT_FALSE(e) << errors_of(e);
    ASSERT_TRUE(c_.connected());
  }
  SampleServer server_;
  session c_;
};

TEST_F(GameClientSample, GetsAndPostsWithTheirReplies) {
  std::string reply;
  error e = c_.get("ping", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(reply, kOk);
  e = c_.post("echo", "{\"x\": 1, \"name\": \"ann\"}", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(reply, "{\"x\": 1, \"name\": \"ann\"}");
  e = c_.get("whoami", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(reply, "{\"id\": 0}");

  // Sent without waiting, the replies are then read in order.
  ASSERT_FALSE(c_.send_get("whoami"));
  ASSERT_FALSE(c_.read_reply(reply, kWait));
  EXPECT_EQ(reply, "{\"id\": 0}");
  ASSERT_FALSE(c_.send_post("echo", "{\"n\": 2}"));
  ASSERT_FALSE(c_.read_reply(reply, kWait));
  EXPECT_EQ(reply, "{\"n\": 2}");
}

TEST_F(GameClientSample, AMissingReplyTimesOutAndTheSessionGoesOn) {
  std::string reply = "untouched";
  auto start = std::chrono::steady_clock::now();
  error e = c_.get("nosuch", reply, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(e.code, status::timed_out);
  EXPECT_EQ(e.detail, "reply from 127.0.0.1:" + std::to_string(server_.port()) + ": timed out");
  EXPECT_EQ(c_.read_reply(reply, 0ms).code, status::timed_out);
  e = c_.get("ping", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(reply, kOk);
}

TEST_F(GameClientSample, RefusesRequestsTheServerCannotRead) {
  struct Row {
    const char* what;
    std::string resource;
    std::string body;
  };
  const Row rows[] = {
      {"empty resource", "", "{}"},
      {"resource of two lines", "ping\nGET whoami", "{}"},
      {"over the request size", "echo", "{\"a\": \"" + std::string(2100, 'x') + "\"}"},
      {"a quote in a text", "echo", R"({"name": "a\"b"})"},
      {"a null", "echo", R"({"a": null})"},
      {"an array in an array", "echo", R"({"a": [[1, 2], [3]]})"},
      {"members without a space", "echo", R"({"a":1,"b":2})"},
  };
  std::string reply;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(c_.send_post(row.resource, row.body).code, status::bad_argument);
    EXPECT_EQ(c_.post(row.resource, row.body, reply, 10ms).code, status::bad_argument);
  }
  EXPECT_EQ(c_.get("", reply, 10ms).code, status::bad_argument);
  EXPECT_EQ(c_.send_post("echo", R"({"name": "a\"b"})").detail,
            "the body cannot be sent: a quote inside a text (member \"name\"): the server's JSON "
            "reader ends a text at its first quote, escaped or not; write a quote \\u0022");
  // The longest request that fits, its two newlines counted, goes through in one piece.
  std::string body = "{\"a\": \"" + std::string(gameclient::max_request - 20, 'y') + "\"}";
  ASSERT_EQ(std::string("POST echo\n").size() + body.size() + 1, gameclient::max_request);
  error e = c_.post("echo", body, reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(reply, body);
}

TEST_F(GameClientSample, TakesNotificationsInOrder) {
  session other;
  ASSERT_FALSE(other.connect("127.0.0.1", server_.port(), kWait));
  gameclient::notification note;
  EXPECT_EQ(c_.next_notification(note, 0ms).code, status::timed_out);

  constexpr int kCount = 50;
  std::string reply;
  for (int i = 0; i < kCount; ++i) {
    error e = other.post("broadcast", "{\"n\": " + std::to_string(i) + "}", reply, kWait);
    ASSERT_FALSE(e) << errors_of(e);
  }
  // The descriptor shows that something is there to take.
  pollfd pfd{c_.notification_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1);
  for (int i = 0; i < kCount; ++i) {
    error e = c_.next_notification(note, kWait);
    ASSERT_FALSE(e) << errors_of(e);
    EXPECT_EQ(note.method, "POST");
    EXPECT_EQ(note.resource, "broadcast");
    EXPECT_EQ(note.body, "{\"n\": " + std::to_string(i) + "}");
    EXPECT_LE(note.received, std::chrono::steady_clock::now());
  }
  EXPECT_EQ(c_.next_notification(note, 0ms).code, status::timed_out);
}

TEST_F(GameClientSample, TheServerGoingAwayEndsWaitingCalls) {
  // A request whose handler never replies is waiting when the server stops.
  error request_result, note_result;
  std::thread waiting_request([&] {
    std::string reply;
    request_result = c_.get("nosuch", reply, kWait);
  });
  std::thread waiting_note([&] {
    gameclient::notification note;
    note_result = c_.next_notification(note, kWait);
  });
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.stop(SIGTERM), 0);
  waiting_request.join();
  waiting_note.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait / 2);
  EXPECT_EQ(request_result.code, status::closed) << errors_of(request_result);
  EXPECT_EQ(request_result.detail,
            "reply from 127.0.0.1:" + std::to_string(server_.port()) + ": closed by the server");
  EXPECT_EQ(note_result.code, status::closed) << errors_of(note_result);
  // And so does every later call.
  std::string reply;
  EXPECT_EQ(c_.read_reply(reply, 10ms).code, status::closed);
  EXPECT_TRUE(c_.connected());
  c_.close();
  EXPECT_FALSE(c_.connected());
}

// ---- Against the labyrinth game server --------------------------------------

const std::string kGame = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-game";

// The labyrinth game server on a free pair of the range with the levels in
// maps; null when none could be started.
std::unique_ptr<Background> start_game(const testutil::TempDir& maps, int& port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    port = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
    if (port < 0) break;
    auto server = std::make_unique<Background>(
        std::vector<std::string>{kGame, "--port", std::to_string(port), "--maps", maps.path(),
                                 "--name", "test hall"},
        "", kWait);
    if (server->wait_for("listening on port " + std::to_string(port) + "\n")) return server;
    server->wait_exit();
  }
  return nullptr;
}

TEST(GameClientLabyrinth, DiscoversJoinsAndHearsTheOtherPlayer) {
  if (access(kGame.c_str(), X_OK) != 0) GTEST_SKIP() << "no game server built at " << kGame;
  testutil::TempDir maps;
  testutil::write_file(maps / "tiny", "#####\n#S E#\n#####\n");
  int port = -1;
  std::unique_ptr<Background> server = start_game(maps, port);
  ASSERT_TRUE(server) << "no free port pair in the range";

  std::vector<gameclient::server_info> found;
  ASSERT_FALSE(gameclient::discover("127.0.0.1", port, kWait, found, 1));
  ASSERT_EQ(found.size(), 1u);
  // The game server describes itself: its name, its port and its levels.
  EXPECT_EQ(found[0].name, "test hall");
  EXPECT_EQ(found[0].game_port, port);
  EXPECT_EQ(found[0].info,
            "{\"name\": \"test hall\", \"port\": " + std::to_string(port) +
                ", \"game\": \"labyrinth\", \"levels\": [{\"name\": \"tiny\", \"players\": 0}]}");
  auto levels = found[0].details.root().array("levels");
  ASSERT_TRUE(levels.has_value());
  ASSERT_EQ(levels->size(), 1u);
  EXPECT_EQ(levels->at(0)->as_object()->string("name"), "tiny");
  session ann, bob;
  ASSERT_FALSE(ann.connect(found[0].address, found[0].port, kWait));
  ASSERT_FALSE(bob.connect(found[0].address, found[0].port, kWait));
  std::string reply;
  error e = ann.get("levels", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_NE(reply.find("\"tiny\""), std::string::npos) << reply;
  e = ann.post("join", "{\"level\": \"tiny\", \"name\": \"ann\"}", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_NE(reply.find("\"code\": 200"), std::string::npos) << reply;
  e = bob.post("join", "{\"level\": \"tiny\", \"name\": \"bob\"}", reply, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  gameclient::notification note;
  e = ann.next_notification(note, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(note.resource, "joined");
  EXPECT_NE(note.body.find("\"bob\""), std::string::npos) << note.body;

  // The server going away ends a wait for a notification with closed.
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
  e = bob.next_notification(note, kWait);
  while (e.code == status::ok) e = bob.next_notification(note, kWait);
  EXPECT_EQ(e.code, status::closed) << errors_of(e);
}

TEST(GameClientLabyrinth, WithoutMapsHereTheServerPlaysTheLevelsBesideIt) {
  if (access(kGame.c_str(), X_OK) != 0) GTEST_SKIP() << "no game server built at " << kGame;
  // A working directory with no map/: the levels beside the program (in the
  // build tree as where it is installed) are map/'s, level1 among them.
  testutil::TempDir elsewhere;
  std::unique_ptr<Background> server;
  int port = -1;
  for (int attempt = 0; attempt < 50 && !server; ++attempt) {
    port = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
    if (port < 0) break;
    server = std::make_unique<Background>(
        std::vector<std::string>{kGame, "--port", std::to_string(port)}, elsewhere.path(), kWait);
    if (!server->wait_for("listening on port " + std::to_string(port) + "\n")) {
      server->wait_exit();
      server.reset();
    }
  }
  ASSERT_TRUE(server) << "no free port pair in the range";
  EXPECT_NE(server->out().find("levels: level1 "), std::string::npos) << server->out();
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

// ---- Against servers that misbehave ----------------------------------------

TEST(GameClientFake, ReportsWhatTheServerGotWrong) {
  struct Row {
    const char* what;
    std::string reply;  // written on the request connection
    bool close_after;
    status expected;
    std::string line;  // what reply holds afterwards
  };
  const Row rows[] = {
      {"a reply in pieces", "{\"a\":", false, status::ok, "{\"a\": 1}"},
      {"not a JSON object", "hello\n", false, status::bad_reply, "hello"},
      {"half a reply, then closed", "{\"a\": 1", true, status::closed, ""},
      {"closed without a word", "", true, status::closed, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer fake;
    ASSERT_TRUE(fake.listen_pair());
    session c;
    ASSERT_TRUE(fake.connect(c));
    ASSERT_FALSE(c.send_get("state"));
    EXPECT_EQ(testutil::read_some(fake.request.get(), kWait), "GET state\n");
    if (!row.reply.empty()) {
      ASSERT_TRUE(testutil::send_all(fake.request.get(), row.reply));
    }
    if (row.close_after) fake.request.reset();
    std::thread rest;
    if (row.expected == status::ok) {
      rest = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        testutil::send_all(fake.request.get(), " 1}\n");
      });
    }
    std::string reply;
    error e = c.read_reply(reply, kWait);
    if (rest.joinable()) rest.join();
    EXPECT_EQ(e.code, row.expected) << errors_of(e);
    if (row.expected != status::closed) {
      EXPECT_EQ(reply, row.line);
    }
  }
}

TEST(GameClientFake, SplitsNotificationsHoweverTheyArrive) {
  FakeServer fake;
  ASSERT_TRUE(fake.listen_pair());
  session c;
  ASSERT_TRUE(fake.connect(c));
  // Two notifications and a bad one, cut at awkward places.
  const std::vector<std::string> pieces = {"POST jo", "ined\n{\"id\": 1", "}\nGET state\n{}\nPOST",
                                           "\n{}\n", "POST left\n{\"id\": 1}"};
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      testutil::send_all(fake.notification.get(), piece);
      std::this_thread::sleep_for(20ms);
    }
    fake.notification.reset();
  });
  gameclient::notification note;
  error e = c.next_notification(note, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(note.method + "|" + note.resource + "|" + note.body, "POST|joined|{\"id\": 1}");
  e = c.next_notification(note, kWait);
  ASSERT_FALSE(e) << errors_of(e);
  EXPECT_EQ(note.method + "|" + note.resource + "|" + note.body, "GET|state|{}");
  EXPECT_EQ(c.next_notification(note, kWait).code, status::bad_reply);  // "POST" alone
  // The last one has no newline when the server closes: not a notification.
  e = c.next_notification(note, kWait);
  writer.join();
  EXPECT_EQ(e.code, status::closed);
  EXPECT_NE(e.detail.find("in the middle of a notification"), std::string::npos) << e.detail;
}

TEST(GameClientFake, CloseWakesWaitingCallsAndMovesKeepTheConnection) {
  FakeServer fake;
  ASSERT_TRUE(fake.listen_pair());
  session first;
  ASSERT_TRUE(fake.connect(first));
  session moved(std::move(first));
  EXPECT_FALSE(first.connected());
  EXPECT_EQ(first.notification_fd(), -1);
  ASSERT_TRUE(moved.connected());

  error waited;
  std::thread waiting([&] {
    gameclient::notification note;
    waited = moved.next_notification(note, kWait);
  });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  moved.close();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait / 2);
  EXPECT_EQ(waited.code, status::closed);
  EXPECT_FALSE(moved.connected());
  // The server sees both connections end.
  EXPECT_EQ(testutil::read_to_end(fake.request.get(), kWait), "");
  EXPECT_EQ(testutil::read_to_end(fake.notification.get(), kWait), "");

  // A session assigned over a connected one closes the old connections first.
  FakeServer second;
  ASSERT_TRUE(second.listen_pair());
  session a, b;
  ASSERT_TRUE(second.connect(a));
  a = std::move(b);
  EXPECT_FALSE(a.connected());
  EXPECT_EQ(testutil::read_to_end(second.request.get(), kWait), "");
}

// Pipelined requests against the real game server: every request is sent
// before any reply is read, and each reply comes back in order.
TEST(GameClientLabyrinth, PipelinedGetsAndPostsAreAnsweredInOrder) {
  if (access(kGame.c_str(), X_OK) != 0) GTEST_SKIP() << "no game server built at " << kGame;
  testutil::TempDir maps;
  testutil::write_file(maps / "tiny", "#####\n#S E#\n#####\n");
  int port = -1;
  std::unique_ptr<Background> server = start_game(maps, port);
  ASSERT_TRUE(server) << "no free port pair in the range";
  session c;
  ASSERT_FALSE(c.connect("127.0.0.1", port, kWait));
  ASSERT_FALSE(c.send_get("levels"));
  ASSERT_FALSE(c.send_get("levels"));
  ASSERT_FALSE(c.send_post("join", "{\"level\": \"tiny\", \"name\": \"ann\"}"));
  ASSERT_FALSE(c.send_get("state"));
  ASSERT_FALSE(c.send_post("move", "{\"dir\": \"right\"}"));
  ASSERT_FALSE(c.send_post("move", " {\"dir\": \"right\"}\n"));  // blanks around are dropped
  ASSERT_FALSE(c.send_post("leave", "{}"));
  struct expected {
    const char* member;
    std::string value;  // the member as the reply's text has it
  };
  const expected replies[] = {
      {"levels", ""}, {"levels", ""},  {"level", "tiny"}, {"level", "tiny"},
      {"x", "2"},     {"won", "true"}, {"code", "200"},
  };
  for (const expected& want : replies) {
    SCOPED_TRACE(want.member);
    gameclient::reply r;
    error e = c.read_reply(r, kWait);
    ASSERT_FALSE(e) << errors_of(e);
    json_object o = r.object();
    EXPECT_EQ(o.integer("code"), 200) << r.text;
    auto v = o.get(want.member);
    ASSERT_TRUE(v.has_value()) << r.text;
    if (want.value.empty()) continue;
    std::string seen = v->as_string()    ? std::string(*v->as_string())
                       : v->as_boolean() ? (*v->as_boolean() ? "true" : "false")
                                         : std::to_string(v->as_integer().value_or(-1));
    EXPECT_EQ(seen, want.value) << r.text;
  }
  std::string nothing;
  EXPECT_EQ(c.read_reply(nothing, 100ms).code, status::timed_out);
}

// The library against servers of bare sockets, one behaviour a row: what the
// call must answer, what reached the server, and a bound on how long the call
// may take (far above what it needs: it shows the call does not hang).
struct WireRow {
  const char* what;
  // The client's calls; the status of the one the row is about.
  std::function<error(session&)> call;
  // What the server does meanwhile, on its two accepted connections.
  std::function<void(FakeServer&)> server;
  status expected;
  std::string wire;  // what the request connection carries, all of it
  std::chrono::milliseconds bound;
};

std::string big(size_t n) {
  return std::string(n, 'x');
}

error get_reply(session& c, const char* resource, const std::string& want) {
  gameclient::reply r;
  error e = c.get(resource, r, kWait);
  if (!e && r.text != want) return error{status::system_error, "reply " + r.text};
  return e;
}

// Reads the reply to one request; the status, and the reply's text to check.
error read_one(session& c, std::string& text) {
  gameclient::reply r;
  error e = c.read_reply(r, kWait);
  text = r.text;
  return e;
}

TEST(GameClientWire, EachServerBehaviourGivesItsStatusWithinItsBound) {
  auto reply_with = [](std::string bytes) {
    return [bytes](FakeServer& f) { testutil::send_all(f.request.get(), bytes); };
  };
  auto notify_with = [](std::string bytes) {
    return [bytes](FakeServer& f) { testutil::send_all(f.notification.get(), bytes); };
  };
  auto nothing = [](FakeServer&) {};
  // After a refused call, a good request: the server must see only that one.
  auto refused_then_ping = [](std::function<error(session&)> refused) {
    return [refused](session& c) {
      error e = refused(c);
      if (c.send_get("ping")) return error{status::system_error, "the next request was not sent"};
      return e;
    };
  };
  std::string text;
  const WireRow rows[] = {
      // Requests go out exactly as asked, each with its newline.
      {"two pipelined GETs",
       [](session& c) {
         c.send_get("levels");
         return c.send_get("levels");
       },
       nothing, status::ok, "GET levels\nGET levels\n", 5s},
      {"a GET then a POST",
       [](session& c) {
         c.send_get("levels");
         return c.send_post("join", "{\"level\": \"a\"}");
       },
       nothing, status::ok, "GET levels\nPOST join\n{\"level\": \"a\"}\n", 5s},
      {"a body with blanks around",
       [](session& c) { return c.send_post("m", "\t {\"d\": 1}  \r\n"); }, nothing, status::ok,
       "POST m\n{\"d\": 1}\n", 5s},
      {"a GET of max_request bytes",
       [](session& c) { return c.send_get(big(gameclient::max_request - 5)); }, nothing, status::ok,
       "GET " + big(gameclient::max_request - 5) + "\n", 5s},
      // Arguments that would make a second request are refused and never sent.
      {"a zero byte in a resource", refused_then_ping([](session& c) {
         return c.send_get(std::string("levels\0GET state", 16));
       }),
       nothing, status::bad_argument, "GET ping\n", 5s},
      {"a zero byte in a GET's resource", refused_then_ping([](session& c) {
         std::string reply;
         return c.get(std::string("levels\0GET state", 16), reply, kWait);
       }),
       nothing, status::bad_argument, "GET ping\n", 5s},
      {"a request after the body",
       refused_then_ping([](session& c) { return c.send_post("m", "{}GET levels"); }), nothing,
       status::bad_argument, "GET ping\n", 5s},
      {"a request on the body's next line",
       refused_then_ping([](session& c) { return c.send_post("m", "{}\nGET state"); }), nothing,
       status::bad_argument, "GET ping\n", 5s},
      {"a zero byte after the body", refused_then_ping([](session& c) {
         return c.send_post("m", std::string("{}\0GET state", 12));
       }),
       nothing, status::bad_argument, "GET ping\n", 5s},
      {"a body that is no object",
       refused_then_ping([](session& c) { return c.send_post("m", "[1]"); }), nothing,
       status::bad_argument, "GET ping\n", 5s},
      {"a body that is no JSON",
       refused_then_ping([](session& c) { return c.send_post("m", "{this}"); }), nothing,
       status::bad_argument, "GET ping\n", 5s},
      {"two objects", refused_then_ping([](session& c) { return c.send_post("m", "{} {}"); }),
       nothing, status::bad_argument, "GET ping\n", 5s},
      {"an empty body", refused_then_ping([](session& c) { return c.send_post("m", " "); }),
       nothing, status::bad_argument, "GET ping\n", 5s},
      {"a GET one byte over",
       refused_then_ping([](session& c) { return c.send_get(big(gameclient::max_request - 4)); }),
       nothing, status::bad_argument, "GET ping\n", 5s},
      // Replies: exactly one standard JSON object a line.
      {"a reply that is no JSON",
       [&](session& c) { return get_reply(c, "a", "{this is not json}"); },
       reply_with("{this is not json}\n"), status::bad_reply, "GET a\n", 5s},
      {"two objects on one line", [&](session& c) { return get_reply(c, "a", ""); },
       reply_with("{\"a\": 1}{\"b\": 2}\n"), status::bad_reply, "GET a\n", 5s},
      {"an array", [&](session& c) { return get_reply(c, "a", ""); }, reply_with("[1]\n"),
       status::bad_reply, "GET a\n", 5s},
      {"bytes that are no UTF-8", [&](session& c) { return get_reply(c, "a", ""); },
       reply_with("{\"a\": \"\xff\"}\n"), status::bad_reply, "GET a\n", 5s},
      {"a reply in drips", [&](session& c) { return get_reply(c, "a", "{\"a\": 1}"); },
       [](FakeServer& f) {
         for (char ch : std::string("{\"a\": 1}\n")) {
           testutil::send_all(f.request.get(), std::string(1, ch));
           std::this_thread::sleep_for(5ms);
         }
       },
       status::ok, "GET a\n", 5s},
      {"an oversized reply, skipped, then the next one in step",
       [&](session& c) {
         c.send_get("a");
         c.send_get("b");
         error first = read_one(c, text);
         if (first.code != status::bad_reply)
           return error{status::system_error, "first: " + errors_of(first)};
         error second = read_one(c, text);
         if (!second && text != "{\"b\": 2}") return error{status::system_error, "second: " + text};
         return second;
       },
       reply_with("{\"a\": \"" + big(gameclient::max_reply + 100000) + "\"}\n{\"b\": 2}\n"),
       status::ok, "GET a\nGET b\n", 10s},
      {"silence",
       [](session& c) {
         std::string reply;
         return c.get("a", reply, 300ms);
       },
       nothing, status::timed_out, "GET a\n", 5s},
      // Notifications: the same strictness, and the stream in step after a bad one.
      {"a notification body that is no JSON, then a good one",
       [](session& c) {
         gameclient::notification n;
         error first = c.next_notification(n, kWait);
         if (first.code != status::bad_reply)
           return error{status::system_error, "first: " + errors_of(first)};
         error second = c.next_notification(n, kWait);
         if (!second && n.object().integer("id") != 1)
           return error{status::system_error, "second: " + n.body};
         return second;
       },
       notify_with("POST a\nhello\nPOST b\n{\"id\": 1}\n"), status::ok, "", 5s},
      {"an oversized notification, skipped, then the next one in step",
       [](session& c) {
         gameclient::notification n;
         error first = c.next_notification(n, kWait);
         if (first.code != status::bad_reply)
           return error{status::system_error, "first: " + errors_of(first)};
         error second = c.next_notification(n, kWait);
         if (!second && (n.resource != "after" || n.object().integer("id") != 7))
           return error{status::system_error, "second: " + n.resource + " " + n.body};
         return second;
       },
       notify_with("POST big\n{\"a\": \"" + big(3 << 20) + "\"}\nPOST after\n{\"id\": 7}\n"),
       status::ok, "", 10s},
      {"an oversized first line",
       [](session& c) {
         gameclient::notification n;
         error first = c.next_notification(n, kWait);
         if (first.code != status::bad_reply)
           return error{status::system_error, "first: " + errors_of(first)};
         return c.next_notification(n, kWait);
       },
       notify_with("POST " + big(3 << 20) + "\n{}\nPOST after\n{}\n"), status::ok, "", 10s},
  };
  for (const WireRow& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer fake;
    ASSERT_TRUE(fake.listen_pair());
    session c;
    ASSERT_TRUE(fake.connect(c));
    std::thread behaviour([&] { row.server(fake); });
    auto start = std::chrono::steady_clock::now();
    error e = row.call(c);
    auto took = std::chrono::steady_clock::now() - start;
    behaviour.join();
    EXPECT_EQ(e.code, row.expected) << errors_of(e);
    EXPECT_LT(took, row.bound);
    // What reached the server: everything the client wrote, once it has closed.
    c.close();
    EXPECT_EQ(testutil::read_to_end(fake.request.get(), kWait), row.wire);
  }
}

TEST(GameClientWire, DiscoveryUnderAFloodKeepsToItsWait) {
  Fd flooder = testutil::bound_socket(SOCK_DGRAM);
  ASSERT_GE(flooder.get(), 0);
  int port = testutil::bound_port(flooder.get());
  std::atomic<bool> stop{false};
  // Answers the probe with wrong datagrams, as fast as it can, until told to stop (or 40 s).
  std::thread flood([&] {
    char probe[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    testutil::set_receive_timeout(flooder.get(), kWait);
    if (recvfrom(flooder.get(), probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &len) <
        0)
      return;
    auto until = std::chrono::steady_clock::now() + 40s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      sendto(flooder.get(), "noise", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  });
  std::vector<gameclient::server_info> found;
  auto start = std::chrono::steady_clock::now();
  error e = gameclient::discover("127.0.0.1", port, 400ms, found);
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  flood.join();
  EXPECT_FALSE(e) << errors_of(e);
  EXPECT_TRUE(found.empty());
  EXPECT_GE(took, 400ms);
  // Far above the wait, far below the flood: a wait that is no bound lasts as long as the flood.
  EXPECT_LT(took, 10s);
}

// A server that describes itself, one that does not, and datagrams that are
// neither: each server once, with what it said.
TEST(GameClientWire, DiscoveryTakesTheDescriptionsThatCome) {
  Fd first = testutil::bound_socket(SOCK_DGRAM);
  Fd second = testutil::bound_socket(SOCK_DGRAM, 0, INADDR_LOOPBACK + 1);  // 127.0.0.2
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  int port = testutil::bound_port(first.get());
  const std::string info = "{\"name\": \"hall \\u00e9\", \"port\": 7001, \"levels\": []}";
  std::thread responder([&] {
    std::vector<std::string> probes;
    sockaddr_in from{};
    testutil::set_receive_timeout(first.get(), kWait);
    for (int i = 0; i < 2; ++i) {
      char probe[64];
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(first.get(), probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      probes.emplace_back(probe, static_cast<size_t>(n));
    }
    if (probes[0] != "looking for pyrolabyrinth games" ||
        probes[1] != "looking for pyrolabyrinth servers")
      return;
    auto answer = [&](const Fd& fd, const std::string& text) {
      sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof from);
    };
    answer(first, "{not json}");
    answer(first, "[1, 2]");
    answer(first, "{\"name\": \"too big\", \"pad\": \"" + std::string(1500, 'p') + "\"}");
    answer(first, info);
    answer(second, "i'm a pyrolabyrinth server");  // an old server
    answer(first, "i'm a pyrolabyrinth server");
    answer(first, "{\"name\": \"said twice\"}");  // the first description holds
  });
  std::vector<gameclient::server_info> found;
  error e = gameclient::discover("127.0.0.1", port, 1s, found);
  responder.join();
  ASSERT_FALSE(e) << errors_of(e);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, "127.0.0.1");
  EXPECT_EQ(found[0].info, info);
  EXPECT_EQ(found[0].name, "hall \xc3\xa9");
  EXPECT_EQ(found[0].game_port, 7001);
  EXPECT_EQ(found[0].details.root().array("levels")->size(), 0u);
  EXPECT_EQ(found[1].address, "127.0.0.2");
  EXPECT_EQ(found[1].info, "");
  EXPECT_EQ(found[1].name, "");
  EXPECT_EQ(found[1].game_port, 0);
  EXPECT_FALSE(found[1].details.valid());
  // A copy keeps its own parsed description.
  gameclient::server_info copy = found[0];
  found.clear();
  EXPECT_EQ(copy.details.root().string("name"), "hall \xc3\xa9");
}

TEST(GameClientStatus, EachStatusHasItsText) {
  const std::pair<status, std::string> rows[] = {
      {status::ok, "ok"},
      {status::refused, "connection refused"},
      {status::timed_out, "timed out"},
      {status::closed, "closed by the server"},
      {status::bad_reply, "bad reply"},
      {status::unreachable, "unreachable"},
      {status::bad_argument, "bad argument"},
      {status::system_error, "system error"},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(gameclient::status_text(code), text);
  EXPECT_FALSE(error{});
  EXPECT_TRUE((error{status::closed, "x"}));
}

// What a reader makes of a stream, one outcome a line: what take gives for a
// message, "bad" or "closed", in order, until nothing whole is left.
template <class Reader, class Take>
std::vector<std::string> outcomes(Reader& reader, const std::vector<std::string>& pieces,
                                  bool closed, Take take) {
  std::vector<std::string> out;
  auto drain = [&] {
    for (;;) {
      std::string text;
      error e = take(text);
      if (e.code == status::timed_out) return;
      out.push_back(!e ? text : e.code == status::bad_reply ? "bad" : "closed");
      if (e.code == status::closed) return;
    }
  };
  for (const std::string& piece : pieces) {
    reader.feed(piece);
    drain();
  }
  if (closed) {
    reader.end();
    drain();
  }
  return out;
}

// Replies as their text.
std::vector<std::string> replies_in(const std::vector<std::string>& pieces, bool closed) {
  gameclient::reply_reader reader("fake");
  gameclient::json_document json;
  return outcomes(reader, pieces, closed,
                  [&](std::string& text) { return reader.next(text, json); });
}

// Notifications as "method|resource|body".
std::vector<std::string> notifications_in(const std::vector<std::string>& pieces, bool closed) {
  gameclient::notification_reader reader("fake");
  gameclient::notification n;
  return outcomes(reader, pieces, closed, [&](std::string& text) {
    error e = reader.next(n);
    if (!e) text = n.method + "|" + n.resource + "|" + n.body;
    return e;
  });
}

// The stream whole, and a byte at a time.
std::vector<std::vector<std::string>> cuts(const std::string& stream) {
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  return {{stream}, bytes};
}

// The ways a stream is cut for a reader: every cut of a short one (cuts), and
// a long one whole and in two large pieces, a byte at a time being too slow.
std::vector<std::vector<std::string>> ways_to_cut(const std::string& stream) {
  if (stream.size() <= 4096) return cuts(stream);
  return {{stream}, {stream.substr(0, 70000), stream.substr(70000)}};
}

TEST(GameClientReaders, TakeFromFedBytesWhatASessionTakesFromItsConnection) {
  const std::string long_line = "{\"a\": \"" + std::string(gameclient::max_reply, 'x') + "\"}\n";
  struct Row {
    const char* what;
    std::string stream;
    bool closed;
    std::vector<std::string> outcomes;
  };
  const Row replies[] = {
      {"two replies", "{\"a\": 1}\n{\"b\": 2}\n", false, {"{\"a\": 1}", "{\"b\": 2}"}},
      {"half a reply waits", "{\"a\": 1}\n{\"b\"", false, {"{\"a\": 1}"}},
      {"not a JSON object, then one", "hello\n[1]\n{}\n", false, {"bad", "bad", "{}"}},
      {"half a reply, then closed", "{\"a\": 1", true, {"closed"}},
      {"a line over the limit is skipped", long_line + "{}\n", false, {"bad", "{}"}},
  };
  for (const Row& row : replies) {
    SCOPED_TRACE(row.what);
    auto ways = ways_to_cut(row.stream);
    for (const auto& pieces : ways) EXPECT_EQ(replies_in(pieces, row.closed), row.outcomes);
  }
  const std::string big = "POST big\n{\"a\": \"" + std::string(gameclient::max_notification, 'y') +
                          "\"}\nPOST after\n{}\n";
  const Row notifications[] = {
      {"two notifications",
       "POST joined\n{\"id\": 1}\nGET state\n{}\n",
       false,
       {"POST|joined|{\"id\": 1}", "GET|state|{}"}},
      {"no method and resource", "POST\n{}\nPOST ok\n{}\n", false, {"bad", "POST|ok|{}"}},
      {"a body that is no object", "POST x\n[]\nPOST ok\n{}\n", false, {"bad", "POST|ok|{}"}},
      {"cut by the close", "POST left\n{\"id\": 1}", true, {"closed"}},
      {"one over the limit is skipped", big, false, {"bad", "POST|after|{}"}},
  };
  for (const Row& row : notifications) {
    SCOPED_TRACE(row.what);
    auto ways = ways_to_cut(row.stream);
    for (const auto& pieces : ways) EXPECT_EQ(notifications_in(pieces, row.closed), row.outcomes);
  }
}

TEST(GameClientReaders, RequestsAreWrittenAsASessionSendsThem) {
  std::string out;
  ASSERT_FALSE(gameclient::append_get("levels", out));
  ASSERT_FALSE(gameclient::append_post("move", " {\"dir\": \"up\"}\n", out));
  EXPECT_EQ(out, "GET levels\nPOST move\n{\"dir\": \"up\"}\n");
  // Refused as send_get/send_post refuse them, with nothing written.
  const std::string before = out;
  EXPECT_EQ(gameclient::append_get("", out).code, status::bad_argument);
  EXPECT_EQ(gameclient::append_get("a\nb", out).code, status::bad_argument);
  EXPECT_EQ(gameclient::append_post("move", "{}{}", out).code, status::bad_argument);
  EXPECT_EQ(gameclient::append_post("move", "[]", out).code, status::bad_argument);
  EXPECT_EQ(gameclient::append_get(std::string(gameclient::max_request, 'x'), out).code,
            status::bad_argument);
  EXPECT_EQ(out, before);
}

}  // namespace
