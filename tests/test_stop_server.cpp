// Test labels: concurrency
// stop_server and serve_until_signal: what the launches started ends, every
// client leaves as a departure, and the process is back to the threads and
// descriptors it had before; a second launch serves again.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/pyrolabyrinth_server.h"
#include "port_plan.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

const port_plan::range kPorts = port_plan::at(port_plan::kStopServer);

// Entries of a /proc directory of this process ("." and ".." left out).
int count_entries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;  // the directory's own descriptor counts in /proc/self/fd, every time alike
}
int threads() {
  return count_entries("/proc/self/task");
}
int descriptors() {
  return count_entries("/proc/self/fd");
}

// Departures the removal handler heard of, by id.
std::mutex departures_lock;
std::map<int, int> departures;
void on_departure(int id) {
  std::lock_guard<std::mutex> guard(departures_lock);
  ++departures[id];
}
std::map<int, int> departed() {
  std::lock_guard<std::mutex> guard(departures_lock);
  return departures;
}

int ping(int client_id, json_doc*) {
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 1 : -1;
}

// Asks for a stop from the client's own thread: refused.
int stop_from_handler(int client_id, json_doc*) {
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "stopped", stop_server());
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 1 : -1;
}

// A port p whose UDP p and TCP p, p + 1 are free for a launch, which binds
// them as a listener may where closed connections still hold them; the
// search starts where the process and the time say, so that runs spread out.
int free_game_port() {
  const int slots = (kPorts.high - kPorts.low) / 2;
  const int start = static_cast<int>((getpid() + time(nullptr)) % slots);
  for (int k = 0; k < slots; ++k) {
    int p = kPorts.low + (start + k) % slots * 2;
    if (testutil::bindable(SOCK_DGRAM, p) && testutil::bindable(SOCK_STREAM, p, true) &&
        testutil::bindable(SOCK_STREAM, p + 1, true))
      return p;
  }
  return -1;
}

class StopServer : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<testutil::FdCapture>(2);
    ini_server();
    add_handler("GET", "ping", ping);
    add_handler("GET", "stop", stop_from_handler);
    set_removal_handler(on_departure);
    {
      std::lock_guard<std::mutex> guard(departures_lock);
      departures.clear();
    }
    // A sanitizer may start a helper thread of its own with the first
    // thread: started before the count, so that it counts as the start.
    std::thread([] {}).join();
    threads_before_ = threads();
    descriptors_before_ = descriptors();
  }

  void TearDown() override {
    stop_server();
    set_removal_handler(nullptr);
    clean_clientlist();
  }

  // Launches both servers on a free port: the port, or -1.
  int launch() {
    int p = free_game_port();
    if (p < 0 || launch_udp_server(p) != 1 || launch_tcp_server(p) != 1) return -1;
    return p;
  }

  // A client connected and registered (its id is its rank).
  testutil::GameClient& connect(int port) {
    const int id = get_number_client();
    auto c = std::make_unique<testutil::GameClient>();
    EXPECT_TRUE(c->connect(port));
    EXPECT_TRUE(testutil::eventually([id] { return get_client(id) != nullptr; }));
    clients_.push_back(std::move(c));
    return *clients_.back();
  }

  // Whether the process is back to the threads and descriptors it had
  // before the launch, once the test's own sockets are closed. A thread
  // that has ended leaves the task list a moment later.
  void expect_back_to_start() {
    for (auto& c : clients_) c->close_all();
    EXPECT_TRUE(testutil::eventually([this] { return threads() == threads_before_; }, 5s))
        << threads() << " threads, " << threads_before_ << " before";
    EXPECT_EQ(descriptors(), descriptors_before_);
  }

  std::unique_ptr<testutil::FdCapture> capture_;
  std::vector<std::unique_ptr<testutil::GameClient>> clients_;
  int threads_before_ = 0;
  int descriptors_before_ = 0;
};

TEST_F(StopServer, EndsWhatTheLaunchesStartedAndEveryClientDeparts) {
  int p = launch();
  ASSERT_GT(p, 0);
  // Clients in every state a stop may meet: idle; its reply just served;
  // one whose notification queue waits on a writer because it reads nothing;
  // and a lone connection waiting for its partner.
  connect(p);
  testutil::GameClient& served = connect(p);
  ASSERT_TRUE(served.send_request("GET ping"));
  EXPECT_EQ(served.reply(), "{\"code\": 200}\n");
  testutil::GameClient& stalled = connect(p);
  int small = 4096;
  setsockopt(stalled.notification, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  json_builder big;
  ini_encoder(&big);
  add_string(&big, "pad", std::string(60000, 'x').c_str());
  int stalled_id = get_number_client() - 1;
  for (int k = 0; k < 8; ++k) notify_client(get_client(stalled_id), "POST", "pad", &big);
  clean_json_encoder(&big);
  testutil::Fd lone(testutil::connect_to(p));
  ASSERT_GE(lone.get(), 0);

  EXPECT_EQ(stop_server(), 1);

  // Every client heard of once, on its way out; their peers see the end.
  EXPECT_EQ(departed(), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(get_client(k), nullptr);
  for (auto& c : clients_) EXPECT_EQ(testutil::read_to_end(c->request, 2s), "");
  // Nothing listens any more on the three ports (the closed connections
  // may still hold p and p + 1 for a while, as they do for a listener).
  EXPECT_TRUE(testutil::bindable(SOCK_DGRAM, p));
  EXPECT_TRUE(testutil::bindable(SOCK_STREAM, p, true));
  EXPECT_TRUE(testutil::bindable(SOCK_STREAM, p + 1, true));
  lone.reset();
  expect_back_to_start();
  EXPECT_EQ(capture_->so_far(), "");
}

TEST_F(StopServer, ASecondLaunchAfterAStopServesAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int p = launch();
    ASSERT_GT(p, 0);
    testutil::GameClient& c = connect(p);
    ASSERT_TRUE(c.send_request("GET ping"));
    EXPECT_EQ(c.reply(), "{\"code\": 200}\n");
    {
      testutil::DatagramPeer finder;
      ASSERT_TRUE(finder.send_to(p, "looking for pyrolabyrinth servers"));
      EXPECT_EQ(finder.receive(), "i'm a pyrolabyrinth server");
    }
    EXPECT_EQ(stop_server(), 1);
    expect_back_to_start();
    clients_.clear();
  }
  EXPECT_EQ(departed().size(), 2u);
}

TEST_F(StopServer, WithNothingLaunchedOrTwiceDoesNothing) {
  EXPECT_EQ(stop_server(), 1);
  int p = launch();
  ASSERT_GT(p, 0);
  EXPECT_EQ(stop_server(), 1);
  EXPECT_EQ(stop_server(), 1);
  expect_back_to_start();
}

TEST_F(StopServer, IsRefusedOnTheRuntimesOwnThreads) {
  int p = launch();
  ASSERT_GT(p, 0);
  testutil::GameClient& c = connect(p);
  ASSERT_TRUE(c.send_request("GET stop"));
  EXPECT_EQ(c.reply(), "{\"stopped\": 0}\n");
  EXPECT_EQ(capture_->so_far(), testutil::diag_text("pyrolabyrinth_server", 301,
                                                    "Impossible d'arrêter le serveur depuis "
                                                    "l'un de ses threads"));
  // Still serving.
  ASSERT_TRUE(c.send_request("GET ping"));
  EXPECT_EQ(c.reply(), "{\"code\": 200}\n");
  EXPECT_EQ(stop_server(), 1);
  expect_back_to_start();
}

TEST_F(StopServer, ServeUntilSignalStopsOnEitherSignalAndPutsBackItsHandling) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    struct sigaction before {};
    sigaction(number, nullptr, &before);
    int p = launch();
    ASSERT_GT(p, 0);
    connect(p);
    // The signal goes to the process, and may reach any of its threads.
    std::thread sender([number] {
      std::this_thread::sleep_for(100ms);
      kill(getpid(), number);
    });
    int got = serve_until_signal();
    sender.join();
    EXPECT_EQ(got, number);
    struct sigaction after {};
    sigaction(number, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    expect_back_to_start();
    clients_.clear();
  }
}

}  // namespace
