// The client side of a pyrolabyrinth game server: discovery, the pair of
// connections, requests with their replies, and notifications.
//
// Modern C++20 over POSIX sockets, IPv4; it speaks the wire protocol and does
// not depend on the server runtime. Replies and notifications come as their
// text and as a parsed JSON object beside it, read with simdjson (a standard,
// validating JSON reader). No exception leaves this API: every function
// reports through an `error` (allocation failure may terminate).
//
// Threads: one thread at a time per session for requests (get, post,
// send_get, send_post, read_reply; serialised inside by a mutex), and another
// thread may take notifications (next_notification) at the same time. The
// library starts no thread of its own: notifications wait on the notification
// connection and are taken one by one, in order, with a timeout; a program
// that also waits for other input can poll() notification_fd() beside it.
#pragma once

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../game/protocol.h"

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
// A fixed English text for each status ("connection refused", "timed out", "closed by the server",
// ...).
const char* status_text(status s);

// The result of every call that can fail: a status and a human detail
// ("connect to 127.0.0.1:7777: connection refused").
struct error {
  status code = status::ok;
  std::string detail;  // empty when code is ok
  int errnum = 0;      // the system's error number behind the failure (errno), 0 when none
  explicit operator bool() const { return code != status::ok; }  // true when there IS an error
};

// Whether e says the connection is lost, or may be: closed or reset by the
// server, no reply in time, no route. What a client that reconnects by itself
// reconnects on.
bool connection_lost(const error& e);

// ---- Parsed JSON ---------------------------------------------------------
//
// Read-only views into a json_document. A view is valid while the document it
// came from lives and is not parsed again (so while the reply or notification
// that holds it is not reused); copy what must outlive it. Lookups take the
// first member whose key is exactly the given one; a member of another type
// than asked is absent (std::nullopt), and a default view finds nothing.

class json_object;
class json_array;

// One JSON value of any type.
class json_value {
 public:
  enum class kind { null, boolean, integer, number, string, array, object };
  json_value() = default;
  explicit json_value(simdjson::dom::element e) : e_(e), set_(true) {}

  kind type() const;  // null for a default view
  // An integer that fits 64 bits signed (no fraction, no exponent in the text).
  std::optional<std::int64_t> as_integer() const;
  // Any number, integers included.
  std::optional<double> as_number() const;
  std::optional<std::string_view> as_string() const;  // decoded (escapes undone), UTF-8
  std::optional<bool> as_boolean() const;
  std::optional<json_object> as_object() const;
  std::optional<json_array> as_array() const;
  bool is_null() const { return type() == kind::null; }
  // The library's own element, for what these calls do not offer.
  simdjson::dom::element raw() const { return e_; }

 private:
  simdjson::dom::element e_;
  bool set_ = false;
};

class json_array {
 public:
  json_array() = default;
  explicit json_array(simdjson::dom::array a) : a_(a), set_(true) {}
  std::size_t size() const;
  // The item at index, or nothing past the end.
  std::optional<json_value> at(std::size_t index) const;

  class iterator {
   public:
    using value_type = json_value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(simdjson::dom::array::iterator it) : it_(it) {}
    json_value operator*() const { return json_value(*it_); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& other) const { return !(it_ != other.it_); }

   private:
    simdjson::dom::array::iterator it_;
  };
  iterator begin() const;
  iterator end() const;

 private:
  simdjson::dom::array a_;
  bool set_ = false;
};

// A JSON object with typed member access: o.integer("x"), o.string("name")...
class json_object {
 public:
  json_object() = default;
  explicit json_object(simdjson::dom::object o) : o_(o), set_(true) {}

  std::optional<json_value> get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key).has_value(); }
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<std::string_view> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<json_object> object(std::string_view key) const;
  std::optional<json_array> array(std::string_view key) const;
  std::size_t size() const;  // members, in the text's order

  struct member {
    std::string_view key;  // decoded
    json_value value;
  };
  class iterator {
   public:
    using value_type = member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(simdjson::dom::object::iterator it) : it_(it) {}
    member operator*() const { return member{it_.key(), json_value(it_.value())}; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& other) const { return !(it_ != other.it_); }

   private:
    simdjson::dom::object::iterator it_;
  };
  iterator begin() const;
  iterator end() const;

 private:
  simdjson::dom::object o_;
  bool set_ = false;
};

// One JSON object text and its parsed value. Parsing again reuses the
// memory, so a reply or notification read into the same variable in a loop
// allocates only when a text is longer than every one before it. Copying
// parses the copy's text again.
class json_document {
 public:
  json_document() = default;
  json_document(const json_document& other);
  json_document& operator=(const json_document& other);
  // A moved-from document is empty.
  json_document(json_document&& other) noexcept;
  json_document& operator=(json_document&& other) noexcept;

  // Parses text, which must be exactly one standard JSON object, blanks
  // allowed around it. False otherwise, and the document is then empty.
  bool parse(std::string_view text);
  // The object (an empty view when nothing was parsed).
  json_object root() const;
  // The same as a value (a null view when nothing was parsed).
  json_value value() const;
  // Whether the last parse succeeded.
  bool valid() const { return valid_; }

 private:
  std::string padded_;  // the text, with the room after it that the reader needs
  simdjson::dom::document doc_;
  bool valid_ = false;
};

// ---- Request bodies --------------------------------------------------------
//
// The server's JSON reader takes a dialect of its own: no escapes (a text
// ends at its first quote, so no text may hold a quote; other escapes reach
// the handler as they were written), no null, no array inside an array, no
// brace or bracket inside a text within an object or array, only spaces
// after a ':', and ", " after a number, boolean, array or object that another
// member follows. A body it would read otherwise than a standard reader
// does is refused before anything is sent.

// Why the server's JSON reader cannot read json_body as it is meant ("a quote
// inside a text (member "name"): ..."), or "" when it can. The sends refuse
// such a body as bad_argument, with this reason in the detail.
std::string body_problem(std::string_view json_body);

// ---- Discovery -------------------------------------------------------------

// A server that answered the discovery probe: its address (dotted quad) and the port probed,
// and, from a server that describes itself (game servers on the current runtime), what it said.
struct server_info {
  std::string address;
  int port = 0;
  // The server's description as it came, a JSON object, or "" from a server that gave none.
  // The labyrinth's: {"name": ..., "port": P, "game": "labyrinth", "levels": [{"name": ...,
  // "players": N}...]}
  std::string info;
  json_document details;  // info parsed (empty when there is none)
  std::string name;       // its "name" member ("" when none)
  int game_port = 0;  // its "port" member: where to connect; 0 when none (then connect to `port`)
};

// Sends the probes to address:port (a unicast address, or broadcast_address()) and collects
// every answer for `wait`, a bound on the whole call. Each server is asked for its description
// and, for servers that give none, whether it is there at all. Answers are deduplicated by
// address, in arrival order, and appended to out. Finding no server is not an error: out stays
// as it was and the result is ok.
error discover(const std::string& address, int port, milliseconds wait,
               std::vector<server_info>& out);
// The same, but returns as soon as `enough` servers have answered (0: no limit, as above), e.g. 1
// to take the first server that a unicast probe finds without waiting out the time.
error discover(const std::string& address, int port, milliseconds wait,
               std::vector<server_info>& out, std::size_t enough);
// The local network's broadcast address ("255.255.255.255" when no interface tells better).
std::string broadcast_address();

// The longest request the server reads in one piece, in bytes, its newlines included.
inline constexpr std::size_t max_request = pyrolabyrinth::protocol::max_request;
// The longest reply line and the longest notification the library takes; a longer one is
// skipped to its end and reported once as bad_reply, and the stream carries on after it.
inline constexpr std::size_t max_reply = std::size_t{1} << 20;
inline constexpr std::size_t max_notification = std::size_t{2} << 20;

// One reply: a JSON object line.
struct reply {
  std::string text;    // the line, without its newline
  json_document json;  // the text parsed
  json_object object() const { return json.root(); }
};

// One notification: "method resource\n<json>\n" on the wire.
struct notification {
  std::string method;
  std::string resource;
  std::string body;                                // the JSON text, without its newline
  std::chrono::steady_clock::time_point received;  // when the library read it
  json_document json;                              // the body parsed
  json_object object() const { return json.root(); }
};

// The bytes of a request as a session sends them ("GET name\n", "POST name\n{...}\n"),
// appended to out, for a program that writes the request connection itself. bad_argument,
// with out as it was, for what send_get/send_post refuse.
error append_get(const std::string& resource, std::string& out);
error append_post(const std::string& resource, const std::string& json_body, std::string& out);

// A connection's messages taken from bytes a program has read itself (in its own event
// loop), with the same checks as a session's: what a reply and a notification are is decided
// in one place. feed() the bytes as they come; next() takes one whole message at a time:
// timed_out when none is whole yet (feed more), bad_reply for one that is not the protocol or
// is over its limit (it is skipped, the stream goes on after it), closed once end() was called
// and nothing whole is left. What waits is at most one message and the bytes of one read.
class reply_reader {
 public:
  explicit reply_reader(std::string peer = "the server");
  ~reply_reader();
  reply_reader(reply_reader&&) noexcept;
  reply_reader& operator=(reply_reader&&) noexcept;
  void feed(std::string_view bytes);
  void end();  // the peer closed the connection
  error next(std::string& text, json_document& json);
  error next(gameclient::reply& out) { return next(out.text, out.json); }
  std::size_t waiting() const;  // bytes fed and not yet taken

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

class notification_reader {
 public:
  explicit notification_reader(std::string peer = "the server");
  ~notification_reader();
  notification_reader(notification_reader&&) noexcept;
  notification_reader& operator=(notification_reader&&) noexcept;
  void feed(std::string_view bytes);
  void end();
  error next(notification& out);
  std::size_t waiting() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// A connection to one game server: request connection to port p, then notification connection to
// p+1. Not copyable, movable. get()/post()/send_get()/send_post()/read_reply() may be called from
// one thread at a time per session (serialised inside by a mutex); next_notification() may be
// called from another thread at the same time, and close() from any thread (it wakes the waiting
// calls, which answer closed). Moving or destroying a session while another thread uses it is not
// allowed.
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

  // Connects again to the host and port of the last connect(), with its
  // timeout, closing what is open first; replies and notifications not yet
  // taken are dropped with the old connections. closed when the session was
  // never connected. The server sees a new client: whatever the game keeps
  // for the old one, the program asks for again.
  error reconnect();
  // Tries reconnect() until one succeeds or `within` has passed, waiting
  // `pause` between tries (a try itself takes up to the connect timeout); ok,
  // or the last try's error. stop, when given, is asked between tries and
  // ends the tries when it says true (status closed).
  error reconnect_for(milliseconds within, milliseconds pause,
                      const std::function<bool()>& stop = nullptr);
  // "host:port" of the last connect ("" before any).
  std::string server() const;

  // GET resource; `reply` receives the reply line without its newline. A reply must be exactly one
  // standard JSON object, else bad_reply. timed_out when no reply came in time
  // (a handler need not reply); closed when the server closed the connection.
  // On bad_reply, `reply` holds the line as it came when there was one.
  // A reply that comes after its timeout is read by the next read_reply, so after timed_out
  // either read_reply again or know that the handler does not reply.
  error get(const std::string& resource, std::string& reply, milliseconds timeout);
  // The same, with the reply parsed beside its text.
  error get(const std::string& resource, gameclient::reply& out, milliseconds timeout);
  // POST resource with a body that is exactly one JSON object (blanks around it are dropped).
  error post(const std::string& resource, const std::string& json_body, std::string& reply,
             milliseconds timeout);
  error post(const std::string& resource, const std::string& json_body, gameclient::reply& out,
             milliseconds timeout);
  // Sends GET/POST without waiting for a reply (for handlers that do not reply, and for
  // pipelining); read_reply then takes the next reply line in order. Each request ends with its
  // newline. bad_argument, with nothing sent, for an empty resource, one holding a newline or a
  // zero byte, a body that is not exactly one JSON object or that the server's reader cannot
  // read (body_problem), or a request over max_request bytes.
  error send_get(const std::string& resource);
  error send_post(const std::string& resource, const std::string& json_body);
  error read_reply(std::string& reply, milliseconds timeout);
  error read_reply(gameclient::reply& out, milliseconds timeout);

  // Notifications are taken one by one, in order: waits at most timeout (0: only what has arrived).
  // timed_out when none came; closed once the server closed the notification connection;
  // bad_reply for one whose first line is not "method resource" or whose body is not exactly one
  // standard JSON object (the stream goes on with the next one).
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
