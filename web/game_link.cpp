#include "web/game_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace web {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 2s;
// One buffer of game_read_chunk for each thread of the loop, none per session.
constexpr std::size_t kReadChunk = game_read_chunk;
// The reply a page gets for a request the game server could not read, which
// the client library refuses to send.
constexpr const char* kUnsendable = R"({"code": 400, "error": "bad request"})";
// A buffer of requests larger than this is let go once written, not kept.
constexpr std::size_t kKeepCapacity = 16 * 1024;

char* read_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return buffer.get();
}

}  // namespace

bool split_request(const std::string& text, bool& is_post, std::string& resource,
                   std::string& body) {
  namespace protocol = pyrolabyrinth::protocol;
  if (text.find('\0') != std::string::npos) return false;
  std::size_t newline = text.find(protocol::end_of_line);
  protocol::request_head head =
      protocol::read_request_head(std::string_view(text).substr(0, newline));
  if (head.method.empty()) return false;
  is_post = head.method == protocol::post;
  if (newline == std::string::npos) {
    if (is_post) return false;  // a POST needs its body after a newline
    resource.assign(head.resource);
    body.clear();
    return true;
  }
  resource.assign(head.resource);
  body = is_post ? text.substr(newline + 1) : std::string();
  // A body the library would refuse (not exactly one JSON object) is the
  // browser's fault, not the game server's.
  if (is_post) {
    gameclient::json_document parsed;
    if (!parsed.parse(body)) return false;
  }
  return true;
}

void connect_turns::take(start_fn start) {
  {
    std::lock_guard hold(mutex_);
    if (closed_) return;
    if (busy_) {
      waiting_.push_back(std::move(start));
      return;
    }
    busy_ = true;
  }
  start(std::make_shared<turn>(*this));
}

void connect_turns::next() {
  start_fn start;
  {
    std::lock_guard hold(mutex_);
    if (closed_ || waiting_.empty()) {
      busy_ = false;
      return;
    }
    start = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::make_shared<turn>(*this));
}

void connect_turns::close() {
  std::deque<start_fn> dropped;
  std::lock_guard hold(mutex_);
  closed_ = true;
  dropped.swap(waiting_);
}

game_link::game_link(executor ex, game_address where, connect_turns& turns, sink& to)
    : ex_(ex),
      where_(std::move(where)),
      turns_(turns),
      to_(to),
      requests_(ex),
      notifications_(ex),
      connect_timer_(ex),
      replies_(where_.host + ":" + std::to_string(where_.port)),
      notes_(where_.host + ":" + std::to_string(where_.port + 1)) {}

void game_link::start(std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  // The turn is handed to the session's loop; a session gone meanwhile
  // lets it go at once.
  turns_.take([ex = ex_, owner = owner_, this](std::shared_ptr<connect_turns::turn> turn) {
    net::post(ex, [owner, this, turn = std::move(turn)]() mutable {
      if (auto keep = owner.lock()) connect(std::move(turn));
    });
  });
}

void game_link::connect(std::shared_ptr<connect_turns::turn> turn) {
  if (closed_) return;
  error_code ec;
  net::ip::address address = net::ip::make_address(where_.host, ec);
  if (ec) {
    // A name: looked up when a session connects, as the client library does.
    tcp::resolver resolver(ex_);
    auto found = resolver.resolve(tcp::v4(), where_.host, "", ec);
    if (ec || found.empty()) return fail("game server unreachable");
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint request_end(address, static_cast<unsigned short>(where_.port));
  tcp::endpoint notification_end(address, static_cast<unsigned short>(where_.port + 1));
  connect_timer_.expires_after(kConnectTimeout);
  connect_timer_.async_wait([this, keep = owner_.lock()](error_code ec) {
    if (ec || connected_ || closed_) return;
    error_code ignored;
    requests_.close(ignored);
    notifications_.close(ignored);
  });
  requests_.async_connect(
      request_end, [this, keep = owner_.lock(), turn, notification_end](error_code ec) mutable {
        if (closed_) return;
        if (ec) return fail("game server unreachable");
        // The notification connection second, from the same address, before the
        // next link's turn.
        notifications_.async_connect(notification_end,
                                     [this, keep, turn = std::move(turn)](error_code ec) mutable {
                                       turn.reset();
                                       if (closed_) return;
                                       if (ec) return fail("game server unreachable");
                                       connected();
                                     });
      });
}

void game_link::connected() {
  connected_ = true;
  connect_timer_.cancel();
  error_code ignored;
  // Each request is one small write that the server reads at once: send it now.
  requests_.set_option(tcp::no_delay(true), ignored);
  requests_.non_blocking(true, ignored);
  notifications_.non_blocking(true, ignored);
  wait_replies();
  wait_notifications();
  write_requests();
}

bool game_link::submit(bool is_post, const std::string& resource, const std::string& body) {
  if (closed_ || queued_ + in_flight_ >= max_waiting) return false;
  gameclient::error e = is_post ? gameclient::append_post(resource, body, out_)
                                : gameclient::append_get(resource, out_);
  if (e) {
    // Nothing is sent: the page hears of it as a game's refusal would tell
    // it, and the session goes on.
    to_.reply(kUnsendable);
    to_.flush();
    return true;
  }
  ++queued_;
  if (connected_ && !writing_) write_requests();
  return true;
}

void game_link::write_requests() {
  if (writing_ || closed_ || out_.empty()) return;
  writing_ = true;
  sending_.swap(out_);
  in_flight_ = queued_;
  queued_ = 0;
  net::async_write(requests_, net::buffer(sending_),
                   [this, keep = owner_.lock()](error_code ec, std::size_t) {
                     writing_ = false;
                     in_flight_ = 0;
                     sending_.clear();
                     if (sending_.capacity() > kKeepCapacity) std::string().swap(sending_);
                     if (closed_) return;
                     if (ec) return fail("game server connection lost");
                     write_requests();
                   });
}

void game_link::wait_replies() {
  requests_.async_wait(tcp::socket::wait_read, [this, keep = owner_.lock()](error_code ec) {
    if (closed_) return;
    if (ec) return fail("game server connection lost");
    if (read_replies()) wait_replies();
  });
}

void game_link::wait_notifications() {
  notifications_.async_wait(tcp::socket::wait_read, [this, keep = owner_.lock()](error_code ec) {
    if (closed_) return;
    if (ec) return fail("game server connection lost");
    if (read_notifications()) wait_notifications();
  });
}

namespace {

// Reads s until the kernel has nothing more, feeding reader, and hands over
// each whole message with hand_over, which returns the reader's outcome (a
// message the reader finds bad is dropped: the next may be sound); stops
// early once the link is closed. True when the connection has ended.
template <class Reader, class HandOver>
bool read_all(tcp::socket& s, Reader& reader, const bool& closed, HandOver hand_over) {
  char* buffer = read_buffer();
  for (;;) {
    error_code ec;
    std::size_t n = s.read_some(net::buffer(buffer, kReadChunk), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return false;
    if (ec)
      reader.end();
    else
      reader.feed(std::string_view(buffer, n));
    for (;;) {
      gameclient::error e = hand_over();
      if (!e) {
        if (closed) break;
        continue;
      }
      if (e.code != gameclient::status::bad_reply) break;
    }
    if (ec) return true;
    if (closed || n < kReadChunk) return false;
  }
}

}  // namespace

// Hands over each whole reply; false once the connection has ended.
bool game_link::read_replies() {
  bool ended = read_all(requests_, replies_, closed_, [this] {
    gameclient::error e = replies_.next(reply_, reply_json_);
    if (!e) to_.reply(reply_);
    return e;
  });
  to_.flush();
  if (ended) fail("game server connection lost");
  return !ended && !closed_;
}

bool game_link::read_notifications() {
  bool ended = read_all(notifications_, notes_, closed_, [this] {
    gameclient::error e = notes_.next(note_);
    if (!e) to_.notification(note_);
    return e;
  });
  to_.flush();
  if (ended) fail("game server connection lost");
  return !ended && !closed_;
}

void game_link::fail(const char* why) {
  if (closed_) return;
  close();
  to_.lost(why);
}

void game_link::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  connect_timer_.cancel();
  requests_.close(ignored);
  notifications_.close(ignored);
  out_.clear();
  out_.shrink_to_fit();
  replies_ = gameclient::reply_reader();
  notes_ = gameclient::notification_reader();
}

std::size_t game_link::holding() const {
  return out_.size() + sending_.size() + replies_.waiting() + notes_.waiting();
}

}  // namespace web
