#include "game/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "game/client_record.h"
#include "game/writer.h"
#include "net/endpoint.h"
#include "net/server_tcp.h"
#include "support/clock.h"

thread_local client* client_being_served = nullptr;
thread_local client* client_holding_replies = nullptr;

namespace {

// The text a queue keeps of data[written, size): the send's shared copy, made
// whole once for all its queues (*offset = written), or a copy of the rest
// alone (*offset = 0). It carries one hold, the queue's; null when memory is
// exhausted.
shared_text* text_to_keep(const char* data, size_t size, size_t written, shared_text** shared,
                          size_t* offset) {
  if (shared) {
    if (!*shared && (*shared = shared_text_make(size))) std::memcpy((*shared)->data, data, size);
    if (*shared) shared_text_hold(*shared);
    *offset = written;
    return *shared;
  }
  *offset = 0;
  shared_text* text = shared_text_make(size - written);
  if (text) std::memcpy(text->data, data + written, size - written);
  return text;
}

// The send of client_send_bytes and client_send_shared; shared is null for
// a text of this send alone. A failure hands the client over to be removed;
// *err is the failed write's error, for its line once the locks are let go.
int send_locked(client_record* rec, outgoing& o, const char* data, size_t size,
                shared_text** shared, int* err) {
  if (record_gone(rec)) return -1;
  int fd = endpoint_of(rec, o.which)->conn_fd;
  // A reply of a pipelined run waits for the run's last.
  if (client_holding_replies == &rec->pub && o.which == CLIENT_REQUEST) o.corked = true;
  // Fan-outs its writer has still to queue come first: this one goes
  // behind them, through the writer.
  if (o.which == CLIENT_NOTIFICATION && fan_outs_pending(rec)) {
    size_t offset;
    shared_text* text = text_to_keep(data, size, 0, shared, &offset);
    if (!text) {
      remove_soon(rec);
      return 0;
    }
    if (queue_behind_fan_outs(rec, text)) return 1;
    shared_text_release(text);
  }
  // Parts the fan-out left come first: this one goes after them, and is
  // written with them by the writer that is scheduled for them. (One the
  // fan-out leaves after this look is sent at the same moment: either order
  // is theirs.)
  if (o.inbox_parts.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> inbox(o.inbox_lock);
    if (!o.inbox.empty()) {
      size_t offset;
      shared_text* text = inbox_over_limit(o, size, o.queue.size())
                              ? nullptr
                              : text_to_keep(data, size, 0, shared, &offset);
      if (!text) {
        remove_soon(rec);
        return 0;
      }
      leave_in_inbox(o, text);
      return 1;
    }
  }
  size_t written = 0;
  if (o.queue.empty() && !o.corked) {
    // Nothing waits before it: written at once. At least one call, so that
    // an empty text on a broken connection fails too. MSG_NOSIGNAL: a peer
    // that has gone gives EPIPE, not SIGPIPE.
    for (;;) {
      ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        written += static_cast<size_t>(n);
        if (written == size) return 1;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      *err = errno;
      remove_soon(rec);
      return 0;
    }
  }
  size_t rest = size - written;
  o.queued.fetch_add(rest, std::memory_order_relaxed);
  bool over = over_limit(o, clock_ms(), 1);
  o.queued.fetch_sub(rest, std::memory_order_relaxed);
  size_t offset = 0;
  shared_text* text = over ? nullptr : text_to_keep(data, size, written, shared, &offset);
  if (text) {
    queue_text(o, text, offset, true);
    // The rest of a message begun on the wire must not look like a whole one.
    if (written > 0) o.queue.end()[-1].started = true;
    if (o.corked || o.watched || watch(o, fd)) return 1;
  }
  remove_soon(rec);
  return 0;
}

int send_on(client* c, int connection, const char* data, size_t size, shared_text** shared) {
  client_record* rec = record_of(c);
  outgoing& o = rec->out[connection == CLIENT_NOTIFICATION ? CLIENT_NOTIFICATION : CLIENT_REQUEST];
  int err = 0;
  int result;
  {
    std::lock_guard<std::mutex> guard(o.lock);
    result = send_locked(rec, o, data, size, shared, &err);
  }
  if (err != 0) tcp_send_failed(err);
  return result;
}

// Enters a read of c's request connection; false once c is removed.
bool begin_read(client_record* rec) {
  std::lock_guard<std::mutex> guard(rec->state_lock);
  if (record_gone(rec)) return false;
  ++rec->readers;
  return true;
}

// Leaves a read; false when c has been removed meanwhile. The last reader
// out closes what the removal left open; no send can be in progress on it.
bool end_read(client_record* rec) {
  std::lock_guard<std::mutex> guard(rec->state_lock);
  --rec->readers;
  if (!rec->closed) return !rec->leaving.load(std::memory_order_acquire);
  if (rec->readers == 0 && rec->request_open) {
    server_close_client(rec->pub.request);
    rec->request_open = false;
  }
  return false;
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
  std::scoped_lock guard(o.lock, o.inbox_lock);
  return o.queued + o.inbox_bytes;
}

read_status client_read(client* c, char* buffer, size_t size, int timeout_ms, size_t* got) {
  client_record* rec = record_of(c);
  *got = 0;
  if (!begin_read(rec)) return read_status::removed;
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
  read_status status = read_status::timed_out;
  int err = 0;
  if (ready < 0) {
    err = errno;
    status = read_status::failed;
  } else if (ready > 0) {
    ssize_t n;
    do {
      n = recv(fd, buffer, size, timeout_ms == 0 ? MSG_DONTWAIT : 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      status = read_status::bytes;
    } else if (n == 0) {
      status = read_status::closed;
    } else if (timeout_ms == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      status = read_status::timed_out;
    } else {
      err = errno;
      status = read_status::failed;
    }
  }
  if (!end_read(rec)) return read_status::removed;
  if (status == read_status::failed) tcp_receive_failed(err);
  return status;
}

void client_uncork(client* c) {
  client_record* rec = record_of(c);
  outgoing& o = rec->out[CLIENT_REQUEST];
  // Only the client's own thread, which alone calls this, sets and clears
  // corked: it reads it without the lock, which most requests then skip.
  if (!o.corked) return;
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(o.lock);
    o.corked = false;
    if (record_gone(rec) || o.queue.empty() || o.watched) return;
    int fd = endpoint_of(rec, CLIENT_REQUEST)->conn_fd;
    flush_result result = flush(o, fd, &err);
    if (result == flush_result::failed ||
        (result == flush_result::more && (over_limit(o, clock_ms()) || !watch(o, fd))))
      remove_soon(rec);
  }
  if (err != 0) tcp_send_failed(err);
}
