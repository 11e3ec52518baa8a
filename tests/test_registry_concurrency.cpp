// The registry's cost follows the clients connected now: what departed
// clients leave behind, and notify_all while clients come and go.
//
// Test labels: concurrency
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/pyrolabyrinth_server.h"
#include "game/writer.h"
#include "net/server_tcp.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // the sanitizers keep their own books
#else
constexpr bool kOwnAllocator = true;
#endif

// The acceptor's two endpoints; each client's connections are socket pairs.
class Registry : public testutil::SocketPairRegistry {
 protected:
  // Registers a client; its ends of the two connections in *request and
  // *notification (closed by the caller).
  int add(int* request, int* notification) { return add_pair(request, notification); }
};

TEST_F(Registry, DepartedClientsLeaveOnlyTheirSlots) {
  if (!kOwnAllocator) GTEST_SKIP() << "the allocator's figures are a sanitizer's here";
  // The writers, which a server starts with its first client, free the
  // records whose grace is over.
  writers_start();
  // A first round, so that the allocator and the writer are warmed up.
  int r = -1, n = -1;
  remove_client(add(&r, &n));
  close(r);
  close(n);
  size_t before = mallinfo2().uordblks;
  const int kClients = 10000;
  for (int k = 0; k < kClients; ++k) {
    int id = add(&r, &n);
    ASSERT_EQ(id, k + 1);
    remove_client(id);
    EXPECT_EQ(get_client(id), nullptr);
    close(r);
    close(n);
  }
  // A slot (three words, with the allocator's header) and an index entry each,
  // the index grown by doubling.
  size_t slots = kClients * (sizeof(client_slot) + 16) + 16384 * sizeof(client_slot*) * 2;
  // Records are released a second after nobody holds them, though nobody
  // leaves after them: the grace, and a writer's once-a-second sweep.
  size_t left = 0;
  for (int k = 0; k < 100; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = mallinfo2().uordblks - before;
    if (left <= slots) break;
  }
  EXPECT_LE(left, slots) << left / kClients << " bytes per departed client";
  RecordProperty("bytes_per_departed_client", static_cast<int>(left / kClients));
  EXPECT_EQ(get_number_client(), kClients + 1);
}

TEST_F(Registry, NotifyAllReachesEveryRegisteredClientWhileOthersComeAndGo) {
  const int kStable = 6;
  const int kRounds = 300;
  std::vector<int> peers;
  for (int k = 0; k < kStable; ++k) {
    int r = -1, n = -1;
    ASSERT_EQ(add(&r, &n), k);
    peers.push_back(n);
    close(r);
  }
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      int r = -1, n = -1;
      int id = add(&r, &n);
      if (id < 0) continue;
      std::this_thread::yield();
      remove_client(id);
      EXPECT_EQ(get_client(id), nullptr);
      close(r);
      close(n);
    }
  });
  std::thread notifier([&] {
    json_builder b;
    ini_encoder(&b);
    add_integer(&b, "n", 1);
    for (int k = 0; k < kRounds; ++k) notify_all("POST", "tick", &b);
    clean_json_encoder(&b);
  });
  // Every stable client gets every notification, whole.
  const std::string one = "POST tick\n{\"n\": 1}\n";
  for (int fd : peers) {
    std::string got = testutil::read_n(fd, one.size() * kRounds, std::chrono::seconds(20));
    EXPECT_EQ(got.size(), one.size() * kRounds);
    std::string expected;
    for (int k = 0; k < kRounds; ++k) expected += one;
    EXPECT_TRUE(got == expected);
  }
  notifier.join();
  done = true;
  churn.join();
  for (int k = 0; k < kStable; ++k) EXPECT_NE(get_client(k), nullptr);
  for (int fd : peers) close(fd);
}

}  // namespace
