// A TCP socket whose writes are gathered: everything written waits in one
// buffer and leaves in one system call once the write before it is done, so
// what came for a browser while its connection was busy goes in one send,
// however many WebSocket frames it is.
//
// It is the WebSocket stream's lower layer: the stream's own frames (the
// handshake's answer, pongs, the close frame) go through it in their order
// beside the session's text frames, which the session appends whole
// (append_text). Everything it does runs on its socket's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class gather_stream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using error_code = boost::system::error_code;
  using clock = std::chrono::steady_clock;

  explicit gather_stream(tcp::socket socket)
      : socket_(std::move(socket)), drained_(socket_.get_executor()) {
    // Never due: waiters are woken by cancel() once all has gone.
    drained_.expires_at(clock::time_point::max());
  }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  tcp::socket& socket() { return socket_; }

  // Every write of the stream holds owner (the session) while it waits.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // ---- Reading: straight from the socket.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // ---- Writing: appended whole, done at once; the bytes leave in order.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    return append(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return append(buffers);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const Buffers& b) {
          std::size_t n = append(b);
          boost::asio::post(socket_.get_executor(),
                            boost::beast::bind_front_handler(std::move(done), error_code{}, n));
        },
        handler, buffers);
  }

  // One unmasked text frame, final, of the parts one after the other; the
  // server's frames are never masked.
  void append_text(std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (std::string_view p : parts) length += p.size();
    if (broken_) return;
    char head[10];
    std::size_t head_size = 2;
    head[0] = static_cast<char>(0x81);
    if (length < 126) {
      head[1] = static_cast<char>(length);
    } else if (length <= 0xFFFF) {
      head[1] = 126;
      head[2] = static_cast<char>(length >> 8);
      head[3] = static_cast<char>(length);
      head_size = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(length >> (8 * (7 - i)));
      head_size = 10;
    }
    out_.append(head, head_size);
    for (std::string_view p : parts) out_.append(p);
    out_ends_.push_back(out_.size());
  }
  static std::size_t text_frame_size(std::size_t length) {
    return length + (length < 126 ? 2 : length <= 0xFFFF ? 4 : 10);
  }

  // Starts writing what waits, unless a write is under way (then it goes
  // after it, all in one).
  void flush() {
    if (writing_ || out_.empty() || broken_) return;
    auto keep = owner_.lock();
    if (!keep) return;
    writing_ = true;
    since_ = clock::now();
    sending_.swap(out_);
    sending_ends_.swap(out_ends_);
    sent_ = 0;
    write_more(std::move(keep));
  }

  // Bytes written to the stream that the kernel has not yet taken.
  std::size_t waiting() const { return out_.size() + sending_.size() - sent_; }
  // Whether bytes wait and none has gone for at least `for_`.
  bool stalled(clock::duration for_) const {
    return waiting() > 0 && writing_ && clock::now() - since_ >= for_;
  }

  // Lets go of everything not yet begun on the wire; the frame being written
  // is finished so that the stream stays whole. What follows (a close frame)
  // goes after it.
  void discard_unsent() {
    out_.clear();
    out_.shrink_to_fit();
    out_ends_.clear();
    out_ends_.shrink_to_fit();
    if (!writing_) return;
    // Up to the end of the frame the write under way ends in.
    std::size_t reached = sent_ + in_flight_;
    for (std::size_t end : sending_ends_) {
      if (end >= reached) {
        cut_at_ = end;
        break;
      }
    }
  }

  // Calls done once all that was written has gone (or cannot).
  template <class Handler>
  void when_flushed(Handler&& done) {
    if (!writing_ && out_.empty()) {
      boost::asio::post(socket_.get_executor(), std::forward<Handler>(done));
      return;
    }
    drained_.async_wait(
        [done = std::forward<Handler>(done)](error_code) mutable { std::move(done)(); });
  }

 private:
  template <class Buffers>
  std::size_t append(const Buffers& buffers) {
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (!broken_) out_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    if (!broken_) out_ends_.push_back(out_.size());
    flush();
    return n;
  }

  void write_more(std::shared_ptr<void> keep) {
    std::size_t end = cut_at_ ? std::min(cut_at_, sending_.size()) : sending_.size();
    in_flight_ = end - sent_;
    socket_.async_write_some(boost::asio::buffer(sending_.data() + sent_, in_flight_),
                             [this, keep = std::move(keep)](error_code ec, std::size_t n) mutable {
                               in_flight_ = 0;
                               if (ec) return broken();
                               sent_ += n;
                               since_ = clock::now();
                               std::size_t end =
                                   cut_at_ ? std::min(cut_at_, sending_.size()) : sending_.size();
                               if (sent_ < end) return write_more(std::move(keep));
                               writing_ = false;
                               cut_at_ = 0;
                               sent_ = 0;
                               sending_.clear();
                               sending_ends_.clear();
                               // A burst's buffer is not kept: idle sessions hold little.
                               if (sending_.capacity() > kKeep) {
                                 std::string().swap(sending_);
                                 std::vector<std::size_t>().swap(sending_ends_);
                               }
                               if (out_.empty())
                                 drained_.cancel();
                               else
                                 flush();
                             });
  }

  // The connection failed: nothing more can go; the reader sees the failure.
  void broken() {
    broken_ = true;
    writing_ = false;
    out_.clear();
    out_.shrink_to_fit();
    sending_.clear();
    sending_.shrink_to_fit();
    sent_ = 0;
    out_ends_.clear();
    sending_ends_.clear();
    drained_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  static constexpr std::size_t kKeep = 16 * 1024;

  tcp::socket socket_;
  boost::asio::steady_timer drained_;  // waited on until all has gone
  std::weak_ptr<void> owner_;
  std::string out_;                                   // waiting for the write under way
  std::string sending_;                               // being written
  std::vector<std::size_t> out_ends_, sending_ends_;  // where each frame ends
  std::size_t sent_ = 0;                              // of sending_
  std::size_t in_flight_ = 0;                         // bytes of the write under way
  std::size_t cut_at_ = 0;   // when not 0, sending_ ends here (the rest was discarded)
  clock::time_point since_;  // the last time bytes went, or the write began
  bool writing_ = false;
  bool broken_ = false;
};

// How the WebSocket stream ends its connection: once what was written has
// gone, as a plain socket's.
inline void teardown(boost::beast::role_type role, gather_stream& stream,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, stream.socket(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, gather_stream& stream, Handler&& handler) {
  stream.when_flushed([role, &stream, handler = std::forward<Handler>(handler)]() mutable {
    boost::beast::websocket::async_teardown(role, stream.socket(), std::move(handler));
  });
}

}  // namespace web
