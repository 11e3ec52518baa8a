// Cutting requests out of the byte stream of a request connection.
//
// TCP hands over bytes, not writes: requests may arrive joined, split or
// pipelined. The cutter finds where the request at the start of the pending
// bytes ends:
//   - a GET (or any request not starting with P) ends after its first newline;
//   - a POST ends after the newline of its first line and the JSON object
//     that follows it, braces counted outside strings, a backslash inside a
//     string escaping the next byte; blanks and one newline right after the
//     closing brace belong to it;
//   - a zero byte ends any request (the text of a request stops there), and
//     zero bytes right after a request belong to it.
// A request that has not ended when the bytes run out is "open" when it is
// complete as it stands if nothing more comes (a GET, or a POST body that is
// no object): the server serves such a request once the connection holds
// nothing more for now. A POST whose object has not begun yet waits for it
// up to the server's time limit, and is then taken as it stands.
//
// Internal to the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/protocol.h"

// Longest request, its terminating bytes included.
inline constexpr size_t kMaxRequestBytes = pyrolabyrinth::protocol::max_request;

// Where the scan of the request at the start of the pending bytes stands. The
// scan resumes where it stopped when more bytes arrive.
class request_cutter {
 public:
  enum class result {
    complete,     // the request is the first length() bytes
    open,         // not ended, but complete as it stands if nothing more comes
    expecting,    // a POST whose object has not begun: wait for more, then
                  // take it as it stands
    incomplete,   // a POST whose object is still open: wait for more
  };

  // Scans data[0, size), the pending bytes (of which a previous call may have
  // scanned a prefix). Reads no byte at or past size.
  result scan(const char* data, size_t size);
  // Bytes of the request once complete; the bytes scanned so far otherwise.
  size_t length() const { return pos_; }
  // Whether the request at hand is a POST whose object has begun.
  bool in_object() const { return phase_ == phase::object; }
  // What may still follow the request cut in later bytes and belong to it.
  enum class tail : uint8_t {
    none,
    zeros,       // zero bytes
    blank_line,  // blanks, zero bytes and one newline (after a POST's object)
  };
  tail open_tail() const {
    return phase_ == phase::trail       ? tail::blank_line
           : phase_ == phase::nul_trail ? tail::zeros
                                        : tail::none;
  }
  // Starts over for the request after the one cut, which the caller drops.
  void reset() { *this = request_cutter(); }
  // The caller drops the first n scanned bytes but goes on scanning the same
  // request (used to skip an overlong request without keeping it).
  void forget(size_t n) { pos_ -= n; }

 private:
  enum class phase : uint8_t {
    start,       // nothing scanned yet
    line,        // a GET or other request: up to its newline
    post_head,   // a POST's first line
    body_blank,  // blanks between a POST's first line and its body
    body_line,   // a POST body that is no object: up to its newline
    object,      // inside the POST's object
    trail,       // after the object's closing brace
    nul_trail,   // zero bytes after the end
  };
  phase phase_ = phase::start;
  bool in_string_ = false;
  bool escaped_ = false;
  uint32_t depth_ = 0;
  size_t pos_ = 0;
};

// How many bytes at the start of data still belong to the request cut
// before them, given its open_tail; *tail becomes none once something else
// begins, and stays as it is while data ends first.
size_t tail_bytes(const char* data, size_t size, request_cutter::tail* tail);

// The pending bytes of one request connection and the scan of the request
// at their start. Owned by the client's record; used by its thread alone.
struct request_buffer {
  char* data = nullptr;   // heap, capacity bytes
  size_t size = 0;        // pending bytes
  size_t capacity = 0;
  request_cutter cutter;  // the scan of the request at data[0]
  int64_t started_ms = 0; // when that request began to wait (0: it has not)
  bool skipping = false;  // that request is overlong: its bytes are dropped
  bool ended = false;     // the peer has closed its side
  request_cutter::tail tail = request_cutter::tail::none;  // of the request cut last

  request_buffer() = default;
  request_buffer(const request_buffer&) = delete;
  request_buffer& operator=(const request_buffer&) = delete;
  ~request_buffer();
  // Drops the first n pending bytes.
  void consume(size_t n);
  // Drops every pending byte and the memory that held them.
  void release();
};

struct client;
// The pending request bytes of a registered client (see game/client.h).
request_buffer* client_request_buffer(client* c);
