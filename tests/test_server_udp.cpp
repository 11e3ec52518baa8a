// UDP endpoints, the kind-independent clone and close, and the transport
// error codes, over real datagram sockets on 127.0.0.1.
#include "net/server_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

// serrno is constant-initialised, so this reads it before any test has run.
const int kSerrnoAtStart = serrno.load();

constexpr char kPrefix[] = "Erreur dans le fichier server_udp ligne ";

std::string diag(int line, const char* message, int errnum) {
  return kPrefix + std::to_string(line) + ", " + message + testutil::errtext(errnum);
}

uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void set_receive_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// A plain datagram socket on 127.0.0.1 playing the game client.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    set_receive_timeout(fd_, 5000);
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return bound_port(fd_); }

  void send_to(uint16_t port, const std::string& data) const {
    sockaddr_in to = loopback(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram (bounded wait), or -1 in *count when none came.
  std::string receive(ssize_t* count, sockaddr_in* from = nullptr) const {
    char buf[4096];
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    *count = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (from) *from = sender;
    return *count > 0 ? std::string(buf, static_cast<size_t>(*count)) : std::string();
  }

 private:
  int fd_ = -1;
};

// An endpoint bound to a port the system picks, closed at the end.
class UdpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep_ = server_create_udp();
    ASSERT_NE(ep_, nullptr);
    ASSERT_EQ(ep_->bind_fn(ep_, 0), 1);
    port_ = bound_port(ep_->socket_fd);
    ASSERT_NE(port_, 0);
    // A bounded wait for every receive of the test.
    set_receive_timeout(ep_->socket_fd, 5000);
  }
  void TearDown() override {
    if (ep_) server_close(ep_);
  }

  server_endpoint* ep_ = nullptr;
  uint16_t port_ = 0;
};

TEST(ServerUdp, ErrorTableAndInitialCode) {
  EXPECT_EQ(kSerrnoAtStart, 0);
  const char* expected[8] = {
      "Reussite",
      "Erreur lors de la creation de la socket",
      "Erreur lors du bind de la socket",
      "Erreur lors l'acceptation d'une connexion TCP",
      "Erreur lors de la reception des données",
      "Erreur lors de l'envoi des données",
      "Erreur lors de la fermeture de la socket",
      "Erreur mauvais type de socket",
  };
  for (int code = 0; code < 8; ++code) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(serrlib[code], expected[code]);
  }
}

TEST(ServerUdp, CreateFillsTheRecord) {
  server_endpoint* ep = server_create_udp();
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->kind, SERV_UDP);
  EXPECT_EQ(ep->remote_addr_len, 16u);
  EXPECT_EQ(ep->bind_fn, &server_bind);
  EXPECT_EQ(ep->receive_fn, &server_receive_udp);
  EXPECT_EQ(ep->send_fn, &server_send_udp);
  EXPECT_EQ(ep->accept_fn, nullptr);
  const sockaddr_in zero{};
  EXPECT_EQ(std::memcmp(&ep->local_addr, &zero, sizeof zero), 0);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(ep->socket_fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_TRUE(fcntl(ep->socket_fd, F_GETFD) & FD_CLOEXEC);

  ASSERT_EQ(ep->bind_fn(ep, 0), 1);
  EXPECT_EQ(ep->local_addr.sin_family, AF_INET);
  EXPECT_EQ(ep->local_addr.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(bound_port(ep->socket_fd), 0);
  server_close(ep);
}

// Whether nothing holds a UDP port on any local address.
bool udp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(ServerUdp, OnlyTheLowSixteenBitsOfThePortCount) {
  // A port the system finds free, to test the rule without a fixed number.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
  uint16_t free_port = bound_port(probe);
  close(probe);

  struct Row {
    int argument;
    uint16_t expected;
  };
  const Row rows[] = {{70000, 4464}, {65536 + free_port, free_port}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    if (!udp_port_free(row.expected)) {
      std::printf("port %u is taken on this machine: row skipped\n", row.expected);
      continue;
    }
    server_endpoint* ep = server_create_udp();
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(ep->bind_fn(ep, row.argument), 1);
    EXPECT_EQ(bound_port(ep->socket_fd), row.expected);
    EXPECT_EQ(ntohs(ep->local_addr.sin_port), row.expected);
    server_close(ep);
  }
}

TEST_F(UdpEndpointTest, BindOnAPortInUseDropsTheRecord) {
  server_endpoint* second = server_create_udp();
  ASSERT_NE(second, nullptr);
  int fd = second->socket_fd;
  testutil::FdCapture err(2);
  EXPECT_EQ(second->bind_fn(second, port_), 0);
  EXPECT_FALSE(is_open(fd));  // the record went with it (checked by the leak detector)
  EXPECT_EQ(err.release(), diag(31, "Impossible de bind la socket ", EADDRINUSE));
  EXPECT_EQ(serrno.load(), 2);

  // A success elsewhere leaves the code of that failure.
  Peer peer;
  peer.send_to(port_, "ping");
  char buf[64];
  EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 4);
  EXPECT_EQ(serrno.load(), 2);
}

TEST_F(UdpEndpointTest, ReceivesOneDatagramPerCall) {
  struct Row {
    const char* name;
    std::string datagram;
    int64_t count;  // result of the receive with size 2048
  };
  const Row rows[] = {
      {"probe", "looking for pyrolabyrinth servers", 33},
      {"empty", "", 0},
      {"longer than the buffer", std::string(3000, 'L'), 2047},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    peer.send_to(port_, row.datagram);
    // What follows must arrive intact: the rest of a long datagram is lost.
    peer.send_to(port_, "next");
    char buf[2048];
    std::memset(buf, 'x', sizeof buf);
    testutil::FdCapture err(2);
    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), row.count);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(row.count)), row.datagram.substr(0, 2047));
    for (size_t k = static_cast<size_t>(row.count); k < sizeof buf; ++k) ASSERT_EQ(buf[k], 0) << k;
    EXPECT_EQ(ep_->remote_addr.sin_family, AF_INET);
    EXPECT_EQ(ep_->remote_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(ep_->remote_addr.sin_port), peer.port());
    EXPECT_EQ(ep_->remote_addr_len, 16u);

    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "next");
    EXPECT_EQ(err.release(), "");
  }
}

TEST_F(UdpEndpointTest, SendAnswersTheLatestSender) {
  const std::string rows[] = {"i'm a pyrolabyrinth server", ""};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    Peer other;
    Peer peer;
    other.send_to(port_, "first");
    peer.send_to(port_, "looking for pyrolabyrinth servers");
    char buf[2048];
    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 5);
    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 33);

    testutil::FdCapture err(2);
    EXPECT_EQ(ep_->send_fn(ep_, text.c_str()), 1);
    EXPECT_EQ(err.release(), "");
    ssize_t count = -1;
    sockaddr_in from{};
    EXPECT_EQ(peer.receive(&count, &from), text);
    EXPECT_EQ(count, static_cast<ssize_t>(text.size()));
    EXPECT_EQ(ntohs(from.sin_port), port_);
    // Nothing went to the earlier sender.
    set_receive_timeout(other.fd(), 50);
    other.receive(&count);
    EXPECT_EQ(count, -1);
  }
}

TEST_F(UdpEndpointTest, FailedReceiveKeepsTheLastSender) {
  Peer peer;
  peer.send_to(port_, "hello");
  char buf[64];
  ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 5);
  const sockaddr_in sender = ep_->remote_addr;

  // Nothing comes within the timeout.
  set_receive_timeout(ep_->socket_fd, 20);
  {
    testutil::FdCapture err(2);
    EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), -1);
    EXPECT_EQ(err.release(), diag(47, "Impossible de récupèrer les données ", EAGAIN));
  }
  EXPECT_EQ(serrno.load(), 4);
  EXPECT_EQ(std::memcmp(&ep_->remote_addr, &sender, sizeof sender), 0);
  for (char c : buf) ASSERT_EQ(c, 0);

  // The endpoint stays usable, and still answers that sender.
  EXPECT_EQ(ep_->send_fn(ep_, "still here"), 1);
  ssize_t count = -1;
  EXPECT_EQ(peer.receive(&count), "still here");
}

TEST_F(UdpEndpointTest, OperationFailures) {
  Peer peer;
  peer.send_to(port_, "hello");
  char buf[64];
  ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 5);

  const std::string too_long(70000, 'x');  // more than one datagram holds
  auto run = [&](const char* name, auto op, int64_t expected, std::string line, int code) {
    SCOPED_TRACE(name);
    serrno.store(0);
    testutil::FdCapture err(2);
    EXPECT_EQ(op(), expected);
    EXPECT_EQ(err.release(), line);
    EXPECT_EQ(serrno.load(), code);
  };
  run(
      "datagram too long", [&] { return ep_->send_fn(ep_, too_long.c_str()); }, 0,
      diag(63, "Impossible d'envoyer les données ", EMSGSIZE), 5);
  run(
      "null text", [&] { return ep_->send_fn(ep_, nullptr); }, 0,
      diag(63, "Impossible d'envoyer les données ", EINVAL), 5);
  run(
      "size 0", [&] { return ep_->receive_fn(ep_, buf, 0); }, -1,
      diag(47, "Impossible de récupèrer les données ", EINVAL), 4);
}

TEST(ServerUdp, NullEndpointFailsQuietly) {
  serrno.store(3);
  char buf[8];
  testutil::FdCapture err(2);
  EXPECT_EQ(server_bind(nullptr, 0), 0);
  EXPECT_EQ(server_receive_udp(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(server_send_udp(nullptr, "x"), 0);
  EXPECT_EQ(server_clone(nullptr), nullptr);
  server_close(nullptr);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(serrno.load(), 3);
}

TEST(ServerUdp, CreateFailsWhenNoDescriptorIsLeft) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  testutil::FdCapture err(2);
  // The lowest free number becomes the limit: the next socket cannot exist.
  int lowest = dup(0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &low);
  server_endpoint* ep = server_create_udp();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(ep, nullptr);
  EXPECT_EQ(err.release(), diag(81, "Impossible de créer la socket ", EMFILE));
  EXPECT_EQ(serrno.load(), 1);
  if (ep) server_close(ep);
}

TEST(ServerUdp, CloseOnAClosedSocketStillReleases) {
  server_endpoint* ep = server_create_udp();
  ASSERT_NE(ep, nullptr);
  // The capture first: its descriptors must not take the freed number.
  testutil::FdCapture err(2);
  ASSERT_EQ(close(ep->socket_fd), 0);
  server_close(ep);  // the leak detector checks that the record went
  EXPECT_EQ(err.release(), diag(104, "Impossible de fermer la socket ", EBADF));
  EXPECT_EQ(serrno.load(), 6);
}

TEST_F(UdpEndpointTest, CloneCopiesEveryFieldAndNoDescriptor) {
  Peer peer;
  peer.send_to(port_, "hello");
  char buf[64];
  ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 5);
  server_endpoint* copy = server_clone(ep_);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, ep_);
  EXPECT_EQ(std::memcmp(copy, ep_, sizeof *copy), 0);
  // The copy answers through the same socket.
  EXPECT_EQ(copy->send_fn(copy, "from the copy"), 1);
  ssize_t count = -1;
  sockaddr_in from{};
  EXPECT_EQ(peer.receive(&count, &from), "from the copy");
  EXPECT_EQ(ntohs(from.sin_port), port_);
  std::free(copy);
  EXPECT_TRUE(is_open(ep_->socket_fd));
}

TEST_F(UdpEndpointTest, SuccessLeavesTheCodeAlone) {
  serrno.store(7);
  testutil::FdCapture err(2);
  Peer peer;
  peer.send_to(port_, "hello");
  char buf[64];
  EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 5);
  EXPECT_EQ(ep_->send_fn(ep_, "answer"), 1);
  server_endpoint* other = server_create_udp();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->bind_fn(other, 0), 1);
  server_close(other);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(serrno.load(), 7);
}

std::atomic<int> signals_seen{0};
void count_signal(int) {
  signals_seen.fetch_add(1);
}

TEST_F(UdpEndpointTest, SignalBeforeTheDatagramDoesNotFailTheReceive) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no automatic restart: the endpoint must start again itself
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  signals_seen.store(0);

  testutil::FdCapture err(2);
  char buf[64];
  int64_t result = -2;
  std::thread receiver([&] { result = ep_->receive_fn(ep_, buf, sizeof buf); });
  for (int k = 0; k < 20; ++k) {
    pthread_kill(receiver.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Peer peer;
  peer.send_to(port_, "ping");
  receiver.join();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_EQ(result, 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(err.release(), "");
}

}  // namespace
