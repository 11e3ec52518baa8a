#include "game/client_record.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

#include "net/server_tcp.h"
#include "support/clock.h"

namespace {

// How long a record nobody holds is kept. Sends never wait, so a use of a
// pointer taken just before the removal takes microseconds.
constexpr int64_t kRecordGraceMs = 1000;
// At most this many records wait out their grace: a burst of departures
// (thousands a second) shortens it rather than holding their memory.
constexpr size_t kGraveyardRecords = 4096;

struct buried_record {
  client_record* rec;
  int64_t since;
};
std::mutex grave_lock;
// Oldest first. Never destroyed: the records in it stay reachable to the end.
std::deque<buried_record>& graveyard = *new std::deque<buried_record>;

}  // namespace

client_record* record_make(server_endpoint* request, server_endpoint* notification) {
  client_record* rec = new (std::nothrow) client_record;
  if (!rec) return nullptr;
  rec->pub.request = server_clone(request);
  rec->pub.notification = server_clone(notification);
  for (int which : {CLIENT_REQUEST, CLIENT_NOTIFICATION}) {
    rec->out[which].owner = rec;
    rec->out[which].which = which;
  }
  if (!rec->pub.request || !rec->pub.notification) {
    record_free(rec);
    return nullptr;
  }
  return rec;
}

void record_free(client_record* rec) {
  // Both connections were closed when the client was removed or cleaned; the
  // copies are plain records now (their listening socket is the acceptor's).
  std::free(rec->pub.request);
  std::free(rec->pub.notification);
  delete rec;
}

void record_hold(client_record* rec) {
  rec->refs.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Frees the records whose grace is over (and the oldest beyond the bound),
// after burying rec when given.
void bury_and_sweep(client_record* rec) {
  int64_t now = clock_ms();
  std::vector<client_record*> due;
  {
    std::lock_guard<std::mutex> guard(grave_lock);
    if (rec) graveyard.push_back({rec, now});
    while (!graveyard.empty() && (graveyard.size() > kGraveyardRecords ||
                                  now - graveyard.front().since >= kRecordGraceMs)) {
      due.push_back(graveyard.front().rec);
      graveyard.pop_front();
    }
  }
  for (client_record* old : due) record_free(old);
}

}  // namespace

void record_release(client_record* rec) {
  if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  bury_and_sweep(rec);
}

void records_sweep(void) {
  bury_and_sweep(nullptr);
}

void close_record(client_record* rec, bool abort) {
  {
    std::scoped_lock guard(rec->out[CLIENT_REQUEST].lock, rec->out[CLIENT_NOTIFICATION].lock,
                           rec->state_lock, rec->out[CLIENT_REQUEST].inbox_lock,
                           rec->out[CLIENT_NOTIFICATION].inbox_lock);
    if (rec->closed) return;
    rec->closed = true;
    for (outgoing& o : rec->out) {
      int fd = endpoint_of(rec, o.which)->conn_fd;
      // Taken out while its descriptor is surely still this connection's.
      if (o.watched) epoll_ctl(o.watch_epoll, EPOLL_CTL_DEL, fd, nullptr);
      // A message cut off on the wire must not look whole: the peer sees the
      // connection reset instead of its end.
      if (abort || (!o.queue.empty() && o.queue.front().started)) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      drop_queue(o);
    }
    if (rec->readers > 0) {
      shutdown(rec->pub.request->conn_fd, SHUT_RDWR);
    } else {
      server_close_client(rec->pub.request);
      rec->request_open = false;
    }
    server_close_client(rec->pub.notification);
  }
}
