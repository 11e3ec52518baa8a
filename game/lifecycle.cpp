#include "game/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "game/client_record.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"
#include "game/server_lines.h"

using namespace server_lines;

thread_local bool on_runtime_thread = false;

namespace {

struct launched_thread {
  const void* key;
  long ticket;  // names it to the end, when its key may be freed memory
};

// Guards launched, clients_running and stopping. Never destroyed, like the
// list: detached threads may still use them while the process exits.
std::mutex lifecycle_lock;
std::condition_variable& lifecycle_changed = *new std::condition_variable;
std::vector<launched_thread>& launched = *new std::vector<launched_thread>;
long next_ticket = 0;
// Shared by the launched threads, open while any is listed: readable once a
// stop has begun.
int stop_fd = -1;
int clients_running = 0;
bool stopping = false;
// One stop at a time.
std::mutex stop_serial;

void signal_stop(int fd) {
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter is readable all the same
}

}  // namespace

int launched_add(const void* key) {
  std::lock_guard<std::mutex> guard(lifecycle_lock);
  if (stop_fd < 0) {
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) return 0;
    // A launch during a stop is ended by it.
    if (stopping) signal_stop(stop_fd);
  }
  launched.push_back({key, next_ticket++});
  return 1;
}

long launched_ticket(const void* key, int* fd) {
  std::lock_guard<std::mutex> guard(lifecycle_lock);
  for (const launched_thread& t : launched) {
    if (t.key != key) continue;
    *fd = stop_fd;
    return t.ticket;
  }
  *fd = -1;
  return -1;
}

void launched_remove(const void* key) {
  int fd;
  launched_end(launched_ticket(key, &fd));
}

void launched_end(long ticket) {
  if (ticket < 0) return;
  std::lock_guard<std::mutex> guard(lifecycle_lock);
  for (auto it = launched.begin(); it != launched.end(); ++it) {
    if (it->ticket != ticket) continue;
    launched.erase(it);
    // The last one closes the stop descriptor.
    if (launched.empty()) {
      close(stop_fd);
      stop_fd = -1;
    }
    lifecycle_changed.notify_all();
    return;
  }
}

void client_thread_counted(void) {
  std::lock_guard<std::mutex> guard(lifecycle_lock);
  ++clients_running;
}

void client_thread_done(void) {
  std::lock_guard<std::mutex> guard(lifecycle_lock);
  if (--clients_running == 0) lifecycle_changed.notify_all();
}

int stop_server(void) {
  if (on_runtime_thread) {
    report(kStopOwnThread);
    return 0;
  }
  std::lock_guard<std::mutex> serial(stop_serial);
  std::unique_lock<std::mutex> guard(lifecycle_lock);
  stopping = true;
  // First no new client: discovery and the acceptors close their sockets
  // and end.
  if (stop_fd >= 0) signal_stop(stop_fd);
  lifecycle_changed.wait(guard, [] { return launched.empty(); });
  guard.unlock();
  // Then every client leaves as when it is removed: its own thread wakes,
  // tells the game and ends.
  std::vector<client_record*> leaving;
  const client_live* live = client_live_acquire();
  leaving.reserve(static_cast<size_t>(live->count));
  for (int k = 0; k < live->count; ++k) {
    client_record* rec = record_of(live->clients[k]);
    record_hold(rec);
    leaving.push_back(rec);
  }
  client_live_release(live);
  for (client_record* rec : leaving) {
    remove_record(rec, rec->leaving.load(std::memory_order_acquire));
    record_release(rec);
  }
  guard.lock();
  lifecycle_changed.wait(guard, [] { return launched.empty() && clients_running == 0; });
  stopping = false;
  guard.unlock();
  // Nothing is left to write.
  writers_stop();
  return 1;
}

namespace {

// The write end of the pipe that the stop signals' handler writes to.
std::atomic<int> stop_signal_fd{-1};

void on_stop_signal(int number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  int fd = stop_signal_fd.load();
  if (fd >= 0) {
    ssize_t n = write(fd, &byte, 1);
    (void)n;  // a full pipe has a signal in it already
  }
  errno = saved;
}

}  // namespace

int serve_until_signal(void) {
  if (on_runtime_thread) {
    report(kStopOwnThread);
    return 0;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    report(kStopSignals);
    return 0;
  }
  stop_signal_fd.store(ends[1]);
  // Whichever thread the signal reaches, the handler only writes its number
  // into the pipe; restarted calls keep the runtime's threads unaware of it.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  if (sigaction(SIGINT, &action, &old_int) != 0 || sigaction(SIGTERM, &action, &old_term) != 0) {
    sigaction(SIGINT, &old_int, nullptr);
    stop_signal_fd.store(-1);
    close(ends[0]);
    close(ends[1]);
    report(kStopSignals);
    return 0;
  }
  unsigned char number = 0;
  pollfd wait{ends[0], POLLIN, 0};
  for (;;) {
    if (poll(&wait, 1, -1) > 0 && read(ends[0], &number, 1) == 1) break;
  }
  // A second signal during the stop has its old effect again.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  stop_signal_fd.store(-1);
  close(ends[0]);
  close(ends[1]);
  stop_server();
  return number;
}
