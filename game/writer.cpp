#include "game/writer.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "game/client_record.h"
#include "game/registry.h"
#include "net/endpoint.h"
#include "support/clock.h"

namespace {

struct writer_state {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::mutex lock;                      // guards watched and retired
  std::vector<outgoing*> watched;       // every watched connection
  std::vector<client_record*> retired;  // holds to give back
};

writer_state* the_writer = nullptr;
std::once_flag writer_once;

constexpr int kWriterTickMs = 1000;  // how often the soft limit is checked

void* writer_thread(void* arg);

writer_state* writer() {
  std::call_once(writer_once, [] {
    auto* w = new (std::nothrow) writer_state;
    if (!w) return;
    w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up
    pthread_t thread;
    if (w->epoll_fd < 0 || w->wake_fd < 0 ||
        epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &ev) != 0 ||
        pthread_create(&thread, nullptr, writer_thread, w) != 0) {
      if (w->epoll_fd >= 0) close(w->epoll_fd);
      if (w->wake_fd >= 0) close(w->wake_fd);
      delete w;
      return;
    }
    pthread_detach(thread);
    the_writer = w;
  });
  return the_writer;
}

// Writes what o's connection takes now; gives back o's hold once drained,
// removes its client when the write fails or the queue stays over its limits.
void write_ready(outgoing* o) {
  client_record* rec = o->owner;
  flush_result result;
  int err = 0;
  bool over = false;
  {
    std::lock_guard<std::mutex> guard(o->lock);
    if (!o->watched || rec->closed) return;
    int fd = endpoint_of(rec, o->which)->conn_fd;
    result = flush(*o, fd, &err);
    if (result == flush_result::drained) {
      unwatch(*o, fd, true);
      o->soft_since = 0;
    } else if (result == flush_result::more) {
      over = over_limit(*o, clock_ms());
    }
  }
  if (result == flush_result::drained) {
    release(rec);
  } else if (result == flush_result::failed) {
    tcp_send_failed(err);
    remove_record(rec, true);
  } else if (over) {
    remove_record(rec, true);
  }
}

void* writer_thread(void* arg) {
  auto* w = static_cast<writer_state*>(arg);
  epoll_event events[64];
  int64_t next_tick = clock_ms() + kWriterTickMs;
  std::vector<outgoing*> scan;
  std::vector<client_record*> retired;
  for (;;) {
    int n = epoll_wait(w->epoll_fd, events, 64, kWriterTickMs);
    for (int k = 0; k < n; ++k) {
      auto* o = static_cast<outgoing*>(events[k].data.ptr);
      if (o) {
        write_ready(o);
      } else {
        uint64_t count;
        ssize_t r = read(w->wake_fd, &count, sizeof count);
        (void)r;
      }
    }
    int64_t now = clock_ms();
    if (now >= next_tick) {
      next_tick = now + kWriterTickMs;
      // A peer that reads nothing gives no event: its queue's age is
      // checked here.
      {
        std::lock_guard<std::mutex> guard(w->lock);
        scan = w->watched;
      }
      for (outgoing* o : scan) {
        bool over;
        {
          std::lock_guard<std::mutex> guard(o->lock);
          over = o->watched && !o->owner->closed && over_limit(*o, now);
        }
        if (over) remove_record(o->owner, true);
      }
    }
    {
      std::lock_guard<std::mutex> guard(w->lock);
      retired.swap(w->retired);
    }
    for (client_record* rec : retired) release(rec);
    retired.clear();
  }
  return nullptr;
}

}  // namespace

bool watch(outgoing& o, int fd) {
  writer_state* w = writer();
  if (!w) return false;
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = &o;
  if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  hold(o.owner);
  o.watched = true;
  std::lock_guard<std::mutex> guard(w->lock);
  o.watch_index = w->watched.size();
  w->watched.push_back(&o);
  return true;
}

void unwatch(outgoing& o, int fd, bool by_writer) {
  writer_state* w = the_writer;
  o.watched = false;
  epoll_ctl(w->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> guard(w->lock);
  outgoing* last = w->watched.back();
  w->watched[o.watch_index] = last;
  last->watch_index = o.watch_index;
  w->watched.pop_back();
  if (!by_writer) w->retired.push_back(o.owner);
}

void wake_writer(void) {
  if (!the_writer) return;
  uint64_t one = 1;
  ssize_t n = write(the_writer->wake_fd, &one, sizeof one);
  (void)n;  // a full counter wakes the writer all the same
}
