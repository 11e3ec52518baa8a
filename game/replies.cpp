// Replies and notifications: each message composed once, then sent without
// waiting on the client's connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "game/connection.h"
#include "game/output_queue.h"
#include "game/protocol.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"
#include "game/server_lines.h"
#include "game/writer.h"
#include "json/json_encoder_internal.h"

using namespace server_lines;

namespace {

// The pieces of a message's head and its end (game/protocol.h).
constexpr std::string_view kSeparator(&pyrolabyrinth::protocol::separator, 1);
constexpr std::string_view kEndOfLine(&pyrolabyrinth::protocol::end_of_line, 1);

// One outgoing message, composed once: in place for the usual short
// message, on the heap beyond.
class message {
 public:
  message() = default;
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  ~message() {
    if (data_ != small_) std::free(data_);
  }

  // Composes head, the builder's JSON text, then tail, in one pass, the JSON
  // text written in place. False when memory is exhausted.
  bool compose(std::initializer_list<std::string_view> head, const json_builder* builder,
               std::string_view tail) {
    size_t total = json_encode_length(builder) + tail.size() + 1;
    for (std::string_view piece : head) total += piece.size();
    if (total > sizeof small_) {
      data_ = static_cast<char*>(std::malloc(total));
      if (!data_) return false;
    }
    char* at = data_;
    for (std::string_view piece : head) at = put(at, piece);
    at = put(json_encode_to(builder, at), tail);
    *at = '\0';
    size_ = static_cast<size_t>(at - data_);
    return true;
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static char* put(char* at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    return at + piece.size();
  }

  char small_[1024];
  char* data_ = small_;
  size_t size_ = 0;
};

// Composes a notification into m; false when there is nothing to send.
bool compose_notification(message& m, const char* method, const char* resource,
                          const json_builder* builder) {
  return builder &&
         m.compose({method ? method : "", kSeparator, resource ? resource : "", kEndOfLine},
                   builder, kEndOfLine);
}

}  // namespace

int send_client(int client_id, const json_builder* builder) {
  // The thread serving the client holds it already; anyone else looks it up.
  client* served = client_being_served;
  bool own = served && served->id == client_id;
  client* c = own ? served : client_acquire(client_id);
  if (!c) {
    report(kNoClientReply);
    return 0;
  }
  int sent = 0;
  message reply;
  if (builder && reply.compose({}, builder, kEndOfLine)) {
    sent = client_send_bytes(c, CLIENT_REQUEST, reply.data(), reply.size());
  }
  if (!own) client_release(c);
  if (sent == 1) return 1;
  // Removed between the lookup and the send: the client is gone.
  report(sent == -1 ? kNoClientReply : kReply);
  return 0;
}

int notify_client(client* c, const char* method, const char* resource,
                  const json_builder* builder) {
  message notification;
  if (!c || !compose_notification(notification, method, resource, builder) ||
      client_send_bytes(c, CLIENT_NOTIFICATION, notification.data(), notification.size()) != 1) {
    report(kNotify);
    return 0;
  }
  return 1;
}

namespace {

// A notification composed once, straight into the text that every queue
// shares; null when there is nothing to send or memory is exhausted.
shared_text* compose_shared(const char* method, const char* resource, const json_builder* builder) {
  if (!builder) return nullptr;
  std::string_view head[] = {method ? method : "", kSeparator, resource ? resource : "",
                             kEndOfLine};
  size_t total = json_encode_length(builder) + 1;
  for (std::string_view piece : head) total += piece.size();
  shared_text* text = shared_text_make(total);
  if (!text) return nullptr;
  char* at = text->data;
  for (std::string_view piece : head) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  at = json_encode_to(builder, at);
  *at++ = pyrolabyrinth::protocol::end_of_line;
  // The builder's length is an upper bound for what it writes.
  text->size = static_cast<size_t>(at - text->data);
  *at = '\0';
  return text;
}

// Hands one text for each of clients[0, count) to their writers, which
// queue and write it: under a game's lock this costs a store per client and
// one hand-over per writer, and no system call but one wake-up per writer
// that sleeps. A null client, or one removed meanwhile, is passed over
// without a line: a crowd leaving at once costs the others nothing, and its
// removal tells the game.
void fan_out(client* const* clients, int count, shared_text* text, const client_live* visit) {
  if (fan_out_submit(clients, count, text, visit) > 0) {
    shared_text_release(text);
    return;
  }
  // No writer can run: each client's queue is tried here, which removes it.
  thread_local schedule_batch batch;
  // The queues' holds are taken at once, and the ones not used given back
  // at the end: no atomic operation on the text per client.
  text->refs.store(static_cast<uint32_t>(count) + 1, std::memory_order_relaxed);
  uint32_t unused = 1;  // the creator's
  for (int k = 0; k < count; ++k) {
    if (!clients[k] || client_queue(clients[k], CLIENT_NOTIFICATION, text, batch, true) != 1)
      ++unused;
  }
  submit(batch);
  shared_text_release_many(text, unused);
}

// The one line of a fan-out that could not notify count clients.
void report_fan_out(int count) {
  char detail[32];
  std::snprintf(detail, sizeof detail, count == 1 ? "%d client" : "%d clients", count);
  diag_detail(kModule, kNotify, detail);
}

}  // namespace

int notify_all(const char* method, const char* resource, const json_builder* builder) {
  const client_live* live = client_live_acquire();
  if (live->count == 0) {
    client_live_release(live);
    return 1;
  }
  // One text for every client, composed once; each is sent at once, so that
  // a failure is known here, and a queue that has to keep the text shares
  // one copy with the others.
  message notification;
  if (!compose_notification(notification, method, resource, builder)) {
    report(kNotify);
    client_live_release(live);
    return 0;
  }
  // Every client is tried: one that fails must not cost the others their
  // notification. A client removed since the visit began is passed over.
  shared_text* shared = nullptr;
  int result = 1;
  for (int k = 0; k < live->count; ++k) {
    if (client_send_shared(live->clients[k], CLIENT_NOTIFICATION, notification.data(),
                           notification.size(), &shared) == 0) {
      report(kNotify);
      result = 0;
    }
  }
  client_live_release(live);
  shared_text_release(shared);
  return result;
}

int notify_clients(const int* ids, int count, const char* method, const char* resource,
                   const json_builder* builder) {
  if (count <= 0) return 1;
  if (!ids) {
    report_fan_out(count);
    return 0;
  }
  // The clients looked up together, on the stack for a level's players.
  client* small[256];
  client** clients =
      count <= 256
          ? small
          : static_cast<client**>(std::malloc(sizeof(client*) * static_cast<size_t>(count)));
  shared_text* text = clients ? compose_shared(method, resource, builder) : nullptr;
  if (!text) {
    report_fan_out(count);
    if (clients != small) std::free(clients);
    return 0;
  }
  int unknown = 0;
  const client_live* visit = client_resolve(ids, count, clients, &unknown);
  fan_out(clients, count, text, visit);
  client_live_release(visit);
  if (clients != small) std::free(clients);
  if (unknown == 0) return 1;
  report_fan_out(unknown);
  return 0;
}
