// Checks that hold for both kinds of socket endpoint, each run with the
// kind's create function and the diagnostic lines of its module.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "net/server_udp.h"
#include "test_util.h"

namespace testutil {

using endpoint_create = server_endpoint* (*)();

// Only the low 16 bits of the port given to bind_fn count: one row with a
// fixed port, one with a port the system finds free for the kind. A row whose
// port something else holds on this machine is passed over.
inline void check_low_sixteen_bits(endpoint_create create, int type) {
  server_endpoint* probe = create();
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->bind_fn(probe, 0), 1);
  const int free_port = bound_port(probe->socket_fd);
  server_close(probe);

  struct Row {
    int argument;
    int expected;
  };
  const Row rows[] = {{70000, 4464}, {65536 + free_port, free_port}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    // Probed as the endpoint binds: the TCP kind sets SO_REUSEADDR.
    if (!bindable(type, row.expected, type == SOCK_STREAM)) {
      std::printf("port %d is taken on this machine: row skipped\n", row.expected);
      continue;
    }
    server_endpoint* ep = create();
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(ep->bind_fn(ep, row.argument), 1);
    EXPECT_EQ(bound_port(ep->socket_fd), row.expected);
    EXPECT_EQ(ntohs(ep->local_addr.sin_port), row.expected);
    server_close(ep);
  }
}

// A bind on a port held by another endpoint fails with line and code 2, and
// drops the record with its socket.
inline void check_bind_on_port_in_use(endpoint_create create, int port, const std::string& line) {
  server_endpoint* second = create();
  ASSERT_NE(second, nullptr);
  int fd = second->socket_fd;
  FdCapture err(2);
  EXPECT_EQ(second->bind_fn(second, port), 0);
  EXPECT_FALSE(is_open(fd));  // the record went with it (checked by the leak detector)
  EXPECT_EQ(err.release(), line);
  EXPECT_EQ(serrno.load(), 2);
}

// With no descriptor left, create fails with line and code 1.
inline void check_create_without_descriptors(endpoint_create create, const std::string& line) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  FdCapture err(2);
  // The lowest free number becomes the limit: the next socket cannot exist.
  int lowest = dup(0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &low);
  server_endpoint* ep = create();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(ep, nullptr);
  EXPECT_EQ(err.release(), line);
  EXPECT_EQ(serrno.load(), 1);
  if (ep) server_close(ep);
}

// An operation that fails: its result, its one diagnostic line and the code
// it leaves in serrno.
struct failure_row {
  const char* name;
  std::function<int64_t()> op;
  int64_t result;
  std::string line;
  int code;
};

// Runs the row's operation with serrno at 0 and standard error captured, and
// expects what the row says.
inline void expect_failure(const failure_row& row) {
  serrno.store(0);
  int64_t got;
  std::string out;
  {
    FdCapture err(2);
    got = row.op();
    out = err.release();
  }
  EXPECT_EQ(got, row.result);
  EXPECT_EQ(out, row.line);
  EXPECT_EQ(serrno.load(), row.code);
}

inline std::atomic<int> signals_seen{0};
inline void count_signal(int) {
  signals_seen.fetch_add(1);
}

// A counting SIGUSR1 handler for the scope, installed without automatic
// restart, so that interrupted calls come back with EINTR or a short count.
class SignalCounter {
 public:
  SignalCounter() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_ = sigaction(SIGUSR1, &action, &saved_) == 0;
    signals_seen.store(0);
  }
  ~SignalCounter() {
    if (installed_) sigaction(SIGUSR1, &saved_, nullptr);
  }
  SignalCounter(const SignalCounter&) = delete;
  SignalCounter& operator=(const SignalCounter&) = delete;
  bool installed() const { return installed_; }

 private:
  struct sigaction saved_ {};
  bool installed_ = false;
};

// With a SignalCounter installed: a receive on ep that signals interrupt
// before any byte starts again, and comes back with the 4 bytes "ping" that
// send_ping sends afterwards, writing no line.
inline void check_receive_across_signals(server_endpoint* ep,
                                         const std::function<void()>& send_ping) {
  FdCapture err(2);
  char buf[64];
  int64_t result = -2;
  std::thread receiver([&] { result = ep->receive_fn(ep, buf, sizeof buf); });
  for (int k = 0; k < 20; ++k) {
    pthread_kill(receiver.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  send_ping();
  receiver.join();
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_EQ(result, 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(err.release(), "");
}

}  // namespace testutil
