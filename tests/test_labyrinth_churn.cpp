// A level under churn, as its other players live it: a crowd that leaves
// at once costs them nothing (no stall, no flood of lines), and a client
// whose notification connection its peer closed leaves within a second,
// even on a level where nothing is written to it.
//
// Test labels: concurrency
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "labyrinth_fixture.h"

namespace {

using namespace std::chrono_literals;
using labyrinth_test::GameServer;
using labyrinth_test::Maps;
using labyrinth_test::Player;
using clock_type = std::chrono::steady_clock;

// Lower scale and looser bounds where a sanitizer slows every thread down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kCrowd = 200;
constexpr auto kWorstDelay = 1000ms;
#else
constexpr int kCrowd = 1000;
// Well below what a crowd of this size cost the others when each fan-out
// wrote a line for every client gone (819 ms here), with room for a busy
// machine (295 ms seen beside a sanitizer build and its tests).
constexpr auto kWorstDelay = 500ms;
#endif
constexpr int kMovers = 8;

// A long open row: the movers step right and left between the first two
// cells and never reach the exit.
const std::string kHall = "S" + std::string(30, ' ') + "E\n";

int count_lines(const std::string& text, const std::string& needle = "") {
  int n = 0;
  size_t at = 0;
  while ((at = text.find('\n', at)) != std::string::npos) {
    ++at;
    ++n;
  }
  if (needle.empty()) return n;
  n = 0;
  for (at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

long long ms_since(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// The players listed on level name, or -1.
int players_on(Player& asker, const std::string& name) {
  auto levels = asker.ask("GET levels");
  if (!levels) return -1;
  for (const auto& l : levels->get("levels").value_or(labyrinth_test::node()).items())
    if (l.string("name") == name) return l.integer("players");
  return -1;
}

// Movers on a busy level while a crowd of its players resets its connections
// at once: every move is answered and its notification seen within the
// bound, and the departures write a few lines each, none for a notification.
TEST(LabyrinthChurn, CrowdResettingAtOnceCostsTheOthersNothing) {
  Maps maps;
  maps.add("hall", kHall);
  // No seat is kept: a departure is a leave, at once.
  GameServer server(maps.path(), {"--seat-grace", "0"});
  ASSERT_TRUE(server.up()) << server.process().err();

  std::vector<std::unique_ptr<Player>> movers;
  for (int k = 0; k < kMovers; ++k) {
    movers.push_back(std::make_unique<Player>());
    ASSERT_TRUE(movers.back()->connect(server.port()));
    ASSERT_TRUE(movers.back()->join("hall", "m" + std::to_string(k)));
  }
  Player observer;
  ASSERT_TRUE(observer.connect(server.port()));
  ASSERT_TRUE(observer.join("hall", "watcher"));

  std::vector<std::unique_ptr<Player>> crowd;
  for (int k = 0; k < kCrowd; ++k) {
    crowd.push_back(std::make_unique<Player>());
    ASSERT_TRUE(crowd.back()->connect(server.port())) << k;
    ASSERT_TRUE(crowd.back()->join("hall", "c" + std::to_string(k))) << k;
  }
  // The observer's joined events of the crowd, read before the load.
  for (int k = 0; k < kCrowd; ++k) ASSERT_EQ(observer.next_event().what, "joined") << k;
  const size_t lines_before = server.process().err().size();

  observer.raw.wait = 2 * kWorstDelay;
  std::atomic<bool> stop{false};
  std::atomic<long long> worst_reply{0}, worst_gap{0};
  std::atomic<int> unanswered{0};
  auto raise = [](std::atomic<long long>& worst, long long v) {
    long long seen = worst.load();
    while (v > seen && !worst.compare_exchange_weak(seen, v)) {
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kMovers; ++k) {
    threads.emplace_back([&, k] {
      Player& p = *movers[k];
      bool right = true;
      while (!stop) {
        auto sent = clock_type::now();
        auto r = p.move(right ? "right" : "left");
        if (!r || r->integer("code") != 200) {
          ++unanswered;
          return;
        }
        raise(worst_reply, ms_since(sent));
        right = !right;
        std::this_thread::sleep_for(5ms);
      }
    });
    // Each mover's own notifications, read and dropped.
    threads.emplace_back([&, k] {
      char buf[65536];
      while (!stop)
        if (testutil::readable(movers[k]->raw.notification, 50))
          if (read(movers[k]->raw.notification, buf, sizeof buf) <= 0) return;
    });
  }
  // The observer sees the movers' events keep coming: the longest gap
  // between two of them.
  threads.emplace_back([&] {
    auto last = clock_type::now();
    while (!stop) {
      Player::event e = observer.next_event();
      // The movers stop before the observer does.
      if (e.what.empty() && stop) return;
      raise(worst_gap, ms_since(last));
      last = clock_type::now();
    }
  });

  std::this_thread::sleep_for(300ms);
  for (auto& c : crowd) {
    testutil::reset_on_close(c->raw.request);
    testutil::reset_on_close(c->raw.notification);
    c->raw.close_all();
  }
  const auto left_at = clock_type::now();
  // The level is down to its movers and the observer, and the load went on
  // meanwhile.
  bool emptied =
      testutil::eventually([&] { return players_on(observer, "hall") == kMovers + 1; }, 30s);
  const long long emptied_ms = ms_since(left_at);
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : threads) t.join();

  std::string err = server.process().err().substr(lines_before);
  const std::string line286 =
      testutil::diag_text("pyrolabyrinth_server", 286, "Impossible de notifier le client");
  std::cout << "crowd " << kCrowd << ": worst move reply " << worst_reply << " ms, worst gap "
            << worst_gap << " ms, level emptied in " << emptied_ms << " ms, " << count_lines(err)
            << " lines (" << count_lines(err, line286) << " of line 286)\n";
  EXPECT_TRUE(emptied);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_LE(worst_reply.load(), kWorstDelay.count());
  EXPECT_LE(worst_gap.load(), kWorstDelay.count());
  // A departure tells of itself in a few lines, not once for every fan-out
  // that meets it.
  EXPECT_EQ(count_lines(err, line286), 0);
  EXPECT_LE(count_lines(err), 8 * kCrowd);
}

// A player whose client closes its notification connection, every way, on a
// level where nothing happens: it leaves within a second, the others are told,
// and its request connection is closed.
TEST(LabyrinthChurn, ClosedNotificationConnectionLeavesAQuietLevel) {
  Maps maps;
  maps.add("quiet", kHall);
  // No seat is kept: a departure is a leave, at once.
  GameServer server(maps.path(), {"--seat-grace", "0"});
  ASSERT_TRUE(server.up()) << server.process().err();
  Player stays;
  ASSERT_TRUE(stays.connect(server.port()));
  ASSERT_TRUE(stays.join("quiet", "stays"));
  struct way {
    const char* name;
    void (*close_it)(int fd);
  };
  const way ways[] = {
      {"close", [](int fd) { close(fd); }},
      {"half-close", [](int fd) { shutdown(fd, SHUT_WR); }},
      {"reset",
       [](int fd) {
         testutil::reset_on_close(fd);
         close(fd);
       }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    Player goes;
    ASSERT_TRUE(goes.connect(server.port()));
    auto joined = goes.join("quiet", "goes");
    ASSERT_TRUE(joined);
    ASSERT_EQ(stays.next_event().what, "joined");
    // Quiet a while first: only its own end makes it go.
    std::this_thread::sleep_for(100ms);
    int fd = goes.raw.notification;
    auto closed_at = clock_type::now();
    w.close_it(fd);
    if (std::string(w.name) != "half-close") goes.raw.notification = -1;
    stays.raw.wait = 1000ms;
    Player::event e = stays.next_event();
    long long took = ms_since(closed_at);
    EXPECT_EQ(e.what, "left");
    EXPECT_EQ(e.body.integer("id"), joined->integer("id"));
    EXPECT_LE(took, 1000);
    // Its request connection ends too.
    EXPECT_EQ(testutil::read_to_end(goes.raw.request, 2s).find("<timeout>"), std::string::npos);
    stays.raw.wait = testutil::kDefaultWait;
  }
  EXPECT_EQ(players_on(stays, "quiet"), 1);
}

}  // namespace
