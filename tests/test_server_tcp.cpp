// TCP endpoints over real connections on 127.0.0.1: listening, accepting,
// receiving, sending, closing the connection, and their diagnostics.
#include "net/server_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_checks.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::bound_port;
using testutil::is_open;
using testutil::read_to_end;
using testutil::send_all;
using testutil::set_receive_timeout;

// Expected text of one diagnostic from the TCP endpoint code: its source tag, a line number, the
// message and an errno value. The tests compare it with the captured standard error for equality,
// so a change to any of these parts where the diagnostic is printed has to be repeated in the
// calls below.
std::string diag(int line, const char* message, int errnum) {
  return testutil::diag_errno("server_tcp", line, message, errnum);
}

// A client connected to 127.0.0.1:port (-1 on failure), with bounded receives.
int connect_client(int port) {
  int fd = testutil::connect_to(port);
  // With a timeout a reply that never comes ends the read instead of hanging the test; a failed
  // connect passes through as -1.
  if (fd >= 0) set_receive_timeout(fd, 5s);
  return fd;
}

// Waits (bounded) until at least count bytes are queued on fd.
bool wait_for_bytes(int fd, int count) {
  // FIONREAD reports the queued byte count without taking anything, so the receive under test
  // still finds the data complete. While nothing is queued, a poll sleeps up to 10 ms, and 500
  // rounds give up after about 5 seconds.
  for (int k = 0; k < 500; ++k) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= count) return true;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return false;
}

// A listening endpoint on a port the system picks, closed at the end with
// its connection.
class TcpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ep_ = server_create_tcp();
    ASSERT_NE(ep_, nullptr);
    ASSERT_EQ(ep_->bind_fn(ep_, 0), 1);
    // Port 0 lets the kernel choose a free port, so the real number has to be read back from the
    // socket before a client can connect.
    port_ = bound_port(ep_->socket_fd);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The fixture owns the descriptors in clients_. A test that closes one itself has to clear the
    // list, or the same number would be closed a second time here.
    for (int fd : clients_) close(fd);
    if (ep_) {
      // The connection goes first, because its descriptor is read from the record that
      // server_close then releases. A plain close prints no diagnostic, and -1 means there is no
      // connection to close.
      if (ep_->conn_fd >= 0) close(ep_->conn_fd);
      server_close(ep_);
    }
  }

  // Connects a client and accepts it; the client's descriptor.
  int accept_client() {
    // The kernel completes the handshake for a listening socket, so connecting before accept_fn
    // does not block and one thread can play both sides.
    int fd = connect_client(port_);
    if (fd < 0) return -1;
    // Recorded before the accept, so that TearDown closes the client even when the accept fails.
    clients_.push_back(fd);
    if (ep_->accept_fn(ep_) != 1) return -1;
    set_receive_timeout(ep_->conn_fd, 5s);
    return fd;
  }

  server_endpoint* ep_ = nullptr;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST(ServerTcp, CreateFillsTheRecordAndBindListens) {
  server_endpoint* ep = server_create_tcp();
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->kind, SERV_TCP);
  // -1 marks an endpoint that holds no connection; TearDown relies on it.
  EXPECT_EQ(ep->conn_fd, -1);
  // 16 is the size of sockaddr_in, the room offered for the peer's address.
  EXPECT_EQ(ep->remote_addr_len, 16u);
  EXPECT_EQ(ep->bind_fn, &server_bind_tcp);
  EXPECT_EQ(ep->receive_fn, &server_receive_tcp);
  EXPECT_EQ(ep->send_fn, &server_send_tcp);
  EXPECT_EQ(ep->accept_fn, &server_accept_tcp);
  // The local address stays all zero until the bind fills it in below.
  const sockaddr_in zero{};
  EXPECT_EQ(std::memcmp(&ep->local_addr, &zero, sizeof zero), 0);
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(getsockopt(ep->socket_fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(fcntl(ep->socket_fd, F_GETFD) & FD_CLOEXEC);

  ASSERT_EQ(ep->bind_fn(ep, 0), 1);
  EXPECT_EQ(ep->local_addr.sin_family, AF_INET);
  EXPECT_EQ(ep->local_addr.sin_addr.s_addr, htonl(INADDR_ANY));
  len = sizeof value;
  // SO_ACCEPTCONN reads 1 only on a listening socket, so this shows that the one bind_fn call both
  // binds and listens.
  ASSERT_EQ(getsockopt(ep->socket_fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len), 0);
  EXPECT_EQ(value, 1);
  server_close(ep);
}

// The port field of sockaddr_in holds 16 bits, so a larger number is cut: 65536 + 8080 = 73616
// leaves 8080.
TEST(ServerTcp, OnlyTheLowSixteenBitsOfThePortCount) {
  testutil::check_low_sixteen_bits(server_create_tcp, SOCK_STREAM);
}

// The fixture's endpoint is already listening on port_, so a second endpoint asking for the same
// port has to fail with EADDRINUSE.
TEST_F(TcpEndpointTest, BindOnAPortInUseDropsTheRecord) {
  testutil::check_bind_on_port_in_use(server_create_tcp, port_,
                                      diag(31, "Impossible de bind la socket ", EADDRINUSE));
}

TEST(ServerTcp, ListenFailureDropsTheRecord) {
  server_endpoint* ep = server_create_tcp();
  ASSERT_NE(ep, nullptr);
  // A datagram socket binds but cannot listen.
  close(ep->socket_fd);
  ep->socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Kept apart from the record, because the record is gone once the bind has failed and the
  // descriptor is still to be checked.
  int fd = ep->socket_fd;
  testutil::FdCapture err(2);
  // A failed bind gives up the record too. That is why ep is not used after this call and the test
  // has no server_close.
  EXPECT_EQ(ep->bind_fn(ep, 0), 0);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(err.release(), diag(40, "Impossible d'ecouter ", EOPNOTSUPP));
  // A listen failure shares code 2 with a bind failure; the message is what tells them apart.
  EXPECT_EQ(serrno.load(), 2);
}

TEST(ServerTcp, PortCanBeBoundAgainWhileOldConnectionsWindDown) {
  server_endpoint* ep = server_create_tcp();
  ASSERT_NE(ep, nullptr);
  ASSERT_EQ(ep->bind_fn(ep, 0), 1);
  int port = bound_port(ep->socket_fd);
  int client = connect_client(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(ep->accept_fn(ep), 1);
  // The server closes first, so its side of the connection lingers on the port.
  ASSERT_EQ(ep->send_fn(ep, "bye"), 1);
  // Closing the server side first puts its end of the connection into TIME_WAIT once the client
  // has closed too. Without SO_REUSEADDR on the socket, the second bind to this port would then
  // fail with EADDRINUSE.
  ASSERT_EQ(server_close_client(ep), 1);
  EXPECT_EQ(read_to_end(client), "bye");
  close(client);
  server_close(ep);

  server_endpoint* again = server_create_tcp();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->bind_fn(again, port), 1);
  server_close(again);
}

TEST_F(TcpEndpointTest, SendWritesExactlyTheTexts) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    std::string received;
  };
  const Row rows[] = {
      {"hello", {"Hello"}, "Hello"},
      {"empty", {""}, ""},
      {"empty between", {"", "a\n", "", "b"}, "a\nb"},
      {"large", {std::string(1 << 20, 'z')}, std::string(1 << 20, 'z')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int client = accept_client();
    ASSERT_GE(client, 0);
    std::string received;
    // The peer reads on its own, so that a large text cannot fill the buffers.
    std::thread reader([&] { received = read_to_end(client); });
    testutil::FdCapture err(2);
    // An empty text is a success that writes nothing, so the result is 1 for it as well.
    for (const std::string& text : row.texts) EXPECT_EQ(ep_->send_fn(ep_, text.c_str()), 1);
    // The close gives the reader the end of stream it waits for, so it has to come before the
    // join.
    EXPECT_EQ(server_close_client(ep_), 1);
    reader.join();
    EXPECT_EQ(err.release(), "");
    EXPECT_EQ(received.size(), row.received.size());
    // Compared as a boolean, so a mismatch in the large row does not print a megabyte of text.
    EXPECT_TRUE(received == row.received);
  }
}

TEST_F(TcpEndpointTest, ReceiveTakesAtMostSizeMinusOne) {
  int client = accept_client();
  ASSERT_GE(client, 0);
  std::string message(3000, '\0');
  // The repeating alphabet makes a shifted or repeated piece visible: the second read has to start
  // at index 2047, and 2047 % 26 = 19 gives 't'.
  for (size_t k = 0; k < message.size(); ++k) message[k] = static_cast<char>('a' + k % 26);
  ASSERT_TRUE(send_all(client, message));
  // TCP may deliver the message in pieces. Waiting for the full 3000 bytes keeps the first receive
  // from returning fewer than 2047.
  ASSERT_TRUE(wait_for_bytes(ep_->conn_fd, 3000));

  char buf[2048];
  std::memset(buf, 'x', sizeof buf);
  // One byte of the 2048 is kept for the terminating zero, which leaves 2047 for data and 3000 -
  // 2047 = 953 for the next call.
  ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 2047);
  EXPECT_EQ(std::string(buf, 2047), message.substr(0, 2047));
  EXPECT_EQ(buf[2047], 0);
  // The rest stayed in the connection.
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 953);
  EXPECT_EQ(std::string(buf, 953), message.substr(2047));
  // The whole tail has to be zero, not just one terminator, so none of the 'x' filling may
  // survive.
  for (size_t k = 953; k < sizeof buf; ++k) ASSERT_EQ(buf[k], 0) << k;

  // The peer closes without sending more: 0 and an all-zero buffer.
  close(client);
  clients_.clear();
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 0);
  for (char c : buf) ASSERT_EQ(c, 0);
}

TEST_F(TcpEndpointTest, CloneKeepsItsConnectionAcrossALaterAccept) {
  int first = accept_client();
  ASSERT_GE(first, 0);
  server_endpoint* copy = server_clone(ep_);
  ASSERT_NE(copy, nullptr);
  // The clone is a byte-for-byte copy, so both records hold the same descriptor numbers until one
  // of them accepts again.
  EXPECT_EQ(std::memcmp(copy, ep_, sizeof *copy), 0);
  const int first_conn = copy->conn_fd;

  // This accept replaces the connection in ep_ without closing the earlier one, which from here on
  // is reachable through the copy alone.
  int second = accept_client();
  ASSERT_GE(second, 0);
  EXPECT_EQ(copy->conn_fd, first_conn);
  EXPECT_NE(ep_->conn_fd, first_conn);

  ASSERT_TRUE(send_all(first, "to the copy"));
  ASSERT_TRUE(send_all(second, "to the source"));
  char buf[64];
  EXPECT_EQ(copy->receive_fn(copy, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "to the copy");
  EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "to the source");

  EXPECT_EQ(copy->send_fn(copy, "answer"), 1);
  // The copy has to close the first connection itself, since TearDown knows just the one held by
  // ep_. The record is then released with free, because server_close would also close the
  // listening socket that both records share.
  EXPECT_EQ(server_close_client(copy), 1);
  EXPECT_EQ(read_to_end(first), "answer");
  std::free(copy);
  // The listening socket is untouched by the copy's release.
  EXPECT_TRUE(is_open(ep_->socket_fd));
}

// Each row starts from a listening endpoint, runs its operation, and
// expects one result, one diagnostic line and one code.
TEST_F(TcpEndpointTest, Failures) {
  // Never bound; it serves the row that tries to close a client on the wrong kind of endpoint.
  server_endpoint* udp = server_create_udp();
  ASSERT_NE(udp, nullptr);
  char buf[64];
  const testutil::failure_row rows[] = {
      {"accept with nothing pending",
       [this] {
         // With O_NONBLOCK an accept on an empty queue fails at once with EAGAIN instead of
         // blocking. The old flags are put back because the later accepts rely on blocking.
         int flags = fcntl(ep_->socket_fd, F_GETFL);
         fcntl(ep_->socket_fd, F_SETFL, flags | O_NONBLOCK);
         int64_t r = ep_->accept_fn(ep_);
         fcntl(ep_->socket_fd, F_SETFL, flags);
         return r;
       },
       0, diag(52, "Impossible d'accepter ", EAGAIN), 3},
      {"receive after the connection is closed",
       [&, this] {
         accept_client();
         server_close_client(ep_);
         return ep_->receive_fn(ep_, buf, sizeof buf);
       },
       -1, diag(66, "Impossible de récupèrer les données ", EBADF), 4},
      {"receive timeout",
       [&, this] {
         accept_client();
         // Replaces the 5 seconds set by accept_client, so the row fails after 20 ms.
         set_receive_timeout(ep_->conn_fd, 20ms);
         return ep_->receive_fn(ep_, buf, sizeof buf);
       },
       -1, diag(66, "Impossible de récupèrer les données ", EAGAIN), 4},
      {"receive with size 0",
       [&, this] {
         accept_client();
         // Size 0 leaves no room even for the terminating zero, so the call is refused with EINVAL
         // although a connection exists.
         return ep_->receive_fn(ep_, buf, 0);
       },
       -1, diag(66, "Impossible de récupèrer les données ", EINVAL), 4},
      {"send after the connection is closed",
       [this] {
         accept_client();
         server_close_client(ep_);
         return static_cast<int64_t>(ep_->send_fn(ep_, "late"));
       },
       0, diag(78, "Impossible d'envoyer les données ", EBADF), 5},
      {"close before any accept", [this] { return static_cast<int64_t>(server_close_client(ep_)); },
       0, diag(137, "Impossible de fermer la socket ", EBADF), 6},
      {"close twice",
       [this] {
         accept_client();
         server_close_client(ep_);
         return static_cast<int64_t>(server_close_client(ep_));
       },
       0, diag(137, "Impossible de fermer la socket ", EBADF), 6},
      {"close on a UDP endpoint", [&] { return static_cast<int64_t>(server_close_client(udp)); }, 0,
       testutil::diag_text("server_tcp", 130, "Type de la socket incorrect"), 7},
  };
  for (const testutil::failure_row& row : rows) {
    SCOPED_TRACE(row.name);
    // The receive rows for the timeout and for size 0 leave their connection open. It is closed
    // below before the next accept, which would otherwise overwrite its descriptor.
    testutil::expect_failure(row);
    // The listening endpoint stays usable after each of them.
    if (ep_->conn_fd >= 0) server_close_client(ep_);
    int client = accept_client();
    EXPECT_GE(client, 0);
    EXPECT_EQ(ep_->send_fn(ep_, "ok"), 1);
    EXPECT_EQ(server_close_client(ep_), 1);
  }
  // The kind check closed nothing.
  EXPECT_TRUE(is_open(udp->socket_fd));
  server_close(udp);
}

TEST_F(TcpEndpointTest, FailedAcceptLeavesNoConnection) {
  int flags = fcntl(ep_->socket_fd, F_GETFL);
  fcntl(ep_->socket_fd, F_SETFL, flags | O_NONBLOCK);
  testutil::FdCapture err(2);
  EXPECT_EQ(ep_->accept_fn(ep_), 0);
  // Nothing was accepted before, so the field has to read -1 and the close that follows reports
  // EBADF instead of closing some other descriptor.
  EXPECT_EQ(ep_->conn_fd, -1);
  EXPECT_EQ(server_close_client(ep_), 0);
  EXPECT_EQ(err.release(), diag(52, "Impossible d'accepter ", EAGAIN) +
                               diag(137, "Impossible de fermer la socket ", EBADF));
}

TEST_F(TcpEndpointTest, SendToAPeerThatHasGoneFailsAndTheProcessLives) {
  // The test means something only while SIGPIPE would end the process.
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  // If SIGPIPE were ignored here, surviving the send would say nothing about the endpoint.
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  struct Row {
    const char* name;
    bool reset;  // the peer aborts the connection instead of closing it
  };
  const Row rows[] = {{"orderly close", false}, {"reset", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int client = accept_client();
    ASSERT_GE(client, 0);
    // Both ways of leaving have to end in the same result and code; the reset variant makes the
    // kernel abort the connection when the next line closes it.
    if (row.reset) testutil::reset_on_close(client);
    close(client);
    clients_.clear();
    // Until the peer's answer to the first bytes has come back, a send may
    // still succeed; the loop is bounded.
    serrno.store(0);
    testutil::FdCapture err(2);
    int result = 1;
    // The first send can succeed because the kernel merely queues the bytes. The closed peer
    // answers with a reset, and a later send then sees the error. At up to 10 ms a round, 200
    // rounds take about 2 seconds at most.
    for (int k = 0; k < 200 && result == 1; ++k) {
      result = ep_->send_fn(ep_, "are you there?\n");
      if (result == 1) {
        pollfd p{ep_->conn_fd, POLLERR | POLLHUP, 0};
        poll(&p, 1, 10);
      }
    }
    std::string out = err.release();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(serrno.load(), 5);
    // Which errno appears depends on timing: ECONNRESET when the send meets the pending reset,
    // EPIPE when the socket is already known to be shut for writing.
    EXPECT_TRUE(out == diag(78, "Impossible d'envoyer les données ", EPIPE) ||
                out == diag(78, "Impossible d'envoyer les données ", ECONNRESET))
        << out;
    // The failed send leaves the descriptor open, so closing the connection is still the caller's
    // task and still succeeds.
    EXPECT_EQ(server_close_client(ep_), 1);
  }
}

TEST_F(TcpEndpointTest, SendCutShortByItsTimeLimitEndsTheConnection) {
  int client = accept_client();
  ASSERT_GE(client, 0);
  // A peer that does not read, and a short time limit on the sending side.
  int small = 4096;
  // Small buffers on both sides make sure that 4 MiB cannot be absorbed while nobody reads, so the
  // send has to block and run into its limit.
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(ep_->conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // 200 * 1000 microseconds, that is 200 ms.
  timeval limit{0, 200 * 1000};
  setsockopt(ep_->conn_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string big(4 * 1024 * 1024, 'x');
  testutil::FdCapture err(2);
  EXPECT_EQ(ep_->send_fn(ep_, big.c_str()), 0);
  EXPECT_EQ(err.release(), diag(78, "Impossible d'envoyer les données ", EAGAIN));
  // What did get through ends with the end of the connection, and nothing
  // sent afterwards can follow the cut-off text.
  testutil::FdCapture later(2);
  // Had this text gone out, the peer would read it as the continuation of the cut-off one. The
  // connection is therefore unusable for sending after a partial write.
  EXPECT_EQ(ep_->send_fn(ep_, "next\n"), 0);
  later.release();
  std::string got = testutil::read_to_end(client, 10s);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), big.size());
  // A stray "next\n" would show here by its 'n', while the size checks above prove that the text
  // was really cut partway.
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
}

TEST_F(TcpEndpointTest, SuccessLeavesTheCodeAlone) {
  // Like errno, the code keeps the last failure and is not reset by a success. 4 is a marker that
  // accept, receive, send and close must leave in place.
  serrno.store(4);
  testutil::FdCapture err(2);
  int client = accept_client();
  ASSERT_GE(client, 0);
  ASSERT_TRUE(send_all(client, "ping"));
  char buf[64];
  EXPECT_EQ(ep_->receive_fn(ep_, buf, sizeof buf), 4);
  EXPECT_EQ(ep_->send_fn(ep_, "pong"), 1);
  EXPECT_EQ(server_close_client(ep_), 1);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(serrno.load(), 4);
}

TEST(ServerTcp, NullEndpointFailsQuietly) {
  serrno.store(3);
  char buf[8];
  testutil::FdCapture err(2);
  EXPECT_EQ(server_bind_tcp(nullptr, 0), 0);
  EXPECT_EQ(server_accept_tcp(nullptr), 0);
  // Receive answers -1 where the others answer 0, because 0 already means that the peer has
  // closed.
  EXPECT_EQ(server_receive_tcp(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(server_send_tcp(nullptr, "x"), 0);
  EXPECT_EQ(server_close_client(nullptr), 0);
  EXPECT_EQ(err.release(), "");
  EXPECT_EQ(serrno.load(), 3);
}

TEST(ServerTcp, CreateFailsWhenNoDescriptorIsLeft) {
  testutil::check_create_without_descriptors(server_create_tcp,
                                             diag(97, "Impossible de créer la socket ", EMFILE));
}

// A counting SIGUSR1 handler without automatic restart for each test.
class SignalTest : public TcpEndpointTest {
 protected:
  void SetUp() override {
    TcpEndpointTest::SetUp();
    // The counter is a member, so it is constructed before SetUp runs. Without automatic restart,
    // a signal makes a blocked call return EINTR, which the endpoint has to handle itself.
    ASSERT_TRUE(signals_.installed());
  }
  testutil::SignalCounter signals_;
};

TEST_F(SignalTest, ReceiveStartsAgainAfterASignalBeforeAnyByte) {
  int client = accept_client();
  ASSERT_GE(client, 0);
  // The callback supplies the bytes that finally end the receive, and the signals come before
  // them.
  testutil::check_receive_across_signals(ep_, [&] { ASSERT_TRUE(send_all(client, "ping")); });
}

TEST_F(SignalTest, SendWritesTheWholeTextThroughShortWritesAndSignals) {
  int client = accept_client();
  ASSERT_GE(client, 0);
  // A small send buffer: the text cannot go in one piece.
  int small = 65536;
  setsockopt(ep_->conn_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string text(4 << 20, '\0');
  // The period of 23 does not divide the usual buffer sizes, so a lost or repeated block shifts
  // the letters: 65536 % 23 = 9, a shift of nine.
  for (size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('A' + k % 23);

  testutil::FdCapture err(2);
  int result = -1;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // result needs no atomic because it is read after the join. done is atomic because the reading
    // loop polls it while this thread runs.
    result = ep_->send_fn(ep_, text.c_str());
    done.store(true);
  });
  std::string received;
  std::vector<char> buf(65536);
  while (received.size() < text.size()) {
    // One signal per round while the sender is busy. The thread is not joined before the loop
    // ends, so its handle stays valid.
    if (!done.load()) pthread_kill(sender.native_handle(), SIGUSR1);
    if (!testutil::readable(client, 5000)) break;
    ssize_t n = recv(client, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received.append(buf.data(), static_cast<size_t>(n));
  }
  // Unblocks a sender still waiting if the reading stopped early.
  shutdown(client, SHUT_RDWR);
  sender.join();
  EXPECT_EQ(result, 1);
  // Without at least one signal handled, the test would pass without having tried an interruption.
  EXPECT_GT(testutil::signals_seen.load(), 0);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
  EXPECT_EQ(err.release(), "");
}

}  // namespace
