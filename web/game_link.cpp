#include "web/game_link.h"

#include <chrono>

namespace web {

namespace {

using namespace std::chrono_literals;

// The game server pairs a client's two connections by the order it accepts
// them from one address: this process's sessions connect one at a time.
std::mutex connect_mutex;

constexpr auto kConnectTimeout = 2s;
// How long the request thread waits for a reply at a time, so that a request
// that comes meanwhile is sent soon after.
constexpr auto kReplySlice = 5ms;
// A request that gets no reply within this time is taken as answered by
// nothing (a handler need not reply); a late reply is still passed on.
constexpr auto kReplyPatience = 2500ms;
// How long the notification thread waits at a time; close() wakes it sooner.
constexpr auto kNotificationSlice = 1s;
// The most notifications handed over at once.
constexpr std::size_t kBatch = 64;
// The reply a page gets for a request the game server could not read, which
// the client library refuses to send.
constexpr const char* kUnsendable = R"({"code": 400, "error": "bad request"})";

}  // namespace

bool split_request(const std::string& text, bool& is_post, std::string& resource,
                   std::string& body) {
  std::size_t start;
  if (text.rfind("GET ", 0) == 0) {
    is_post = false;
    start = 4;
  } else if (text.rfind("POST ", 0) == 0) {
    is_post = true;
    start = 5;
  } else {
    return false;
  }
  std::size_t newline = text.find('\n', start);
  if (newline == start || start == text.size()) return false;
  if (text.find('\0') != std::string::npos) return false;
  if (newline == std::string::npos) {
    if (is_post) return false;  // a POST needs its body after a newline
    resource = text.substr(start);
    body.clear();
    return true;
  }
  resource = text.substr(start, newline - start);
  body = is_post ? text.substr(newline + 1) : std::string();
  // A body the library would refuse (not exactly one JSON object) is the
  // browser's fault, not the game server's.
  if (is_post) {
    gameclient::json_document parsed;
    if (!parsed.parse(body)) return false;
  }
  return true;
}

game_link::game_link(game_address where, deliver_fn deliver, lost_fn lost)
    : where_(std::move(where)), deliver_(std::move(deliver)), lost_(std::move(lost)) {}

game_link::~game_link() {
  stop();
}

void game_link::stop() {
  close();
  std::lock_guard hold(join_mutex_);
  if (requests_.joinable()) requests_.join();
  // The request thread has started the notification thread, if at all.
  if (notifications_.joinable()) notifications_.join();
}

void game_link::start() {
  requests_ = std::thread([this] { run_requests(); });
}

bool game_link::submit(bool is_post, std::string resource, std::string body) {
  {
    std::lock_guard hold(mutex_);
    if (closed_ || queue_.size() >= max_waiting) return false;
    queue_.push_back({is_post, std::move(resource), std::move(body)});
  }
  wake_.notify_one();
  return true;
}

void game_link::close() {
  {
    std::lock_guard hold(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  wake_.notify_all();
  session_.close();
}

void game_link::report_lost(const std::string& why) {
  {
    std::lock_guard hold(mutex_);
    if (lost_told_ || closed_) return;
    lost_told_ = true;
  }
  lost_(why);
}

void game_link::run_requests() {
  {
    std::lock_guard serial(connect_mutex);
    {
      std::lock_guard hold(mutex_);
      if (closed_) return;
    }
    if (gameclient::error e = session_.connect(where_.host, where_.port, kConnectTimeout)) {
      report_lost("game server unreachable");
      return;
    }
  }
  {
    // close() may have come during the connect, before the session existed.
    std::lock_guard hold(mutex_);
    if (closed_) {
      session_.close();
      return;
    }
    notifications_ = std::thread([this] { run_notifications(); });
  }

  int waiting = 0;  // requests sent whose reply has not come
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<request> batch;
    {
      std::unique_lock hold(mutex_);
      if (waiting == 0) wake_.wait(hold, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      batch.swap(queue_);
    }
    for (request& r : batch) {
      gameclient::error e =
          r.is_post ? session_.send_post(r.resource, r.body) : session_.send_get(r.resource);
      if (e.code == gameclient::status::bad_argument) {
        // Nothing was sent: the page hears of it as a game's refusal would
        // tell it, and the session goes on.
        deliver_(std::vector<std::string>{kUnsendable});
        continue;
      }
      if (e) {
        report_lost("game server connection lost");
        return;
      }
      if (waiting == 0) last_progress = std::chrono::steady_clock::now();
      ++waiting;
    }
    if (waiting == 0) continue;
    std::string reply;
    gameclient::error e = session_.read_reply(reply, kReplySlice);
    if (!e) {
      --waiting;
      last_progress = std::chrono::steady_clock::now();
      std::vector<std::string> one;
      one.push_back(std::move(reply));
      deliver_(std::move(one));
    } else if (e.code == gameclient::status::timed_out) {
      if (std::chrono::steady_clock::now() - last_progress > kReplyPatience) waiting = 0;
    } else if (e.code == gameclient::status::bad_reply) {
      --waiting;  // the line is dropped; the next one may be sound
    } else {
      report_lost("game server connection lost");
      return;
    }
  }
}

void game_link::run_notifications() {
  for (;;) {
    {
      std::lock_guard hold(mutex_);
      if (closed_) return;
    }
    gameclient::notification n;
    gameclient::error e = session_.next_notification(n, kNotificationSlice);
    std::vector<std::string> batch;
    // What has come meanwhile goes with it.
    while (!e) {
      batch.push_back(n.method + " " + n.resource + "\n" + n.body);
      if (batch.size() == kBatch) break;
      e = session_.next_notification(n, 0ms);
    }
    if (!batch.empty()) deliver_(std::move(batch));
    if (e && e.code != gameclient::status::timed_out && e.code != gameclient::status::bad_reply) {
      report_lost("game server connection lost");
      return;
    }
  }
}

}  // namespace web
