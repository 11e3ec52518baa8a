// One browser session's client of the game server: its pair of connections
// through the client library, with a thread that sends the session's requests
// and reads their replies, and one that reads its notifications.
//
// Everything is passed through as it is and in order: a request is the text a
// game client writes ("GET levels", "POST move\n{...}"); a reply is its JSON
// line without the newline; a notification is "method resource\n<json>". The
// link knows nothing of the game behind it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gameclient/gameclient.h"

namespace web {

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

class game_link {
 public:
  // deliver receives every reply and notification, in order, on a thread of
  // the link, in batches (of what had come together, so a busy session costs
  // one hand-over for many messages); lost is called once, on a thread of the link, when the game
  // server cannot be reached or has gone, with a short reason. A call may
  // still be running when close() returns, none starts after the destructor.
  using deliver_fn = std::function<void(std::vector<std::string>)>;
  using lost_fn = std::function<void(std::string)>;

  game_link(game_address where, deliver_fn deliver, lost_fn lost);
  ~game_link();  // closes and waits for the threads
  game_link(const game_link&) = delete;
  game_link& operator=(const game_link&) = delete;

  // Connects (on the link's own thread) and starts passing messages.
  void start();
  // Queues one request, already checked by split_request. Requests queued
  // before the connection is made are sent once it is. False when
  // max_waiting requests already wait to be sent (the browser sends faster
  // than the game server reads) or the link is closed.
  bool submit(bool is_post, std::string resource, std::string body);

  static constexpr std::size_t max_waiting = 256;
  // Closes the connections and wakes the threads; does not wait for them.
  void close();
  // Closes and waits for the threads to end. Not from deliver or lost.
  void stop();

 private:
  void run_requests();
  void run_notifications();
  void report_lost(const std::string& why);

  struct request {
    bool is_post;
    std::string resource;
    std::string body;
  };

  game_address where_;
  deliver_fn deliver_;
  lost_fn lost_;
  gameclient::session session_;
  std::mutex mutex_;  // guards queue_, closed_, lost_told_
  std::condition_variable wake_;
  std::deque<request> queue_;
  bool closed_ = false;
  bool lost_told_ = false;
  std::mutex join_mutex_;  // one stop() joins at a time
  std::thread requests_;
  std::thread notifications_;
};

}  // namespace web
