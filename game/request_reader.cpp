#include "game/request_reader.h"

#include <cstdlib>
#include <cstring>

#include "game/client_record.h"
#include "game/connection.h"
#include "support/clock.h"

namespace {

// Bytes read from a request connection at a time: more than one request of
// the longest, so that a pipelined stream is read in few calls.
constexpr size_t kReadChunk = 4096;

}  // namespace

request_reader::~request_reader() {
  std::free(data_);
}

void request_reader::release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = start_ = end_ = 0;
}

bool request_reader::make_room() {
  if (capacity_ - end_ > kReadChunk) return true;
  // Compacted once per read, not moved per request.
  if (start_ > 0) {
    std::memmove(data_, data_ + start_, pending());
    end_ -= start_;
    start_ = 0;
    if (capacity_ - end_ > kReadChunk) return true;
  }
  size_t capacity = end_ + kReadChunk + 1;  // and a byte for a terminator
  void* grown = std::realloc(data_, capacity);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

request_reader::arrival request_reader::read_what_has_come(client* c) {
  if (ended_ || !make_room()) return arrival::none;
  size_t got = 0;
  read_status status = client_read(c, data_ + end_, capacity_ - end_ - 1, 0, &got);
  if (status == read_status::bytes) {
    end_ += got;
    return arrival::more;
  }
  if (status == read_status::removed) return arrival::removed;
  if (status == read_status::closed) ended_ = true;
  return arrival::none;
}

void request_reader::drop(size_t n, request_cutter::tail tail) {
  tail_ = tail;
  start_ += n < pending() ? n : pending();
  if (start_ == end_) start_ = end_ = 0;
  cutter_.reset();
  skipping_ = false;
  started_ms_ = 0;
}

request_reader::outcome request_reader::hand_out(outcome what, size_t length, size_t shown,
                                                 request_cutter::tail tail) {
  handed_ = true;
  length_ = shown;
  taken_ = length;
  taken_tail_ = tail;
  taken_skips_ = false;
  return what;
}

request_reader::outcome request_reader::next(client* c, int limit_ms) {
  using result = request_cutter::result;
  if (handed_ && taken_skips_) {
    // An overlong request handed out unfinished: its rest is skipped as it comes.
    start_ += taken_;
    cutter_.forget(taken_);
    skipping_ = true;
  } else if (handed_) {
    drop(taken_, taken_tail_);
  }
  handed_ = false;
  taken_ = length_ = 0;
  taken_skips_ = false;
  // Whether the request waited for is taken as it stands when no more comes.
  bool as_it_stands = false;
  for (;;) {
    int wait = -1;           // for more bytes: no limit
    bool undecided = false;  // a request at the limit whose next byte decides
    if (tail_ != request_cutter::tail::none && pending() > 0) {
      // The end of a request cut from an earlier read: its newline, zeros.
      start_ += tail_bytes(data_ + start_, pending(), &tail_);
      if (pending() == 0) continue;
    }
    if (pending() > 0 || skipping_) {
      result cut = cutter_.scan(data_ + start_, pending());
      size_t length = cutter_.length();
      bool open = cut == result::open;
      if (skipping_) {
        // The rest of an overlong request, dropped as it comes.
        start_ += length;
        cutter_.forget(length);
        bool done = cut == result::complete;
        if (!done && open) {
          // It ends where the bytes end, once nothing more is waiting.
          arrival got = read_what_has_come(c);
          if (got == arrival::more) continue;
          if (got == arrival::removed) return outcome::removed;
          done = true;
        }
        if (done) {
          drop(0, cutter_.open_tail());
          continue;
        }
      } else if (cut == result::complete && length == kMaxRequestBytes && length == pending() &&
                 cutter_.open_tail() == request_cutter::tail::blank_line) {
        // The object closes on the last byte allowed and the bytes end there:
        // a newline or blank still to come would make it overlong, so the
        // next byte decides. Nothing more for the time limit: taken as it is.
        arrival got = read_what_has_come(c);
        if (got == arrival::more) continue;
        if (got == arrival::removed) return outcome::removed;
        undecided = true;
      } else if (cut == result::complete && length <= kMaxRequestBytes) {
        return hand_out(outcome::request, length, length, cutter_.open_tail());
      } else if (length > kMaxRequestBytes) {
        if (cut == result::complete)
          return hand_out(outcome::unfinished, length, kMaxRequestBytes, cutter_.open_tail());
        hand_out(outcome::unfinished, length, kMaxRequestBytes, request_cutter::tail::none);
        taken_skips_ = true;
        return outcome::unfinished;
      } else if (open) {
        // Complete as it stands if the connection holds nothing more now.
        arrival got = read_what_has_come(c);
        if (got == arrival::more) continue;
        if (got == arrival::removed) return outcome::removed;
        // Its newline, if it comes after all, ends it rather than a request.
        return hand_out(outcome::request, pending(), pending(), request_cutter::tail::newline);
      }
      as_it_stands = undecided || cut == result::expecting;
      if (!skipping_ || cut != result::open) {
        // The clock is read only for a request that has to wait: its bytes
        // have just been read, so this is when they came.
        int64_t now = clock_ms();
        if (started_ms_ == 0) started_ms_ = now;
        int64_t left = started_ms_ + limit_ms - now;
        wait = left > 0 ? static_cast<int>(left) : 0;
      }
    }
    if (ended_) {
      if (pending() > 0 && !skipping_) {
        // The peer closed in the middle of a request.
        return hand_out(as_it_stands ? outcome::request : outcome::unfinished, pending(), pending(),
                        cutter_.open_tail());
      }
      drop(pending(), cutter_.open_tail());
      return outcome::closed;
    }
    if (!make_room()) {
      // Out of memory: what is pending is lost, as a failed request.
      return hand_out(outcome::unfinished, pending(), pending(), cutter_.open_tail());
    }
    size_t got = 0;
    read_status status = client_read(c, data_ + end_, capacity_ - end_ - 1, wait, &got);
    switch (status) {
      case read_status::removed:
        return outcome::removed;
      case read_status::failed:
        return outcome::read_error;
      case read_status::timed_out:
        // The rest of the request did not come in time.
        if (skipping_) {
          drop(pending(), cutter_.open_tail());
          continue;
        }
        return hand_out(as_it_stands ? outcome::request : outcome::unfinished, pending(), pending(),
                        cutter_.open_tail());
      case read_status::closed:
        ended_ = true;
        continue;
      case read_status::bytes:
        end_ += got;
        continue;
    }
  }
}

request_reader& client_request_reader(client* c) {
  return record_of(c)->reader;
}
