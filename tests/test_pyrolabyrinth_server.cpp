// The game server end to end over loopback: discovery, the acceptor and its
// client threads, request dispatch, replies, notifications and every
// diagnostic line, with real client sockets on 127.0.0.1.
//
// Test labels: concurrency
#include "game/connection.h"
#include "game/output_queue.h"
#include "game/protocol.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port_plan.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

using testutil::DatagramPeer;
using testutil::eventually;
using testutil::GameClient;
using testutil::read_n;
using testutil::read_to_end;

// This file's own ports, below those of the other test files.
const int kPortLow = port_plan::at(port_plan::kPyrolabyrinthServer).low;
const int kPortHigh = port_plan::at(port_plan::kPyrolabyrinthServer).high;

// ---- Diagnostic lines -----------------------------------------------------

std::string line(int n, const std::string& message) {
  return testutil::diag_text("pyrolabyrinth_server", n, message);
}
std::string transport_line(int n, const std::string& message, int code) {
  return line(n, message + " : " + serrlib[code]);
}
std::string tcp_line(int n, const std::string& message, int errnum) {
  return testutil::diag_errno("server_tcp", n, message, errnum);
}

const std::string kLine42 = line(42, "Erreur lors de la reception d'une requete du client");
const std::string kLine205 = line(205, "Methode incorrect");
const std::string kLine214 = line(214, "Aucune ressource demandée");
const std::string kLine223 = line(223, "Absence de parametre en POST");
const std::string kLine229 = line(229, "Impossible de parser le JSON");
const std::string kLine237 = line(237, "Impossible d'executer le callback");
const std::string kLine254 = line(254, "Le client n'existe pas");
const std::string kLine286 = line(286, "Impossible de notifier le client");
const std::string kLine170 = transport_line(170, "Impossible de bind les serveurs TCP", 2);

void send_text(int fd, const std::string& text) {
  ASSERT_TRUE(testutil::send_all(fd, text));
}

// ---- Handlers -------------------------------------------------------------

struct call {
  std::string tag;
  int client_id;
  bool has_body;
  int members;
  std::string first_key;
};

std::mutex calls_mutex;
std::condition_variable calls_cv;
std::vector<call> calls;
bool released = false;  // set by the release handler, awaited by block

int record(const char* tag, int client_id, json_doc* body, int result) {
  call c{tag, client_id, body != nullptr, body ? body->member_count : -1, ""};
  if (body && body->member_count > 0) {
    char* key = key_index(body, 0);
    c.first_key = key;
    free(key);
  }
  std::lock_guard<std::mutex> g(calls_mutex);
  calls.push_back(c);
  calls_cv.notify_all();
  return result;
}

size_t call_count() {
  std::lock_guard<std::mutex> g(calls_mutex);
  return calls.size();
}

bool wait_calls(size_t n) {
  std::unique_lock<std::mutex> g(calls_mutex);
  return calls_cv.wait_for(g, 5s, [&] { return calls.size() >= n; });
}

call call_at(size_t k) {
  std::lock_guard<std::mutex> g(calls_mutex);
  return calls.at(k);
}

int h_scores(int id, json_doc* body) {
  return record("scores", id, body, 1);
}
int h_zero(int id, json_doc* body) {
  return record("zero", id, body, 0);
}
int h_fail(int id, json_doc* body) {
  return record("fail", id, body, -1);
}
int h_mark(int id, json_doc* body) {
  return record("mark", id, body, 1);
}
int h_old(int id, json_doc* body) {
  return record("old", id, body, 1);
}
int h_move(int id, json_doc* body) {
  return record("move", id, body, 1);
}
int h_lower(int id, json_doc* body) {
  return record("lower", id, body, 1);
}
// Removes its own client, as a game that turns a player out would.
int h_kick(int id, json_doc* body) {
  remove_client(id);
  return record("kick", id, body, 1);
}

// Replies with the members code (from the body) and etat "ok".
int h_reply(int id, json_doc* body) {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "code", get_integer(body, "code"));
  add_string(&b, "etat", "ok");
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return record("reply", id, body, sent == 1 ? 1 : -1);
}

// Waits, bounded, for the release handler of another client.
int h_block(int id, json_doc* body) {
  bool ok;
  {
    std::unique_lock<std::mutex> g(calls_mutex);
    ok = calls_cv.wait_for(g, 5s, [] { return released; });
  }
  return record(ok ? "block released" : "block timed out", id, body, 1);
}

// Recorded before the release, so that the blocked handler always comes after.
int h_release(int id, json_doc* body) {
  int result = record("release", id, body, 1);
  {
    std::lock_guard<std::mutex> g(calls_mutex);
    released = true;
  }
  calls_cv.notify_all();
  return result;
}

void install_handlers() {
  add_handler("GET", "scores", h_scores);
  add_handler("GET", "zero", h_zero);
  add_handler("GET", "fail", h_fail);
  add_handler("GET", "mark", h_mark);
  add_handler("GET", "block", h_block);
  add_handler("GET", "release", h_release);
  add_handler("POST", "move", h_old);
  add_handler("POST", "move", h_move);  // replaces h_old
  add_handler("POST", "reply", h_reply);
  add_handler("GET", "kick", h_kick);
  // Registered nowhere: the method texts are exact.
  add_handler("get", "lower", h_lower);
  add_handler("PUT", "lower", h_lower);
  add_handler("post", "lower", h_lower);
  std::lock_guard<std::mutex> g(calls_mutex);
  calls.clear();
  released = false;
}

json_builder code_etat() {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "code", 200);
  add_string(&b, "etat", "ok");
  return b;
}
const std::string kCodeEtat = "{\"code\": 200, \"etat\": \"ok\"}";
const std::string kPostTest =
    "POST test\n" + kCodeEtat + "\n";  // code_etat() notified as POST test

// Replies an empty object to client 0 and reads it on c, its connection: the
// reply, or "<not sent>".
std::string empty_reply(GameClient& c) {
  json_builder empty;
  ini_encoder(&empty);
  return send_client(0, &empty) == 1 ? read_n(c.request, 3) : "<not sent>";
}

// ---- Fixture: a TCP server of its own, stderr captured --------------------

class ServerTest : public testutil::RuntimeTest {
 protected:
  ServerTest() : RuntimeTest(port_plan::at(port_plan::kPyrolabyrinthServer)) {}
  void install() override { install_handlers(); }

  // Connects a client and waits until its thread serves it, so that removing
  // it cannot come before its thread has looked it up.
  GameClient& started_client() {
    GameClient& c = connect_client();
    succeed_once(c);
    return c;
  }

  // Sends a request that fails and waits for its line 42.
  void fail_once(GameClient& c) {
    size_t mark = capture_->so_far().size();
    send_text(c.request, "DELETE x");
    ASSERT_TRUE(capture_->shows(mark, kLine42));
  }

  // Sends GET scores from c and waits for its handler: the client id the
  // handler was given, or -1 when it was not called.
  int served_id(GameClient& c) {
    size_t n = call_count();
    send_text(c.request, "GET scores");
    return wait_calls(n + 1) ? call_at(n).client_id : -1;
  }

  // Sends a request that succeeds and waits for its handler.
  void succeed_once(GameClient& c) {
    size_t n = call_count();
    send_text(c.request, "GET mark");
    ASSERT_TRUE(wait_calls(n + 1));
  }
};

// ---- Request format and dispatch ------------------------------------------

struct request_row {
  const char* label;
  std::string bytes;
  const char* tag;    // handler expected, or null when none is called
  bool has_body;      // for a called handler
  int members;        // body members, -1 without a body
  std::string lines;  // stderr expected for the request
};

TEST_F(ServerTest, DispatchesEveryRequestForm) {
  const request_row rows[] = {
      {"GET without newline", "GET scores", "scores", false, -1, ""},
      {"GET with its newline", "GET scores\n", "scores", false, -1, ""},
      {"GET ends at a zero byte", std::string("GET scores\0", 11), "scores", false, -1, ""},
      {"G and any three bytes", "Gxyzscores", "scores", false, -1, ""},
      {"POST with one member", "POST move\n{\"x\": 1}", "move", true, 1, ""},
      {"POST with an empty body", "POST move\n", "move", true, 0, ""},
      {"POST body ends at a zero byte", std::string("POST move\n{}\0", 13), "move", true, 0, ""},
      {"handler result 0 counts as handled", "GET zero", "zero", false, -1, ""},
      {"handler result -1", "GET fail", "fail", false, -1, kLine237 + kLine42},
      {"unknown method letter", "DELETE x", nullptr, false, -1, kLine205 + kLine42},
      {"lower-case method letter", "get scores", nullptr, false, -1, kLine205 + kLine42},
      {"empty name before newline", "GET \n", nullptr, false, -1, kLine214 + kLine42},
      {"text ends before the name", "GET", nullptr, false, -1, kLine214 + kLine42},
      {"P with a short word", "PUT x", nullptr, false, -1, kLine214 + kLine42},
      {"POST without newline", "POST move", nullptr, false, -1, kLine223 + kLine42},
      {"POST body refused", "POST move\n{\"a\": null}", nullptr, false, -1, kLine229 + kLine42},
      {"unregistered name", "GET nothing", nullptr, false, -1, kLine237 + kLine42},
      {"name with a carriage return", "GET scores\r\n", nullptr, false, -1, kLine237 + kLine42},
      {"prefix of a name", "GET score", nullptr, false, -1, kLine237 + kLine42},
      {"GET name only in post", "GET move", nullptr, false, -1, kLine237 + kLine42},
      {"lower-case add_handler method", "GET lower", nullptr, false, -1, kLine237 + kLine42},
      {"other add_handler methods", "POST lower\n{}", nullptr, false, -1, kLine237 + kLine42},
  };
  GameClient& c = connect_client();
  for (const request_row& row : rows) {
    SCOPED_TRACE(row.label);
    size_t mark = capture_->so_far().size();
    size_t before = call_count();
    send_text(c.request, row.bytes);
    if (row.tag) {
      ASSERT_TRUE(wait_calls(before + 1));
    } else {
      ASSERT_TRUE(capture_->shows(mark, kLine42));
    }
    // A marker request after it: once it is handled, every line of the row
    // has been written, and the failure count is back to 0.
    size_t after = call_count();
    send_text(c.request, "GET mark");
    ASSERT_TRUE(wait_calls(after + 1));
    EXPECT_EQ(capture_->since(mark), row.lines);
    ASSERT_EQ(call_count(), before + (row.tag ? 2u : 1u));
    if (row.tag) {
      call got = call_at(before);
      EXPECT_EQ(got.tag, row.tag);
      EXPECT_EQ(got.client_id, 0);
      EXPECT_EQ(got.has_body, row.has_body);
      EXPECT_EQ(got.members, row.members);
    }
    EXPECT_EQ(call_at(call_count() - 1).tag, "mark");
  }
  EXPECT_NE(get_client(0), nullptr);
}

TEST_F(ServerTest, PostBodyReachesTheHandler) {
  GameClient& c = connect_client();
  send_text(c.request, "POST move\n{\"dx\": -1, \"dy\": 2}");
  ASSERT_TRUE(wait_calls(1));
  call got = call_at(0);
  EXPECT_EQ(got.tag, "move");
  EXPECT_EQ(got.members, 2);
  EXPECT_EQ(got.first_key, "dx");
}

TEST_F(ServerTest, TwoClientsAreServedAtOnceWithIds0And1) {
  GameClient& first = connect_client();
  GameClient& second = connect_client();
  ASSERT_NE(get_client(0), nullptr);
  ASSERT_NE(get_client(1), nullptr);
  EXPECT_EQ(get_client(0)->id, 0);
  EXPECT_EQ(get_client(1)->id, 1);
  // The first client's handler waits for the second client's request, which
  // only its own thread can serve.
  send_text(first.request, "GET block");
  send_text(second.request, "GET release");
  ASSERT_TRUE(wait_calls(2));
  call release = call_at(0);
  call block = call_at(1);
  EXPECT_EQ(release.tag, "release");
  EXPECT_EQ(release.client_id, 1);
  EXPECT_EQ(block.tag, "block released");
  EXPECT_EQ(block.client_id, 0);
}

// ---- Failed requests and removal ------------------------------------------

TEST_F(ServerTest, ThreeFailuresInARowRemoveTheClient) {
  GameClient& c = connect_client();
  fail_once(c);
  fail_once(c);
  succeed_once(c);
  fail_once(c);
  fail_once(c);
  // Two in a row after a success: still registered and still served.
  EXPECT_NE(get_client(0), nullptr);
  succeed_once(c);
  fail_once(c);
  fail_once(c);
  size_t mark = capture_->so_far().size();
  send_text(c.request, "DELETE x");
  EXPECT_TRUE(eventually([] { return get_client(0) == nullptr; }));
  EXPECT_TRUE(capture_->shows(mark, kLine42));
  // Removal closes both connections.
  EXPECT_EQ(read_to_end(c.request), "");
  EXPECT_EQ(read_to_end(c.notification), "");
  EXPECT_EQ(get_number_client(), 1);
}

TEST_F(ServerTest, ClosedRequestConnectionRemovesOnlyThatClient) {
  GameClient& leaving = connect_client();
  GameClient& staying = connect_client();
  size_t mark = capture_->so_far().size();
  close(leaving.request);
  leaving.request = -1;
  ASSERT_TRUE(eventually([] { return get_client(0) == nullptr; }));
  EXPECT_EQ(capture_->since(mark), kLine205 + kLine42 + kLine205 + kLine42 + kLine205 + kLine42);
  EXPECT_EQ(read_to_end(leaving.notification), "");
  EXPECT_NE(get_client(1), nullptr);
  EXPECT_EQ(served_id(staying), 1);
}

TEST_F(ServerTest, ResetRequestConnectionReportsTheReceiveFailure) {
  GameClient& c = connect_client();
  size_t mark = capture_->so_far().size();
  testutil::reset_on_close(c.request);
  close(c.request);
  c.request = -1;
  ASSERT_TRUE(eventually([] { return get_client(0) == nullptr; }));
  EXPECT_EQ(capture_->since(mark),
            tcp_line(66, "Impossible de récupèrer les données ", ECONNRESET) +
                transport_line(191, "Impossible de recevoire les données du client", 4) + kLine42 +
                kLine205 + kLine42 + kLine205 + kLine42);
}

// Requests that came in the same bytes as the one whose handler removed the
// client are not served: the client is gone, and no handler is called for it
// any more.
TEST_F(ServerTest, NoRequestIsServedOnceTheClientIsRemoved) {
  struct row {
    const char* label;
    std::string bytes;
  };
  const row rows[] = {
      {"GET lines behind", "GET kick\nGET mark\nGET scores\n"},
      {"a POST behind", "GET kick\nPOST move\n{\"a\": 1}\n"},
      {"a GET without its newline behind", "GET kick\nGET mark"},
  };
  set_removal_handler([](int gone) { record("gone", gone, nullptr, 1); });
  struct unset {
    ~unset() { set_removal_handler(nullptr); }
  } unset_at_end;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const int id = get_number_client();
    GameClient& c = started_client();
    size_t before = call_count();
    send_text(c.request, r.bytes);
    // The removal handler comes last on the client's thread, once it is
    // done with the bytes: what was served before it is all it served.
    ASSERT_TRUE(wait_calls(before + 2));
    EXPECT_EQ(call_at(before).tag, "kick");
    EXPECT_EQ(call_at(before + 1).tag, "gone");
    EXPECT_EQ(call_at(before + 1).client_id, id);
    EXPECT_EQ(get_client(id), nullptr);
    EXPECT_EQ(read_to_end(c.request), "");
  }
}

TEST_F(ServerTest, RemovedClientLeavesTheAcceptorListening) {
  started_client();
  remove_client(0);
  EXPECT_EQ(get_client(0), nullptr);
  GameClient& next = connect_client();
  EXPECT_NE(get_client(1), nullptr);
  EXPECT_EQ(served_id(next), 1);
}

TEST(ClientThread, EndsAtOnceWithoutItsClient) {
  testutil::FdCapture capture(2);
  EXPECT_EQ(client_thread(reinterpret_cast<void*>(static_cast<intptr_t>(99999))), nullptr);
  EXPECT_EQ(receive_client(nullptr), 0);
  EXPECT_EQ(capture.release(), line(36, "Le client n'existe pas"));
}

// ---- Replies --------------------------------------------------------------

TEST_F(ServerTest, HandlerReplyIsTheJsonTextAndANewline) {
  GameClient& c = connect_client();
  send_text(c.request, "POST reply\n{\"code\": 200}");
  EXPECT_EQ(read_n(c.request, kCodeEtat.size() + 1), kCodeEtat + "\n");
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(call_at(0).tag, "reply");
}

TEST_F(ServerTest, SendClientWritesTheSameBytesEachTime) {
  GameClient& c = connect_client();
  json_builder b = code_etat();
  EXPECT_EQ(send_client(0, &b), 1);
  EXPECT_EQ(send_client(0, &b), 1);
  EXPECT_EQ(read_n(c.request, 2 * (kCodeEtat.size() + 1)), kCodeEtat + "\n" + kCodeEtat + "\n");
  EXPECT_EQ(empty_reply(c), "{}\n");
  clean_json_encoder(&b);
}

TEST_F(ServerTest, SendClientToAMissingClientSendsNothing) {
  GameClient& c = connect_client();
  started_client();
  remove_client(1);
  json_builder b = code_etat();
  for (int missing : {1, 2, -1, 1000}) {
    SCOPED_TRACE(missing);
    size_t mark = capture_->so_far().size();
    EXPECT_EQ(send_client(missing, &b), 0);
    EXPECT_EQ(capture_->since(mark), kLine254);
  }
  // Nothing reached client 0 before this reply.
  EXPECT_EQ(empty_reply(c), "{}\n");
  clean_json_encoder(&b);
}

// ---- Notifications --------------------------------------------------------

TEST_F(ServerTest, NotificationIsMethodResourceAndJsonLines) {
  GameClient& c = connect_client();
  json_builder b = code_etat();
  EXPECT_EQ(notify_client(get_client(0), "POST", "test", &b), 1);
  EXPECT_EQ(read_n(c.notification, kPostTest.size()), kPostTest);
  // A member text holding a newline goes out unchanged.
  json_builder raw;
  ini_encoder(&raw);
  add_value(&raw, "\"test\": \"aze\nrty\"");
  EXPECT_EQ(notify_client(get_client(0), "GET", "board", &raw), 1);
  const std::string expected = "GET board\n{\"test\": \"aze\nrty\"}\n";
  EXPECT_EQ(read_n(c.notification, expected.size()), expected);
  clean_json_encoder(&raw);
  clean_json_encoder(&b);
}

TEST_F(ServerTest, NotifyClientRefusesAMissingOrRemovedClient) {
  started_client();
  client* held = client_acquire(0);
  json_builder b = code_etat();
  size_t mark = capture_->so_far().size();
  EXPECT_EQ(notify_client(nullptr, "POST", "test", &b), 0);
  EXPECT_EQ(capture_->since(mark), kLine286);
  remove_client(0);
  mark = capture_->so_far().size();
  // A held record is still readable; its connections are closed.
  EXPECT_EQ(held->id, 0);
  EXPECT_EQ(notify_client(held, "POST", "test", &b), 0);
  EXPECT_EQ(capture_->since(mark), kLine286);
  client_release(held);
  clean_json_encoder(&b);
}

TEST_F(ServerTest, NotifyAllWithoutClientsSendsNothing) {
  json_builder b = code_etat();
  size_t mark = capture_->so_far().size();
  EXPECT_EQ(notify_all("POST", "test", &b), 1);
  started_client();
  remove_client(0);
  EXPECT_EQ(notify_all("POST", "test", &b), 1);
  EXPECT_EQ(capture_->since(mark), "");
  clean_json_encoder(&b);
}

TEST_F(ServerTest, NotifyAllPassesOverRemovedClients) {
  GameClient& c0 = connect_client();
  GameClient& c1 = started_client();
  GameClient& c2 = connect_client();
  remove_client(1);
  json_builder b = code_etat();
  size_t mark = capture_->so_far().size();
  EXPECT_EQ(notify_all("POST", "test", &b), 1);
  EXPECT_EQ(read_n(c0.notification, kPostTest.size()), kPostTest);
  EXPECT_EQ(read_n(c2.notification, kPostTest.size()), kPostTest);
  EXPECT_EQ(read_to_end(c1.notification), "");
  EXPECT_EQ(capture_->since(mark), "");
  clean_json_encoder(&b);
}

class NotifyAllFailures : public ServerTest {
 protected:
  // Makes the next notification to client id fail while its peer is still
  // there: the server's own side of the connection is shut for writing (a
  // peer that closes or resets it is removed by the runtime before any
  // notification, as its end tells that the client has gone).
  void kill_notification(int id) {
    client* c = get_client(id);
    ASSERT_NE(c, nullptr);
    shutdown(c->notification->conn_fd, SHUT_WR);
  }
};

TEST_F(NotifyAllFailures, EveryClientIsNotifiedAfterAFailure) {
  struct row {
    const char* label;
    std::vector<int> dead;
    std::vector<int> alive;
  };
  const row rows[] = {
      {"first client fails", {0}, {1, 2}},
      {"first and last fail", {0, 2}, {1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<GameClient*> cs;
    int base = get_number_client();
    for (int k = 0; k < 3; ++k) cs.push_back(&started_client());
    for (int k : r.dead) kill_notification(base + k);
    json_builder b = code_etat();
    size_t mark = capture_->so_far().size();
    EXPECT_EQ(notify_all("POST", "test", &b), 0);
    for (int k : r.alive) EXPECT_EQ(read_n(cs[k]->notification, kPostTest.size()), kPostTest);
    // One line of the send operation and one line 286 for each failure.
    std::string lines = capture_->since(mark);
    size_t count = 0;
    for (size_t at = lines.find(kLine286); at != std::string::npos;
         at = lines.find(kLine286, at + 1))
      ++count;
    EXPECT_EQ(count, r.dead.size());
    EXPECT_EQ(lines.find("Erreur dans le fichier server_tcp ligne 78, "), 0u) << lines;
    // A failed connection costs its client its place; the others stay.
    for (int k = 0; k < 3; ++k) {
      bool dead = std::find(r.dead.begin(), r.dead.end(), k) != r.dead.end();
      EXPECT_EQ(get_client(base + k) == nullptr, dead) << k;
    }
    // A later notification passes over the removed clients without a line.
    mark = capture_->so_far().size();
    EXPECT_EQ(notify_all("POST", "test", &b), 1);
    EXPECT_EQ(capture_->since(mark), "");
    for (int k : r.alive) EXPECT_EQ(read_n(cs[k]->notification, kPostTest.size()), kPostTest);
    for (int k = 0; k < 3; ++k) remove_client(base + k);
    clean_json_encoder(&b);
  }
}

TEST_F(ServerTest, PeerThatStopsReadingIsRemovedPastItsQueueLimit) {
  GameClient& c = connect_client();
  int small = 4096;
  setsockopt(c.notification, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  json_builder b;
  ini_encoder(&b);
  add_string(&b, "fill", std::string(1000, 'x').c_str());
  size_t mark = capture_->so_far().size();
  // Nothing waits: every send is written or queued at once until the queue
  // passes its hard limit; that send fails and the client goes.
  const int kLimit = 100000;
  int sent = 0;
  while (sent < kLimit && notify_client(get_client(0), "POST", "fill", &b) == 1) ++sent;
  EXPECT_LT(sent, kLimit);
  EXPECT_GT(static_cast<size_t>(sent) * 1000, kHardQueueBytes);
  EXPECT_EQ(capture_->since(mark), kLine286);
  EXPECT_EQ(get_client(0), nullptr);
  EXPECT_EQ(send_client(0, &b), 0);
  clean_json_encoder(&b);
}

// ---- Launch failures -------------------------------------------------------

TEST(TcpLaunch, FailsOnPortsInUseAndLeavesNothingListening) {
  struct row {
    const char* label;
    int taken;  // offset from p of the port held by another socket
  };
  const row rows[] = {{"request port in use", 0}, {"notification port in use", 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    int p = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
    ASSERT_GT(p, 0);
    testutil::Fd holder = testutil::bound_socket(SOCK_STREAM, p + r.taken, INADDR_ANY);
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(listen(holder.get(), 4), 0);
    testutil::FdCapture capture(2);
    EXPECT_EQ(launch_tcp_server(p), 0);
    EXPECT_EQ(capture.release(),
              tcp_line(31, "Impossible de bind la socket ", EADDRINUSE) + kLine170);
    holder.reset();
    // Neither port is left listening.
    EXPECT_TRUE(testutil::bindable(SOCK_STREAM, p));
    EXPECT_TRUE(testutil::bindable(SOCK_STREAM, p + 1));
  }
}

TEST(TcpLaunch, RefusesAPairThatIsNotTwoPorts) {
  for (int p : {65535, 0, -1, 70000}) {
    SCOPED_TRACE(p);
    testutil::FdCapture capture(2);
    EXPECT_EQ(launch_tcp_server(p), 0);
    EXPECT_EQ(capture.release(), kLine170);
  }
}

// ---- Discovery ------------------------------------------------------------

constexpr char kProbe[] = "looking for pyrolabyrinth servers";
constexpr char kAnswer[] = "i'm a pyrolabyrinth server";

const std::vector<std::string> kNothing;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_unique<testutil::FdCapture>(2);
    port_ = testutil::free_ports(SOCK_DGRAM, 1, kPortLow, kPortHigh);
    ASSERT_GT(port_, 0);
    ASSERT_EQ(launch_udp_server(port_), 1);
  }
  void TearDown() override { EXPECT_EQ(capture_->release(), ""); }

  std::unique_ptr<testutil::FdCapture> capture_;
  int port_ = -1;
};

TEST_F(DiscoveryTest, AnswersExactlyTheProbeText) {
  const std::string probe = kProbe;
  struct row {
    const char* label;
    std::string bytes;
    int answers;
  };
  const row rows[] = {
      {"the probe", probe, 1},
      {"the probe and a zero byte", probe + std::string(1, '\0'), 1},
      {"the probe, a zero byte and more", probe + std::string(1, '\0') + "more bytes", 1},
      {"the probe and a newline", probe + "\n", 0},
      {"the probe and one more byte", probe + "s", 0},
      {"empty datagram", "", 0},
      {"a zero byte first", std::string("\0looking", 8), 0},
      {"leading words only", "looking for", 0},
      {"all but the last byte", probe.substr(0, 32), 0},
      {"capital first letter", "Looking for pyrolabyrinth servers", 0},
  };
  DatagramPeer s;
  DatagramPeer witness;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(s.send_to(port_, r.bytes));
    // Datagrams are handled in order: once the witness is answered, any
    // answer to the row is already queued.
    ASSERT_TRUE(witness.send_to(port_, probe));
    ASSERT_EQ(witness.receive(), kAnswer);
    const std::vector<std::string> answers = s.take_queued();
    for (const std::string& answer : answers) EXPECT_EQ(answer, kAnswer);
    EXPECT_EQ(static_cast<int>(answers.size()), r.answers);
  }
}

TEST_F(DiscoveryTest, AnswersEachSenderAtItsOwnAddress) {
  DatagramPeer a;
  DatagramPeer b;
  ASSERT_TRUE(a.send_to(port_, kProbe));
  ASSERT_TRUE(b.send_to(port_, kProbe));
  sockaddr_in from{};
  EXPECT_EQ(a.receive(nullptr, &from), kAnswer);
  EXPECT_EQ(ntohs(from.sin_port), port_);
  EXPECT_EQ(b.receive(nullptr, &from), kAnswer);
  EXPECT_EQ(ntohs(from.sin_port), port_);
  EXPECT_EQ(a.take_queued(), kNothing);
  EXPECT_EQ(b.take_queued(), kNothing);
}

// The second probe, answered with the game server's description: what it
// takes, what it answers, and that the plain probe stays as it was.
TEST_F(DiscoveryTest, TheInfoProbeIsAnsweredWithTheDescription) {
  const std::string info_probe = "looking for pyrolabyrinth games";
  DatagramPeer s;
  DatagramPeer witness;
  // The datagrams that bytes bring back, once a plain probe sent after them is answered.
  auto answers_to = [&](const std::string& bytes) {
    EXPECT_TRUE(s.send_to(port_, bytes));
    EXPECT_TRUE(witness.send_to(port_, kProbe));
    EXPECT_EQ(witness.receive(), kAnswer);
    return s.take_queued();
  };
  // Nothing is described yet: the info probe goes unanswered.
  EXPECT_EQ(answers_to(info_probe), kNothing);

  const std::string info = "{\"name\": \"hall\", \"port\": 7777}";
  EXPECT_EQ(set_discovery_info(info.c_str()), 1);
  struct row {
    const char* label;
    std::string bytes;
    std::vector<std::string> answers;
  };
  const row rows[] = {
      {"the info probe", info_probe, {info}},
      {"the info probe and a zero byte", info_probe + std::string(1, '\0') + "more", {info}},
      {"the info probe and a newline", info_probe + "\n", {}},
      {"a leading part of it", info_probe.substr(0, 30), {}},
      {"the plain probe: its answer, never the description", kProbe, {kAnswer}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(answers_to(r.bytes), r.answers);
  }

  // Bounded to one datagram: the longest is answered whole, a longer one refused.
  const std::string longest =
      "{\"a\": \"" + std::string(pyrolabyrinth::protocol::max_info_answer - 9, 'x') + "\"}";
  ASSERT_EQ(longest.size(), pyrolabyrinth::protocol::max_info_answer);
  EXPECT_EQ(set_discovery_info(longest.c_str()), 1);
  EXPECT_EQ(answers_to(info_probe), std::vector<std::string>{longest});
  EXPECT_EQ(set_discovery_info((longest + " ").c_str()), 0);
  EXPECT_EQ(set_discovery_info(nullptr), 0);
  EXPECT_EQ(answers_to(info_probe), std::vector<std::string>{longest});  // as it was

  // An empty text stops the answers again.
  EXPECT_EQ(set_discovery_info(""), 1);
  EXPECT_EQ(answers_to(info_probe), kNothing);
}

TEST(UdpLaunch, FailsOnAPortInUse) {
  int p = testutil::free_ports(SOCK_DGRAM, 1, kPortLow, kPortHigh);
  ASSERT_GT(p, 0);
  testutil::Fd holder = testutil::bound_socket(SOCK_DGRAM, p, INADDR_ANY);
  ASSERT_GE(holder.get(), 0);
  testutil::FdCapture capture(2);
  EXPECT_EQ(launch_udp_server(p), 0);
  EXPECT_EQ(capture.release(),
            testutil::diag_errno("server_udp", 31, "Impossible de bind la socket ", EADDRINUSE) +
                transport_line(146, "Impossible de bind le serveur UDP", 2));
}

}  // namespace
