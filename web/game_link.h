// One browser session's client of the game server: its pair of connections,
// read and written without blocking in the web front's event loop, on the
// session's loop (one thread, so the session's strand), beside its WebSocket.
//
// Everything is passed through as it is and in order: a request is the text a
// game client writes ("GET levels", "POST move\n{...}"); a reply is its JSON
// line without the newline; a notification is "method resource\n<json>". What
// a reply and a notification are is the client library's to say: the link
// hands it the bytes it reads. The link knows nothing of the game behind it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gameclient/gameclient.h"

namespace web {

// What one read takes from a game connection at most; the loop reads until
// the kernel has nothing more, so a busy connection costs one wake for many
// messages. What a session holds beyond its limit is at most one such read
// not yet passed on, and its requests on their way.
inline constexpr std::size_t game_read_chunk = 16 * 1024;

// Where the game server is.
struct game_address {
  std::string host = "127.0.0.1";
  int port = 7777;
};

// Splits a request's text into method, resource and body as the client
// library sends them. False when the text is no request: not "GET name" or
// "POST name\n{...}" with exactly one JSON object as its body, or an empty
// name.
bool split_request(const std::string& text, bool& is_post, std::string& resource,
                   std::string& body);

// The game server pairs a client's two connections by the order it accepts
// them from one address: the links of one process connect one at a time, in
// turns taken here.
class connect_turns {
 public:
  // Held while a link connects; the next one starts when it is let go.
  struct turn {
    explicit turn(connect_turns& t) : turns(t) {}
    ~turn() { turns.next(); }
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    connect_turns& turns;
  };
  using start_fn = std::function<void(std::shared_ptr<turn>)>;
  // Calls start with the turn now, or once the links before it are done;
  // start is called on any thread and should post to its own executor.
  void take(start_fn start);
  // Hands out no more turns, the waiting ones dropped: once the loops have
  // stopped, a turn let go as its handler is destroyed starts nothing.
  void close();

 private:
  void next();
  std::mutex mutex_;
  bool busy_ = false;
  bool closed_ = false;
  std::deque<start_fn> waiting_;
};

class game_link {
 public:
  using executor = boost::asio::any_io_executor;  // the session's loop
  // What the link hands its session, on the session's loop: each reply and
  // notification as it is taken, then flush() once after each read's lot, and
  // lost() once when the game server cannot be reached or has gone.
  struct sink {
    virtual void reply(std::string_view text) = 0;
    virtual void notification(const gameclient::notification& n) = 0;
    virtual void flush() = 0;
    virtual void lost(const char* why) = 0;

   protected:
    ~sink() = default;
  };

  game_link(executor ex, game_address where, connect_turns& turns, sink& to);
  game_link(const game_link&) = delete;
  game_link& operator=(const game_link&) = delete;

  // Connects in its turn and starts passing messages. Every wait of the link
  // holds owner (the session), so the link lives as long as they do.
  void start(std::weak_ptr<void> owner);
  // Queues one request, already checked by split_request; requests queued
  // before the connection is made are sent once it is. False when
  // max_waiting requests already wait to be sent (the browser sends faster
  // than the game server reads) or the link is closed.
  bool submit(bool is_post, const std::string& resource, const std::string& body);
  static constexpr int max_waiting = 256;
  // Closes both connections; nothing is handed over after it.
  void close();
  // Bytes the link holds: requests not yet sent, a message read in part.
  std::size_t holding() const;

 private:
  using tcp = boost::asio::ip::tcp;
  void connect(std::shared_ptr<connect_turns::turn> turn);
  void connected();
  void wait_replies();
  void wait_notifications();
  bool read_replies();
  bool read_notifications();
  void write_requests();
  void fail(const char* why);

  executor ex_;
  game_address where_;
  connect_turns& turns_;
  sink& to_;
  std::weak_ptr<void> owner_;
  tcp::socket requests_;
  tcp::socket notifications_;
  boost::asio::steady_timer connect_timer_;
  gameclient::reply_reader replies_;
  gameclient::notification_reader notes_;
  std::string reply_;
  gameclient::json_document reply_json_;
  gameclient::notification note_;
  std::string out_;      // requests waiting for the one being written
  std::string sending_;  // requests being written
  int queued_ = 0;       // requests in out_
  int in_flight_ = 0;    // requests in sending_
  bool connected_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace web
