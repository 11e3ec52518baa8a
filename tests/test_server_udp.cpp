// UDP endpoints, the kind-independent clone and close, and the transport
// error codes, over real datagram sockets on 127.0.0.1.
#include "net/server_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "endpoint_checks.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::bound_port;
using testutil::is_open;
using testutil::set_receive_timeout;
using Peer = testutil::DatagramPeer;

// serrno is constant-initialised, so this reads it before any test has run.
const int kSerrnoAtStart = serrno.load();

// Expected text of one diagnostic under the server_udp tag. The shared close reports under this
// tag as well, so its message is also built here.
std::string diag(int line, const char* message, int errnum) {
  return testutil::diag_errno("server_udp", line, message, errnum);
}

// An endpoint bound to a port the system picks, closed at the end.
class UdpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep_ = server_create_udp();
    ASSERT_NE(ep_, nullptr);
    ASSERT_EQ(ep_->bind_fn(ep_, 0), 1);
    // The kernel chose the port, so the peers can learn it only from the bound socket.
    port_ = bound_port(ep_->socket_fd);
    ASSERT_NE(port_, 0);
    // A bounded wait for every receive of the test.
    set_receive_timeout(ep_->socket_fd, 5s);
  }
  void TearDown() override {
    // A UDP endpoint has no separate connection, so closing the endpoint is the whole cleanup.
    if (ep_) server_close(ep_);
  }

  // Sends text from peer; the count of the endpoint's receive.
  int64_t hear(const Peer& peer, const std::string& text) {
    // The datagram waits in the socket's queue, so sending before receiving works in a single
    // thread. With 64 bytes of buffer, texts of up to 63 characters are counted in full.
    peer.send_to(port_, text);
    char buf[64];
    return ep_->receive_fn(ep_, buf, sizeof buf);
  }

  server_endpoint* ep_ = nullptr;
  int port_ = 0;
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
  // The index is the value stored in serrno, so the order of the table is fixed: 2 for bind, 4 for
  // receive, 5 for send and 6 for close, as the tests here expect them.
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
  // Datagram sockets accept nothing, so the pointer is null and a caller has to know the kind
  // before calling through it.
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

// The same check as for TCP, run on datagram sockets: a port number is reduced modulo 65536.
TEST(ServerUdp, OnlyTheLowSixteenBitsOfThePortCount) {
  testutil::check_low_sixteen_bits(server_create_udp, SOCK_DGRAM);
}

TEST_F(UdpEndpointTest, BindOnAPortInUseDropsTheRecord) {
  testutil::check_bind_on_port_in_use(server_create_udp, port_,
                                      diag(31, "Impossible de bind la socket ", EADDRINUSE));
  // A success elsewhere leaves the code of that failure.
  Peer peer;
  // The receive works on the fixture's endpoint, which the failed bind of another record must not
  // have disturbed.
  EXPECT_EQ(hear(peer, "ping"), 4);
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
    // Both datagrams are queued before the first receive, so a call that took more than one, or
    // left a remainder behind, would spoil the second result.
    peer.send_to(port_, row.datagram);
    // What follows must arrive intact: the rest of a long datagram is lost.
    peer.send_to(port_, "next");
    char buf[2048];
    std::memset(buf, 'x', sizeof buf);
    testutil::FdCapture err(2);
    // A count of 0 is a valid empty datagram here, not the end of a connection. For the 3000 bytes
    // the call keeps 2048 - 1 = 2047, and the kernel drops the other 953.
    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), row.count);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(row.count)), row.datagram.substr(0, 2047));
    for (size_t k = static_cast<size_t>(row.count); k < sizeof buf; ++k) ASSERT_EQ(buf[k], 0) << k;
    EXPECT_EQ(ep_->remote_addr.sin_family, AF_INET);
    EXPECT_EQ(ep_->remote_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The sender's address is stored in the record in network byte order; this is what a later
    // send uses as its destination.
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
    // The counts 5 and 33 confirm the order of arrival, so peer is the latest sender when the
    // answer goes out.
    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 5);
    ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 33);

    testutil::FdCapture err(2);
    EXPECT_EQ(ep_->send_fn(ep_, text.c_str()), 1);
    EXPECT_EQ(err.release(), "");
    ssize_t count = -1;
    sockaddr_in from{};
    EXPECT_EQ(peer.receive(&count, &from), text);
    // For the empty text the count matters: 0 means an empty datagram arrived, while -1 would mean
    // that nothing came.
    EXPECT_EQ(count, static_cast<ssize_t>(text.size()));
    EXPECT_EQ(ntohs(from.sin_port), port_);
    // Nothing went to the earlier sender.
    set_receive_timeout(other.fd(), 50ms);
    other.receive(&count);
    EXPECT_EQ(count, -1);
  }
}

TEST_F(UdpEndpointTest, FailedReceiveKeepsTheLastSender) {
  Peer peer;
  ASSERT_EQ(hear(peer, "hello"), 5);
  // A copy taken before the failure, to compare with the record afterwards.
  const sockaddr_in sender = ep_->remote_addr;

  // Nothing comes within the timeout.
  set_receive_timeout(ep_->socket_fd, 20ms);
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  {
    testutil::FdCapture err(2);
    EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), -1);
    EXPECT_EQ(err.release(), diag(47, "Impossible de récupèrer les données ", EAGAIN));
  }
  EXPECT_EQ(serrno.load(), 4);
  // A timed-out receive must not wipe the stored address, or the answer below would have nowhere
  // to go.
  EXPECT_EQ(std::memcmp(&ep_->remote_addr, &sender, sizeof sender), 0);
  // The buffer is cleared even when the receive fails, so a caller that ignores the result finds
  // an empty string and not old data.
  for (char c : buf) ASSERT_EQ(c, 0);

  // The endpoint stays usable, and still answers that sender.
  EXPECT_EQ(ep_->send_fn(ep_, "still here"), 1);
  ssize_t count = -1;
  EXPECT_EQ(peer.receive(&count), "still here");
}

TEST_F(UdpEndpointTest, OperationFailures) {
  Peer peer;
  // Gives the endpoint a destination first, so that the sends below fail for the reason named in
  // their row and not for a missing address.
  ASSERT_EQ(hear(peer, "hello"), 5);

  // An IPv4 datagram carries at most 65535 - 20 - 8 = 65507 bytes of UDP data, so 70000 is refused
  // with EMSGSIZE and not split.
  const std::string too_long(70000, 'x');  // more than one datagram holds
  char buf[64];
  const testutil::failure_row rows[] = {
      {"datagram too long", [&] { return ep_->send_fn(ep_, too_long.c_str()); }, 0,
       diag(63, "Impossible d'envoyer les données ", EMSGSIZE), 5},
      {"null text", [&] { return ep_->send_fn(ep_, nullptr); }, 0,
       diag(63, "Impossible d'envoyer les données ", EINVAL), 5},
      {"size 0", [&] { return ep_->receive_fn(ep_, buf, 0); }, -1,
       diag(47, "Impossible de récupèrer les données ", EINVAL), 4},
  };
  for (const testutil::failure_row& row : rows) {
    SCOPED_TRACE(row.name);
    // Unlike a null endpoint, a null text or a size of 0 is reported with a diagnostic and a code.
    testutil::expect_failure(row);
  }
}

TEST(ServerUdp, NullEndpointFailsQuietly) {
  // A marker: calls on a null endpoint must leave the code as it was and print nothing.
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
  testutil::check_create_without_descriptors(server_create_udp,
                                             diag(81, "Impossible de créer la socket ", EMFILE));
}

TEST(ServerUdp, CloseOnAClosedSocketStillReleases) {
  server_endpoint* ep = server_create_udp();
  ASSERT_NE(ep, nullptr);
  // The capture first: its descriptors must not take the freed number.
  testutil::FdCapture err(2);
  // Closed behind the endpoint's back, so that the close inside server_close fails with EBADF.
  ASSERT_EQ(close(ep->socket_fd), 0);
  server_close(ep);  // the leak detector checks that the record went
  EXPECT_EQ(err.release(), diag(104, "Impossible de fermer la socket ", EBADF));
  EXPECT_EQ(serrno.load(), 6);
}

TEST_F(UdpEndpointTest, CloneCopiesEveryFieldAndNoDescriptor) {
  Peer peer;
  ASSERT_EQ(hear(peer, "hello"), 5);
  server_endpoint* copy = server_clone(ep_);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, ep_);
  // Equal bytes mean an equal socket_fd: the clone shares the descriptor and does not duplicate
  // it.
  EXPECT_EQ(std::memcmp(copy, ep_, sizeof *copy), 0);
  // The copy answers through the same socket.
  EXPECT_EQ(copy->send_fn(copy, "from the copy"), 1);
  ssize_t count = -1;
  sockaddr_in from{};
  EXPECT_EQ(peer.receive(&count, &from), "from the copy");
  EXPECT_EQ(ntohs(from.sin_port), port_);
  // Released with free because server_close would close the socket that ep_ still uses.
  std::free(copy);
  EXPECT_TRUE(is_open(ep_->socket_fd));
}

TEST_F(UdpEndpointTest, SuccessLeavesTheCodeAlone) {
  serrno.store(7);
  testutil::FdCapture err(2);
  Peer peer;
  EXPECT_EQ(hear(peer, "hello"), 5);
  EXPECT_EQ(ep_->send_fn(ep_, "answer"), 1);
  // A second endpoint extends the check to create, bind and close, which must also keep the marker
  // 7 on success.
  server_endpoint* other = server_create_udp();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->bind_fn(other, 0), 1);
  server_close(other);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(serrno.load(), 7);
}

TEST_F(UdpEndpointTest, SignalBeforeTheDatagramDoesNotFailTheReceive) {
  // No automatic restart: the endpoint must start again itself.
  testutil::SignalCounter signals;
  ASSERT_TRUE(signals.installed());
  // The callback sends the datagram that ends the wait. Its Peer may go out of scope at once,
  // since the datagram is already queued at the endpoint.
  testutil::check_receive_across_signals(ep_, [&] {
    Peer peer;
    peer.send_to(port_, "ping");
  });
}

}  // namespace
