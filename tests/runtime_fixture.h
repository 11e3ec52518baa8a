// The game server of the test's own process, set up for one test: standard
// error captured, the client list empty, the file's handlers installed, the
// TCP server listening on a free pair of ports from the file's range of the
// port plan, and clients connected and registered. At the end the clients
// close, their threads remove them (a bounded wait), the list is emptied and
// standard error is given back.
//
// SocketPairRegistry is the registry alone, without the acceptor: clients
// whose connections are socket pairs, registered as the acceptor would.
//
// A file derives its fixture from RuntimeTest, names its range, and installs
// its handlers (and resets its own state) in install():
//
//   class Echo : public testutil::RuntimeTest {
//    protected:
//     Echo() : RuntimeTest(port_plan::at(port_plan::kEcho)) {}
//     void install() override { add_handler("GET", "a", on_a); }
//   };
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "game/client.h"
#include "game/pyrolabyrinth_server.h"
#include "net/server_tcp.h"
#include "port_plan.h"
#include "test_util.h"

namespace testutil {

class RuntimeTest : public ::testing::Test {
 protected:
  // ports: the file's range of the port plan; wait: the bound of the
  // fixture's waits for a registration and for the departures at the end.
  explicit RuntimeTest(port_plan::range ports, std::chrono::milliseconds wait = kDefaultWait)
      : ports_(ports), wait_(wait) {}

  // Called between ini_server and the launch: the file's handlers, and its
  // own state made fresh.
  virtual void install() {}

  void SetUp() override {
    capture_ = std::make_unique<FdCapture>(2);
    clean_clientlist();
    ini_server();
    install();
    // Another process may take a pair between the check and the bind: the
    // failed launch reports itself, so it is kept out of the test's capture.
    for (int attempt = 0; attempt < 20 && port_ < 0; ++attempt) {
      int p = free_ports(SOCK_STREAM, 2, ports_.low, ports_.high);
      if (p < 0) break;
      FdCapture quiet(2);
      if (launch_tcp_server(p) == 1) port_ = p;
    }
    ASSERT_GT(port_, 0) << "no free pair of ports in " << ports_.low << "-" << ports_.high;
  }

  void TearDown() override {
    for (auto& c : clients_) c->close_all();
    // Every client thread ends on its own once its connection is closed.
    EXPECT_TRUE(eventually(no_client_left, wait_));
    clean_clientlist();
    capture_->release();
  }

  // Connects a client and waits until it is registered; its id is its rank
  // since the last clean_clientlist. A receive_buffer above 0 is the size of
  // its notification connection's buffer, for a peer that reads little or
  // nothing. Failures are reported; the client is kept either way.
  GameClient& connect_client(int receive_buffer = 0) {
    auto c = std::make_unique<GameClient>();
    const int id = get_number_client();
    EXPECT_TRUE(c->connect(port_)) << "client " << id << " cannot connect";
    if (receive_buffer > 0)
      setsockopt(c->notification, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    EXPECT_TRUE(eventually([id] { return get_client(id) != nullptr; }, wait_))
        << "client " << id << " not registered";
    clients_.push_back(std::move(c));
    return *clients_.back();
  }

  // Whether every client registered since the last clean has gone.
  static bool no_client_left() {
    for (int k = 0; k < get_number_client(); ++k)
      if (get_client(k)) return false;
    return true;
  }

  std::unique_ptr<FdCapture> capture_;                // standard error of the test
  std::vector<std::unique_ptr<GameClient>> clients_;  // closed at the end
  int port_ = -1;                                     // request port; notifications on port_ + 1

 private:
  port_plan::range ports_;
  std::chrono::milliseconds wait_;
};

// The acceptor's two listening endpoints, and clients registered on them
// whose two connections are socket pairs; the list is empty at the start and
// emptied at the end.
class SocketPairRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    clean_clientlist();
    request_ = server_create_tcp();
    notification_ = server_create_tcp();
    ASSERT_NE(request_, nullptr);
    ASSERT_NE(notification_, nullptr);
  }

  void TearDown() override {
    clean_clientlist();
    server_close(request_);
    server_close(notification_);
  }

  // "Accepts" one connection on each endpoint and registers the pair: the
  // client's id, or -1 when the socket pairs cannot be made (reported). The
  // peer's ends go to *request and *notification, for the caller to close.
  int add_pair(int* request, int* notification) {
    int r[2], n[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, r) != 0) {
      ADD_FAILURE() << "no socket pair";
      return -1;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, n) != 0) {
      ADD_FAILURE() << "no socket pair";
      close(r[0]);
      close(r[1]);
      return -1;
    }
    request_->conn_fd = r[0];
    notification_->conn_fd = n[0];
    *request = r[1];
    *notification = n[1];
    return add_client(request_, notification_);
  }

  server_endpoint* request_ = nullptr;       // the acceptor's request endpoint
  server_endpoint* notification_ = nullptr;  // and its notification endpoint
};

}  // namespace testutil
