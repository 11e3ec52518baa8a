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
// nothing more for now, and a newline that comes after it belongs to it. A
// POST whose object has not begun yet waits for it up to the server's time
// limit, and is then taken as it stands.
//
// The verdict on a request must not depend on where the stream was split:
// a POST whose object closes on the last byte the limit allows is overlong
// if its newline follows, so when the bytes end right there the server
// waits for the next byte (up to its time limit) before it decides.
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
    complete,    // the request is the first length() bytes
    open,        // not ended, but complete as it stands if nothing more comes
    expecting,   // a POST whose object has not begun: wait for more, then
                 // take it as it stands
    incomplete,  // a POST whose object is still open: wait for more
  };

  // Scans data[0, size), the pending bytes (of which a previous call may have
  // scanned a prefix). Reads no byte at or past size.
  result scan(const char* data, size_t size);
  // Bytes of the request once complete; the bytes scanned so far otherwise.
  size_t length() const { return pos_; }
  // What may still follow the request cut in later bytes and belong to it.
  enum class tail : uint8_t {
    none,
    zeros,       // zero bytes
    blank_line,  // blanks, zero bytes and one newline (after a POST's object)
    newline,     // one newline (after a request taken as it stands)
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
  // One byte c inside the object, already counted in pos_.
  void object_byte(unsigned char c);
  // Where the bytes ran out, what the request is so far.
  result so_far() const;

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
