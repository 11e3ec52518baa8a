// The web front as a browser meets it, without a browser: a labyrinth game
// server and the web front as processes on loopback, WebSocket sessions from
// Beast's client and plain HTTP over bare sockets.
//
// Test labels: concurrency
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "web/game_link.h"
#include "web/static_files.h"
#include "web/web_server.h"
#include "web_fixture.h"

namespace {

using labyrinth_test::GameServer;
using labyrinth_test::Maps;
using web_test::WebFront;
using web_test::WsClient;
using namespace std::chrono_literals;

// A folder of page files with a link that leads out of it and one that stays in.
struct Page {
  testutil::TempDir dir;
  Page() {
    std::filesystem::create_directories(dir / "www/sub");
    testutil::write_file(dir / "www/index.html", "<!doctype html><title>page</title>\n");
    testutil::write_file(dir / "www/sub/app.js", "'use strict';\n");
    testutil::write_file(dir / "secret.txt", "not for the web\n");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "www/out.txt");
    std::filesystem::create_symlink(dir.path(), dir / "www/up");
    std::filesystem::create_symlink(dir / "www/sub/app.js", dir / "www/in.js");
  }
  std::string www() const { return dir / "www"; }
};

// A game with two small levels, the web front before it, and a page folder.
struct Site {
  Maps maps;
  Page page;
  std::unique_ptr<GameServer> game;
  std::unique_ptr<WebFront> web;
  // extra: the web front's options; game_extra: the game server's.
  explicit Site(std::vector<std::string> extra = {}, std::vector<std::string> game_extra = {}) {
    maps.add("line", "S E\n");
    maps.add("box", "#####\n#S  #\n#  E#\n#####\n");
    game = std::make_unique<GameServer>(maps.path(), game_extra);
    if (game->up()) web = std::make_unique<WebFront>(game->port(), page.www(), std::move(extra));
  }
  bool up() const { return web && web->up(); }
  std::string why() { return game->up() ? web->process().err() : game->process().err(); }

  // Joins session c to the level "line" as name, its reply taken.
  static bool join_line(WsClient& c, const std::string& name) {
    return c.send("POST join\n{\"level\": \"line\", \"name\": \"" + name + "\"}") &&
           c.next().has_value();
  }

  // A WebSocket session opened as the page does.
  std::unique_ptr<WsClient> session() {
    auto c = std::make_unique<WsClient>();
    if (c->open(web->port(), web->origin())) return nullptr;
    return c;
  }
};

// One plain HTTP exchange: what came back up to the server's close (or the bound).
std::string http_exchange(int port, const std::string& request,
                          std::chrono::milliseconds limit = 3s) {
  testutil::Fd fd(testutil::connect_to(port, 1s));
  if (fd.get() < 0 || !testutil::send_all(fd.get(), request)) return "<no connection>";
  return testutil::read_to_end(fd.get(), limit);
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The responses in what a server sent: status line and body each, read by
// their Content-Length; the first `heads` answer HEAD requests and have no
// body. Stops at a 101 (the rest is another protocol) or where the text is no
// response; `rest` receives what is left.
struct http_reply {
  std::string status, body;
  long length = -1;  // the Content-Length, -1 when none
};
std::vector<http_reply> split_responses(std::string text, int heads, std::string& rest) {
  std::vector<http_reply> out;
  while (!text.empty()) {
    std::size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) break;
    http_reply r;
    std::string head = text.substr(0, end + 2);
    r.status = head.substr(0, head.find("\r\n"));
    std::size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos) r.length = std::atol(head.c_str() + at + 18);
    std::size_t body = static_cast<int>(out.size()) < heads || r.length < 0 ? 0 : r.length;
    r.body = text.substr(end + 4, body);
    text.erase(0, std::min(text.size(), end + 4 + body));
    out.push_back(r);
    if (r.status.find(" 101 ") != std::string::npos) break;
  }
  rest = text;
  return out;
}

// A game server's two listening sockets, on a free pair of ports, that the
// test accepts (or not) itself; backlog as listen takes it.
struct FakeGame {
  int port = -1;
  testutil::Fd requests, notes;
  explicit FakeGame(int backlog = 8) {
    for (int tries = 0; tries < 20 && port < 0; ++tries) {
      int p =
          testutil::free_ports(SOCK_STREAM, 2, labyrinth_test::kPortLow, labyrinth_test::kPortHigh);
      requests = testutil::bound_socket(SOCK_STREAM, p);
      notes = testutil::bound_socket(SOCK_STREAM, p + 1);
      if (requests.get() >= 0 && notes.get() >= 0 && listen(requests.get(), backlog) == 0 &&
          listen(notes.get(), backlog) == 0)
        port = p;
    }
  }
  // The next connection to listener, waited for at most limit.
  static testutil::Fd take(const testutil::Fd& listener, int limit_ms = 5000) {
    if (!testutil::readable(listener.get(), limit_ms)) return testutil::Fd();
    return testutil::Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// A WebSocket frame as a browser sends it: final, masked.
std::string masked_frame(int opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

TEST(WebBridge, SplitsRequestsAsTheClientLibrarySendsThem) {
  struct row {
    std::string text;
    bool ok, is_post;
    std::string resource, body;
  } rows[] = {
      {"GET levels", true, false, "levels", ""},
      {"GET levels\nignored", true, false, "levels", ""},
      {"POST move\n{\"dir\": \"up\"}", true, true, "move", "{\"dir\": \"up\"}"},
      {"POST leave\n{}", true, true, "leave", "{}"},
      {"POST leave\n", false, true, "", ""},     // the library sends one object, no less
      {"POST move\n{}{}", false, true, "", ""},  // nor more
      {"POST move", false, true, "", ""},        // no body
      {"GET ", false, false, "", ""},
      {"GET \nx", false, false, "", ""},
      {"PUT x\n{}", false, false, "", ""},
      {"get levels", false, false, "", ""},
      {std::string("GET a\0b", 7), false, false, "", ""},
  };
  for (const row& r : rows) {
    bool is_post = false;
    std::string resource, body;
    ASSERT_EQ(web::split_request(r.text, is_post, resource, body), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(is_post, r.is_post) << r.text;
    EXPECT_EQ(resource, r.resource) << r.text;
    EXPECT_EQ(body, r.body) << r.text;
  }
}

TEST(WebBridge, ServesOnlyFilesOfThePageFolder) {
  Page page;
  struct row {
    const char* path;
    const char* file;  // under www, "" when refused
  } rows[] = {
      {"/", "index.html"},
      {"/sub/app.js", "sub/app.js"},
      {"/sub/%61pp.js", "sub/app.js"},
      {"/in.js", "sub/app.js"},  // a link that stays inside
      {"/out.txt", ""},          // a link that leads out
      {"/up/secret.txt", ""},
      {"/../secret.txt", ""},
      {"/%2e%2e/secret.txt", ""},
      {"/sub/..%2f..%2fsecret.txt", ""},
      {"/sub/../index.html", ""},
      {"/./index.html", ""},
      {"//index.html", ""},
      {"/sub\\..\\index.html", ""},
      {"/index.html%00.js", ""},
      {"/%zz", ""},
      {"/sub", ""},  // a folder
      {"/missing.html", ""},
      {"index.html", ""},
  };
  std::string root = std::filesystem::canonical(page.www()).string();
  for (const row& r : rows) {
    auto found = web::resolve_static(page.www(), r.path);
    if (*r.file) {
      ASSERT_TRUE(found.has_value()) << r.path;
      EXPECT_EQ(*found, root + "/" + r.file) << r.path;
    } else {
      EXPECT_FALSE(found.has_value()) << r.path << " gave " << found.value_or("");
    }
  }
  EXPECT_EQ(web::query_value("level=a%20b&name=x+y", "name"), "x y");
  EXPECT_EQ(web::query_value("level=a%20b&name=x+y", "level"), "a b");
  EXPECT_FALSE(web::query_value("level=1", "name").has_value());
  EXPECT_EQ(web::percent_encode("/?level=a b"), "%2F%3Flevel%3Da%20b");
}

TEST(WebBridge, PassesRequestsRepliesAndNotificationsThroughInOrder) {
  Site site;
  ASSERT_TRUE(site.up()) << site.why();
  auto a = site.session();
  auto b = site.session();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send("POST join\n{\"level\": \"box\", \"name\": \"ann\"}"));
  auto joined = a->next();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->rfind("{\"code\": 200, \"level\": \"box\"", 0), 0u) << *joined;
  ASSERT_TRUE(b->send("POST join\n{\"level\": \"box\", \"name\": \"bob\"}"));
  ASSERT_TRUE(b->next().has_value());
  auto told = a->next();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->rfind("POST joined\n{\"level\": \"box\", \"id\": ", 0), 0u) << *told;
  EXPECT_NE(told->back(), '\n');

  // Pipelined moves: the replies in order to the mover, the moves in order to the other.
  constexpr int kMoves = 40;
  for (int i = 0; i < kMoves; ++i)
    ASSERT_TRUE(
        b->send(i % 2 ? "POST move\n{\"dir\": \"left\"}" : "POST move\n{\"dir\": \"right\"}"));
  for (int i = 1; i <= kMoves; ++i) {
    auto reply = b->next();
    ASSERT_TRUE(reply.has_value()) << i;
    std::string x = i % 2 ? "2" : "1";
    EXPECT_EQ(*reply, "{\"code\": 200, \"x\": " + x +
                          ", \"y\": 1, \"moves\": " + std::to_string(i) +
                          ", \"seq\": " + std::to_string(i) + ", \"won\": false}");
    auto moved = a->next();
    ASSERT_TRUE(moved.has_value()) << i;
    EXPECT_NE(moved->find("\"x\": " + x + ", \"y\": 1, \"moves\": " + std::to_string(i) +
                          ", \"seq\": " + std::to_string(i) + "}"),
              std::string::npos)
        << *moved;
  }
  // A request the game does not answer gets nothing, and the next is served.
  ASSERT_TRUE(a->send("GET nothing-here"));
  ASSERT_TRUE(a->send("GET levels"));
  auto levels = a->next();
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->rfind("{\"code\": 200, \"levels\": [", 0), 0u) << *levels;
}

TEST(WebBridge, APlayerWhoVanishesLeavesAndTheGameServerGoingClosesSessions) {
  // No seat is kept: the vanished player leaves at once.
  Site site({}, {"--seat-grace", "0"});
  ASSERT_TRUE(site.up()) << site.why();
  auto a = site.session();
  auto b = site.session();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(site.join_line(*a, "ann") && site.join_line(*b, "bob"));
  ASSERT_EQ(a->next().value_or("").rfind("POST joined\n", 0), 0u);
  b->drop();
  auto left = a->next();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->rfind("POST left\n", 0), 0u) << *left;
  EXPECT_NE(left->find("\"name\": \"bob\""), std::string::npos) << *left;

  // The game server stops: every session is closed saying so.
  ASSERT_EQ(site.game->process().stop(SIGTERM), 0);
  EXPECT_FALSE(a->next().has_value());
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(a->close_code(), 1011);
  EXPECT_EQ(a->close_reason(), "game server connection lost");
  // A newcomer is taken and closed at once: nothing to bridge to.
  auto c = site.session();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->next().has_value());
  EXPECT_EQ(c->close_code(), 1011);
  EXPECT_EQ(c->close_reason(), "game server unreachable");
}

// A page that goes silent (a phone asleep, or cut off while its browser
// still answers pings) is let go after the idle timeout: the game server's
// client goes with it, so the others see the player away, its seat kept. One
// that sends keep-alives stays, each answered by an empty message.
TEST(WebBridge, KeepAlivesHoldASessionAndASilentOneIsLetGoWithItsSeatKept) {
  Site site({"--idle-timeout", "0.6"}, {"--seat-grace", "30"});
  ASSERT_TRUE(site.up()) << site.why();
  auto a = site.session();
  auto b = site.session();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(site.join_line(*a, "ann") && site.join_line(*b, "bob"));
  ASSERT_EQ(a->next().value_or("").rfind("POST joined\n", 0), 0u);
  // Bob's page speaks every 200 ms for several idle timeouts; ann's says nothing.
  int answers = 0;
  std::vector<std::string> events;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(b->send(""));
    for (auto m = b->next(200ms); m; m = b->next(200ms)) {
      if (m->empty())
        ++answers;
      else
        events.push_back(*m);
    }
  }
  EXPECT_FALSE(b->closed());
  EXPECT_GE(answers, 5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("POST away\n", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("\"name\": \"ann\""), std::string::npos) << events[0];
  EXPECT_FALSE(a->next(1s).has_value());
  EXPECT_TRUE(a->closed());
  // Bob's page still plays.
  ASSERT_TRUE(b->send("POST move\n{\"dir\": \"right\"}"));
  EXPECT_EQ(b->next().value_or("").rfind("{\"code\": 200", 0), 0u);
}

TEST(WebBridge, RefusesUpgradesFromOtherOrigins) {
  Site site;
  ASSERT_TRUE(site.up()) << site.why();
  int port = site.web->port();
  std::string own = site.web->origin();
  struct row {
    std::string origin, path, host;
    int status;  // 101 when taken
  } rows[] = {
      {own, "/ws", "", 101},
      {"HTTP://127.0.0.1:" + std::to_string(port), "/ws", "", 101},
      {"", "/ws", "", 403},
      {"http://evil.example", "/ws", "", 403},
      {"null", "/ws", "", 403},
      {"http://127.0.0.1:1", "/ws", "", 403},
      {"https://127.0.0.1:" + std::to_string(port), "/ws", "", 403},
      {own + ".evil.example", "/ws", "", 403},
      {own, "/ws", "evil.example", 403},
      {own, "/elsewhere", "", 404},
  };
  for (const row& r : rows) {
    WsClient c;
    auto ec = c.open(port, r.origin, r.path, r.host);
    EXPECT_EQ(c.handshake_status(), r.status) << r.origin << " " << r.path;
    EXPECT_EQ(!ec, r.status == 101) << r.origin << " " << ec.message();
  }
}

TEST(WebBridge, BadFramesGetAClearCloseAndCostOthersNothing) {
  Site site;
  ASSERT_TRUE(site.up()) << site.why();
  auto player = site.session();
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->send("POST join\n{\"level\": \"line\", \"name\": \"ann\"}"));
  ASSERT_TRUE(player->next().has_value());

  // The longest request a message carries: the library adds its newline.
  std::string longest = "GET " + std::string(gameclient::max_request - 5, 'x');
  struct row {
    std::string text;
    bool binary;
    int code;  // 0: the session stays open
  } rows[] = {
      {longest, false, 0},
      {longest + "x", false, 1009},
      {"GET levels", true, 1003},
      {"GET lev\xff\xfe", false, 1007},
      {"hello", false, 1008},
      {"POST move", false, 1008},
      {"POST move\n{}GET levels", false, 1008},
  };
  for (const row& r : rows) {
    auto c = site.session();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(r.text, r.binary));
    if (r.code == 0) {
      ASSERT_TRUE(c->send("GET levels"));
      auto reply = c->next();
      ASSERT_TRUE(reply.has_value()) << r.text.size();
      EXPECT_EQ(reply->rfind("{\"code\": 200, \"levels\"", 0), 0u);
    } else {
      EXPECT_FALSE(c->next().has_value()) << r.code;
      EXPECT_TRUE(c->closed()) << r.code;
      EXPECT_EQ(c->close_code(), r.code);
    }
    // The player meanwhile plays on.
    ASSERT_TRUE(player->send("POST move\n{\"dir\": \"right\"}"));
    auto moved = player->next();
    ASSERT_TRUE(moved.has_value()) << r.code;
    EXPECT_EQ(moved->rfind("{\"code\": 200", 0), 0u) << *moved;
    ASSERT_TRUE(player->send("POST move\n{\"dir\": \"left\"}"));
    ASSERT_TRUE(player->next().has_value());
  }
}

TEST(WebBridge, ABrowserThatSendsFasterThanTheGameReadsIsClosed) {
  // A game server that takes its connections and never reads them.
  int port = -1;
  testutil::Fd requests, notes;
  for (int tries = 0; tries < 20 && port < 0; ++tries) {
    int p =
        testutil::free_ports(SOCK_STREAM, 2, labyrinth_test::kPortLow, labyrinth_test::kPortHigh);
    requests = testutil::bound_socket(SOCK_STREAM, p);
    notes = testutil::bound_socket(SOCK_STREAM, p + 1);
    if (requests.get() >= 0 && notes.get() >= 0 && listen(requests.get(), 8) == 0 &&
        listen(notes.get(), 8) == 0)
      port = p;
  }
  ASSERT_GT(port, 0);
  Page page;
  WebFront web(port, page.www());
  ASSERT_TRUE(web.up()) << web.process().err();
  WsClient c;
  ASSERT_FALSE(c.open(web.port(), web.origin()));
  std::string request =
      "POST move\n{\"dir\": \"" + std::string(gameclient::max_request - 22, 'x') + "\"}";
  ASSERT_EQ(request.size(), gameclient::max_request - 1);
  // Bounded: the kernel's buffers toward the game hold a few megabytes at most.
  // A read waits meanwhile, so that the close is seen and answered.
  EXPECT_FALSE(c.next(0ms).has_value());
  int sent = 0;
  while (sent < 40000 && c.send(request)) ++sent;
  EXPECT_LT(sent, 40000);
  EXPECT_FALSE(c.next().has_value());
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(c.close_code(), 1013);
  EXPECT_EQ(c.close_reason(), "too many requests waiting");
  // Others are still served.
  EXPECT_EQ(status_line(http_exchange(web.port(),
                                      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST(WebBridge, AnswersWhatAHostileClientSendsAsTheStandardsSay) {
  Site site;
  ASSERT_TRUE(site.up()) << site.why();
  int port = site.web->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string last = "GET /sub/app.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string script = "'use strict';\n";
  auto upgrade = [&](const std::string& keys) {
    return "GET /ws HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + keys +
           "\r\n";
  };
  const std::string ok = "HTTP/1.1 200 OK", bad = "HTTP/1.1 400 Bad Request";
  struct answer {
    std::string status, body;
  };
  struct row {
    std::string request;
    int heads;  // the first requests that are HEAD
    std::vector<answer> answers;
  } rows[] = {
      // HEAD: the headers of GET and no body, so the next response on the connection is whole.
      {"HEAD / HTTP/1.1\r\n" + host + "\r\n" + last, 1, {{ok, ""}, {ok, script}}},
      {"HEAD /missing HTTP/1.1\r\n" + host + "\r\n" + last,
       1,
       {{"HTTP/1.1 404 Not Found", ""}, {ok, script}}},
      // A transfer coding not understood: refused, and what it hid is never answered.
      {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + last,
       0,
       {{bad, "unknown Transfer-Encoding\n"}}},
      {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + last,
       0,
       {{bad, "unknown Transfer-Encoding\n"}}},
      {"GET / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + last,
       0,
       {{bad, "bad request\n"}}},
      {"GET /sub/app.js HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n" + last,
       0,
       {{ok, script}, {ok, script}}},
      // One Host, no less in HTTP/1.1, never more.
      {"GET / HTTP/1.1\r\n\r\n" + last, 0, {{bad, "no Host\n"}}},
      {"GET / HTTP/1.1\r\n" + host + host + "\r\n" + last, 0, {{bad, "more than one Host\n"}}},
      {"GET / HTTP/1.0\r\n" + host + host + "\r\n",
       0,
       {{"HTTP/1.0 400 Bad Request", "more than one Host\n"}}},
      {"GET /sub/app.js HTTP/1.0\r\n\r\n", 0, {{"HTTP/1.0 200 OK", script}}},
      // A WebSocket key is 16 bytes in base64.
      {upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       0,
       {{"HTTP/1.1 101 Switching Protocols", ""}}},
      {upgrade("Sec-WebSocket-Key: abc\r\n"), 0, {{bad, "bad Sec-WebSocket-Key\n"}}},
      {upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"),
       0,
       {{bad, "bad Sec-WebSocket-Key\n"}}},
      {upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSBsb25nZXI=\r\n"),
       0,
       {{bad, "bad Sec-WebSocket-Key\n"}}},
      {upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n"),
       0,
       {{bad, "bad Sec-WebSocket-Key\n"}}},
      {upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       0,
       {{bad, "bad Sec-WebSocket-Key\n"}}},
  };
  for (const row& r : rows) {
    std::string rest;
    auto got = split_responses(http_exchange(port, r.request, 1s), r.heads, rest);
    EXPECT_EQ(got.size(), r.answers.size()) << r.request;
    if (got.size() != r.answers.size()) continue;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, r.answers[i].status) << r.request;
      EXPECT_EQ(got[i].body, r.answers[i].body) << r.request;
    }
    if (got.empty() || got.back().status.find(" 101 ") == std::string::npos) {
      EXPECT_EQ(rest, "") << r.request;
    }
  }
  // HEAD says how long the body of GET is.
  std::string rest;
  auto head = split_responses(
      http_exchange(port, "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"), 1, rest);
  auto get = split_responses(
      http_exchange(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"), 0, rest);
  ASSERT_TRUE(head.size() == 1 && get.size() == 1);
  EXPECT_EQ(head[0].length, static_cast<long>(get[0].body.size()));
  EXPECT_GT(head[0].length, 0);

  // A text message in fragments is UTF-8 as a whole: a sequence cut by the
  // end of the message is refused, even when the last fragment is empty.
  struct fragments {
    std::vector<std::string> parts;
    int code;  // 0: the session stays open
  } messages[] = {
      {{"GET levels\xe2\x82", ""}, 1007},
      {{"GET levels\xe2\x82", "", ""}, 1007},
      {{"GET levels\xc3"}, 1007},
      {{"GET le", "vels"}, 0},
      {{"GET levels\xe2", "\x82\xac", ""}, 0},
      {{"GET levels\xf0\x9f\x98\x80", ""}, 0},
  };
  for (const fragments& m : messages) {
    auto c = site.session();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_fragments(m.parts));
    if (m.code == 0) {
      ASSERT_TRUE(c->send("GET levels"));
      auto reply = c->next();
      ASSERT_TRUE(reply.has_value()) << m.parts[0];
      EXPECT_EQ(reply->rfind("{\"code\": 200, \"levels\"", 0), 0u) << *reply;
    } else {
      EXPECT_FALSE(c->next().has_value()) << m.parts[0];
      EXPECT_TRUE(c->closed()) << m.parts[0];
      EXPECT_EQ(c->close_code(), m.code) << m.parts[0];
    }
  }
}

TEST(WebBridge, ABrowserThatStopsReadingIsClosedAndFreedAtOnce) {
  // Over its limit at once, or within its limit but taking nothing for the
  // stall window: either way closed, all it held let go, others untouched.
  struct row {
    const char* what;
    std::string limit_kib;
    int round;                        // moves pipelined at a time
    std::chrono::milliseconds pause;  // between rounds
    std::chrono::seconds bound;       // sleepy is gone within it
  } rows[] = {
      {"over its limit", "64", 50, 0ms, web::stall_limit},
      // The kernel's buffers toward it fill first, in a few seconds.
      {"stalled", "4096", 20, 10ms, web::stall_limit + 15s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Neither browser sends a keep-alive meanwhile: no idle timeout cuts in;
    // the game lets a dropped player go at once, not away for a grace.
    Site site({"--session-limit", r.limit_kib, "--per-address", "2", "--idle-timeout", "3600"},
              {"--seat-grace", "0"});
    ASSERT_TRUE(site.up()) << site.why();
    // A phone that stops reading. Its kernel keeps the room it starts with
    // (it grows only as the program reads): a small fixed buffer would have
    // loopback TCP drop and back off for longer than the close frame's grace.
    WsClient sleepy;
    ASSERT_FALSE(sleepy.open(site.web->port(), site.web->origin()));
    ASSERT_TRUE(sleepy.send("POST join\n{\"level\": \"box\", \"name\": \"sleepy\"}"));
    ASSERT_TRUE(sleepy.next().has_value());
    auto pal = site.session();
    ASSERT_TRUE(pal);
    ASSERT_TRUE(pal->send("POST join\n{\"level\": \"box\", \"name\": \"pal\"}"));
    ASSERT_TRUE(pal->next().has_value());
    // The level is made busy by a player straight over TCP, pipelining its moves.
    gameclient::session mover;
    ASSERT_FALSE(mover.connect("127.0.0.1", site.game->port(), 2s));
    std::string reply;
    ASSERT_FALSE(mover.post("join", "{\"level\": \"box\", \"name\": \"mover\"}", reply, 2s));
    ASSERT_EQ(pal->next().value_or("").rfind("POST joined\n", 0), 0u);

    // Sleepy reads again as soon as the web front has dropped it (it keeps
    // the close frame only for a grace), not once pal, which may lag behind
    // on a loaded machine, has seen it leave.
    std::jthread sleepy_reads;
    auto read_once_dropped = [&] {
      if (sleepy_reads.joinable() ||
          site.web->process().err().find("(not reading)") == std::string::npos)
        return;
      sleepy_reads = std::jthread([&sleepy] {
        for (int i = 0; i < 100000 && !sleepy.closed(); ++i) sleepy.next(3s);
      });
    };
    int moves = 0, seen = 0;
    bool sleepy_left = false;
    auto start = std::chrono::steady_clock::now();
    while (!sleepy_left && std::chrono::steady_clock::now() - start < r.bound + 5s) {
      read_once_dropped();
      for (int i = 0; i < r.round; ++i, ++moves)
        ASSERT_FALSE(
            mover.send_post("move", moves % 2 ? "{\"dir\": \"left\"}" : "{\"dir\": \"right\"}"));
      for (int i = 0; i < r.round; ++i) ASSERT_FALSE(mover.read_reply(reply, 5s)) << i;
      // The other browser sees every move, and sleepy leave once the web front drops it.
      while (seen < moves) {
        auto m = pal->next(5s);
        ASSERT_TRUE(m.has_value()) << seen << " of " << moves;
        if (m->rfind("POST moved\n", 0) == 0 && ++seen % 64 == 0) read_once_dropped();
        if (m->rfind("POST left\n", 0) == 0 && m->find("\"sleepy\"") != std::string::npos)
          sleepy_left = true;
      }
      std::this_thread::sleep_for(r.pause);
    }
    ASSERT_TRUE(sleepy_left) << moves << " moves";
    EXPECT_LT(std::chrono::steady_clock::now() - start, r.bound);
    EXPECT_FALSE(pal->closed());

    // What it held is let go at once: at most its limit, and the rest of a
    // read of its game connections not yet passed on.
    std::string said;
    ASSERT_TRUE(testutil::eventually(
        [&] {
          said = site.web->process().err();
          return said.find("closed a session from 127.0.0.1 (not reading), ") != std::string::npos;
        },
        2s))
        << said;
    // Reading again, sleepy finds what had reached its kernel, then why it
    // was closed; meanwhile the rest is checked.
    read_once_dropped();
    std::size_t held = std::stoul(said.substr(said.find("not reading), ") + 14));
    EXPECT_LE(held, std::stoul(r.limit_kib) * 1024 + web::game_read_chunk + 4096) << said;

    // Its place in its address's count is free at once: another session is taken.
    auto third = site.session();
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->send("GET levels"));
    EXPECT_EQ(third->next().value_or("").rfind("{\"code\": 200, \"levels\"", 0), 0u);

    sleepy_reads.join();
    EXPECT_TRUE(sleepy.closed());
    EXPECT_EQ(sleepy.close_code(), 1008);
    EXPECT_EQ(sleepy.close_reason(), "not reading");
  }
}

TEST(WebBridge, BoundsHttpRequestsInSizeTimeAndConnections) {
  Site site({"--request-timeout", "0.4", "--per-address", "6"});
  ASSERT_TRUE(site.up()) << site.why();
  int port = site.web->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct row {
    std::string request;
    std::string status;
  } rows[] = {
      {"GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /../secret.txt HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"GET /out.txt HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /qr.svg?for=http://elsewhere HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const row& r : rows)
    EXPECT_EQ(status_line(http_exchange(port, r.request)), r.status) << r.request.substr(0, 40);

  // Bound to 127.0.0.1, the join address is that one, not another interface's.
  auto origin =
      http_exchange(port, "GET /origin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_line(origin), "HTTP/1.1 200 OK");
  EXPECT_EQ(origin.substr(origin.find("\r\n\r\n") + 4),
            "http://127.0.0.1:" + std::to_string(port) + "\n");

  auto qr = http_exchange(
      port, "GET /qr.svg?for=%2F%3Flevel%3Dline HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_line(qr), "HTTP/1.1 200 OK");
  EXPECT_NE(qr.find("Content-Type: image/svg+xml"), std::string::npos);
  EXPECT_NE(qr.find("<svg"), std::string::npos);

  // Headers a byte at a time: dropped when the request's time is up, well
  // before they would end. The loop is bounded by its byte count.
  {
    testutil::Fd slow(testutil::connect_to(port, 1s));
    ASSERT_GE(slow.get(), 0);
    std::string trickle =
        "GET / HTTP/1.1\r\n" + host + "X-Slow: " + std::string(200, 'z') + "\r\n\r\n";
    bool dropped = false;
    for (std::size_t i = 0; i < trickle.size() && !dropped; ++i) {
      if (!testutil::send_all(slow.get(), trickle.substr(i, 1))) dropped = true;
      if (testutil::readable(slow.get(), 20)) dropped = true;  // the server's close
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(testutil::read_to_end(slow.get(), 2s).find("HTTP/1.1 200"), std::string::npos);
  }

  // Connections per address: the one over the bound is told so; once some
  // close, newcomers are served again.
  {
    std::vector<testutil::Fd> held;
    for (int i = 0; i < 6; ++i) {
      held.emplace_back(testutil::connect_to(port, 1s));
      ASSERT_GE(held.back().get(), 0);
    }
    // Each is counted once accepted: wait until the seventh is refused.
    std::string refused;
    ASSERT_TRUE(testutil::eventually(
        [&] {
          refused =
              http_exchange(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 1s);
          return status_line(refused) == "HTTP/1.1 503 Service Unavailable";
        },
        2s))
        << refused;
    held.clear();
  }
  EXPECT_TRUE(testutil::eventually(
      [&] {
        return status_line(http_exchange(
                   port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")) ==
               "HTTP/1.1 200 OK";
      },
      3s));
  EXPECT_TRUE(site.web->process().running());
  EXPECT_EQ(site.web->process().stop(SIGTERM), 0) << site.web->process().err();
}

// The pong the stream sends for each ping waits for the browser beside the
// rest: a browser that pings and never reads is closed at its limit, not
// once it has made the web front hold all it was sent.
TEST(WebBridge, PongsCountAgainstTheSessionLimit) {
  Site site({"--session-limit", "16", "--idle-timeout", "3600"});
  ASSERT_TRUE(site.up()) << site.why();
  int port = site.web->port();
  testutil::Fd fd(testutil::connect_to(port, 1s));
  ASSERT_GE(fd.get(), 0);
  timeval tv{1, 0};  // a send that cannot go on fails, and the loop ends
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string origin = site.web->origin();
  ASSERT_TRUE(testutil::send_all(
      fd.get(),
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string head = testutil::read_some(fd.get(), 3s);
  ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  // Pings, read no more: at most some 64 MB, until the web front lets it go.
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += masked_frame(0x9, std::string(125, 'p'));
  const std::string dropped = "closed a session from 127.0.0.1 (not reading), ";
  for (int i = 0; i < 5000 && site.web->process().err().find(dropped) == std::string::npos; ++i)
    if (!testutil::send_all(fd.get(), pings)) break;
  std::string said;
  ASSERT_TRUE(testutil::eventually(
      [&] { return (said = site.web->process().err()).find(dropped) != std::string::npos; },
      web::stall_limit + 10s))
      << said;
  std::size_t held = std::stoul(said.substr(said.find(dropped) + dropped.size()));
  EXPECT_LE(held, 16 * 1024 + 4096) << said;
  EXPECT_TRUE(site.web->process().running());
}

// A game server's notification is passed on only when a browser can take
// it: the method and resource are the game's free text, and a text frame
// that is not UTF-8 would make the browser fail the whole session.
TEST(WebBridge, PassesOnNoNotificationABrowserCannotRead) {
  FakeGame game;
  ASSERT_GT(game.port, 0);
  Page page;
  WebFront web(game.port, page.www());
  ASSERT_TRUE(web.up()) << web.process().err();
  WsClient c;
  ASSERT_FALSE(c.open(web.port(), web.origin()));
  testutil::Fd requests = FakeGame::take(game.requests);
  testutil::Fd notes = FakeGame::take(game.notes);
  ASSERT_TRUE(requests.get() >= 0 && notes.get() >= 0);
  struct row {
    std::string words;  // method and resource
    bool passed;
  } rows[] = {
      {"POST plain", true},
      {"POST \xff\xfe", false},
      {"POST caf\xe9", false},  // Latin-1
      {"POST caf\xc3\xa9", true},
      {"POST \xed\xa0\x80", false},      // a surrogate
      {"POST \xc0\xaf", false},          // an overlong '/'
      {"POST \xf4\x90\x80\x80", false},  // past U+10FFFF
      {"POST \xe2\x82", false},          // cut short
      {"POST \xf0\x9f\x98\x80", true},
      {"P\xc3\xb6ST x", true},
  };
  std::string lines;
  for (const row& r : rows) lines += r.words + "\n{\"n\": 1}\n";
  lines += "POST last\n{}\n";
  ASSERT_TRUE(testutil::send_all(notes.get(), lines));
  for (const row& r : rows) {
    if (!r.passed) continue;
    auto m = c.next();
    ASSERT_TRUE(m.has_value()) << r.words << (c.closed() ? ", closed" : "");
    EXPECT_EQ(*m, r.words + "\n{\"n\": 1}");
  }
  EXPECT_EQ(c.next().value_or(c.closed() ? "<closed>" : "<none>"), "POST last\n{}");
}

// Stopped while sessions wait their turn to connect to a game server that
// is slow to take connections, the web front ends cleanly.
TEST(WebBridge, StopsCleanlyWhileSessionsWaitToConnect) {
  Page page;
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    // Nothing is accepted: past the first connection, connecting waits.
    FakeGame game(0);
    ASSERT_GT(game.port, 0);
    WebFront web(game.port, page.www(), {"--threads", threads});
    ASSERT_TRUE(web.up()) << web.process().err();
    std::vector<std::unique_ptr<WsClient>> waiting;
    for (int i = 0; i < 8; ++i) {
      waiting.push_back(std::make_unique<WsClient>());
      ASSERT_FALSE(waiting.back()->open(web.port(), web.origin()));
    }
    EXPECT_EQ(web.process().stop(SIGTERM), 0) << web.process().err();
    EXPECT_EQ(web.process().err().find("AddressSanitizer"), std::string::npos)
        << web.process().err();
  }
}

// The web front reads its options as every other program does: the same
// lines for a bad option or value, --host and --port for the game server,
// the older --game HOST:PORT beside them, a timeout in seconds.
TEST(WebFrontOptions, ReadsTheOptionsEveryProgramReads) {
  const std::string program = labyrinth_test::bin("pyrolabyrinth-web");
  auto help = testutil::run_process({program, "--help"}, "", std::chrono::seconds(10));
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(help.out.rfind("usage: pyrolabyrinth-web [--host H] [--port P]", 0), 0u) << help.out;
  struct row {
    std::vector<std::string> args;
    const char* line;
  };
  const row rows[] = {
      {{"--nope"}, "unknown option: --nope"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "abc"}, "bad value for --port: abc (a whole number from 1 to 65534)"},
      {{"--host", ""}, "bad value for --host: empty (a text of at least one byte)"},
      {{"--game", "nohost"}, "bad value for --game: nohost (HOST:PORT, the port from 1 to 65534)"},
      {{"--game", "h:1", "--port", "2"}, "give --game or --host and --port, not both"},
      {{"--game", "h:1", "--game", "h:2"}, "--game is given twice"},
      {{"--request-timeout", "5000"},
       "bad value for --request-timeout: 5000 (a number above 0 and at most 60)"},
      {{"--http", "65536"}, "bad value for --http: 65536 (a whole number from 0 to 65535)"},
      {{"--public-url", "ftp://x"},
       "bad value for --public-url: ftp://x (an http:// or https:// address)"},
      {{"extra"}, "unexpected argument: extra"},
  };
  for (const row& r : rows) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    auto result = testutil::run_process(argv, "", std::chrono::seconds(10));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("pyrolabyrinth-web: ") + r.line + "\n" + help.out);
  }
}

// The older spelling of the game's address still finds the game.
TEST(WebFrontOptions, TheOlderGameOptionStillWorks) {
  Maps maps;
  maps.add("line", "SE\n");
  GameServer game(maps.path());
  ASSERT_TRUE(game.up()) << game.process().err();
  testutil::Background web({labyrinth_test::bin("pyrolabyrinth-web"), "--game",
                            "127.0.0.1:" + std::to_string(game.port()), "--http", "0", "--bind",
                            "127.0.0.1", "--www", std::string(PYRO_SOURCE_DIR) + "/web/www"});
  EXPECT_TRUE(web.wait_for("for the game at 127.0.0.1:" + std::to_string(game.port())))
      << web.err();
}

}  // namespace
