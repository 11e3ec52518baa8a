#include "game/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "game/client_record.h"
#include "game/registry.h"
#include "game/writer.h"
#include "net/endpoint.h"
#include "net/server_tcp.h"
#include "support/clock.h"

thread_local client* client_being_served = nullptr;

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
  queued_part part{nullptr, written, written > 0};
  if (!over) {
    if (shared) {
      // The first queue to keep the text copies it whole, once for all.
      if (!*shared && (*shared = shared_text_make(size))) std::memcpy((*shared)->data, data, size);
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
