// One game-client session shared by threads, against the sample server (a
// process on a port pair of this file's own range, stopped by its id): two
// threads sending requests each get their own replies, while a third takes
// the notifications in order, and close() from yet another thread ends it all.
//
// Test labels: concurrency
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gameclient/gameclient.h"
#include "port_plan.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using gameclient::error;
using gameclient::session;
using gameclient::status;
using testutil::Background;

const std::string kServer = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-server";
// Port pairs of this file: P and P+1 for P = 28800, 28802, ... 28998.
const int kPortLow = port_plan::at(port_plan::kGameClientConcurrency).low;
const int kPortHigh = port_plan::at(port_plan::kGameClientConcurrency).high;
constexpr auto kWait = 30s;

class SharedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 50; ++attempt) {
      port_ = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
      if (port_ < 0) break;
      server_ = std::make_unique<Background>(
          std::vector<std::string>{kServer, "--port", std::to_string(port_)}, "", kWait);
      if (server_->wait_for("listening on port " + std::to_string(port_) + "\n")) break;
      server_->wait_exit();
      server_.reset();
    }
    ASSERT_TRUE(server_) << "no free port pair in the range";
    error e = shared_.connect("127.0.0.1", port_, kWait);
    ASSERT_FALSE(e) << e.detail;
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->err();
    }
  }

  int port_ = -1;
  std::unique_ptr<Background> server_;
  session shared_;
};

TEST_F(SharedSession, RequestsAreSerialisedAndNotificationsComeInOrder) {
  constexpr int kEach = 100;
  std::vector<std::string> wrong;
  std::mutex wrong_mutex;
  auto note_wrong = [&](const std::string& what) {
    std::lock_guard lock(wrong_mutex);
    wrong.push_back(what);
  };
  // Each thread's echo must come back to that thread, body for body.
  auto requester = [&](const std::string& tag) {
    for (int i = 0; i < kEach; ++i) {
      std::string body = "{\"t\": \"" + tag + "\", \"i\": " + std::to_string(i) + "}";
      std::string reply;
      error e = shared_.post("echo", body, reply, kWait);
      if (e || reply != body) note_wrong(tag + " got " + reply + " " + e.detail);
    }
  };
  // The broadcasts come back to the shared session itself as notifications.
  auto broadcaster = [&] {
    for (int i = 0; i < kEach; ++i) {
      std::string reply;
      error e = shared_.post("broadcast", "{\"n\": " + std::to_string(i) + "}", reply, kWait);
      if (e) note_wrong("broadcast " + e.detail);
    }
  };
  int taken = 0;
  std::thread listener([&] {
    for (; taken < kEach; ++taken) {
      gameclient::notification note;
      error e = shared_.next_notification(note, kWait);
      if (e) {
        note_wrong("notification " + e.detail);
        return;
      }
      if (note.body != "{\"n\": " + std::to_string(taken) + "}")
        note_wrong("out of order: " + note.body);
    }
  });
  std::thread a(requester, "a"), b(requester, "b"), c(broadcaster);
  a.join();
  b.join();
  c.join();
  listener.join();
  EXPECT_EQ(taken, kEach);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
}

TEST_F(SharedSession, CloseFromAnotherThreadEndsEveryWait) {
  error request_result, note_result;
  std::thread requester([&] {
    std::string reply;
    request_result = shared_.get("nosuch", reply, kWait);  // no handler: no reply
  });
  std::thread listener([&] {
    gameclient::notification note;
    note_result = shared_.next_notification(note, kWait);
  });
  std::this_thread::sleep_for(100ms);
  shared_.close();
  requester.join();
  listener.join();
  EXPECT_NE(request_result.code, status::ok);
  EXPECT_NE(request_result.code, status::timed_out) << request_result.detail;
  EXPECT_EQ(note_result.code, status::closed) << note_result.detail;
  EXPECT_FALSE(shared_.connected());
}

}  // namespace
