// Sends that never wait for a peer: a client that stops reading among
// healthy ones, a slow reader that keeps up, replies queued behind others,
// removal while data is queued, and many senders while the client goes.
//
// Test labels: concurrency
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/connection.h"
#include "game/output_queue.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"
#include "port_plan.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

using testutil::GameClient;

const std::string kLine286 =
    testutil::diag_text("pyrolabyrinth_server", 286, "Impossible de notifier le client");

// A 1.5 KB padding, as a game's state update might be.
const std::string kPad(1500, 'p');

// POST broadcast {"seq": N}: notifies everyone with seq and the padding,
// then replies {"seq": N}.
int on_broadcast(int id, json_doc* body) {
  int seq = get_integer(body, "seq");
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "seq", seq);
  add_string(&b, "pad", kPad.c_str());
  notify_all("POST", "tick", &b);
  clean_json_encoder(&b);
  ini_encoder(&b);
  add_integer(&b, "seq", seq);
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

// GET big: a reply of 100 KB numbered per call.
std::atomic<int> big_count{0};
int on_big(int id, json_doc*) {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "n", big_count++);
  add_string(&b, "pad", std::string(100000, 'b').c_str());
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

int on_ping(int id, json_doc*) {
  json_builder b;
  ini_encoder(&b);
  add_string(&b, "r", "pong");
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

// A shared text holding bytes, with one hold.
shared_text* text_of(const std::string& bytes) {
  shared_text* text = shared_text_make(bytes.size());
  std::memcpy(text->data, bytes.data(), bytes.size());
  return text;
}

// A queue's parts written by flush: runs of a block, short and long, an
// empty text and a whole one, in one queue; the peer reads exactly their
// bytes in order, and every hold comes back.
TEST(OutputQueueParts, FlushWritesRunsShortLongAndEmptyInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string bytes;
  for (int k = 0; k < 6000; ++k) bytes += static_cast<char>('a' + k % 26);
  shared_text* block = text_of(bytes);
  shared_text* empty = text_of("");
  shared_text* whole = text_of("whole\n");
  outgoing o;
  // Short run, long run, a short run after a hole, empty, whole, tail.
  const std::pair<size_t, size_t> runs[] = {{0, 10}, {10, 2000}, {2100, 2110}};
  std::string expected;
  for (auto [start, end] : runs) {
    shared_text_hold(block);
    o.queue.append({block, start, end, false});
    expected += bytes.substr(start, end - start);
  }
  o.queue.append({empty, 0, 0, false});
  o.queue.append({whole, 0, whole->size, false});
  expected += "whole\n";
  shared_text_hold(block);
  o.queue.append({block, 5000, 6000, false});
  expected += bytes.substr(5000);
  o.queued = expected.size();
  static char space[64 * 1024];
  int err = 0;
  EXPECT_EQ(flush(o, pair[0], &err, nullptr, space, sizeof space), flush_result::drained);
  EXPECT_TRUE(o.queue.empty());
  EXPECT_EQ(o.queued.load(), 0u);
  close(pair[0]);
  EXPECT_EQ(testutil::read_to_end(pair[1]), expected);
  close(pair[1]);
  EXPECT_EQ(block->refs.load(), 1u);
  shared_text_release(block);
}

// A queue that waits keeps only its own bytes of a much larger shared text:
// a short run (begun on the wire or not) gets a copy of its own and gives
// the shared one back; a run that is most of its text keeps it.
TEST(OutputQueueParts, AWaitingQueueKeepsOnlyItsOwnBytesOfABlock) {
  std::string bytes(20000, 'x');
  bytes.replace(100, 5, "hello");
  shared_text* block = text_of(bytes);
  outgoing o;
  for (int k = 0; k < 3; ++k) shared_text_hold(block);
  o.queue.append({block, 100, 105, false});
  o.queue.append({block, 200, 300, true});  // its start is on the wire
  o.queue.append({block, 1000, 20000, false});
  o.queue.keep_own_bytes();
  queued_part* part = o.queue.begin();
  ASSERT_NE(part[0].text, block);
  EXPECT_EQ(std::string(part[0].text->data + part[0].offset, part[0].end - part[0].offset),
            "hello");
  ASSERT_NE(part[1].text, block);
  EXPECT_EQ(part[1].end - part[1].offset, 100u);
  EXPECT_TRUE(part[1].started);
  EXPECT_EQ(part[2].text, block);
  EXPECT_EQ(block->refs.load(), 2u);  // ours and the long run's
  for (queued_part* p = o.queue.begin(); p != o.queue.end(); ++p) shared_text_release(p->text);
  o.queue.clear();
  shared_text_release(block);
}

// What a peer read before its connection ended, without the marker the
// helpers add for a reset or a timeout.
std::string before_end(int fd) {
  std::string got = testutil::read_to_end(fd);
  if (!got.empty() && got.back() == '>') {
    size_t marker = got.rfind('<');
    if (marker != std::string::npos) got.erase(marker);
  }
  return got;
}

std::string tick(int seq) {
  return "POST tick\n{\"seq\": " + std::to_string(seq) + ", \"pad\": \"" + kPad + "\"}\n";
}

// Reads a listener's notifications on a thread of its own, checking that
// they are the ticks 0, 1, 2... whole and in order.
class listener {
 public:
  listener(GameClient& c, size_t chunk, std::chrono::milliseconds pause)
      : thread_([this, &c, chunk, pause] { run(c.notification, chunk, pause); }) {}
  // Stops too, so that a test that ends early never waits on its reader.
  ~listener() {
    stop();
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void stop() { stop_ = true; }
  int received() const { return received_; }
  bool intact() const { return intact_; }

 private:
  void run(int fd, size_t chunk, std::chrono::milliseconds pause) {
    std::string pending;
    std::vector<char> buf(chunk);
    std::string next = tick(0);
    while (!stop_) {
      if (!testutil::readable(fd, 50)) continue;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) return;
      pending.append(buf.data(), static_cast<size_t>(n));
      while (pending.size() >= next.size()) {
        if (pending.compare(0, next.size(), next) != 0) {
          intact_ = false;
          return;
        }
        pending.erase(0, next.size());
        next = tick(++received_);
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<bool> intact_{true};
  std::thread thread_;
};

class OutputQueue : public testutil::RuntimeTest {
 protected:
  OutputQueue() : RuntimeTest(port_plan::at(port_plan::kOutputQueue)) {}
  void install() override {
    big_count = 0;
    add_handler("POST", "broadcast", on_broadcast);
    add_handler("GET", "big", on_big);
    add_handler("GET", "ping", on_ping);
  }

  // Connects a client, waits until it is served; its id is its rank.
  GameClient& connect(int receive_buffer = 0) {
    GameClient& c = connect_client(receive_buffer);
    EXPECT_TRUE(c.send_request("GET ping"));
    EXPECT_EQ(c.reply(), "{\"r\": \"pong\"}\n");
    return c;
  }

  // Posts count broadcasts from c, each waiting for its reply; the longest
  // round trip.
  std::chrono::steady_clock::duration broadcast(GameClient& c, int first, int count) {
    std::chrono::steady_clock::duration longest{};
    for (int seq = first; seq < first + count; ++seq) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.send_request("POST broadcast\n{\"seq\": " + std::to_string(seq) + "}"));
      std::string reply = c.reply();
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      if (reply != "{\"seq\": " + std::to_string(seq) + "}\n") {
        ADD_FAILURE() << "broadcast " << seq << " got " << reply;
        break;
      }
    }
    return longest;
  }
};

TEST_F(OutputQueue, ClientThatStopsReadingIsRemovedAndOthersGoOn) {
  GameClient& poster = connect();
  std::vector<std::unique_ptr<listener>> healthy;
  for (int k = 0; k < 3; ++k) healthy.push_back(std::make_unique<listener>(connect(), 65536, 0ms));
  GameClient& stalled = connect(4096);
  const int stalled_id = 4;
  // Enough broadcasts to pass the hard limit many times over the kernel's
  // buffers; the poster reads its notifications too.
  listener own(poster, 65536, 0ms);
  const int kCount = 8000;
  size_t mark = capture_->so_far().size();
  auto longest = broadcast(poster, 0, kCount);
  // The fault this guards against froze every broadcast for seconds.
  EXPECT_LT(longest, 2s);
  EXPECT_EQ(get_client(stalled_id), nullptr);
  EXPECT_EQ(capture_->since(mark), kLine286);
  for (auto& l : healthy) {
    EXPECT_TRUE(testutil::eventually([&] { return l->received() == kCount; }));
    EXPECT_TRUE(l->intact());
    l->stop();
  }
  EXPECT_TRUE(testutil::eventually([&] { return own.received() == kCount; }));
  own.stop();
  // What the stalled client finally reads is whole ticks, then the end.
  // What the stalled client finally reads is whole ticks in order, then at
  // most the beginning of one, then the end.
  std::string rest = before_end(stalled.notification);
  size_t at = 0;
  int seq = 0;
  for (std::string next = tick(0); at + next.size() <= rest.size(); next = tick(++seq)) {
    ASSERT_EQ(rest.compare(at, next.size(), next), 0) << seq;
    at += next.size();
  }
  EXPECT_GT(seq, 0);
  EXPECT_EQ(tick(seq).compare(0, rest.size() - at, rest, at, rest.size() - at), 0);
}

TEST_F(OutputQueue, SlowReaderThatKeepsUpIsNotRemoved) {
  GameClient& poster = connect();
  listener own(poster, 65536, 0ms);
  // About 3 MB a second, while the poster sends as fast as it can: the queue
  // grows past the soft limit for a moment, never to the hard one.
  listener slow(connect(), 16384, 5ms);
  const int kCount = 3000;
  broadcast(poster, 0, kCount);
  EXPECT_NE(get_client(1), nullptr);
  EXPECT_TRUE(testutil::eventually([&] { return slow.received() == kCount; }, 20s));
  EXPECT_TRUE(slow.intact());
  EXPECT_NE(get_client(1), nullptr);
  slow.stop();
  own.stop();
}

TEST_F(OutputQueue, ReplyQueuedBehindEarlierRepliesArrivesAfterThem) {
  GameClient& c = connect();
  // A small kernel buffer on the server's side, so that most of it queues.
  client* held = client_acquire(0);
  ASSERT_NE(held, nullptr);
  int small = 8192;
  setsockopt(held->request->conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // 40 replies of 100 KB, then a short one, all requested before any is read.
  std::string requests;
  for (int k = 0; k < 40; ++k) requests += "GET big\n";
  requests += "GET ping\n";
  ASSERT_TRUE(c.send_request(requests));
  ASSERT_TRUE(testutil::eventually([] { return big_count == 40; }));
  EXPECT_GT(client_queued(held, CLIENT_REQUEST), 1000000u);
  client_release(held);
  for (int k = 0; k < 40; ++k) {
    std::string reply = c.reply();
    std::string head = "{\"n\": " + std::to_string(k) + ",";
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << k;
    EXPECT_EQ(reply.size(), 100019u + std::to_string(k).size()) << k;
  }
  EXPECT_EQ(c.reply(), "{\"r\": \"pong\"}\n");
}

TEST_F(OutputQueue, RemovalAndCleanDropWhatIsQueued) {
  for (bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "clean_clientlist" : "remove_client");
    clients_.clear();
    clean_clientlist();
    GameClient& stalled = connect(4096);
    client* c = client_acquire(0);
    ASSERT_NE(c, nullptr);
    json_builder b;
    ini_encoder(&b);
    add_string(&b, "pad", std::string(100000, 'q').c_str());
    for (int k = 0; k < 60; ++k) ASSERT_EQ(notify_client(c, "POST", "fill", &b), 1);
    EXPECT_GT(client_queued(c, CLIENT_NOTIFICATION), 0u);
    if (clean) {
      clean_clientlist();
    } else {
      remove_client(0);
    }
    EXPECT_EQ(client_queued(c, CLIENT_NOTIFICATION), 0u);
    EXPECT_EQ(notify_client(c, "POST", "fill", &b), 0);
    client_release(c);
    clean_json_encoder(&b);
    // The peer sees the connection reset, since a message was cut.
    EXPECT_NE(testutil::read_to_end(stalled.notification).find("<Connection reset by peer>"),
              std::string::npos);
    EXPECT_EQ(get_client(0), nullptr);
  }
}

TEST_F(OutputQueue, ManySendersWhileTheClientIsRemoved) {
  GameClient& target = connect(4096);
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      json_builder b;
      ini_encoder(&b);
      add_string(&b, "pad", std::string(20000, static_cast<char>('a' + t)).c_str());
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 200; ++k) {
        int r;
        if (t % 2) {
          r = notify_all("POST", "x", &b);
        } else {
          client* c = client_acquire(0);
          r = notify_client(c, "POST", "x", &b);
          client_release(c);
        }
        if (r == 1) ++sent;
      }
      clean_json_encoder(&b);
    });
  }
  go = true;
  std::this_thread::sleep_for(20ms);
  remove_client(0);
  for (auto& s : senders) s.join();
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_GT(sent.load(), 0);
  // Whatever arrived is whole messages, then the end.
  std::string got = before_end(target.notification);
  size_t at = 0;
  while (at < got.size()) {
    size_t end = got.find('\n', got.find('\n', at) + 1);
    if (end == std::string::npos) break;  // a message cut by the reset
    std::string body = got.substr(got.find('\n', at) + 1, end - got.find('\n', at) - 1);
    ASSERT_EQ(body.size(), 20000u + 11) << got.substr(at, 200);
    ASSERT_EQ(body.find_first_not_of(body[9], 9), body.size() - 2);
    at = end + 1;
  }
}

}  // namespace
