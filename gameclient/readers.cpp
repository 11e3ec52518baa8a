// The game-client library's face for a program with an event loop of its own: requests
// written into its buffer, replies and notifications taken from bytes it has read.
#include "gameclient/gameclient.h"
#include "gameclient/request_body.h"
#include "gameclient/wire_io.h"

namespace gameclient {

using namespace detail;

// ---- Readers of bytes read elsewhere -----------------------------------------

error append_get(const std::string& resource, std::string& out) {
  // The null body makes this a request of one line; an empty string would be refused as not being
  // an object.
  return format_request(protocol::get, resource, nullptr, out);
}

error append_post(const std::string& resource, const std::string& json_body, std::string& out) {
  // The checks all come before the first append, so a refusal leaves out untouched. Blanks around
  // the body are not sent: " {"x":1} " for move adds 18 bytes, both newlines included.
  return format_request(protocol::post, resource, &json_body, out);
}

struct reply_reader::impl {
  std::string peer;
  line_reader lines;
};

reply_reader::reply_reader(std::string peer) : impl_(std::make_unique<impl>()) {
  impl_->peer = std::move(peer);
}
// Defined here, where impl is complete, because unique_ptr needs the full type to delete it.
reply_reader::~reply_reader() = default;
// Moving leaves the source without an impl_, which the other members dereference unchecked; it may
// then only be assigned to or destroyed.
reply_reader::reply_reader(reply_reader&&) noexcept = default;
reply_reader& reply_reader::operator=(reply_reader&&) noexcept = default;

void reply_reader::feed(std::string_view bytes) {
  impl_->lines.feed(bytes);
}
void reply_reader::end() {
  // Only marks the end: whole lines already fed can still be taken before next() answers closed.
  impl_->lines.eof = true;
}
std::size_t reply_reader::waiting() const {
  return impl_->lines.waiting();
}

error reply_reader::next(std::string& text, json_document& json) {
  // One feed may bring several replies, so call next() until it gives timed_out. Only `more` is
  // handled apart; the other outcomes, success included, go through reply_error.
  taken t = take_reply(impl_->lines, text, json);
  if (t == taken::more) return nothing_yet();
  return reply_error(t, impl_->peer, impl_->lines);
}

struct notification_reader::impl {
  std::string peer;
  line_reader lines;
  // Kept across next() calls because a notification is two lines that may arrive in separate
  // feeds; a local string would lose what an earlier call left in it.
  std::string head;
};

notification_reader::notification_reader(std::string peer) : impl_(std::make_unique<impl>()) {
  impl_->peer = std::move(peer);
}
notification_reader::~notification_reader() = default;
notification_reader::notification_reader(notification_reader&&) noexcept = default;
notification_reader& notification_reader::operator=(notification_reader&&) noexcept = default;

void notification_reader::feed(std::string_view bytes) {
  impl_->lines.feed(bytes);
}
void notification_reader::end() {
  impl_->lines.eof = true;
}
std::size_t notification_reader::waiting() const {
  return impl_->lines.waiting();
}

error notification_reader::next(notification& out) {
  // The same head must go with the same lines on each call, as together they hold the place in the
  // stream.
  taken t = take_notification(impl_->lines, impl_->head, out);
  if (t == taken::more) return nothing_yet();
  return notification_error(t, impl_->peer, impl_->lines);
}

}  // namespace gameclient
