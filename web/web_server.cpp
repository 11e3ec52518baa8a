#include "web/web_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "web/gather_stream.h"
#include "web/qr_svg.h"
#include "web/static_files.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024;
// A WebSocket message carries one request without its last newline, which
// the client library adds: as long as one may be on the wire, less that byte.
constexpr std::size_t kMessageLimit = gameclient::max_request - 1;
// How long a session closed for not reading has to take its close frame (and
// the message begun on the wire before it) once all else it held is freed.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// How often a session looks whether its browser has stalled.
constexpr auto kWatchPeriod = std::chrono::seconds(1);
constexpr const char* kNotReading = "not reading";
// The kernel's room for what goes to one browser: a LAN's round trip at its
// speed, and a bound on what a browser that stops reading holds there.
constexpr int kSendBuffer = 256 * 1024;
constexpr const char* kServerName = "pyrolabyrinth-web";

// Counts the connections open from each address.
class address_counts {
 public:
  explicit address_counts(int max) : max_(max) {}
  bool take(std::uint32_t address) {
    std::lock_guard hold(mutex_);
    int& n = counts_[address];
    if (n >= max_) {
      if (n == 0) counts_.erase(address);
      return false;
    }
    ++n;
    return true;
  }
  void give(std::uint32_t address) {
    std::lock_guard hold(mutex_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, int> counts_;
  int max_;
};

// One connection's place in its address's count, given back when the
// connection ends (the HTTP session and the WebSocket session after it share it).
struct address_slot {
  std::shared_ptr<address_counts> counts;
  std::uint32_t address;
  address_slot(std::shared_ptr<address_counts> c, std::uint32_t a)
      : counts(std::move(c)), address(a) {}
  ~address_slot() { counts->give(address); }
  std::string name() const {
    char text[INET_ADDRSTRLEN] = "";
    in_addr in{htonl(address)};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
  }
  address_slot(const address_slot&) = delete;
  address_slot& operator=(const address_slot&) = delete;
};

// What every connection of the server shares.
struct site {
  server_options options;
  std::string root;  // the page's folder
  std::shared_ptr<address_counts> counts;
  connect_turns turns;  // the sessions' game connections, made one pair at a time
};

// The first IPv4 address of an interface that is up and not loopback, or "".
std::string lan_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// The address others join by: the one given, else the Host this request was
// sent to, unless that is this machine's loopback, which a phone cannot reach
// (then, listening on every interface, the LAN address).
std::string join_origin(const site& s, std::string_view host_header) {
  if (!s.options.public_url.empty()) return s.options.public_url;
  std::string host(host_header);
  if (!plain_host(host)) host = s.options.bind + ":" + std::to_string(s.options.http_port);
  std::string name = host, port = std::to_string(s.options.http_port);
  std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.back() != ']') {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  bool loopback =
      name == "localhost" || name.rfind("127.", 0) == 0 || name == "[::1]" || name == "0.0.0.0";
  // Bound to one address, the front is reached by that address alone: the
  // LAN's stands in for a loopback one only when every interface listens.
  bool every_interface = s.options.bind.empty() || s.options.bind == "0.0.0.0";
  if (loopback && every_interface) {
    std::string lan = lan_address();
    if (!lan.empty()) return "http://" + lan + ":" + port;
  }
  return "http://" + host;
}

// Whether text ends inside a UTF-8 sequence. The stream checks each byte of a
// text message as it comes, but a message that ends on an empty fragment
// escapes its check that the last sequence is complete.
bool ends_mid_sequence(std::string_view text) {
  std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back;
  }
  return false;  // three continuation bytes: the rest was checked, a four-byte sequence ends here
}

// Whether text is UTF-8 as a browser checks a text frame: no overlong form,
// no surrogate, nothing past U+10FFFF.
bool utf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

response make_response(const request& req, http::status status, std::string body,
                       const char* type) {
  response res{status, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

response error_response(const request& req, http::status status, const std::string& why) {
  return make_response(req, status, why + "\n", "text/plain; charset=utf-8");
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Why a request cannot be taken as it stands, or "": its framing is in doubt
// (a transfer coding not understood would leave its body to be read as the
// next request), or it names no single host.
std::string framing_fault(const request& req) {
  std::size_t hosts = req.count(http::field::host);
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && req.version() >= 11) return "no Host";
  std::size_t codings = req.count(http::field::transfer_encoding);
  if (codings > 1) return "unknown Transfer-Encoding";
  if (codings == 1) {
    std::string_view coding = req[http::field::transfer_encoding];
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    if (!beast::iequals(coding, "chunked")) return "unknown Transfer-Encoding";
  }
  return "";
}

// Whether key is a Sec-WebSocket-Key: 16 bytes in base64, which is 22
// characters of its alphabet and two of padding.
bool websocket_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The answer to HEAD: the headers GET would have, Content-Length included,
// and no body.
response without_body(response res) {
  std::size_t length = res.body().size();
  res.body().clear();
  res.content_length(length);
  return res;
}

// The answer to a plain (not upgrade) request.
response answer(const site& s, const request& req) {
  if (req.method() == http::verb::head) {
    request as_get = req;
    as_get.method(http::verb::get);
    return without_body(answer(s, as_get));
  }
  if (req.method() != http::verb::get) {
    response res =
        error_response(req, http::status::method_not_allowed, "only GET and HEAD are served");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view target = req.target();
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::string origin = join_origin(s, req[http::field::host]);

  if (path == "/origin")
    return make_response(req, http::status::ok, origin + "\n", "text/plain; charset=utf-8");
  if (path == "/qr.svg") {
    // The QR code of a page of this server: for= its path and query.
    auto page = query_value(query, "for");
    bool ok = page && !page->empty() && page->front() == '/' && page->size() <= 512;
    for (char c : ok ? *page : std::string())
      if (c <= ' ' || c > '~') ok = false;
    if (!ok)
      return error_response(req, http::status::bad_request, "for= must be a path of this server");
    std::string svg = qr_svg(origin + *page);
    if (svg.empty()) return error_response(req, http::status::internal_server_error, "no QR code");
    return make_response(req, http::status::ok, std::move(svg), "image/svg+xml");
  }
  auto file = resolve_static(s.root, path);
  if (!file) return error_response(req, http::status::not_found, "not found");
  auto content = read_file(*file);
  if (!content)
    return error_response(req, http::status::internal_server_error, "cannot read the file");
  return make_response(req, http::status::ok, std::move(*content), media_type(*file));
}

// ---- WebSocket session: one browser, one client of the game server ----------

// Everything of a session runs on its loop, one thread: its WebSocket, its two game
// connections, its timers. What comes from the game server is framed at once
// into the session's gathered stream, where it counts against the session's
// limit until the kernel takes it.
class ws_session : public std::enable_shared_from_this<ws_session>, game_link::sink {
 public:
  ws_session(tcp::socket socket, std::shared_ptr<site> s, std::shared_ptr<address_slot> slot)
      : ws_(std::move(socket)),
        site_(std::move(s)),
        slot_(std::move(slot)),
        link_(game_link::executor(ws_.get_executor()), site_->options.game, site_->turns, *this) {}

  void run(request req) {
    ws_.next_layer().set_owner(weak_from_this());
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = site_->options.idle_timeout;
    timeouts.keep_alive_pings = false;  // the page's keep-alives count, not the browser's pongs
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(kMessageLimit);
    // The stream answers each ping with a pong of its own, beside the
    // session's frames: a browser that pings and takes nothing would have
    // them wait without bound. They count against the limit as the rest.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind != websocket::frame_type::ping ||
          out().waiting() + gather_stream::text_frame_size(payload.size()) <=
              site_->options.session_limit)
        return;
      net::post(ws_.get_executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drop(websocket::close_code::policy_error, kNotReading);
      });
    });
    ws_.async_accept(req, beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
  }

 private:
  gather_stream& out() { return ws_.next_layer(); }

  void on_accept(error_code ec) {
    if (ec) return;
    link_.start(weak_from_this());
    watch();
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&ws_session::on_read, shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    // A closed connection, a message over the limit or one that is not
    // UTF-8 end the read; the stream has already sent its close frame for
    // the last two (1009, 1007).
    if (ec) {
      link_.close();
      watch_.cancel();
      return;
    }
    if (!ws_.got_text())
      return close_with(websocket::close_code::unknown_data, "text messages only");
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (ends_mid_sequence(text))
      return close_with(websocket::close_code::bad_payload, "text not UTF-8");
    if (text.empty()) {
      // A keep-alive: answered after what is already on its way.
      queue({std::string_view()});
      flush();
      return do_read();
    }
    bool is_post = false;
    std::string resource, body;
    if (!split_request(text, is_post, resource, body)) {
      return close_with(websocket::close_code::policy_error, "not a request");
    }
    if (!closing_ && !link_.submit(is_post, resource, body)) {
      return close_with(websocket::close_code::try_again_later, "too many requests waiting");
    }
    do_read();
  }

  // ---- What the game server sends, framed as it comes.
  void reply(std::string_view text) override { queue({text}); }
  void notification(const gameclient::notification& n) override {
    // A text frame that is not UTF-8 makes the browser fail the connection.
    // The body was read as JSON; the method and resource are the game's
    // free text: a notification whose words are not UTF-8 is dropped, as the
    // reader drops one it cannot read.
    if (!utf8(n.method) || !utf8(n.resource)) return;
    queue({n.method, " ", n.resource, "\n", n.body});
  }
  void flush() override {
    if (!closing_) out().flush();
  }
  void lost(const char* why) override { close_with(websocket::close_code::internal_error, why); }

  void queue(std::initializer_list<std::string_view> parts) {
    if (closing_) return;
    std::size_t length = 0;
    for (std::string_view p : parts) length += p.size();
    if (out().waiting() + gather_stream::text_frame_size(length) > site_->options.session_limit)
      return drop(websocket::close_code::policy_error, kNotReading);
    out().append_text(parts);
  }

  // Ends the session with a close frame saying why, after the messages
  // already queued (so a last reply is not lost).
  void close_with(websocket::close_code code, const char* why) {
    if (closing_) return;
    closing_ = true;
    link_.close();
    out().flush();
    ws_.async_close(websocket::close_reason(code, why), [self = shared_from_this()](error_code) {});
  }

  // Ends a session whose browser has fallen behind: everything it held is
  // freed now (its game connections, what waits for the browser, its place
  // in its address's count) but for the frame already begun on the wire,
  // after which the close frame goes. A browser that does not take them
  // within the grace loses its connection without them.
  void drop(websocket::close_code code, const char* why) {
    if (dropped_) return;
    dropped_ = true;
    std::size_t held = out().waiting() + link_.holding();
    bool close_started = closing_;
    closing_ = true;
    link_.close();
    out().discard_unsent();
    std::string from = slot_ ? slot_->name() : "?";
    slot_.reset();
    std::fprintf(stderr, "pyrolabyrinth-web: closed a session from %s (%s), %zu bytes let go\n",
                 from.c_str(), why, held);
    if (!close_started)
      ws_.async_close(websocket::close_reason(code, why),
                      [self = shared_from_this()](error_code) {});
    grace_.expires_after(kCloseGrace);
    grace_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      error_code ignored;
      self->out().socket().close(ignored);
    });
  }

  // Every kWatchPeriod: a browser that has taken nothing of what waits for
  // it for as long as the game server lets a notification reader stall is
  // dropped.
  void watch() {
    watch_.expires_after(kWatchPeriod);
    watch_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->dropped_) return;
      if (self->out().stalled(stall_limit))
        return self->drop(websocket::close_code::policy_error, kNotReading);
      self->watch();
    });
  }

  websocket::stream<gather_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<site> site_;
  std::shared_ptr<address_slot> slot_;
  game_link link_;
  net::steady_timer watch_{ws_.get_executor()};
  net::steady_timer grace_{ws_.get_executor()};
  bool closing_ = false;
  bool dropped_ = false;
};

// ---- HTTP session ------------------------------------------------------------

class http_session : public std::enable_shared_from_this<http_session> {
 public:
  http_session(tcp::socket socket, std::shared_ptr<site> s, std::shared_ptr<address_slot> slot)
      : stream_(std::move(socket)), site_(std::move(s)), slot_(std::move(slot)) {}

  void run() { do_read(); }

 private:
  void do_read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // One deadline for the whole request: a client that sends its headers a
    // byte at a time is dropped when it passes.
    stream_.expires_after(site_->options.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&http_session::on_read, shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return close();
    }
    request req = parser_->release();
    if (ec) {
      http::status status = http::status::bad_request;
      std::string why = "bad request";
      if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
        why = "headers too large";
      } else if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
        why = "body too large";
      }
      req.version(11);
      req.keep_alive(false);
      return write(error_response(req, status, why));
    }
    if (std::string fault = framing_fault(req); !fault.empty()) {
      // What follows a request in doubt is not read: the connection ends after the answer.
      req.keep_alive(false);
      return write(error_response(req, http::status::bad_request, fault));
    }
    if (websocket::is_upgrade(req)) return upgrade(std::move(req));
    write(answer(*site_, req));
  }

  void upgrade(request req) {
    std::string_view target = req.target();
    if (target.substr(0, target.find('?')) != "/ws") {
      req.keep_alive(false);
      return write(error_response(req, http::status::not_found, "not found"));
    }
    if (req.count(http::field::sec_websocket_key) != 1 ||
        !websocket_key(req[http::field::sec_websocket_key])) {
      req.keep_alive(false);
      return write(error_response(req, http::status::bad_request, "bad Sec-WebSocket-Key"));
    }
    // Only a page of this server may open a session: another site a player
    // visits must not play in the player's name.
    std::string_view host = req[http::field::host];
    std::string_view origin = req[http::field::origin];
    if (host.empty() || !beast::iequals(origin, "http://" + std::string(host))) {
      req.keep_alive(false);
      return write(error_response(req, http::status::forbidden, "cross-origin WebSocket refused"));
    }
    stream_.expires_never();
    std::make_shared<ws_session>(stream_.release_socket(), site_, std::move(slot_))
        ->run(std::move(req));
  }

  void write(response res) {
    auto message = std::make_shared<response>(std::move(res));
    stream_.expires_after(site_->options.request_timeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](error_code ec, std::size_t) {
                        if (ec || message->need_eof()) return self->close();
                        self->do_read();
                      });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<site> site_;
  std::shared_ptr<address_slot> slot_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// The cores this process may run on (all of the machine's unless it was
// given fewer), one loop for each.
int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Answers a connection over its address's bound and closes it.
void refuse_busy(tcp::socket socket) {
  static const std::string body = "too many connections from your address\n";
  auto stream = std::make_shared<tcp::socket>(std::move(socket));
  auto text = std::make_shared<std::string>(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  net::async_write(*stream, net::buffer(*text), [stream, text](error_code, std::size_t) {
    error_code ignored;
    stream->shutdown(tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace

// The event loop: one Asio context a thread, each connection on one of them
// for its whole life, so that nothing of a session crosses between threads
// (no strand to take, no thread to wake). The first context also accepts.
struct web_server::impl {
  // What the sessions share, declared first so that it goes after every
  // loop: a handler destroyed with its loop may still let go of a turn.
  std::shared_ptr<site> shared;
  // The other loops, declared before the first so that they go last: the
  // accept that waits on the first one holds a socket of one of them.
  std::vector<std::unique_ptr<net::io_context>> loops;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::size_t next_loop = 0;
  int port = 0;

  net::io_context& pick_loop() {
    std::size_t i = next_loop++ % (loops.size() + 1);
    return i == 0 ? io : *loops[i - 1];
  }

  void do_accept() {
    acceptor.async_accept(pick_loop(), [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        error_code where_ec;
        tcp::endpoint peer = socket.remote_endpoint(where_ec);
        if (!where_ec) {
          std::uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
          // Each message is sent as it comes: no waiting for more to fill a segment.
          socket.set_option(tcp::no_delay(true), where_ec);
          socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), where_ec);
          // Started on the connection's own loop, where all of it runs.
          auto ex = socket.get_executor();
          if (shared->counts->take(address)) {
            auto slot = std::make_shared<address_slot>(shared->counts, address);
            net::post(
                ex, [socket = std::move(socket), s = shared, slot = std::move(slot)]() mutable {
                  std::make_shared<http_session>(std::move(socket), s, std::move(slot))->run();
                });
          } else {
            net::post(ex,
                      [socket = std::move(socket)]() mutable { refuse_busy(std::move(socket)); });
          }
        }
      }
      do_accept();
    });
  }
};

web_server::web_server(server_options options) : impl_(std::make_unique<impl>()) {
  impl_->shared = std::make_shared<site>();
  impl_->shared->counts = std::make_shared<address_counts>(options.per_address);
  impl_->shared->root = options.www;
  impl_->shared->options = std::move(options);
}

web_server::~web_server() = default;

bool web_server::start(std::string& problem) {
  error_code ec;
  auto address = net::ip::make_address_v4(impl_->shared->options.bind, ec);
  if (ec) {
    problem = "not an IPv4 address: " + impl_->shared->options.bind;
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->shared->options.http_port));
  tcp::acceptor& a = impl_->acceptor;
  if (!a.open(endpoint.protocol(), ec) &&
      !a.set_option(net::socket_base::reuse_address(true), ec) && !a.bind(endpoint, ec) &&
      !a.listen(net::socket_base::max_listen_connections, ec)) {
    impl_->port = a.local_endpoint().port();
    impl_->shared->options.http_port = impl_->port;
    return true;
  }
  problem = "cannot listen on " + impl_->shared->options.bind + ":" +
            std::to_string(impl_->shared->options.http_port) + ": " + ec.message();
  return false;
}

int web_server::port() const {
  return impl_->port;
}

void web_server::run() {
  net::signal_set signals(impl_->io, SIGINT, SIGTERM);
  int count = impl_->shared->options.threads;
  if (count <= 0) count = cores();
  for (int i = 1; i < count; ++i) impl_->loops.push_back(std::make_unique<net::io_context>(1));
  // Each loop runs until the signal stops them all, with or without sessions.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
  for (auto& loop : impl_->loops) busy.push_back(net::make_work_guard(*loop));
  signals.async_wait([this](error_code, int) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->io.stop();
    for (auto& loop : impl_->loops) loop->stop();
  });
  impl_->do_accept();
  std::vector<std::thread> threads;
  for (auto& loop : impl_->loops) threads.emplace_back([&loop] { loop->run(); });
  impl_->io.run();
  for (std::thread& t : threads) t.join();
  // The loops' handlers are destroyed with them: a turn they let go must
  // start no other session's connection on a loop already gone.
  impl_->shared->turns.close();
}

}  // namespace web
