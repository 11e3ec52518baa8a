// Requests on the byte stream of a request connection: joined, split,
// pipelined, overlong and unfinished requests through real connections, and
// the cutter itself on every way of splitting a text.
//
// Test labels: concurrency
#include "game/request_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

std::string line(int n, const std::string& message) {
  return testutil::diag_text("pyrolabyrinth_server", n, message);
}
const std::string kLine42 = line(42, "Erreur lors de la reception d'une requete du client");
const std::string kLine205 = line(205, "Methode incorrect");
const std::string kLine229 = line(229, "Impossible de parser le JSON");
const std::string kLine237 = line(237, "Impossible d'executer le callback");

// ---- Handlers: each reply tells which request it answers ----------------

int reply_text(int client_id, const char* name, const char* value) {
  json_builder b;
  ini_encoder(&b);
  add_string(&b, name, value);
  int sent = send_client(client_id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

int on_a(int id, json_doc*) {
  return reply_text(id, "r", "a");
}
int on_b(int id, json_doc*) {
  return reply_text(id, "r", "b");
}

// Replies {"n": members, "s": <length of the member s, -1 without>}.
int on_echo(int id, json_doc* body) {
  char* s = get_value(body, "s");
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "n", body->member_count);
  add_integer(&b, "s", s ? static_cast<int>(std::strlen(s)) : -1);
  std::free(s);
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

const std::string kA = "{\"r\": \"a\"}\n";
const std::string kB = "{\"r\": \"b\"}\n";
std::string echoed(int members, int length) {
  return "{\"n\": " + std::to_string(members) + ", \"s\": " + std::to_string(length) + "}\n";
}

// One client, connected and registered as client 0.
class RequestStream : public testutil::RuntimeTest {
 protected:
  RequestStream() : RuntimeTest(port_plan::at(port_plan::kRequestStream)) {}
  void install() override {
    add_handler("GET", "a", on_a);
    add_handler("GET", "b", on_b);
    add_handler("POST", "echo", on_echo);
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = &connect_client();
    // Every test here talks through this client.
    ASSERT_FALSE(HasFailure());
  }

  GameClient* client_ = nullptr;
};

struct stream_row {
  const char* label;
  std::vector<std::string> writes;  // written one after the other
  std::vector<std::string> replies;
  std::string lines;  // standard error expected
};

std::string padded_post(size_t total) {
  // POST echo\n{"s": "xxx"} of total bytes.
  std::string head = "POST echo\n{\"s\": \"";
  std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST_F(RequestStream, EveryRequestOfTheStreamIsServedOnceInOrder) {
  std::string many;
  std::vector<std::string> many_replies;
  for (int k = 0; k < 200; ++k) {
    many += k % 2 ? "GET b\n" : "GET a\n";
    many_replies.push_back(k % 2 ? kB : kA);
  }
  const stream_row rows[] = {
      {"two GETs in one write", {"GET a\nGET b\n"}, {kA, kB}, ""},
      {"two POSTs in one write",
       {"POST echo\n{\"s\": \"x\"}POST echo\n{\"s\": \"yy\"}"},
       {echoed(1, 1), echoed(1, 2)},
       ""},
      {"GET, POST and GET in one write",
       {"GET a\nPOST echo\n{\"s\": \"q\", \"t\": 1}\nGET b"},
       {kA, echoed(2, 1), kB},
       ""},
      {"a POST split in two", {"POST echo\n{\"s\": \"abc", "def\"}"}, {echoed(1, 6)}, ""},
      {"a POST split in its first line", {"POST ec", "ho\n{\"s\": \"ab\"}"}, {echoed(1, 2)}, ""},
      {"a POST's object in a write of its own",
       {"POST echo\n", "{\"s\": \"a\"}"},
       {echoed(1, 1)},
       ""},
      {"split in three, braces in a string",
       {"POST echo\n{\"s\": \"x{{", "}}y\", \"t\"", ": 2}"},
       {echoed(2, 6)},
       ""},
      // The reader ends a string at its first quote; the cut must not.
      {"split inside a string at an escaped quote",
       {"POST echo\n{\"s\": \"a{b}\\", "\"c}d\", \"t\": 1}", "\nGET a\n"},
       {echoed(1, 5), kA},
       ""},
      {"a newline after the object belongs to it",
       {"POST echo\n{}\n", "GET a"},
       {echoed(0, -1), kA},
       ""},
      {"zero bytes end a request", {std::string("GET a\0GET b\0\0", 13)}, {kA, kB}, ""},
      {"200 GETs in one write", {many}, many_replies, ""},
      {"a request of 2047 bytes", {padded_post(2047)}, {echoed(1, 2047 - 19)}, ""},
      {"a POST of 2048 bytes fails, the next is served",
       {padded_post(2048) + "GET a\n"},
       {kA},
       kLine229 + kLine42},
      // Whether a request is overlong must not depend on where the stream
      // is split: here its newline, its 2048th byte, comes in a later read.
      {"a POST of 2048 bytes split after its object fails, the next is served",
       {padded_post(2047), "\nGET a\n"},
       {kA},
       kLine229 + kLine42},
      {"a GET taken as it stands keeps the newline that follows",
       {"GET a", "\nGET b\n"},
       {kA, kB},
       ""},
      {"a GET of 2048 bytes fails, the next is served",
       {"GET " + std::string(2043, 'g') + "\nGET b"},
       {kB},
       kLine237 + kLine42},
      {"an overlong request split in writes is dropped to its end",
       {"POST echo\n{\"s\": \"" + std::string(1500, 'x'), std::string(1500, 'x'), "\"}GET a\n"},
       {kA},
       kLine229 + kLine42},
      {"an overlong GET without newline ends where its bytes end",
       {"GET " + std::string(3000, 'g'), "GET a\n"},
       {kA},
       kLine237 + kLine42},
      {"a bad method ends at its newline", {"DELETE x\nGET a\n"}, {kA}, kLine205 + kLine42},
  };
  for (const stream_row& row : rows) {
    SCOPED_TRACE(row.label);
    size_t mark = capture_->so_far().size();
    for (size_t k = 0; k < row.writes.size(); ++k) {
      if (k > 0) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client_->send_request(row.writes[k]));
    }
    for (const std::string& expected : row.replies) ASSERT_EQ(client_->reply(), expected);
    // A marker: once answered, every line of the row has been written.
    ASSERT_TRUE(client_->send_request("GET b\n"));
    ASSERT_EQ(client_->reply(), kB);
    EXPECT_EQ(capture_->since(mark), row.lines);
  }
  EXPECT_NE(get_client(0), nullptr);
}

TEST_F(RequestStream, UnclosedPostFailsWithinItsTimeAndTheNextIsServed) {
  size_t mark = capture_->so_far().size();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->send_request("POST echo\n{\"s\": \"x\""));
  ASSERT_TRUE(capture_->shows(mark, kLine229 + kLine42, 5s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LE(waited, 3500ms);
  ASSERT_TRUE(client_->send_request("GET a"));
  EXPECT_EQ(client_->reply(), kA);
  EXPECT_EQ(capture_->since(mark), kLine229 + kLine42);
}

TEST_F(RequestStream, PostWithoutItsObjectIsTakenAsItStandsOnceTheWaitIsOver) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->send_request("POST echo\n"));
  EXPECT_EQ(client_->reply(), echoed(0, -1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

// A hostile client's last write: three refused requests, the last one a POST
// of 2048 bytes whose newline is held back by a full send buffer, so that it
// comes in a read of its own. It is the third failure all the same.
TEST_F(RequestStream, ThreeRefusedEndTheClientWhereverTheLastOneIsSplit) {
  size_t mark = capture_->so_far().size();
  std::string overlong_get = "GET a" + std::string(2043, 'g') + "\n";
  ASSERT_TRUE(client_->send_request("GET nosuch\n" + overlong_get + padded_post(2047)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client_->send_request("\n"));
  EXPECT_TRUE(testutil::eventually([] { return get_client(0) == nullptr; }));
  EXPECT_EQ(capture_->since(mark), kLine237 + kLine42 + kLine237 + kLine42 + kLine229 + kLine42);
}

TEST_F(RequestStream, EachPipelinedRequestCountsTowardThreeFailures) {
  size_t mark = capture_->so_far().size();
  // Two failures, a success, then three failures: removed after the last.
  ASSERT_TRUE(client_->send_request("X\nY\nGET a\nX\nY\nZ\n"));
  EXPECT_EQ(client_->reply(), kA);
  EXPECT_TRUE(testutil::eventually([] { return get_client(0) == nullptr; }));
  std::string pair = kLine205 + kLine42;
  EXPECT_EQ(capture_->since(mark), pair + pair + pair + pair + pair);
}

// Departures reach the game as they happen, on the departing client's thread,
// however the client went.
std::atomic<int> removed_id{-1};
std::atomic<int> removals{0};
void on_removed(int id) {
  removed_id = id;
  ++removals;
}

TEST_F(RequestStream, RemovalHandlerHearsOfEachDepartureOnce) {
  set_removal_handler(on_removed);
  removals = 0;
  client_->close_all();
  ASSERT_TRUE(testutil::eventually([] { return removals.load() == 1; }));
  EXPECT_EQ(removed_id.load(), 0);
  // Removed from elsewhere: heard all the same.
  GameClient second;
  ASSERT_TRUE(second.connect(port_));
  ASSERT_TRUE(testutil::eventually([] { return get_client(1) != nullptr; }));
  remove_client(1);
  ASSERT_TRUE(testutil::eventually([] { return removals.load() == 2; }));
  EXPECT_EQ(removed_id.load(), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(removals.load(), 2);
  set_removal_handler(nullptr);
}

// A client removed the moment it is registered, before its thread has begun
// to read (or even to run), is a departure all the same: heard once each.
// Spinning on the registry rather than sleeping catches the window between
// the registration and the thread's start.
TEST_F(RequestStream, RemovalRacingTheStartOfTheClientsThreadIsHeardOnce) {
  set_removal_handler(on_removed);
  removals = 0;
  client_->close_all();
  ASSERT_TRUE(testutil::eventually([] { return removals.load() == 1; }));
  removals = 0;
  constexpr int kClients = 100;
  for (int k = 1; k <= kClients; ++k) {
    GameClient racer;
    ASSERT_TRUE(racer.connect(port_));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (get_client(k) == nullptr && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_NE(get_client(k), nullptr) << "client " << k << " not registered";
    remove_client(k);
  }
  EXPECT_TRUE(testutil::eventually([] { return removals.load() == kClients; }))
      << removals.load() << " of " << kClients << " departures heard";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(removals.load(), kClients);
  set_removal_handler(nullptr);
}

// ---- The cutter alone -------------------------------------------------------

// Cuts text fed in pieces of at most step bytes, serving an open request
// only at the very end, as when nothing more comes; the requests cut.
std::vector<std::string> cut_all(const std::string& text, size_t step) {
  std::vector<std::string> out;
  std::string pending;
  request_cutter cutter;
  auto tail = request_cutter::tail::none;
  size_t fed = 0;
  while (fed < text.size() || !pending.empty()) {
    if (fed < text.size()) {
      size_t n = std::min(step, text.size() - fed);
      pending.append(text, fed, n);
      fed += n;
    }
    for (;;) {
      if (tail != request_cutter::tail::none) {
        size_t n = tail_bytes(pending.data(), pending.size(), &tail);
        out.back().append(pending, 0, n);
        pending.erase(0, n);
      }
      if (pending.empty()) break;
      auto result = cutter.scan(pending.data(), pending.size());
      if (result == request_cutter::result::complete) {
        out.push_back(pending.substr(0, cutter.length()));
        pending.erase(0, cutter.length());
        tail = cutter.open_tail();
        cutter.reset();
        continue;
      }
      if (fed == text.size()) {
        out.push_back(pending);
        pending.clear();
        cutter.reset();
      }
      break;
    }
  }
  return out;
}

TEST(RequestCutter, CutsTheSameRequestsHoweverTheTextIsSplit) {
  struct row {
    std::string text;
    std::vector<std::string> requests;
  };
  const row rows[] = {
      {"GET a\nGET b", {"GET a\n", "GET b"}},
      {"POST x\n{\"a\": {\"b\": \"}\"}} \r\nGET c\n",
       {"POST x\n{\"a\": {\"b\": \"}\"}} \r\n", "GET c\n"}},
      {"POST x\n{\"s\": \"\\\"}\"}GET c", {"POST x\n{\"s\": \"\\\"}\"}", "GET c"}},
      {"POST x\n\n {}\nPOST y\n", {"POST x\n\n {}\n", "POST y\n"}},
      {"POST x\nnot json\nGET c", {"POST x\nnot json\n", "GET c"}},
      {std::string("GET a\0\0GET b", 12), {std::string("GET a\0\0", 7), "GET b"}},
      {std::string("POST x\n{\0}", 10), {std::string("POST x\n{\0", 9), "}"}},
      {"\nGET a", {"\n", "GET a"}},
      {"POST x\n{\"a\": 1", {"POST x\n{\"a\": 1"}},
  };
  for (const row& r : rows) {
    for (size_t step = 1; step <= r.text.size(); ++step) {
      SCOPED_TRACE(testing::PrintToString(r.text) + " in pieces of " + std::to_string(step));
      EXPECT_EQ(cut_all(r.text, step), r.requests);
    }
  }
}

TEST(RequestCutter, APostWaitsForItsObject) {
  struct row {
    const char* text;
    request_cutter::result result;
  };
  const row rows[] = {
      {"GET a", request_cutter::result::open},
      {"POST x", request_cutter::result::expecting},
      {"POST x\n", request_cutter::result::expecting},
      {"POST x\n  \r\n", request_cutter::result::expecting},
      {"POST x\nnot json", request_cutter::result::open},
      {"POST x\n{\"a\": \"}", request_cutter::result::incomplete},
      {"POST x\n{\"a\": {}", request_cutter::result::incomplete},
      {"POST x\n{}", request_cutter::result::complete},
  };
  for (const row& r : rows) {
    request_cutter cutter;
    EXPECT_EQ(cutter.scan(r.text, std::strlen(r.text)), r.result) << r.text;
  }
}

}  // namespace
