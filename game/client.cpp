#include "game/client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "game/request_stream.h"
#include "net/endpoint.h"
#include "net/server_tcp.h"
#include "support/clock.h"

clientlist clist = {0, nullptr};
int32_t id = 0;

// ---- Shared texts ---------------------------------------------------------

struct shared_text {
  std::atomic<uint32_t> refs;
  size_t size;
  char data[1];  // size bytes and a terminator
};

namespace {

shared_text* shared_text_make(size_t size) {
  void* block = std::malloc(offsetof(shared_text, data) + size + 1);
  if (!block) return nullptr;
  auto* text = new (block) shared_text;
  text->refs.store(1, std::memory_order_relaxed);
  text->size = size;
  text->data[size] = '\0';
  return text;
}

}  // namespace

void shared_text_drop(shared_text* text) {
  if (!text || text->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  text->~shared_text();
  std::free(text);
}

namespace {

void shared_text_hold(shared_text* text) {
  text->refs.fetch_add(1, std::memory_order_relaxed);
}

// ---- Records --------------------------------------------------------------

struct client_record;

// A part of a message not yet written.
struct chunk {
  shared_text* text;
  size_t offset;  // bytes of text already written
  bool started;   // part of its message is on the wire already
};

// The parts of messages waiting on one connection, oldest first. Holds no
// memory while empty, which is nearly always.
class chunk_queue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  chunk& front() { return items_[head_]; }
  void push_back(const chunk& part) { items_.push_back(part); }
  void pop_front() {
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    std::vector<chunk>().swap(items_);
    head_ = 0;
  }
  chunk* begin() { return items_.data() + head_; }
  chunk* end() { return items_.data() + items_.size(); }

 private:
  std::vector<chunk> items_;
  size_t head_ = 0;
};

// The outgoing side of one connection: its queue, and the lock held for each
// whole send on it, so that messages never interleave.
struct outgoing {
  std::mutex lock;
  chunk_queue queue;
  size_t queued = 0;       // bytes in the queue not yet written
  int64_t soft_since = 0;  // since when queued has been above the soft limit; 0 when not
  bool watched = false;    // the writer waits for room on it, holding the record
  size_t watch_index = 0;  // position in the writer's list while watched
  client_record* owner = nullptr;
  int which = CLIENT_REQUEST;
};

// A registered client as the registry allocates it. The public record comes
// first, so a client* handed out is the address of its client_record.
struct client_record {
  client pub;
  outgoing out[2];  // indexed by CLIENT_REQUEST, CLIENT_NOTIFICATION
  // Guards readers and request_open; closed is written under all three locks.
  std::mutex state_lock;
  bool closed = false;          // removed or cleaned: no send or receive may start
  bool request_open = true;     // the request connection is still to be closed
  int readers = 0;              // reads in progress on the request connection
  std::atomic<int> refs{1};     // the registry's, plus one per holder
  client_slot* slot = nullptr;  // registry lock; null once removed or cleaned
  request_buffer stream;        // pending request bytes, for the client's thread
};
static_assert(std::is_standard_layout_v<client>, "client is a plain record");

client_record* record_of(client* c) {
  return reinterpret_cast<client_record*>(c);
}

server_endpoint* endpoint_of(client_record* rec, int which) {
  return which == CLIENT_NOTIFICATION ? rec->pub.notification : rec->pub.request;
}

void hold(client_record* rec) {
  rec->refs.fetch_add(1, std::memory_order_relaxed);
}

void free_record(client_record* rec) {
  // Both connections were closed when the client was removed or cleaned; the
  // copies are plain records now (their listening socket is the acceptor's).
  std::free(rec->pub.request);
  std::free(rec->pub.notification);
  delete rec;
}

// A record nobody holds any more is kept this long before it is released:
// a pointer that another thread took from get_client just before the
// client's removal (a handler notifying another player who is leaving at
// that moment) must not point to freed memory when it is used. Sends never
// wait, so such a use takes microseconds.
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

void release(client_record* rec) {
  if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  int64_t now = clock_ms();
  std::vector<client_record*> due;
  {
    std::lock_guard<std::mutex> guard(grave_lock);
    graveyard.push_back({rec, now});
    while (graveyard.size() > kGraveyardRecords || now - graveyard.front().since >= kRecordGraceMs) {
      due.push_back(graveyard.front().rec);
      graveyard.pop_front();
    }
  }
  for (client_record* old : due) free_record(old);
}

// ---- The writer thread ----------------------------------------------------
//
// One thread writes every queue, woken by epoll when a connection with queued
// bytes has room. A watched connection holds its record; the hold is given
// back by the writer itself (retired), after it has handled the events it
// already took, so that no event can name a released record.

struct writer_state {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::mutex lock;                       // guards watched and retired
  std::vector<outgoing*> watched;        // every watched connection
  std::vector<client_record*> retired;   // holds to give back
};

writer_state* the_writer = nullptr;
std::once_flag writer_once;

constexpr int kWriterTickMs = 1000;  // how often the soft limit is checked

void* writer_thread(void*);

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

void wake(writer_state* w) {
  uint64_t one = 1;
  ssize_t n = write(w->wake_fd, &one, sizeof one);
  (void)n;  // a full counter wakes the writer all the same
}

// Starts watching o; o's lock held. False when the writer cannot run.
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

// Stops watching o; o's lock held. Its hold goes to the retired list unless
// the writer itself gives it back (by_writer).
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

void drop_queue(outgoing& o) {
  for (chunk& part : o.queue) shared_text_drop(part.text);
  o.queue.clear();
  o.queued = 0;
  o.soft_since = 0;
}

// What a queued message costs beside its bytes: its text's header, the
// allocator's and its place in the queue. Counted against the limits, so
// that many small messages cannot hold more memory than few large ones.
constexpr size_t kChunkCost = 64;

// Tracks how long the queue has stood above the soft limit; true once it
// has done so for too long, or the queue is past the hard limit. extra:
// messages about to join the queue.
bool over_limit(outgoing& o, int64_t now, size_t extra = 0) {
  size_t charged = o.queued + (o.queue.size() + extra) * kChunkCost;
  if (charged > kHardQueueBytes) return true;
  if (charged <= kSoftQueueBytes) {
    o.soft_since = 0;
    return false;
  }
  if (o.soft_since == 0) {
    o.soft_since = now;
    return false;
  }
  return now - o.soft_since >= static_cast<int64_t>(kSoftQueueSeconds) * 1000;
}

enum class flush_result { drained, more, failed };

// Writes what the kernel takes of o's queue; o's lock held. On failure errno
// is kept in *err.
flush_result flush(outgoing& o, int fd, int* err) {
  while (!o.queue.empty()) {
    chunk& part = o.queue.front();
    ssize_t n = send(fd, part.text->data + part.offset, part.text->size - part.offset,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return flush_result::more;
      *err = errno;
      return flush_result::failed;
    }
    part.offset += static_cast<size_t>(n);
    part.started = true;
    o.queued -= static_cast<size_t>(n);
    if (part.offset == part.text->size) {
      shared_text_drop(part.text);
      o.queue.pop_front();
    }
  }
  return flush_result::drained;
}

void remove_record(client_record* rec, bool abort);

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
      if (!o) {
        uint64_t count;
        ssize_t r = read(w->wake_fd, &count, sizeof count);
        (void)r;
        continue;
      }
      client_record* rec = o->owner;
      flush_result result;
      int err = 0;
      bool over = false;
      {
        std::lock_guard<std::mutex> guard(o->lock);
        if (!o->watched || rec->closed) continue;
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

// Closes both connections once, after any send in progress on them, and
// drops what was queued. A receive in progress keeps the request connection
// open, so that its descriptor number cannot be reused under it: the
// connection is only shut down here, which wakes the receive, and the
// receive closes it on its way out. abort resets the connections rather than
// letting the kernel deliver what it holds: for a peer that cannot keep up,
// whose buffers would otherwise stay full until it reads or times out.
void close_record(client_record* rec, bool abort) {
  bool retire = false;
  {
    std::scoped_lock guard(rec->out[CLIENT_REQUEST].lock, rec->out[CLIENT_NOTIFICATION].lock,
                           rec->state_lock);
    if (rec->closed) return;
    rec->closed = true;
    for (outgoing& o : rec->out) {
      int fd = endpoint_of(rec, o.which)->conn_fd;
      if (o.watched) {
        unwatch(o, fd, false);
        retire = true;
      }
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
  if (retire) wake(the_writer);
}

// ---- The registry ---------------------------------------------------------

// The registered clients at one moment. Readers hold a set while they visit
// it. A set holds the set that replaced it, so that sets go in the order
// they were made; the registry's hold of a client removed when a set was
// replaced is given back when that set goes, once no visit can meet it.
struct live_set {
  client_live pub{0, nullptr};
  std::atomic<int> refs{1};
  live_set* newer = nullptr;
  std::vector<client*> members;
  std::vector<client_record*> retired;
};

void release_set(live_set* set) {
  while (set && set->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (client_record* rec : set->retired) release(rec);
    live_set* newer = set->newer;
    delete set;
    set = newer;
  }
}

// Serialises registrations, removals and cleans: each builds the next set
// outside the registry lock.
std::mutex membership_lock;
// Guards clist, id, slot_index, index_capacity, tail, current and every
// record's slot. Held for constant work only.
std::mutex registry_lock;
client_slot** slot_index = nullptr;  // slot_index[k] is the slot at position k
int index_capacity = 0;
client_slot* tail = nullptr;  // the last slot, null when the list is empty
live_set* current = new live_set;

// Makes current the set fresh, which replaces old; membership lock held.
// gone, if any, are the clients that old has and fresh has not.
void replace_set(live_set* old, live_set* fresh, std::vector<client_record*> gone) {
  fresh->pub.count = static_cast<int>(fresh->members.size());
  fresh->pub.clients = fresh->members.data();
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    current = fresh;
  }
  fresh->refs.fetch_add(1, std::memory_order_relaxed);
  old->newer = fresh;
  old->retired = std::move(gone);
  release_set(old);
}

// The slot at position n, or null; registry lock held.
client_slot* slot_at(int n) {
  if (n < 0 || n >= clist.slot_count) return nullptr;
  return slot_index[n];
}

// Makes room for one more slot in the index; registry lock held.
bool reserve_slot() {
  if (clist.slot_count < index_capacity) return true;
  int capacity = index_capacity ? index_capacity * 2 : 16;
  void* grown = std::realloc(slot_index, sizeof(client_slot*) * static_cast<size_t>(capacity));
  if (!grown) return false;
  slot_index = static_cast<client_slot**>(grown);
  index_capacity = capacity;
  return true;
}

// Takes rec out of the registry if it is still registered, then closes it.
void remove_record(client_record* rec, bool abort) {
  hold(rec);
  {
    std::lock_guard<std::mutex> membership(membership_lock);
    bool registered;
    {
      std::lock_guard<std::mutex> guard(registry_lock);
      registered = rec->slot != nullptr;
      if (registered) {
        rec->slot->removed = 1;
        rec->slot->record = nullptr;
        rec->slot = nullptr;
      }
    }
    if (registered) {
      live_set* old = current;
      auto* fresh = new live_set;
      fresh->members.reserve(old->members.size());
      for (client* member : old->members)
        if (member != &rec->pub) fresh->members.push_back(member);
      replace_set(old, fresh, {rec});
    }
  }
  // Closing waits for a send in progress on the client: not under the locks
  // of the registry, which would stall every other thread meanwhile.
  close_record(rec, abort);
  release(rec);
}

}  // namespace

int add_client(server_endpoint* request, server_endpoint* notification) {
  if (!request || !notification) return -1;
  client_record* rec = new (std::nothrow) client_record;
  auto* slot = static_cast<client_slot*>(std::malloc(sizeof(client_slot)));
  if (rec) {
    rec->pub.request = server_clone(request);
    rec->pub.notification = server_clone(notification);
    for (int which : {CLIENT_REQUEST, CLIENT_NOTIFICATION}) {
      rec->out[which].owner = rec;
      rec->out[which].which = which;
    }
  }
  if (!rec || !slot || !rec->pub.request || !rec->pub.notification) {
    if (rec) free_record(rec);
    std::free(slot);
    return -1;
  }
  std::lock_guard<std::mutex> membership(membership_lock);
  live_set* old = current;
  auto* fresh = new live_set;
  fresh->members.reserve(old->members.size() + 1);
  fresh->members = old->members;
  fresh->members.push_back(&rec->pub);
  int position;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    if (!reserve_slot()) {
      free_record(rec);
      std::free(slot);
      delete fresh;
      return -1;
    }
    // An id is its position: the counter always equals the number of slots.
    position = clist.slot_count;
    rec->pub.id = position;
    rec->slot = slot;
    slot->removed = 0;
    slot->record = &rec->pub;
    slot->next = nullptr;
    if (tail) {
      tail->next = slot;
    } else {
      clist.first = slot;
    }
    tail = slot;
    slot_index[position] = slot;
    clist.slot_count = position + 1;
    ::id = position + 1;
  }
  replace_set(old, fresh, {});
  return position;
}

client* get_client(int n) {
  std::lock_guard<std::mutex> guard(registry_lock);
  client_slot* slot = slot_at(n);
  return slot && !slot->removed ? slot->record : nullptr;
}

void remove_client(int n) {
  client_record* rec;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    client_slot* slot = slot_at(n);
    if (!slot || slot->removed) return;
    rec = record_of(slot->record);
    hold(rec);
  }
  remove_record(rec, false);
  release(rec);
}

void clean_clientlist(void) {
  client_slot* slot;
  std::vector<client*> members;
  {
    std::lock_guard<std::mutex> membership(membership_lock);
    live_set* old = current;
    members = old->members;
    std::vector<client_record*> gone;
    gone.reserve(members.size());
    {
      std::lock_guard<std::mutex> guard(registry_lock);
      slot = clist.first;
      for (client* member : members) {
        client_record* rec = record_of(member);
        rec->slot = nullptr;
        hold(rec);  // for the closing below
        gone.push_back(rec);
      }
      clist.first = nullptr;
      clist.slot_count = 0;
      ::id = 0;
      tail = nullptr;
      std::free(slot_index);
      slot_index = nullptr;
      index_capacity = 0;
    }
    replace_set(old, new live_set, std::move(gone));
  }
  // The detached slots are this call's alone now.
  while (slot) {
    client_slot* next = slot->next;
    std::free(slot);
    slot = next;
  }
  for (client* member : members) {
    close_record(record_of(member), false);
    release(record_of(member));
  }
}

int get_number_client(void) {
  std::lock_guard<std::mutex> guard(registry_lock);
  return clist.slot_count;
}

client* client_acquire(int n) {
  std::lock_guard<std::mutex> guard(registry_lock);
  client_slot* slot = slot_at(n);
  if (!slot || slot->removed) return nullptr;
  hold(record_of(slot->record));
  return slot->record;
}

void client_release(client* c) {
  if (c) release(record_of(c));
}

const client_live* client_live_begin(void) {
  std::lock_guard<std::mutex> guard(registry_lock);
  current->refs.fetch_add(1, std::memory_order_relaxed);
  return &current->pub;
}

void client_live_end(const client_live* live) {
  // pub is the first member of its set.
  release_set(reinterpret_cast<live_set*>(const_cast<client_live*>(live)));
}

client** client_snapshot(int* count) {
  *count = 0;
  const client_live* live = client_live_begin();
  client** clients = nullptr;
  if (live->count > 0) {
    clients = static_cast<client**>(std::malloc(sizeof(client*) * static_cast<size_t>(live->count)));
    if (clients) {
      for (int k = 0; k < live->count; ++k) {
        hold(record_of(live->clients[k]));
        clients[k] = live->clients[k];
      }
      *count = live->count;
    } else {
      *count = -1;
    }
  }
  client_live_end(live);
  return clients;
}

void client_release_all(client** clients, int count) {
  for (int k = 0; k < count; ++k) release(record_of(clients[k]));
  std::free(clients);
}

namespace {

// The send of client_send_bytes and client_send_shared; shared is null for
// a text of this send alone.
int send_on(client* c, int connection, const char* data, size_t size, shared_text** shared) {
  client_record* rec = record_of(c);
  int which = connection == CLIENT_NOTIFICATION ? CLIENT_NOTIFICATION : CLIENT_REQUEST;
  outgoing& o = rec->out[which];
  std::unique_lock<std::mutex> guard(o.lock);
  if (rec->closed) return -1;
  int fd = endpoint_of(rec, which)->conn_fd;
  size_t written = 0;
  if (o.queue.empty()) {
    // At least one call, so that an empty text on a broken connection fails
    // too. MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
    for (;;) {
      ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        written += static_cast<size_t>(n);
        if (written == size) return 1;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      int err = errno;
      guard.unlock();
      tcp_send_failed(err);
      remove_record(rec, true);
      return 0;
    }
  }
  size_t rest = size - written;
  o.queued += rest;
  bool over = over_limit(o, clock_ms(), 1);
  chunk part{nullptr, written, written > 0};
  if (!over) {
    if (shared) {
      // The first queue to keep the text copies it whole, once for all.
      if (!*shared && (*shared = shared_text_make(size)))
        std::memcpy((*shared)->data, data, size);
      part.text = *shared;
      if (part.text) shared_text_hold(part.text);
    } else {
      part.text = shared_text_make(rest);
      part.offset = 0;  // started stays: the copy is the rest of a message begun
      if (part.text) std::memcpy(part.text->data, data + written, rest);
    }
  }
  if (over || !part.text || (!o.watched && !watch(o, fd))) {
    o.queued -= rest;
    if (!over && part.text) shared_text_drop(part.text);
    guard.unlock();
    remove_record(rec, true);
    return 0;
  }
  o.queue.push_back(part);
  return 1;
}

}  // namespace

int client_send_bytes(client* c, int connection, const char* data, size_t size) {
  return send_on(c, connection, data, size, nullptr);
}

int client_send(client* c, int connection, const char* text) {
  return send_on(c, connection, text, std::strlen(text), nullptr);
}

int client_send_shared(client* c, int connection, const char* data, size_t size,
                       shared_text** shared) {
  return send_on(c, connection, data, size, shared);
}

size_t client_queued(client* c, int connection) {
  outgoing& o = record_of(c)->out[connection == CLIENT_NOTIFICATION ? 1 : 0];
  std::lock_guard<std::mutex> guard(o.lock);
  return o.queued;
}

namespace {

// Enters a read of c's request connection; false once c is removed.
bool begin_read(client_record* rec) {
  std::lock_guard<std::mutex> guard(rec->state_lock);
  if (rec->closed) return false;
  ++rec->readers;
  return true;
}

// Leaves a read; false when c has been removed meanwhile. The last reader
// out closes what the removal left open; no send can be in progress on it.
bool end_read(client_record* rec) {
  std::lock_guard<std::mutex> guard(rec->state_lock);
  --rec->readers;
  if (!rec->closed) return true;
  if (rec->readers == 0 && rec->request_open) {
    server_close_client(rec->pub.request);
    rec->request_open = false;
  }
  return false;
}

}  // namespace

int64_t client_receive(client* c, char* buffer, size_t size) {
  client_record* rec = record_of(c);
  if (!begin_read(rec)) return -2;
  int64_t n = c->request->receive_fn(c->request, buffer, size);
  return end_read(rec) ? n : -2;
}

int64_t client_read(client* c, char* buffer, size_t size, int timeout_ms) {
  client_record* rec = record_of(c);
  if (!begin_read(rec)) return -2;
  int fd = c->request->conn_fd;
  // Without a limit the read itself waits; with one, poll waits first; for
  // what has arrived only, one read that does not wait.
  int ready = 1;
  if (timeout_ms > 0) {
    pollfd p{fd, POLLIN, 0};
    do {
      ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
  }
  int64_t n = -3;
  int err = 0;
  if (ready < 0) {
    err = errno;
    n = -1;
  } else if (ready > 0) {
    ssize_t got;
    do {
      got = recv(fd, buffer, size, timeout_ms == 0 ? MSG_DONTWAIT : 0);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) {
      n = got;
    } else if (timeout_ms == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      n = -3;
    } else {
      err = errno;
      n = -1;
    }
  }
  if (!end_read(rec)) return -2;
  if (n == -1) tcp_receive_failed(err);
  return n;
}

int client_is_removed(client* c) {
  client_record* rec = record_of(c);
  std::lock_guard<std::mutex> guard(rec->state_lock);
  return rec->closed ? 1 : 0;
}

void client_remove(client* c) {
  remove_record(record_of(c), false);
}

request_buffer* client_request_buffer(client* c) {
  return &record_of(c)->stream;
}
