// The client side of a pyrolabyrinth game server: discovery, the pair of
// connections, requests with their replies, and notifications.
//
// Modern C++20 over POSIX sockets, IPv4; it speaks the wire protocol and does
// not depend on the server runtime. No exception leaves this API: every
// function reports through an `error` (allocation failure may terminate).
//
// Threads: one thread at a time per session for requests (get, post,
// send_get, send_post, read_reply; serialised inside by a mutex), and another
// thread may take notifications (next_notification) at the same time. The
// library starts no thread of its own: notifications wait on the notification
// connection and are taken one by one, in order, with a timeout; a program
// that also waits for other input can poll() notification_fd() beside it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace gameclient {

using std::chrono::milliseconds;

// What went wrong; `ok` when nothing did.
enum class status {
  ok,            // nothing went wrong
  refused,       // the server's port is closed (connection refused)
  timed_out,     // nothing came, or no connection was made, within the timeout
  closed,        // the server closed the connection (or the session is not connected)
  bad_reply,     // the server sent something that is not the protocol
  unreachable,   // the host cannot be resolved or reached
  bad_argument,  // the call's arguments cannot make a valid request
  system_error,  // a system call failed for another reason
};
// A fixed English text for each status ("connection refused", "timed out", "closed by the server", ...).
const char* status_text(status s);

// The result of every call that can fail: a status and a human detail
// ("connect to 127.0.0.1:7777: connection refused").
struct error {
  status code = status::ok;
  std::string detail;  // empty when code is ok
  int errnum = 0;      // the system's error number behind the failure (errno), 0 when none
  explicit operator bool() const { return code != status::ok; }  // true when there IS an error
};

// A server that answered the discovery probe: its address (dotted quad) and the port probed.
struct server_info {
  std::string address;
  int port;
};

// Sends the probe to address:port (a unicast address, or broadcast_address()) and collects
// every answer for `wait`. Answers are deduplicated by address, in arrival order, and appended
// to out. Finding no server is not an error: out stays as it was and the result is ok.
error discover(const std::string& address, int port, milliseconds wait, std::vector<server_info>& out);
// The same, but returns as soon as `enough` servers have answered (0: no limit, as above), e.g. 1 to
// take the first server that a unicast probe finds without waiting out the time.
error discover(const std::string& address, int port, milliseconds wait, std::vector<server_info>& out,
               std::size_t enough);
// The local network's broadcast address ("255.255.255.255" when no interface tells better).
std::string broadcast_address();

// The longest request the server reads in one piece, in bytes.
inline constexpr std::size_t max_request = 2047;

// One notification: "method resource\n<json>\n" on the wire.
struct notification {
  std::string method;
  std::string resource;
  std::string body;                                // the JSON text, without its newline
  std::chrono::steady_clock::time_point received;  // when the library read it
};

// A connection to one game server: request connection to port p, then notification connection to p+1.
// Not copyable, movable. get()/post()/send_get()/send_post()/read_reply() may be called from one thread
// at a time per session (serialised inside by a mutex); next_notification() may be called from another
// thread at the same time, and close() from any thread (it wakes the waiting calls, which answer closed).
// Moving or destroying a session while another thread uses it is not allowed.
class session {
 public:
  session();
  ~session();  // closes
  session(session&&) noexcept;
  session& operator=(session&&) noexcept;
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Connects to host (name or dotted quad) on port and port+1, in that order, each within timeout.
  // A connected session is closed first. On failure nothing stays open.
  error connect(const std::string& host, int port, milliseconds timeout);
  // True between a successful connect and close (even if the server has gone since).
  bool connected() const;

  // GET resource; `reply` receives the reply line without its newline. timed_out when no reply came in time
  // (a handler need not reply); closed when the server closed the connection.
  // On bad_reply, `reply` holds the line as it came when there was one.
  // A reply that comes after its timeout is read by the next read_reply, so after timed_out
  // either read_reply again or know that the handler does not reply.
  error get(const std::string& resource, std::string& reply, milliseconds timeout);
  // POST resource with a JSON object body.
  error post(const std::string& resource, const std::string& json_body, std::string& reply, milliseconds timeout);
  // Sends GET/POST without waiting for a reply (for handlers that do not reply, and for pipelining);
  // read_reply then takes the next reply line in order.
  // bad_argument for an empty resource, one holding a newline, or a request over max_request bytes.
  error send_get(const std::string& resource);
  error send_post(const std::string& resource, const std::string& json_body);
  error read_reply(std::string& reply, milliseconds timeout);

  // Notifications are taken one by one, in order: waits at most timeout (0: only what has arrived).
  // timed_out when none came; closed once the server closed the notification connection.
  error next_notification(notification& out, milliseconds timeout);
  // The notification connection's descriptor, so a program can poll() it together with its own
  // input (e.g. the keyboard) and then call next_notification(out, 0ms). -1 when not connected.
  int notification_fd() const;

  void close();  // both connections; idempotent

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace gameclient
