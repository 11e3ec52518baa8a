// The web front run as a process beside a labyrinth game server, and a
// WebSocket client with bounded waits, for the tests and the benchmark.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "labyrinth_fixture.h"

namespace web_test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// pyrolabyrinth-web on a free port of 127.0.0.1 for the game on game_port,
// with extra options; stopped by its id at the end of the scope.
class WebFront {
 public:
  WebFront(int game_port, const std::string& www, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{labyrinth_test::bin("pyrolabyrinth-web"),
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(game_port),
                                  "--http",
                                  "0",
                                  "--bind",
                                  "127.0.0.1",
                                  "--www",
                                  www};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testutil::Background>(argv);
    if (process_->wait_for("listening on http://127.0.0.1:")) {
      std::string out = process_->out();
      std::size_t at = out.find("127.0.0.1:") + 10;
      port_ = std::atoi(out.c_str() + at);
    }
  }
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  testutil::Background& process() { return *process_; }

 private:
  int port_ = -1;
  std::unique_ptr<testutil::Background> process_;
};

// A WebSocket client; every call waits at most its timeout.
class WsClient {
 public:
  // Connects to port and opens path with the given Origin ("" sends none);
  // the error of the handshake (a refused upgrade is websocket::error::upgrade_declined).
  beast::error_code open(int port, const std::string& origin, const std::string& path = "/ws",
                         const std::string& host = "") {
    beast::error_code ec;
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(3s);
    stream.socket().connect(
        tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin.empty())
        req.erase(beast::http::field::origin);
      else
        req.set(beast::http::field::origin, origin);
    }));
    std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    ws_.async_handshake(response_, h, path, [&](beast::error_code e) { ec = e; });
    run();
    if (!ec) stream.expires_never();
    return ec;
  }
  int handshake_status() const { return static_cast<int>(response_.result_int()); }

  bool send(const std::string& text, bool binary = false) {
    beast::error_code ec;
    bool done = false;
    ws_.binary(binary);
    ws_.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // A write to loopback does not wait long; a read may complete meanwhile.
    io_.restart();
    while (!done && io_.run_one_for(5s)) {
    }
    return done && !ec;
  }

  // One text message in fragments, one frame each, the last one final.
  bool send_fragments(const std::vector<std::string>& parts) {
    ws_.text(true);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      beast::error_code ec;
      bool done = false;
      ws_.async_write_some(i + 1 == parts.size(), net::buffer(parts[i]),
                           [&](beast::error_code e, std::size_t) {
                             ec = e;
                             done = true;
                           });
      io_.restart();
      while (!done && io_.run_one_for(5s)) {
      }
      if (!done || ec) return false;
    }
    return true;
  }

  // The next message, or nothing when none came within limit or the
  // connection closed (then closed() is true and close_code() says how).
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    arm();
    auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (inbox_.empty() && !closed_) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      io_.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
    }
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  bool closed() const { return closed_; }
  int close_code() const { return static_cast<int>(ws_.reason().code); }
  std::string close_reason() const { return std::string(ws_.reason().reason.c_str()); }

  // Gone without a close frame, as a phone that loses its network.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void run() {
    io_.restart();
    io_.run();
  }
  // Keeps one read going; what comes waits in the inbox.
  void arm() {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        closed_ = true;
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      arm();
    });
  }
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  websocket::response_type response_;
  bool closed_ = false;
  bool reading_ = false;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
};

}  // namespace web_test
