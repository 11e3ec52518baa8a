// The game-client library's session: the pair of TCP connections, requests with
// their reply lines, and notifications of two lines each.
#include "gameclient/gameclient.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include "gameclient/request_body.h"
#include "gameclient/wire_io.h"

namespace gameclient {

using namespace detail;

// ---- Session -----------------------------------------------------------------

// Lock order: life, then request, then notification. The waiting calls hold only
// their own mutex, so close() can wake them (shutdown) before it takes both.
struct session::impl {
  std::mutex life;  // connect and close
  // request holds this from its send to its reply, so that two threads' requests cannot take each
  // other's replies. The separate send and read calls let go of it in between.
  std::mutex request_mutex;
  std::mutex notification_mutex;
  // Atomic because connected, notification_fd and close_all read the sockets without these
  // mutexes; -1 means none.
  std::atomic<int> request_socket{-1};
  std::atomic<int> notification_socket{-1};
  std::string peer;  // "host:port" of the request connection, for messages
  // The last connect's arguments, for reconnect (under life).
  std::string host;
  // While this is 0 no server is known: reconnect refuses and server returns an empty string.
  int port = 0;
  milliseconds timeout{0};
  std::string notification_peer;
  line_reader replies;
  line_reader notification_lines;
  std::string head;  // the notification being taken, both lines; kept for its memory

  void close_all() {
    std::lock_guard life_lock(life);
    // Both stay current to the end of this method, since sockets are replaced only under life.
    int r = request_socket.load(), n = notification_socket.load();
    if (r >= 0) ::shutdown(r, SHUT_RDWR);
    if (n >= 0) ::shutdown(n, SHUT_RDWR);
    std::scoped_lock lock(request_mutex, notification_mutex);
    // Closed only with both mutexes held: a call still waiting on the old number could otherwise
    // end up reading another socket that was given the same one.
    if (r >= 0) ::close(r);
    if (n >= 0) ::close(n);
    request_socket = -1;
    notification_socket = -1;
    // Fresh readers drop leftover bytes and the end-of-stream mark, which would otherwise be taken
    // for the next connection's.
    replies = line_reader{};
    notification_lines = line_reader{};
  }

  error not_connected() const { return fail(status::closed, "not connected"); }

  // Sends a request, whole and in one write, once its parts are checked: nothing reaches
  // the wire for a refused call.
  error send_request(std::string_view method, const std::string& resource, const std::string* body,
                     clock::time_point deadline) {
    std::string text;
    if (error e = format_request(method, resource, body, text)) return e;
    int fd = request_socket.load();
    if (fd < 0) return not_connected();
    // An end met by an earlier read is remembered here, so a later request fails at once instead
    // of being written to a peer that has finished.
    if (replies.eof)
      return fail(status::closed, "send to " + peer + ": " + status_text(status::closed));
    return send_all(fd, text, deadline, "send to " + peer);
  }

  // Takes the next reply in order of arrival; nothing here ties it to a particular request. Bytes
  // already read are tried first, and the socket is read only while they hold no whole reply.
  error read_reply(std::string& text, json_document& json, clock::time_point deadline) {
    int fd = request_socket.load();
    if (fd < 0) return not_connected();
    for (;;) {
      taken t = take_reply(replies, text, json);
      if (t != taken::more) return reply_error(t, peer, replies);
      int got = replies.fill(fd, deadline);
      if (got < 0) {
        if (request_socket.load() < 0 || errno == ENOTCONN) return not_connected();
        return fail_errno("reply from " + peer, errno);
      }
      if (got == 0)
        return fail(status::timed_out, "reply from " + peer + ": " + status_text(status::timed_out),
                    ETIMEDOUT);
    }
  }

  error request(std::string_view method, const std::string& resource, const std::string* body,
                std::string& text, json_document& json, milliseconds timeout) {
    std::lock_guard lock(request_mutex);
    // One deadline covers both halves: with 500 ms, a send that takes 200 leaves 300 for the
    // reply. Time spent waiting for the mutex is not counted.
    clock::time_point deadline = deadline_after(timeout);
    if (error e = send_request(method, resource, body, deadline)) return e;
    return read_reply(text, json, deadline);
  }
};

session::session() : impl_(std::make_unique<impl>()) {}

session::~session() {
  if (impl_) impl_->close_all();
}

// The source gets a new impl because the methods use impl_ without a check; it stays usable,
// unconnected.
session::session(session&& other) noexcept : impl_(std::move(other.impl_)) {
  other.impl_ = std::make_unique<impl>();
}

session& session::operator=(session&& other) noexcept {
  if (this != &other) {
    impl_->close_all();
    // The source receives this session's closed impl, with its host and port, so a reconnect on it
    // goes to this session's former server.
    impl_.swap(other.impl_);
  }
  return *this;
}

error session::connect(const std::string& host, int port, milliseconds timeout) {
  // The old connection goes first, even when the new arguments are then refused.
  impl_->close_all();
  {
    // Recorded before anything can fail, so that reconnect can retry a connect that never
    // succeeded. The lock is dropped before the network work, so that server and close need not
    // wait for it.
    std::lock_guard life_lock(impl_->life);
    impl_->host = host;
    impl_->port = port;
    impl_->timeout = timeout;
  }
  if (port < protocol::min_request_port || port > protocol::max_request_port) {
    return fail(status::bad_argument,
                "the port must be from 1 to 65534: notifications use the next one");
  }
  in_addr address{};
  if (error e = resolve(host, address)) return e;
  // The request connection first, then the notification connection, from
  // the same address: the server pairs them by the peer's address.
  int request = -1, notification = -1;
  // Each connection gets the full timeout: with 2 seconds, the two together may take up to 4.
  if (error e = connect_one(address, port, host, deadline_after(timeout), request)) return e;
  // Closes the request connection if the notification connection fails, so that no half pair is
  // left.
  fd_guard request_guard(request);
  int notification_port = protocol::notification_port(port);
  if (error e =
          connect_one(address, notification_port, host, deadline_after(timeout), notification))
    return e;
  std::lock_guard life_lock(impl_->life);
  // Taken in the lock order, so that no request or notification call runs while the pair is being
  // put in place.
  std::scoped_lock lock(impl_->request_mutex, impl_->notification_mutex);
  impl_->peer = where(host, port);
  impl_->notification_peer = where(host, notification_port);
  impl_->request_socket = request_guard.release();
  impl_->notification_socket = notification;
  return {};
}

bool session::connected() const {
  return impl_->request_socket.load() >= 0;
}

error session::reconnect() {
  std::string host;
  int port;
  milliseconds timeout;
  {
    // Copied out in a scope of its own, because connect locks life again and the mutex is not
    // recursive.
    std::lock_guard life_lock(impl_->life);
    host = impl_->host;
    port = impl_->port;
    timeout = impl_->timeout;
  }
  if (port == 0) return impl_->not_connected();
  return connect(host, port, timeout);
}

// Tries at least once, even when within is zero. If each try fails at once, 10 seconds with a
// pause of 3 gives tries at 0, 3, 6 and 9; after the last, 9 + 3 passes the end and its error is
// returned. A try is bounded by the connect timeout, not by within, so the call may end later.
error session::reconnect_for(milliseconds within, milliseconds pause,
                             const std::function<bool()>& stop) {
  const clock::time_point end = deadline_after(within);
  for (;;) {
    error e = reconnect();
    if (!e || e.code == status::bad_argument) return e;
    // Closed with no server known means there was never anything to reconnect to, so waiting
    // cannot help.
    if (e.code == status::closed && server().empty()) return e;
    if (clock::now() + pause >= end) return e;
    std::this_thread::sleep_for(pause);
    // Asked only after a pause, so the first try is made whatever stop would say.
    if (stop && stop()) return fail(status::closed, "reconnecting to " + server() + ": stopped");
  }
}

std::string session::server() const {
  std::lock_guard life_lock(impl_->life);
  return impl_->port ? where(impl_->host, impl_->port) : std::string();
}

bool connection_lost(const error& e) {
  switch (e.code) {
    case status::closed:
    case status::timed_out:
    // After a timeout the late reply may still arrive and be the first one the next read takes, so
    // requests and replies may no longer match.
    case status::system_error:
    case status::unreachable:
    case status::refused:
      return true;
    default:
      return false;
  }
}

error session::get(const std::string& resource, std::string& reply, milliseconds timeout) {
  json_document json;
  return impl_->request(protocol::get, resource, nullptr, reply, json, timeout);
}

error session::get(const std::string& resource, gameclient::reply& out, milliseconds timeout) {
  return impl_->request(protocol::get, resource, nullptr, out.text, out.json, timeout);
}

error session::post(const std::string& resource, const std::string& json_body, std::string& reply,
                    milliseconds timeout) {
  json_document json;
  return impl_->request(protocol::post, resource, &json_body, reply, json, timeout);
}

error session::post(const std::string& resource, const std::string& json_body,
                    gameclient::reply& out, milliseconds timeout) {
  return impl_->request(protocol::post, resource, &json_body, out.text, out.json, timeout);
}

// Leaves its reply to a later read_reply. Each such send needs its own read: a get made before
// that would take the earlier reply.
error session::send_get(const std::string& resource) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->send_request(protocol::get, resource, nullptr, deadline_after(kSendBound));
}

error session::send_post(const std::string& resource, const std::string& json_body) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->send_request(protocol::post, resource, &json_body, deadline_after(kSendBound));
}

error session::read_reply(std::string& reply, milliseconds timeout) {
  json_document json;
  std::lock_guard lock(impl_->request_mutex);
  return impl_->read_reply(reply, json, deadline_after(timeout));
}

error session::read_reply(gameclient::reply& out, milliseconds timeout) {
  std::lock_guard lock(impl_->request_mutex);
  return impl_->read_reply(out.text, out.json, deadline_after(timeout));
}

// Uses only the notification mutex, so one thread can wait here while another makes requests. The
// reader and head outlive the call, so a notification cut short by a timeout is carried on by the
// next call.
error session::next_notification(notification& out, milliseconds timeout) {
  impl& s = *impl_;
  std::lock_guard lock(s.notification_mutex);
  int fd = s.notification_socket.load();
  if (fd < 0) return s.not_connected();
  clock::time_point deadline = deadline_after(timeout);
  for (;;) {
    taken t = take_notification(s.notification_lines, s.head, out);
    if (t != taken::more) return notification_error(t, s.notification_peer, s.notification_lines);
    int got = s.notification_lines.fill(fd, deadline);
    if (got < 0) {
      if (errno == ENOTCONN) return s.not_connected();
      return fail_errno("notification from " + s.notification_peer, errno);
    }
    if (got == 0)
      return fail(
          status::timed_out,
          "notification from " + s.notification_peer + ": " + status_text(status::timed_out),
          ETIMEDOUT);
  }
}

// For polling only; the session still owns and closes it. Notifications already read into the
// buffer do not make it readable, so take those with next_notification before waiting on it.
int session::notification_fd() const {
  return impl_->notification_socket.load();
}

// May be called from another thread to end a waiting call. Host and port are kept, so reconnect
// still works afterwards.
void session::close() {
  impl_->close_all();
}

}  // namespace gameclient
