#include "game/pyrolabyrinth_server.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "game/client_record.h"
#include "game/connection.h"
#include "game/lifecycle.h"
#include "game/protocol.h"
#include "game/registry.h"
#include "game/request_reader.h"
#include "game/server_lines.h"

using namespace server_lines;

arraylist get = {nullptr, nullptr, 0};
arraylist post = {nullptr, nullptr, 0};

namespace {

std::atomic<removal_handler> on_removal{nullptr};

// An unfinished POST (its object not begun or not closed) waits this long
// for the rest of its bytes.
constexpr int64_t kRequestLimitMs = 2000;

}  // namespace

void ini_server(void) {
  // Entries of an earlier setup are released rather than lost.
  arraylist_clean(&get);
  arraylist_clean(&post);
  arraylist_ini(&get);
  arraylist_ini(&post);
}

void add_handler(const char* method, const char* resource, request_handler handler) {
  if (!method || !resource) return;
  if (method == pyrolabyrinth::protocol::post) {
    arraylist_add(&post, resource, handler);
  } else if (method == pyrolabyrinth::protocol::get) {
    arraylist_add(&get, resource, handler);
  }
}

void set_removal_handler(removal_handler handler) {
  on_removal.store(handler);
}

namespace {

// Failed outcomes in a row after which a client is removed.
constexpr int kFailuresBeforeRemoval = 3;

// Serves c, held by the caller, until it has gone; then gives the hold back
// and tells the game.
void serve(client* c) {
  int failures = 0;
  while (failures < kFailuresBeforeRemoval) {
    if (receive_client(c) == 1) {
      failures = 0;
      continue;
    }
    // Removed by someone else, about to be, or the registry cleaned:
    // nothing to report.
    if (client_is_removed(c)) break;
    report(kRequestFailed);
    // Replies to its earlier requests leave before it goes.
    if (++failures == kFailuresBeforeRemoval) client_uncork(c);
  }
  // Gone before the game hears of it: a client handed over to its writer
  // is removed here if its writer has not done so yet.
  client_remove(c);
  // Nothing reads the client's requests any more.
  client_request_reader(c).release();
  int gone = c->id;
  client_release(c);
  client_departed(gone);
}

}  // namespace

void client_departed(int id) {
  if (removal_handler handler = on_removal.load()) handler(id);
}

void* client_thread(void* arg) {
  int client_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  // Held for the thread's life, even if the client is removed meanwhile.
  client* c = client_acquire(client_id);
  if (!c) {
    report(kNoClientThread);
    return nullptr;
  }
  client_thread_counted();
  on_runtime_thread = true;
  serve(c);
  on_runtime_thread = false;
  client_thread_done();
  return nullptr;
}

void* held_client_thread(void* held) {
  // Counted by the acceptor before it started.
  on_runtime_thread = true;
  serve(static_cast<client*>(held));
  client_thread_done();
  return nullptr;
}

namespace {

// What the first line of a request text says before any lookup: the line it
// is refused with (null when it names a resource), where its name begins and
// the newline after the name, if any.
struct request_head {
  const diag_entry* refused;
  size_t name;
  const char* newline;
};

request_head read_head(const char* data, size_t text) {
  namespace wire = pyrolabyrinth::protocol;
  bool is_post = text > 0 && data[0] == wire::post[0];
  if (text == 0 || (!is_post && data[0] != wire::get[0])) return {&kMethod, 0, nullptr};
  size_t start = wire::resource_offset(data[0]);
  if (start >= text || data[start] == wire::end_of_line) return {&kNoResource, start, nullptr};
  auto* newline =
      static_cast<const char*>(std::memchr(data + start, wire::end_of_line, text - start));
  if (is_post && !newline) return {&kNoBody, start, nullptr};
  return {nullptr, start, newline};
}

// Dispatches the request data[0, length); data[length] may be written. The
// result of receive_client.
int dispatch(client* c, char* data, size_t length) {
  char kept = data[length];
  data[length] = '\0';
  // The request is the text up to its first zero byte.
  request_head head = read_head(data, strnlen(data, length));
  bool handled = false;
  if (head.refused) {
    report(*head.refused);
  } else {
    // The name is terminated in place; a POST's body follows the newline.
    char* newline = const_cast<char*>(head.newline);
    if (newline) *newline = '\0';
    bool is_get = data[0] == pyrolabyrinth::protocol::get[0];
    json_doc body;
    bool parsed = is_get || json_parse(&body, newline + 1) == 0;
    if (parsed) {
      int called =
          arraylist_call(is_get ? &get : &post, data + head.name, c->id, is_get ? nullptr : &body);
      if (!is_get) clean_json_parser(&body);
      handled = called != -1;
      if (!handled) report(kCallback);
    } else {
      report(kParse);
    }
  }
  data[length] = kept;
  return handled ? 1 : 0;
}

// Fails a request that could not be had whole (too long, or its object never
// closed): the line its bytes give, nothing dispatched or parsed.
int fail_unfinished(const char* data, size_t length) {
  request_head head = read_head(data, strnlen(data, length));
  report(head.refused                                 ? *head.refused
         : data[0] == pyrolabyrinth::protocol::get[0] ? kCallback
                                                      : kParse);
  return 0;
}

// The bytes of c's request connection, as its request reader reads them.
// Replies held back for a pipelined run leave before the thread waits for
// the peer's next bytes, never after.
class request_bytes final : public byte_source {
 public:
  explicit request_bytes(client* c) : c_(c) {}
  read_status read(char* buffer, size_t size, int timeout_ms, size_t* got) override {
    if (timeout_ms != 0) client_uncork(c_);
    return client_read(c_, buffer, size, timeout_ms, got);
  }

 private:
  client* c_;
};

// Answers an outcome that is no request to serve: 0, with its line.
int refuse(request_reader::outcome outcome, request_reader& reader) {
  switch (outcome) {
    case request_reader::outcome::unfinished:
      return fail_unfinished(reader.text(), reader.length());
    case request_reader::outcome::closed:
      // A closed connection reads as an empty request.
      report(kMethod);
      return 0;
    case request_reader::outcome::read_error:
      report_transport(kReceive);
      return 0;
    default:
      return 0;  // removed: the thread ends without a line
  }
}

}  // namespace

int receive_client(client* c) {
  if (!c) return 0;
  request_reader& reader = client_request_reader(c);
  request_bytes source(c);
  request_reader::outcome outcome = reader.next(source, kRequestLimitMs);
  // A request read before the client was removed (behind the one whose
  // handler removed it, in the same bytes) is not served: it has gone.
  if (outcome == request_reader::outcome::request && client_is_removed(c))
    outcome = request_reader::outcome::removed;
  int result;
  if (outcome == request_reader::outcome::request) {
    // The handler's replies go to c without a lookup by id; while more
    // requests of a pipelined run wait, they are held back and leave
    // together after the last.
    bool more = reader.more_pending();
    client_being_served = c;
    client_holding_replies = more ? c : nullptr;
    result = dispatch(c, reader.text(), reader.length());
    client_being_served = nullptr;
    client_holding_replies = nullptr;
    if (more) return result;
  } else {
    result = refuse(outcome, reader);
  }
  // The end of a run, or nothing served: what was held back leaves now.
  client_uncork(c);
  return result;
}
