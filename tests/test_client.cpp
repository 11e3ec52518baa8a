// The client registry: ids as positions, lookups, removal, cleaning, and the
// guarded access the game server's threads use. Connections are socket pairs
// standing in for accepted TCP connections.
//
// Test labels: concurrency
#include "game/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/connection.h"
#include "game/registry.h"
#include "net/server_tcp.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using testutil::is_open;
using testutil::read_some;
using testutil::read_to_end;

// Per registered client, the client's ends of its two connections, closed
// at the end.
class RegistryTest : public testutil::SocketPairRegistry {
 protected:
  struct peer {
    int request;
    int notification;
  };

  void TearDown() override {
    SocketPairRegistry::TearDown();
    for (const peer& p : peers_) {
      close(p.request);
      close(p.notification);
    }
  }

  // "Accepts" one connection on each endpoint and registers the pair.
  int add() {
    peer p{-1, -1};
    int id = add_pair(&p.request, &p.notification);
    peers_.push_back(p);
    return id;
  }

  std::vector<peer> peers_;
};

TEST_F(RegistryTest, EmptyRegistry) {
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(get_client(-1), nullptr);
  remove_client(0);
  clean_clientlist();
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_EQ(clist.first, nullptr);
  EXPECT_EQ(add(), 0);
}

TEST_F(RegistryTest, IdsArePositionsAndClientsHoldCopies) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(add(), k);
  EXPECT_EQ(get_number_client(), 3);
  EXPECT_EQ(id, 3);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    client* c = get_client(k);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, k);
    EXPECT_NE(c->request, request_);
    EXPECT_NE(c->notification, notification_);
    EXPECT_EQ(c->request->socket_fd, request_->socket_fd);
    EXPECT_EQ(c->notification->socket_fd, notification_->socket_fd);
    // The copy keeps its connection when the acceptor accepts the next one.
    EXPECT_EQ(client_send(c, CLIENT_REQUEST, "req"), 1);
    EXPECT_EQ(read_some(peers_[k].request), "req");
    EXPECT_EQ(client_send(c, CLIENT_NOTIFICATION, "notif"), 1);
    EXPECT_EQ(read_some(peers_[k].notification), "notif");
  }
}

TEST_F(RegistryTest, RemovalClosesOnlyThatClientAndKeepsPositions) {
  for (int k = 0; k < 3; ++k) add();
  remove_client(1);
  EXPECT_EQ(get_client(1), nullptr);
  ASSERT_NE(get_client(0), nullptr);
  ASSERT_NE(get_client(2), nullptr);
  EXPECT_EQ(get_client(2)->id, 2);
  EXPECT_EQ(get_number_client(), 3);
  EXPECT_EQ(read_to_end(peers_[1].request), "");
  EXPECT_EQ(read_to_end(peers_[1].notification), "");
  EXPECT_TRUE(is_open(request_->socket_fd));
  EXPECT_TRUE(is_open(notification_->socket_fd));
  EXPECT_EQ(add(), 3);
  EXPECT_EQ(get_client(3)->id, 3);

  testutil::FdCapture capture(2);
  for (int n : {1, -1, 4, 1000}) remove_client(n);
  EXPECT_EQ(capture.release(), "");
  EXPECT_EQ(get_number_client(), 4);
  for (int k : {0, 2, 3}) {
    SCOPED_TRACE(k);
    ASSERT_NE(get_client(k), nullptr);
    EXPECT_EQ(client_send(get_client(k), CLIENT_NOTIFICATION, "x"), 1);
    EXPECT_EQ(read_some(peers_[k].notification), "x");
  }
  EXPECT_EQ(get_client(4), nullptr);
}

TEST_F(RegistryTest, CleanClosesRegisteredClientsOnceAndRestartsIds) {
  for (int k = 0; k < 3; ++k) add();
  remove_client(1);
  // Descriptors freed by the removal may be handed out again: the clean must
  // not close them a second time.
  int reused[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, reused), 0);
  clean_clientlist();
  EXPECT_TRUE(is_open(reused[0]));
  EXPECT_TRUE(is_open(reused[1]));
  close(reused[0]);
  close(reused[1]);
  for (int k : {0, 2}) {
    EXPECT_EQ(read_to_end(peers_[k].request), "");
    EXPECT_EQ(read_to_end(peers_[k].notification), "");
  }
  EXPECT_EQ(get_number_client(), 0);
  EXPECT_EQ(clist.first, nullptr);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(add(), 0);
  ASSERT_NE(get_client(0), nullptr);
  EXPECT_EQ(client_send(get_client(0), CLIENT_REQUEST, "new"), 1);
  EXPECT_EQ(read_some(peers_.back().request), "new");
}

TEST_F(RegistryTest, ManyRegistrationsKeepIdsAsPositions) {
  // Connections are never used here: any open descriptors will do.
  int null_fd = open("/dev/null", O_RDWR);
  const int n = 300;
  for (int k = 0; k < n; ++k) {
    request_->conn_fd = dup(null_fd);
    notification_->conn_fd = dup(null_fd);
    ASSERT_EQ(add_client(request_, notification_), k);
  }
  close(null_fd);
  EXPECT_EQ(get_number_client(), n);
  for (int k = 0; k < n; k += 7) remove_client(k);
  for (int k = 0; k < n; ++k) {
    client* c = get_client(k);
    if (k % 7 == 0) {
      EXPECT_EQ(c, nullptr) << k;
    } else {
      ASSERT_NE(c, nullptr) << k;
      EXPECT_EQ(c->id, k);
    }
  }
}

TEST_F(RegistryTest, HeldRecordOutlivesItsRemoval) {
  add();
  client* c = client_acquire(0);
  ASSERT_NE(c, nullptr);
  remove_client(0);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(c->id, 0);
  EXPECT_EQ(client_is_removed(c), 1);
  EXPECT_EQ(client_send(c, CLIENT_NOTIFICATION, "late"), -1);
  char buf[16];
  size_t got = 0;
  EXPECT_EQ(client_read(c, buf, sizeof buf, -1, &got), read_status::removed);
  EXPECT_EQ(read_to_end(peers_[0].notification), "");
  client_release(c);
}

TEST_F(RegistryTest, ReadGivesTheBytesThenTheEnd) {
  add();
  client* c = get_client(0);
  char buf[2048];
  size_t got = 0;
  EXPECT_EQ(client_read(c, buf, sizeof buf, 0, &got), read_status::timed_out);
  EXPECT_EQ(client_read(c, buf, sizeof buf, 20, &got), read_status::timed_out);
  ASSERT_EQ(write(peers_[0].request, "GET x", 5), 5);
  ASSERT_EQ(client_read(c, buf, sizeof buf, -1, &got), read_status::bytes);
  EXPECT_EQ(std::string(buf, got), "GET x");
  close(peers_[0].request);
  peers_[0].request = -1;
  EXPECT_EQ(client_read(c, buf, sizeof buf, -1, &got), read_status::closed);
  EXPECT_EQ(client_is_removed(c), 0);
}

// A removal or a clean from another thread wakes a receive that waits on the
// request connection; the held record stays valid until it is given back.
TEST_F(RegistryTest, RemovalAndCleanWakeAWaitingReceive) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "clean_clientlist" : "remove_client");
    int n = add();
    client* c = client_acquire(n);
    ASSERT_NE(c, nullptr);
    std::atomic<read_status> result{read_status::bytes};
    std::atomic<bool> entered{false};
    std::thread reader([&] {
      char buf[64];
      size_t got = 0;
      entered = true;
      result = client_read(c, buf, sizeof buf, -1, &got);
    });
    while (!entered) std::this_thread::yield();
    // Most likely inside its read by now; either way the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (clean) {
      clean_clientlist();
    } else {
      remove_client(n);
    }
    reader.join();
    EXPECT_EQ(result.load(), read_status::removed);
    EXPECT_EQ(c->id, n);
    EXPECT_EQ(client_is_removed(c), 1);
    EXPECT_EQ(read_to_end(peers_.back().request), "");
    EXPECT_EQ(read_to_end(peers_.back().notification), "");
    client_release(c);
  }
}

TEST_F(RegistryTest, HeldRecordRemovedAfterACleanLeavesTheNewClient) {
  add();
  client* old = client_acquire(0);
  ASSERT_NE(old, nullptr);
  clean_clientlist();
  EXPECT_EQ(add(), 0);
  client_remove(old);
  client_release(old);
  ASSERT_NE(get_client(0), nullptr);
  EXPECT_EQ(client_send(get_client(0), CLIENT_REQUEST, "alive"), 1);
  EXPECT_EQ(read_some(peers_.back().request), "alive");
}

TEST_F(RegistryTest, LiveSetHoldsTheRegisteredClientsInOrder) {
  const client_live* none = client_live_acquire();
  EXPECT_EQ(none->count, 0);
  client_live_release(none);
  for (int k = 0; k < 4; ++k) add();
  remove_client(2);
  const client_live* live = client_live_acquire();
  ASSERT_EQ(live->count, 3);
  EXPECT_EQ(live->clients[0]->id, 0);
  EXPECT_EQ(live->clients[1]->id, 1);
  EXPECT_EQ(live->clients[2]->id, 3);
  clean_clientlist();
  // Still valid until the visit ends: readable after the clean.
  EXPECT_EQ(live->clients[2]->id, 3);
  client_live_release(live);
}

}  // namespace
