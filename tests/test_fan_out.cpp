// The fan-out of notify_clients: one text queued for a set of clients and
// written by the writer threads in batches. Every client of a set sees the
// events in one order under concurrent senders; exactly the set is notified;
// a client that resets or stops reading in the middle costs the others
// nothing and is removed past its limits; removals while queues are written.
//
// Test labels: concurrency
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"
#include "game/writer.h"
#include "port_plan.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

using testutil::GameClient;

const std::string kLine286OneClient =
    testutil::diag_text("pyrolabyrinth_server", 286, "Impossible de notifier le client : 1 client");

// The set every event goes to, and the lock that orders events, as a game's
// level and its lock would.
std::mutex level_lock;
std::vector<int> level_ids;
int level_seq = 0;
size_t pad_bytes = 0;
// Whether each event is followed, under the same lock, by a notification of
// its own to every member, numbered -n.
bool also_direct = false;
// Whether an event goes to every member but its sender, as a game's move
// does, and every third one is long (past the short texts a writer gathers).
bool others_only = false;

// POST event: under the level's lock, numbers the event and notifies the
// set with {"from": id, "seq": n, "pad": ...}; replies {"seq": n}.
int on_event(int id, json_doc*) {
  int seq;
  {
    std::lock_guard<std::mutex> hold(level_lock);
    seq = ++level_seq;
    json_builder b;
    ini_encoder(&b);
    add_integer(&b, "from", id);
    add_integer(&b, "seq", seq);
    std::vector<int> ids = level_ids;
    size_t pad = pad_bytes;
    if (others_only) {
      std::erase(ids, id);
      if (seq % 3 == 0) pad = 5000;
    }
    add_string(&b, "pad", std::string(pad, 'p').c_str());
    notify_clients(ids.data(), static_cast<int>(ids.size()), "POST", "event", &b);
    clean_json_encoder(&b);
    if (also_direct) {
      json_builder own;
      ini_encoder(&own);
      add_integer(&own, "from", id);
      add_integer(&own, "seq", -seq);
      add_string(&own, "pad", "");
      for (int member : level_ids) {
        if (client* c = get_client(member)) notify_client(c, "POST", "event", &own);
      }
      clean_json_encoder(&own);
    }
  }
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "seq", seq);
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

// The seq of each "POST event" notification read from fd until count came
// or the wait ended; empty when a notification was not whole and well formed.
std::vector<int> read_events(int fd, size_t count, std::chrono::milliseconds limit = 20s) {
  std::vector<int> seqs;
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string head = "POST event\n{\"from\": ";
  char buf[65536];
  while (seqs.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (!testutil::readable(fd, 50)) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (;;) {
      size_t first = pending.find('\n', at);
      if (first == std::string::npos) break;
      size_t second = pending.find('\n', first + 1);
      if (second == std::string::npos) break;
      std::string one = pending.substr(at, second + 1 - at);
      size_t seq_at = one.find("\"seq\": ");
      if (one.compare(0, head.size(), head) != 0 || seq_at == std::string::npos) return {};
      seqs.push_back(std::atoi(one.c_str() + seq_at + 7));
      at = second + 1;
    }
    pending.erase(0, at);
  }
  return seqs;
}

class FanOut : public testutil::RuntimeTest {
 protected:
  FanOut() : RuntimeTest(port_plan::at(port_plan::kFanOut)) {}
  void install() override {
    add_handler("POST", "event", on_event);
    std::lock_guard<std::mutex> hold(level_lock);
    level_ids.clear();
    level_seq = 0;
    pad_bytes = 0;
    also_direct = false;
    others_only = false;
  }

  // n more clients, registered; the last one's id is n - 1 of this test.
  void connect(int n) {
    for (int k = 0; k < n; ++k) connect_client();
  }
  void set_level(std::vector<int> ids) {
    std::lock_guard<std::mutex> hold(level_lock);
    level_ids = std::move(ids);
  }

  // Each of the first members sends each_sends events in pipelined bursts of
  // 10 while every member reads `expect` events; what each member read, and
  // in *good how many replies began as an event's.
  std::vector<std::vector<int>> run_members(int members, int each_sends, int expect,
                                            std::atomic<int>* good = nullptr) {
    std::vector<std::thread> senders;
    for (int k = 0; k < members; ++k) {
      senders.emplace_back([&, k] {
        GameClient& c = *clients_[k];
        // Bursts of pipelined requests, so that replies are corked too.
        for (int sent = 0; sent < each_sends; sent += 10) {
          std::string burst;
          for (int j = 0; j < 10; ++j) burst += "POST event\n{}\n";
          if (!c.send_request(burst)) return;
          for (int j = 0; j < 10; ++j)
            if (c.reply().rfind("{\"seq\": ", 0) == 0 && good) ++*good;
        }
      });
    }
    std::vector<std::vector<int>> seen(members);
    std::vector<std::thread> readers;
    for (int k = 0; k < members; ++k)
      readers.emplace_back([&, k] { seen[k] = read_events(clients_[k]->notification, expect); });
    for (auto& t : senders) t.join();
    for (auto& t : readers) t.join();
    return seen;
  }
};

// Every member sees every event, numbered 1, 2, 3... in the one order the
// level's lock gave them, while all members send events pipelined at once.
TEST_F(FanOut, EveryMemberSeesTheEventsInOneOrder) {
  constexpr int kMembers = 8;
  constexpr int kEachSends = 150;
  connect(kMembers);
  set_level({0, 1, 2, 3, 4, 5, 6, 7});
  std::atomic<int> replies{0};
  auto seen = run_members(kMembers, kEachSends, kMembers * kEachSends, &replies);
  EXPECT_EQ(replies.load(), kMembers * kEachSends);
  std::vector<int> all(kMembers * kEachSends);
  for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k) + 1;
  for (int k = 0; k < kMembers; ++k) EXPECT_EQ(seen[k], all) << "member " << k;
  EXPECT_EQ(capture_->so_far(), "");
}

// Events to every member but their sender, short and long ones mixed, while
// all members send at once: each member sees every event but its own, once
// each, in the one order the level's lock gave them.
TEST_F(FanOut, EachMemberSeesEveryEventButItsOwnInOneOrder) {
  constexpr int kMembers = 8;
  constexpr int kEachSends = 150;
  connect(kMembers);
  set_level({0, 1, 2, 3, 4, 5, 6, 7});
  {
    std::lock_guard<std::mutex> hold(level_lock);
    others_only = true;
  }
  auto seen = run_members(kMembers, kEachSends, (kMembers - 1) * kEachSends);
  std::vector<int> times_seen(kMembers * kEachSends + 1, 0);
  for (int k = 0; k < kMembers; ++k) {
    EXPECT_EQ(seen[k].size(), static_cast<size_t>((kMembers - 1) * kEachSends)) << "member " << k;
    EXPECT_TRUE(std::is_sorted(seen[k].begin(), seen[k].end())) << "member " << k;
    for (int seq : seen[k]) ++times_seen[static_cast<size_t>(seq)];
  }
  for (size_t seq = 1; seq < times_seen.size(); ++seq)
    EXPECT_EQ(times_seen[seq], kMembers - 1) << "event " << seq;
  EXPECT_EQ(capture_->so_far(), "");
}

// The runtime's threads all on one CPU (they take the affinity of the
// thread that launches it): one writer, whose passes the other threads
// stretch, so that a little load keeps it busy enough to gather.
class FanOutOnOneCpu : public FanOut {
 protected:
  FanOutOnOneCpu() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~FanOutOnOneCpu() override { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

// Through a busy spell long enough for the writer to start gathering
// (several of its 50 ms windows) and the quiet after it, every member sees
// every event once and in order, and a lone event after the quiet still
// reaches everyone.
TEST_F(FanOutOnOneCpu, ALoneEventAfterABusySpellStillLeaves) {
  constexpr int kMembers = 16;
  constexpr int kEachSends = 50;
  connect(kMembers);
  std::vector<int> ids(kMembers);
  std::iota(ids.begin(), ids.end(), 0);
  set_level(ids);
  {
    std::lock_guard<std::mutex> hold(level_lock);
    pad_bytes = 3000;
  }
  int events = 0;
  auto busy_until = std::chrono::steady_clock::now() + 400ms;
  for (int round = 0; round < 50 && std::chrono::steady_clock::now() < busy_until; ++round) {
    auto seen = run_members(kMembers, kEachSends, kMembers * kEachSends);
    std::vector<int> all(kMembers * kEachSends);
    for (size_t k = 0; k < all.size(); ++k) all[k] = events + static_cast<int>(k) + 1;
    events += kMembers * kEachSends;
    for (int k = 0; k < kMembers; ++k)
      ASSERT_EQ(seen[k], all) << "member " << k << ", round " << round;
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(clients_[3]->send_request("POST event\n{}\n"));
  EXPECT_EQ(clients_[3]->reply(), "{\"seq\": " + std::to_string(events + 1) + "}\n");
  for (int k = 0; k < kMembers; ++k)
    EXPECT_EQ(read_events(clients_[k]->notification, 1, 5s), std::vector<int>{events + 1})
        << "member " << k;
  EXPECT_EQ(capture_->so_far(), "");
}

// A notification sent to one client right after a fan-out that includes it
// arrives after the fan-out's, though the writers may not have queued the
// fan-out yet: 1, -1, 2, -2... for every member, while all of them send
// events pipelined at once.
TEST_F(FanOut, SingleSendsKeepTheirPlaceBehindFanOuts) {
  constexpr int kMembers = 6;
  constexpr int kEachSends = 100;
  connect(kMembers);
  set_level({0, 1, 2, 3, 4, 5});
  {
    std::lock_guard<std::mutex> hold(level_lock);
    also_direct = true;
  }
  auto seen = run_members(kMembers, kEachSends, 2 * kMembers * kEachSends);
  std::vector<int> expected;
  for (int n = 1; n <= kMembers * kEachSends; ++n) {
    expected.push_back(n);
    expected.push_back(-n);
  }
  for (int k = 0; k < kMembers; ++k) EXPECT_EQ(seen[k], expected) << "member " << k;
  EXPECT_EQ(capture_->so_far(), "");
}

// Short events to a member that reads nothing until they were all sent,
// with a small kernel buffer on the server's side, so that writes stop in the
// middle of an event again and again: they arrive whole and in order.
TEST_F(FanOut, ShortEventsToALateReaderArriveWholeAndInOrder) {
  constexpr int kEvents = 2000;
  connect(2);
  set_level({0, 1});
  {
    std::lock_guard<std::mutex> hold(level_lock);
    pad_bytes = 150;
  }
  int small = 4096;
  client* late = client_acquire(1);
  ASSERT_NE(late, nullptr);
  setsockopt(late->notification->conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  client_release(late);
  std::vector<int> early_seen;
  std::thread early([&] { early_seen = read_events(clients_[0]->notification, kEvents); });
  GameClient& sender = *clients_[0];
  for (int sent = 0; sent < kEvents; sent += 20) {
    std::string burst;
    for (int j = 0; j < 20; ++j) burst += "POST event\n{}\n";
    ASSERT_TRUE(sender.send_request(burst));
    for (int j = 0; j < 20; ++j) ASSERT_EQ(sender.reply().rfind("{\"seq\": ", 0), 0u);
  }
  std::vector<int> late_seen = read_events(clients_[1]->notification, kEvents);
  early.join();
  std::vector<int> all(kEvents);
  for (int k = 0; k < kEvents; ++k) all[k] = k + 1;
  EXPECT_EQ(early_seen, all);
  EXPECT_EQ(late_seen, all);
  EXPECT_NE(get_client(1), nullptr);
}

// Exactly the ids given are notified; ids that never named a client fail
// with one line 286 for the fan-out and cost the others nothing; a client
// that has gone is passed over without a line.
TEST_F(FanOut, NotifiesExactlyTheSet) {
  connect(4);
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "from", -1);
  add_integer(&b, "seq", 1);
  const int some[] = {0, 2};
  EXPECT_EQ(notify_clients(some, 2, "POST", "event", &b), 1);
  const int with_unknown[] = {1, 99, 3};
  clean_json_encoder(&b);
  ini_encoder(&b);
  add_integer(&b, "from", -1);
  add_integer(&b, "seq", 2);
  EXPECT_EQ(notify_clients(with_unknown, 3, "POST", "event", &b), 0);
  EXPECT_EQ(notify_clients(nullptr, 0, "POST", "event", &b), 1);
  clean_json_encoder(&b);
  EXPECT_EQ(read_events(clients_[0]->notification, 1), std::vector<int>{1});
  EXPECT_EQ(read_events(clients_[2]->notification, 1), std::vector<int>{1});
  EXPECT_EQ(read_events(clients_[1]->notification, 1), std::vector<int>{2});
  EXPECT_EQ(read_events(clients_[3]->notification, 1), std::vector<int>{2});
  // Nothing more for anyone.
  for (auto& c : clients_) EXPECT_FALSE(testutil::readable(c->notification, 100));
  EXPECT_EQ(capture_->so_far(), kLine286OneClient);
  // Gone: passed over in silence, the others notified.
  remove_client(3);
  ini_encoder(&b);
  add_integer(&b, "from", -1);
  add_integer(&b, "seq", 3);
  const int with_gone[] = {3, 0, 3, 3};
  EXPECT_EQ(notify_clients(with_gone, 4, "POST", "event", &b), 1);
  const int two_unknown[] = {-1, 0, 1000};
  EXPECT_EQ(notify_clients(two_unknown, 3, "POST", "event", &b), 0);
  clean_json_encoder(&b);
  EXPECT_EQ(read_events(clients_[0]->notification, 2), (std::vector<int>{3, 3}));
  EXPECT_EQ(
      capture_->so_far(),
      kLine286OneClient + testutil::diag_text("pyrolabyrinth_server", 286,
                                              "Impossible de notifier le client : 2 clients"));
}

// Large events to a set with one member that stops reading and one that
// resets its connection in the middle: the others get every event whole and
// in order; the silent one is removed once past its queue's limit.
TEST_F(FanOut, SilentAndResetMembersCostTheOthersNothing) {
  constexpr int kEvents = 800;
  connect(5);
  set_level({0, 1, 2, 3, 4});
  {
    std::lock_guard<std::mutex> hold(level_lock);
    pad_bytes = 20000;  // 800 events of 20 KB: past the 8 MiB limit
  }
  int silent = 3, resetting = 4;
  std::vector<std::vector<int>> seen(5);
  std::vector<std::thread> readers;
  for (int k : {0, 1, 2})
    readers.emplace_back(
        [&, k] { seen[k] = read_events(clients_[k]->notification, kEvents, 30s); });
  std::thread resetter([&] {
    testutil::read_n(clients_[resetting]->notification, 100000);
    testutil::reset_on_close(clients_[resetting]->notification);
    testutil::reset_on_close(clients_[resetting]->request);
    clients_[resetting]->close_all();
  });
  GameClient& sender = *clients_[0];
  for (int k = 0; k < kEvents; ++k) {
    ASSERT_TRUE(sender.send_request("POST event\n{}\n"));
    ASSERT_EQ(sender.reply().rfind("{\"seq\": ", 0), 0u) << k;
  }
  resetter.join();
  for (auto& t : readers) t.join();
  std::vector<int> all(kEvents);
  for (int k = 0; k < kEvents; ++k) all[k] = k + 1;
  for (int k : {0, 1, 2}) EXPECT_EQ(seen[k], all) << "member " << k;
  EXPECT_TRUE(testutil::eventually([&] { return get_client(silent) == nullptr; }, 15s));
  EXPECT_TRUE(testutil::eventually([&] { return get_client(resetting) == nullptr; }, 15s));
  for (int k : {0, 1, 2}) EXPECT_NE(get_client(k), nullptr);
}

// Members removed from another thread while events are queued and written:
// no event is lost or doubled for those that stay, and nothing breaks.
TEST_F(FanOut, RemovalsWhileQueuesAreWritten) {
  constexpr int kEvents = 300;
  connect(6);
  set_level({0, 1, 2, 3, 4, 5});
  {
    std::lock_guard<std::mutex> hold(level_lock);
    pad_bytes = 3000;
  }
  std::vector<std::vector<int>> seen(2);
  std::thread r0([&] { seen[0] = read_events(clients_[0]->notification, kEvents); });
  std::thread r1([&] { seen[1] = read_events(clients_[1]->notification, kEvents); });
  std::thread remover([&] {
    for (int id : {2, 3, 4, 5}) {
      std::this_thread::sleep_for(5ms);
      remove_client(id);
    }
  });
  GameClient& sender = *clients_[0];
  for (int sent = 0; sent < kEvents; sent += 30) {
    std::string burst;
    for (int j = 0; j < 30; ++j) burst += "POST event\n{}\n";
    ASSERT_TRUE(sender.send_request(burst));
    for (int j = 0; j < 30; ++j) ASSERT_EQ(sender.reply().rfind("{\"seq\": ", 0), 0u);
  }
  remover.join();
  r0.join();
  r1.join();
  std::vector<int> all(kEvents);
  for (int k = 0; k < kEvents; ++k) all[k] = k + 1;
  EXPECT_EQ(seen[0], all);
  EXPECT_EQ(seen[1], all);
  for (int id : {2, 3, 4, 5}) EXPECT_EQ(get_client(id), nullptr);
}

// The writers follow the CPUs the process may run on, not the machine's: one
// per CPU, at most eight, for a thread confined to the first n CPUs it may
// use.
TEST(Writers, SizedByTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) usable.push_back(cpu);
  struct confined {
    size_t cpus;
    unsigned writers;
  };
  for (confined c : {confined{1, 1}, confined{2, 2}, confined{3, 3}, confined{4, 4}, confined{5, 5},
                     confined{8, 8}, confined{20, 8}}) {
    if (c.cpus > usable.size()) continue;
    unsigned got = 0;
    std::thread probe([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t k = 0; k < c.cpus; ++k) CPU_SET(usable[k], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) got = writers_wanted();
    });
    probe.join();
    EXPECT_EQ(got, c.writers) << c.cpus << " CPUs";
  }
}

}  // namespace
