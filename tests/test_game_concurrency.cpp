// The game server under concurrent use: many clients connecting, requesting,
// being notified from several threads and leaving at the same time, removals
// from other threads, and concurrent senders on one connection. Every reply
// and notification must arrive whole. Also run under ThreadSanitizer.
//
// Test labels: concurrency
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/pyrolabyrinth_server.h"
#include "port_plan.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

using testutil::GameClient;

// Every wait of this file, generous for many threads under a sanitizer.
constexpr std::chrono::milliseconds kWait = 10s;

bool eventually(const std::function<bool()>& cond) {
  return testutil::eventually(cond, kWait);
}

// The acceptor pairs connections by order of arrival: connecting both under
// one lock keeps every client's two connections together.
std::mutex connect_mutex;

GameClient connect_pair(int port) {
  std::lock_guard<std::mutex> g(connect_mutex);
  GameClient c;
  c.connect(port);
  return c;
}

// Sends POST echo with n; the reply line, or "<not sent>".
std::string echo(GameClient& c, int n) {
  if (!c.send_request("POST echo\n{\"n\": " + std::to_string(n) + "}")) return "<not sent>";
  return c.reply();
}

// The notification stream of one client, checked message by message.
struct notification_reader {
  std::string buffer;
  int self_count = 0;
  int messages = 0;
  bool malformed = false;
  bool ended = false;

  static bool number_body(const std::string& line, const char* key) {
    std::string prefix = std::string("{\"") + key + "\": ";
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 2)
      return false;
    if (line.back() != '}') return false;
    for (size_t k = prefix.size(); k + 1 < line.size(); ++k)
      if (line[k] < '0' || line[k] > '9') return false;
    return true;
  }

  // Takes every whole message out of the buffer.
  void parse() {
    for (;;) {
      size_t first = buffer.find('\n');
      if (first == std::string::npos) return;
      size_t second = buffer.find('\n', first + 1);
      if (second == std::string::npos) return;
      std::string head = buffer.substr(0, first);
      std::string body = buffer.substr(first + 1, second - first - 1);
      buffer.erase(0, second + 1);
      ++messages;
      bool ok = (head == "POST tick" && number_body(body, "seq")) ||
                (head == "POST all" && number_body(body, "from")) ||
                (head == "POST self" && number_body(body, "to")) ||
                (head == "POST other" && number_body(body, "to"));
      if (!ok) malformed = true;
      if (head == "POST self") ++self_count;
    }
  }

  // Reads what is there, waiting at most wait_ms for the first bytes.
  void drain(int fd, int wait_ms) {
    while (!ended) {
      if (!testutil::readable(fd, wait_ms)) break;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
      buffer.append(buf, static_cast<size_t>(n));
      wait_ms = 0;
    }
    parse();
  }
};

void reply_number(int client_id, const char* key, int value) {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, key, value);
  send_client(client_id, &b);
  clean_json_encoder(&b);
}

int h_echo(int id, json_doc* body) {
  reply_number(id, "n", get_integer(body, "n"));
  return 1;
}

int h_all(int id, json_doc*) {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "from", id);
  notify_all("POST", "all", &b);
  clean_json_encoder(&b);
  reply_number(id, "done", 1);
  return 1;
}

int h_self(int id, json_doc*) {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "to", id);
  notify_client(get_client(id), "POST", "self", &b);
  clean_json_encoder(&b);
  reply_number(id, "done", 1);
  return 1;
}

// Notifies another client, which may be leaving or removed meanwhile.
int h_other(int id, json_doc*) {
  int n = get_number_client();
  client* other = n > 0 ? get_client((id + 1) % n) : nullptr;
  if (other) {
    json_builder b;
    ini_encoder(&b);
    add_integer(&b, "to", other->id);
    notify_client(other, "POST", "other", &b);
    clean_json_encoder(&b);
  }
  reply_number(id, "done", 1);
  return 1;
}

// The clients of these tests are their own, made at once from many threads
// with connect_pair; the fixture waits for them to leave.
class GameConcurrency : public testutil::RuntimeTest {
 protected:
  GameConcurrency() : RuntimeTest(port_plan::at(port_plan::kGameConcurrency), kWait) {}
  void install() override {
    add_handler("POST", "echo", h_echo);
    add_handler("GET", "all", h_all);
    add_handler("GET", "self", h_self);
    add_handler("GET", "other", h_other);
  }
};

struct client_outcome {
  bool connected = false;
  int rounds_done = 0;
  bool kicked = false;        // its connection ended early (removed by the kicker)
  bool bad_reply = false;     // a reply that was not the expected whole line
  bool malformed = false;     // a notification that was not a whole message
  bool missing_self = false;  // fewer own notifications than requested
};

TEST_F(GameConcurrency, ManyClientsRequestAreNotifiedAndLeave) {
  const int kClients = 32;
  const int kRounds = 40;
  std::vector<client_outcome> outcomes(kClients);
  std::atomic<bool> clients_done{false};

  auto run_client = [&](int index) {
    client_outcome& out = outcomes[index];
    GameClient c = connect_pair(port_);
    if (c.request < 0 || c.notification < 0) return;
    out.connected = true;
    notification_reader notes;
    int self_requests = 0;
    for (int r = 0; r < kRounds && !out.kicked; ++r) {
      std::string request, expected;
      switch ((index + r) % 4) {
        case 0: {
          int n = index * 1000 + r;
          request = "POST echo\n{\"n\": " + std::to_string(n) + "}";
          expected = "{\"n\": " + std::to_string(n) + "}\n";
          break;
        }
        case 1:
          request = "GET all";
          expected = "{\"done\": 1}\n";
          break;
        case 2:
          request = "GET self";
          expected = "{\"done\": 1}\n";
          ++self_requests;
          break;
        default:
          request = "GET other";
          expected = "{\"done\": 1}\n";
          break;
      }
      if (!c.send_request(request)) {
        out.kicked = true;
        break;
      }
      std::string reply = c.reply();
      if (reply.empty()) {
        // Removed from outside: nothing may be left half sent.
        out.kicked = true;
        if (!c.request_pending.empty()) out.bad_reply = true;
        break;
      }
      if (reply != expected) out.bad_reply = true;
      ++out.rounds_done;
      notes.drain(c.notification, 0);
    }
    if (!out.kicked) {
      // Own notifications were sent before their replies; wait, bounded.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (notes.self_count < self_requests && !notes.ended &&
             std::chrono::steady_clock::now() < deadline)
        notes.drain(c.notification, 50);
      out.missing_self = notes.self_count < self_requests;
    } else {
      notes.drain(c.notification, 0);
    }
    out.malformed = notes.malformed || (notes.ended && !notes.buffer.empty());
    // Leave in different ways: a plain close, or a reset connection.
    if (index % 3 == 0) testutil::reset_on_close(c.request);
    c.close_all();
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) threads.emplace_back(run_client, k);

  // Notifiers: every registered client at once, from several threads.
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([&, t] {
      json_builder b;
      ini_encoder(&b);
      add_integer(&b, "seq", t);
      for (int k = 0; k < 100 && !clients_done; ++k) {
        notify_all("POST", "tick", &b);
        std::this_thread::sleep_for(1ms);
      }
      clean_json_encoder(&b);
    });
  }
  // A kicker removes a few clients from outside while they are busy.
  std::thread kicker([&] {
    for (int k = 5; k < kClients && !clients_done; k += 9) {
      eventually([&] { return get_number_client() > k || clients_done; });
      remove_client(k);
      std::this_thread::sleep_for(2ms);
    }
  });

  for (auto& t : threads) t.join();
  clients_done = true;
  for (auto& t : notifiers) t.join();
  kicker.join();

  int kicked = 0;
  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE(k);
    const client_outcome& out = outcomes[k];
    EXPECT_TRUE(out.connected);
    EXPECT_FALSE(out.bad_reply);
    EXPECT_FALSE(out.malformed);
    if (out.kicked) {
      ++kicked;
    } else {
      EXPECT_EQ(out.rounds_done, kRounds);
      EXPECT_FALSE(out.missing_self);
    }
  }
  EXPECT_LE(kicked, 3);
}

TEST_F(GameConcurrency, SendersOnOneConnectionNeverInterleave) {
  GameClient c = connect_pair(port_);
  ASSERT_GE(c.request, 0);
  ASSERT_GE(c.notification, 0);
  ASSERT_TRUE(eventually([] { return get_client(0) != nullptr; }));
  const int kSenders = 6;
  const int kEach = 8;
  const size_t kSize = 100 * 1000;  // far beyond one write on a busy socket
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      json_builder b;
      ini_encoder(&b);
      add_string(&b, "v", std::string(kSize, static_cast<char>('a' + t)).c_str());
      for (int k = 0; k < kEach; ++k) {
        client* target = get_client(0);
        if (!target || notify_client(target, "POST", std::to_string(t).c_str(), &b) != 1)
          ++failures;
      }
      clean_json_encoder(&b);
    });
  }
  // Read while they send: each message must be one sender's, whole.
  int counts[kSenders] = {};
  bool intact = true;
  for (int m = 0; m < kSenders * kEach && intact; ++m) {
    std::string head = testutil::read_lines(c.notification, c.notification_pending);
    std::string body = testutil::read_lines(c.notification, c.notification_pending);
    if (head.size() != 7 || head.compare(0, 5, "POST ") != 0 || head[6] != '\n') {
      intact = false;
      break;
    }
    int t = head[5] - '0';
    std::string expected = "{\"v\": \"" + std::string(kSize, static_cast<char>('a' + t)) + "\"}\n";
    if (t < 0 || t >= kSenders || body != expected)
      intact = false;
    else
      ++counts[t];
  }
  for (auto& t : senders) t.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(counts[t], kEach) << t;
}

TEST_F(GameConcurrency, CleanWhileClientThreadsWaitEndsThemQuietly) {
  const int kClients = 8;
  std::vector<GameClient> cs;
  for (int k = 0; k < kClients; ++k) {
    cs.push_back(connect_pair(port_));
    ASSERT_GE(cs.back().request, 0);
    // A served request shows the client's thread is in its loop.
    ASSERT_EQ(echo(cs.back(), k), "{\"n\": " + std::to_string(k) + "}\n");
  }
  size_t mark = capture_->so_far().size();
  std::thread notifier([] {
    json_builder b;
    ini_encoder(&b);
    add_integer(&b, "seq", 1);
    for (int k = 0; k < 50; ++k) notify_all("POST", "tick", &b);
    clean_json_encoder(&b);
  });
  clean_clientlist();
  notifier.join();
  EXPECT_EQ(get_number_client(), 0);
  for (auto& c : cs) {
    // Both connections end; whatever notifications came first are whole.
    notification_reader notes;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!notes.ended && std::chrono::steady_clock::now() < deadline)
      notes.drain(c.notification, 100);
    EXPECT_TRUE(notes.ended);
    EXPECT_FALSE(notes.malformed);
    EXPECT_TRUE(notes.buffer.empty());
    EXPECT_EQ(c.reply(), "");
  }
  // A newcomer starts again at id 0 and is served.
  GameClient fresh = connect_pair(port_);
  ASSERT_TRUE(eventually([] { return get_client(0) != nullptr; }));
  EXPECT_EQ(echo(fresh, 77), "{\"n\": 77}\n");
  // The old client threads ended without a line.
  EXPECT_EQ(capture_->since(mark), "");
}

}  // namespace
