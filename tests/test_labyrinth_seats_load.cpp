// Seats under load: many players of one level drop and resume at once, some
// from a new client after the old one went, some while the old one is still
// connected, while the others move. No player is lost or duplicated, and
// every player's view of the level (its replies and notifications applied),
// and a watcher's, ends as the level is. The game runs in the test's own
// process, so that ThreadSanitizer sees the game and the runtime together.
//
// Test labels: concurrency
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "labyrinth/game.h"
#include "labyrinth/level.h"
#include "labyrinth_fixture.h"
#include "runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using labyrinth_test::node;
namespace messages = labyrinth::messages;

constexpr int kPlayers = 24;
constexpr int kRounds = 12;
// Every wait of this file, generous for many threads under a sanitizer.
constexpr std::chrono::milliseconds kWait = 10s;

// The acceptor pairs connections by order of arrival: connecting both under
// one lock keeps every client's two connections together.
std::mutex connect_mutex;

// What one client knows of the level: every player but itself, by id.
struct seen_player {
  std::string name;
  int x = 0, y = 0;
  bool away = false;
  bool operator==(const seen_player&) const = default;
};
using view = std::map<int, seen_player>;

std::string show(const view& v) {
  std::string s;
  for (const auto& [id, p] : v)
    s += std::to_string(id) + ":" + p.name + "@" + std::to_string(p.x) + "," + std::to_string(p.y) +
         (p.away ? "(away) " : " ");
  return s;
}

// A client over bare sockets that keeps its view from its notifications,
// read as they come without waiting.
struct client {
  testutil::GameClient raw{kWait};
  view others;
  int id = -1;
  std::string problem;  // the first thing that went wrong

  bool connect(int port) {
    std::lock_guard<std::mutex> hold(connect_mutex);
    return raw.connect(port, 2s);
  }
  std::optional<node> post(std::string_view resource, const std::string& body) {
    if (!raw.send_request("POST " + std::string(resource) + "\n" + body)) return std::nullopt;
    std::string line = raw.reply();
    if (line.empty() || line.back() != '\n') return std::nullopt;
    return node::parse(line.substr(0, line.size() - 1));
  }
  std::optional<node> get(std::string_view resource) {
    if (!raw.send_request("GET " + std::string(resource))) return std::nullopt;
    std::string line = raw.reply();
    if (line.empty() || line.back() != '\n') return std::nullopt;
    return node::parse(line.substr(0, line.size() - 1));
  }
  void fail(const std::string& why) {
    if (problem.empty()) problem = why;
  }
  // The players a join, resume or watch reply lists (itself left out).
  void take_players(const node& reply) {
    others.clear();
    for (const node& p : reply.get("players").value_or(node()).items())
      if (p.integer("id") != id)
        others[p.integer("id")] = {p.string("name"), p.integer("x"), p.integer("y"), false};
  }
  // Reads what has come on the notification connection; waits up to
  // `quiet` for more once nothing is pending. False when it closed.
  bool drain(std::chrono::milliseconds quiet = 0ms) {
    char buf[16384];
    for (;;) {
      pollfd p{raw.notification, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(quiet.count()));
      if (r <= 0) break;
      ssize_t n = recv(raw.notification, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return false;
      raw.notification_pending.append(buf, static_cast<size_t>(n));
    }
    apply_pending();
    return true;
  }
  void apply_pending() {
    std::string& in = raw.notification_pending;
    size_t at = 0;
    for (;;) {
      size_t first = in.find('\n', at);
      if (first == std::string::npos) break;
      size_t second = in.find('\n', first + 1);
      if (second == std::string::npos) break;
      apply(in.substr(at, first - at), in.substr(first + 1, second - first - 1));
      at = second + 1;
    }
    in.erase(0, at);
  }
  void apply(const std::string& head, const std::string& text) {
    auto body = node::parse(text);
    if (!body || head.rfind("POST ", 0) != 0) return fail("not a notification: " + head + text);
    const std::string what = head.substr(5);
    const int who = body->integer("id");
    if (who == id) return fail("told of its own " + what);
    auto it = others.find(who);
    if (what == messages::resource::joined) {
      if (it != others.end()) return fail("joined twice: " + text);
      others[who] = {body->string("name"), body->integer("x"), body->integer("y"), false};
    } else if (what == messages::resource::moved) {
      if (it == others.end()) return fail("moved, not there: " + text);
      it->second.x = body->integer("x");
      it->second.y = body->integer("y");
    } else if (what == messages::resource::left) {
      if (it == others.end()) return fail("left, not there: " + text);
      others.erase(it);
    } else if (what == messages::resource::away) {
      if (it == others.end() || it->second.away) return fail("away, not there: " + text);
      it->second.away = true;
    } else if (what == messages::resource::back) {
      auto was = others.find(body->integer("was"));
      if (was == others.end() || others.count(who)) return fail("back, not there: " + text);
      others.erase(was);
      others[who] = {body->string("name"), body->integer("x"), body->integer("y"), false};
    } else {
      fail("unexpected " + what + ": " + text);
    }
  }
};

// The game's removal handler, as the game installs it, counting the
// departures it has seen through: the game goes only once every client's has.
labyrinth::game* the_game = nullptr;
std::atomic<int> departures{0};
void counted_removal(int id) {
  // A call may return while another thread drops its client; that thread's
  // own call is counted once its batches are through, so once every call is
  // counted, every departure is done.
  the_game->depart(id);
  departures.fetch_add(1, std::memory_order_release);
}

class LabyrinthSeatsLoad : public testutil::RuntimeTest {
 protected:
  LabyrinthSeatsLoad() : RuntimeTest(port_plan::at(port_plan::kLabyrinthSeats), kWait) {}
  void install() override {
    // A corridor whose exit nobody reaches: the players step between its
    // first two cells.
    labyrinth::level corridor;
    std::string why;
    ASSERT_TRUE(labyrinth::parse_level("hall", "S" + std::string(20, ' ') + "E\n", corridor, why))
        << why;
    std::vector<labyrinth::level> levels;
    levels.push_back(std::move(corridor));
    game_ = std::make_unique<labyrinth::game>(std::move(levels), 30s);
    game_->install();
    the_game = game_.get();
    departures = 0;
    set_removal_handler(counted_removal);
  }
  void TearDown() override {
    const int clients = get_number_client();
    RuntimeTest::TearDown();
    EXPECT_TRUE(testutil::eventually(
        [&] { return departures.load(std::memory_order_acquire) == clients; }, kWait));
    game_.reset();
  }
  std::unique_ptr<labyrinth::game> game_;
};

// One player: its current client, its token, where it is.
struct player {
  std::string name;
  std::unique_ptr<client> now;
  std::string token;
  int x = 0, y = 0;
  int resumes = 0;
};

// One round of a player: maybe a drop and a resume, then a step right and
// back. False once something went wrong (in the client's problem).
bool round_of(player& p, std::mt19937& random, std::vector<std::unique_ptr<client>>& old,
              int port) {
  const int choice = static_cast<int>(random() % 4);
  if (choice >= 2) {
    // Drops (2) or not yet (3: resumes while the old client is connected),
    // and resumes from a new client, with the others doing the same.
    auto fresh = std::make_unique<client>();
    if (!fresh->connect(port)) {
      p.now->fail("cannot connect");
      return false;
    }
    if (choice == 2) p.now->raw.close_all();
    auto r = fresh->post(messages::resource::resume, messages::resume_body(p.token, "hall"));
    if (!r || r->integer("code") != 200) {
      p.now->fail("resume refused: " + (r ? r->string("error") : "no reply"));
      return false;
    }
    fresh->id = r->integer("id");
    fresh->take_players(*r);
    if (r->integer("x") != p.x || r->integer("y") != p.y) fresh->fail("resumed elsewhere");
    p.token = r->string("token");
    old.push_back(std::move(p.now));
    p.now = std::move(fresh);
    ++p.resumes;
  }
  for (const char* dir : {"right", "left"}) {
    auto m = p.now->post(messages::resource::move,
                         messages::move_body(*labyrinth::parse_direction(dir)));
    if (!m || m->integer("code") != 200) {
      p.now->fail(std::string("move ") + dir);
      return false;
    }
    p.x = m->integer("x");
    p.y = m->integer("y");
    p.now->drain();
  }
  return true;
}

TEST_F(LabyrinthSeatsLoad, ManyDropAndResumeAtOnceNoPlayerLostOrDuplicated) {
  client watcher;
  ASSERT_TRUE(watcher.connect(port_));
  auto w = watcher.post(messages::resource::watch, messages::watch_body("hall"));
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->integer("code"), 200);
  watcher.take_players(*w);

  std::vector<player> players(kPlayers);
  for (int i = 0; i < kPlayers; ++i) {
    player& p = players[static_cast<size_t>(i)];
    p.name = "p" + std::to_string(i);
    p.now = std::make_unique<client>();
    ASSERT_TRUE(p.now->connect(port_));
    auto j = p.now->post(messages::resource::join, messages::join_body("hall", p.name));
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->integer("code"), 200);
    p.now->id = j->integer("id");
    p.token = j->string("token");
    p.now->take_players(*j);
    p.x = j->integer("x");
    p.y = j->integer("y");
  }
  // Everyone reads the joins of those after it.
  for (player& p : players) p.now->drain(50ms);

  std::barrier together(kPlayers);
  auto play = [&](player& p, unsigned seed) {
    std::mt19937 random(seed);
    // Old clients are closed at the end, after their seats were taken over.
    std::vector<std::unique_ptr<client>> old;
    for (int round = 0; round < kRounds; ++round) {
      together.arrive_and_wait();
      if (!round_of(p, random, old, port_)) {
        // The others go on without it.
        together.arrive_and_drop();
        break;
      }
    }
    for (auto& c : old) c->raw.close_all();
  };
  std::vector<std::thread> threads;
  std::mt19937 seeds(20261225);
  for (player& p : players) threads.emplace_back(play, std::ref(p), seeds());
  std::atomic<bool> done{false};
  std::thread watching([&] {
    while (!done.load() && watcher.drain(20ms)) {
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  watching.join();

  // Quiet: everything sent has come.
  std::this_thread::sleep_for(300ms);
  for (player& p : players) p.now->drain(20ms);
  watcher.drain(20ms);

  // The level as it is.
  auto state = players[0].now->get(messages::resource::state);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->integer("code"), 200);
  view truth;
  std::map<std::string, int> names;
  for (const node& q : state->get("players").value_or(node()).items()) {
    truth[q.integer("id")] = {q.string("name"), q.integer("x"), q.integer("y"), false};
    ++names[q.string("name")];
  }
  EXPECT_EQ(truth.size(), static_cast<size_t>(kPlayers));
  int resumes = 0;
  for (const player& p : players) {
    SCOPED_TRACE(p.name);
    resumes += p.resumes;
    EXPECT_EQ(p.now->problem, "");
    EXPECT_EQ(names[p.name], 1);
    auto it = truth.find(p.now->id);
    ASSERT_NE(it, truth.end());
    EXPECT_EQ(it->second, (seen_player{p.name, p.x, p.y, false}));
    view others = truth;
    others.erase(p.now->id);
    EXPECT_EQ(show(p.now->others), show(others));
  }
  EXPECT_GT(resumes, kPlayers);
  EXPECT_EQ(watcher.problem, "");
  EXPECT_EQ(show(watcher.others), show(truth));
  auto levels = players[0].now->get(messages::resource::levels);
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->get("levels")->items().at(0).integer("players"), kPlayers);
  // Everyone leaves before its client goes, so no notification meets a
  // closed connection.
  for (player& p : players) p.now->post(messages::resource::leave, messages::leave_body());
  for (player& p : players) p.now->raw.close_all();
  watcher.raw.close_all();
}

}  // namespace
