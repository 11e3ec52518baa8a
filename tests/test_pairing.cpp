// Pairing and liveness: stray, half-made and interleaved connections never
// cost later clients their service; descriptors running out; the settings
// that find dead peers; and a peer that vanishes without closing, in a
// network namespace of the test's own.
//
// Test labels: concurrency
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/connection.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"
#include "port_plan.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

const int kPortLow = port_plan::at(port_plan::kPairing).low;
const int kPortHigh = port_plan::at(port_plan::kPairing).high;

const std::string kLine121 = testutil::diag_text(
    "pyrolabyrinth_server", 121, "Connexion TCP fermée sans sa connexion partenaire");

// The lines of a failed request: each client that leaves writes three
// pairs, which other threads' lines may come between.
const std::string kLeaving[] = {
    testutil::diag_text("pyrolabyrinth_server", 205, "Methode incorrect"),
    testutil::diag_text("pyrolabyrinth_server", 42,
                        "Erreur lors de la reception d'une requete du client")};

// GET whoami: {"id": N}. The server notifies the caller's own notification
// connection with {"you": N} first.
int on_whoami(int id, json_doc*) {
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "you", id);
  client* c = client_acquire(id);
  notify_client(c, "POST", "you", &b);
  client_release(c);
  clean_json_encoder(&b);
  ini_encoder(&b);
  add_integer(&b, "id", id);
  int sent = send_client(id, &b);
  clean_json_encoder(&b);
  return sent == 1 ? 1 : -1;
}

// One game client's two connections, from one address.
struct player {
  testutil::GameClient c;
  std::string from;
  explicit player(const char* address) : from(address) {}
  void connect_request(int port) { c.request = testutil::connect_from(from.c_str(), port); }
  void connect_notification(int port) {
    c.notification = testutil::connect_from(from.c_str(), port + 1);
  }
  // Served and notified on its own connections: the id it was given, or -1.
  int served() {
    if (!c.send_request("GET whoami")) return -1;
    std::string reply = c.reply();
    if (reply.compare(0, 7, "{\"id\": ") != 0) return -1;
    int id = std::atoi(reply.c_str() + 7);
    if (c.next_notification() != "POST you\n{\"you\": " + std::to_string(id) + "}\n") return -1;
    return id;
  }
};

class Pairing : public testutil::RuntimeTest {
 protected:
  Pairing() : RuntimeTest(port_plan::at(port_plan::kPairing)) {}
  void install() override { add_handler("GET", "whoami", on_whoami); }
};

TEST_F(Pairing, WellBehavedClientsOneAfterAnotherGetTheirIdsAndNoLine) {
  size_t mark = capture_->so_far().size();
  std::vector<std::unique_ptr<player>> players;
  for (int k = 0; k < 5; ++k) {
    players.push_back(std::make_unique<player>("127.0.0.1"));
    ASSERT_TRUE(players.back()->c.connect(port_));
    EXPECT_EQ(players.back()->served(), k);
  }
  EXPECT_EQ(capture_->since(mark), "");
}

TEST_F(Pairing, EveryLaterClientIsServedWhateverCameBefore) {
  // What comes before two well-behaved clients, and how many connections of
  // it are given up by the end of the row (one line 121 each).
  struct row {
    const char* label;
    std::function<void(int port, std::vector<testutil::Fd>& held,
                       std::vector<std::unique_ptr<player>>& early)>
        before;
    int given_up;
    std::chrono::milliseconds pause;  // before the later clients
  };
  auto hold = [](std::vector<testutil::Fd>& held, int fd) { held.emplace_back(fd); };
  const row rows[] = {
      {"a stray on p that closes at once",
       [](int port, auto&, auto&) { close(testutil::connect_from("127.0.0.1", port)); }, 1, 100ms},
      {"a stray on p held open from another address",
       [&](int port, auto& held, auto&) { hold(held, testutil::connect_from("127.0.0.2", port)); },
       1, 0ms},
      {"a stray on p held open from the same address, served once the limit has passed",
       [&](int port, auto& held, auto&) { hold(held, testutil::connect_from("127.0.0.1", port)); },
       1, 3500ms},
      {"a stray on p+1 that closes at once",
       [](int port, auto&, auto&) { close(testutil::connect_from("127.0.0.1", port + 1)); }, 1,
       100ms},
      {"a stray on p+1 held open from another address",
       [&](int port, auto& held, auto&) {
         hold(held, testutil::connect_from("127.0.0.3", port + 1));
       },
       1, 0ms},
      {"two addresses interleaved",
       [](int port, auto&, auto& early) {
         early.push_back(std::make_unique<player>("127.0.0.2"));
         early.push_back(std::make_unique<player>("127.0.0.3"));
         early[0]->connect_request(port);
         early[1]->connect_request(port);
         std::this_thread::sleep_for(20ms);
         early[1]->connect_notification(port);
         std::this_thread::sleep_for(20ms);
         early[0]->connect_notification(port);
       },
       0, 0ms},
      {"p+1 before p from one address",
       [](int port, auto&, auto& early) {
         early.push_back(std::make_unique<player>("127.0.0.2"));
         early[0]->connect_notification(port);
         std::this_thread::sleep_for(20ms);
         early[0]->connect_request(port);
       },
       0, 0ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    clean_clientlist();
    size_t mark = capture_->so_far().size();
    std::vector<testutil::Fd> held;
    std::vector<std::unique_ptr<player>> early;
    r.before(port_, held, early);
    for (auto& p : early) EXPECT_GE(p->served(), 0) << p->from;
    std::this_thread::sleep_for(r.pause);
    for (int k = 0; k < 2; ++k) {
      player later("127.0.0.1");
      ASSERT_TRUE(later.c.connect(port_));
      EXPECT_GE(later.served(), 0) << k;
    }
    // A stray still held closes now: given up at once.
    held.clear();
    std::string lines;
    for (int k = 0; k < r.given_up; ++k) lines += kLine121;
    EXPECT_TRUE(capture_->shows(mark, lines));
    // Besides the lines of clients leaving, only the connections given up.
    std::string seen = capture_->since(mark);
    // A leaving client's line may be caught half written: it is not one of
    // the lines this checks.
    if (!seen.empty() && seen.back() != '\n') {
      size_t last = seen.rfind('\n');
      seen.erase(last == std::string::npos ? 0 : last + 1);
    }
    for (const std::string& leaving : kLeaving)
      for (size_t at; (at = seen.find(leaving)) != std::string::npos;)
        seen.erase(at, leaving.size());
    EXPECT_EQ(seen, lines);
  }
}

TEST_F(Pairing, AcceptedConnectionsFindDeadPeers) {
  player p("127.0.0.1");
  ASSERT_TRUE(p.c.connect(port_));
  ASSERT_EQ(p.served(), 0);
  client* c = client_acquire(0);
  ASSERT_NE(c, nullptr);
  for (int fd : {c->request->conn_fd, c->notification->conn_fd}) {
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      getsockopt(fd, level, name, &value, &size);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
  }
  client_release(c);
}

// ---- Descriptors running out, in a sample server of its own ----------------

TEST(PairingLimits, NewcomersAreRefusedWhileDescriptorsRunOutThenServedAgain) {
  int port = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
  ASSERT_GT(port, 0);
  // The server's own descriptors (listeners, log, three for each of up to
  // eight writers) leave room for a dozen clients or so.
  testutil::Background server({"/usr/bin/prlimit", "--nofile=60:60", "--",
                               std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-server", "--port",
                               std::to_string(port)});
  ASSERT_GT(server.pid(), 0);
  std::vector<std::unique_ptr<testutil::GameClient>> clients;
  auto ping = [](testutil::GameClient& c) {
    return c.send_request("GET ping") && c.reply() == "{\"code\": 200, \"etat\": \"ok\"}\n";
  };
  // Clients until one is refused: its connection ends without a reply.
  bool refused = false;
  for (int k = 0; k < 40 && !refused; ++k) {
    auto c = std::make_unique<testutil::GameClient>(2s);
    ASSERT_TRUE(c->connect(port, 5s));
    if (ping(*c)) {
      clients.push_back(std::move(c));
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused);
  ASSERT_GT(clients.size(), 3u);
  // Refusing newcomers is prompt and leaves the others served.
  for (int k = 0; k < 5; ++k) {
    auto start = std::chrono::steady_clock::now();
    testutil::GameClient c(5s);
    ASSERT_TRUE(c.connect(port, 5s));
    EXPECT_FALSE(ping(c));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  for (auto& c : clients) EXPECT_TRUE(ping(*c));
  // Descriptors free up: the next newcomer is served.
  for (int k = 0; k < 3; ++k) clients.pop_back();
  EXPECT_TRUE(testutil::eventually(
      [&] {
        testutil::GameClient c(1s);
        return c.connect(port, 1s) && ping(c);
      },
      10s));
  EXPECT_TRUE(server.running());
  EXPECT_NE(server.err().find("Erreur dans le fichier server_tcp ligne 52, "), std::string::npos);
  server.stop(SIGTERM);
}

// ---- A peer that vanishes, in a network namespace ---------------------------

// Runs a command line through the shell; whether it succeeded.
bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace with a veth pair to this one: host_ip here, peer_ip
// there. Removed with everything in it at the end of the scope.
class Namespace {
 public:
  Namespace() {
    int n = static_cast<int>(getpid() % 60000);
    name_ = "pyro-" + std::to_string(n);
    host_if_ = "pyh" + std::to_string(n);
    std::string peer_if = "pyp" + std::to_string(n);
    std::string net =
        "10." + std::to_string(200 + n / 2000 % 50) + "." + std::to_string(n / 8 % 250) + ".";
    int base = n % 8 * 4 + 200;
    host_ip_ = net + std::to_string(base + 1);
    peer_ip_ = net + std::to_string(base + 2);
    ok_ = sh("ip netns add " + name_) &&
          sh("ip link add " + host_if_ + " type veth peer name " + peer_if) &&
          sh("ip link set " + peer_if + " netns " + name_) &&
          sh("ip addr add " + host_ip_ + "/30 dev " + host_if_) &&
          sh("ip link set " + host_if_ + " up") &&
          sh("ip netns exec " + name_ + " ip addr add " + peer_ip_ + "/30 dev " + peer_if) &&
          sh("ip netns exec " + name_ + " ip link set " + peer_if + " up") &&
          sh("ip netns exec " + name_ + " ip link set lo up");
  }
  ~Namespace() {
    sh("ip netns del " + name_);
    sh("ip link del " + host_if_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& host_ip() const { return host_ip_; }
  // Every packet in or out of the namespace is dropped from now on.
  bool drop_everything() const {
    std::string nft = "ip netns exec " + name_ + " nft ";
    return sh(nft + "add table inet pyro") &&
           sh(nft +
              "'add chain inet pyro in { type filter hook input priority 0; policy drop; }'") &&
           sh(nft +
              "'add chain inet pyro out { type filter hook output priority 0; policy drop; }'");
  }

 private:
  std::string name_, host_if_, host_ip_, peer_ip_;
  bool ok_ = false;
};

TEST_F(Pairing, VanishedPeerIsRemovedWithinHalfAMinuteAndOthersGoOn) {
  if (geteuid() != 0 || !sh("command -v ip") || !sh("command -v nft"))
    GTEST_SKIP() << "network namespaces need root, ip and nft: not tested here";
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here: not tested";
  // A client in the namespace connects and waits for notifications.
  testutil::Background far({"/usr/sbin/ip", "netns", "exec", ns.name(),
                            std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-client", "--host",
                            ns.host_ip(), "--port", std::to_string(port_), "listen"});
  ASSERT_TRUE(testutil::eventually([] { return get_client(0) != nullptr; }, 10s));
  player near("127.0.0.1");
  ASSERT_TRUE(near.c.connect(port_));
  ASSERT_EQ(near.served(), 1);
  // The far client's machine goes silent: no packet in or out, no close.
  ASSERT_TRUE(ns.drop_everything());
  auto start = std::chrono::steady_clock::now();
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "tick", 1);
  // Notifications to both meanwhile: the near client gets each one.
  bool removed = false;
  while (!removed && std::chrono::steady_clock::now() - start < 45s) {
    notify_all("POST", "tick", &b);
    EXPECT_EQ(near.c.next_notification(), "POST tick\n{\"tick\": 1}\n");
    std::this_thread::sleep_for(500ms);
    removed = get_client(0) == nullptr;
  }
  clean_json_encoder(&b);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(removed);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(near.served(), 1);
  far.stop(SIGKILL);
}

}  // namespace
