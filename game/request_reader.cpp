#include "game/request_reader.h"

#include <cstdlib>
#include <cstring>

#include "support/clock.h"

namespace {

// Bytes read from a request connection at a time once a read has filled
// what it was given: more than one request of the longest, so that a
// pipelined stream is read in few calls. Before that, kFirstChunk.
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
  if (capacity_ - end_ > chunk_) return true;
  // Compacted once per read, not moved per request.
  if (start_ > 0) {
    std::memmove(data_, data_ + start_, pending());
    end_ -= start_;
    start_ = 0;
    if (capacity_ - end_ > chunk_) return true;
  }
  size_t capacity = end_ + chunk_ + 1;  // and a byte for a terminator
  void* grown = std::realloc(data_, capacity);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

request_reader::arrival request_reader::read_what_has_come(byte_source& source) {
  if (ended_ || !make_room()) return arrival::none;
  size_t got = 0;
  read_status status = source.read(data_ + end_, capacity_ - end_ - 1, 0, &got);
  if (status == read_status::bytes) {
    // A read that filled its room: more may be waiting, read more at a time.
    if (got == capacity_ - end_ - 1) chunk_ = kReadChunk;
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

void request_reader::forget_handed() {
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
}

request_reader::outcome request_reader::next(byte_source& source, int limit_ms) {
  forget_handed();
  for (;;) {
    step s = look(source, limit_ms);
    if (s.kind == step::kind::again) continue;
    if (s.kind == step::kind::wait) {
      if (ended_) return at_end(s.as_it_stands).what;
      if (!make_room()) {
        // Out of memory: what is pending is lost, as a failed request.
        return hand_out(outcome::unfinished, pending(), pending(), cutter_.open_tail());
      }
      s = read_more(source, s);
    }
    if (s.kind == step::kind::out) return s.what;
  }
}

request_reader::step request_reader::look(byte_source& source, int limit_ms) {
  using result = request_cutter::result;
  if (tail_ != request_cutter::tail::none && pending() > 0) {
    // The end of a request cut from an earlier read: its newline, zeros.
    start_ += tail_bytes(data_ + start_, pending(), &tail_);
    if (pending() == 0) return again();
  }
  if (pending() == 0 && !skipping_) return {step::kind::wait};
  result cut = cutter_.scan(data_ + start_, pending());
  size_t length = cutter_.length();
  if (skipping_) return skip(source, cut, length, limit_ms);
  if (cut == result::complete && length == kMaxRequestBytes && length == pending() &&
      cutter_.open_tail() == request_cutter::tail::blank_line) {
    // The object closes on the last byte allowed and the bytes end there:
    // a newline or blank still to come would make it overlong, so the next
    // byte decides. Nothing more for the time limit: taken as it is.
    arrival got = read_what_has_come(source);
    if (got == arrival::more) return again();
    if (got == arrival::removed) return out(outcome::removed);
    return waiting(limit_ms, true);
  }
  if (cut == result::complete && length <= kMaxRequestBytes)
    return out(hand_out(outcome::request, length, length, cutter_.open_tail()));
  if (length > kMaxRequestBytes) return take_overlong(cut, length);
  if (cut == result::open) {
    // Complete as it stands if the connection holds nothing more now.
    arrival got = read_what_has_come(source);
    if (got == arrival::more) return again();
    if (got == arrival::removed) return out(outcome::removed);
    // Its newline, if it comes after all, ends it rather than a request.
    return out(hand_out(outcome::request, pending(), pending(), request_cutter::tail::newline));
  }
  return waiting(limit_ms, cut == result::expecting);
}

request_reader::step request_reader::skip(byte_source& source, request_cutter::result cut,
                                          size_t length, int limit_ms) {
  using result = request_cutter::result;
  // The rest of an overlong request, dropped as it comes.
  start_ += length;
  cutter_.forget(length);
  bool done = cut == result::complete;
  if (!done && cut == result::open) {
    // It ends where the bytes end, once nothing more is waiting.
    arrival got = read_what_has_come(source);
    if (got == arrival::more) return again();
    if (got == arrival::removed) return out(outcome::removed);
    done = true;
  }
  if (done) {
    drop(0, cutter_.open_tail());
    return again();
  }
  return waiting(limit_ms, cut == result::expecting);
}

request_reader::step request_reader::take_overlong(request_cutter::result cut, size_t length) {
  if (cut == request_cutter::result::complete)
    return out(hand_out(outcome::unfinished, length, kMaxRequestBytes, cutter_.open_tail()));
  hand_out(outcome::unfinished, length, kMaxRequestBytes, request_cutter::tail::none);
  taken_skips_ = true;
  return out(outcome::unfinished);
}

request_reader::step request_reader::waiting(int limit_ms, bool as_it_stands) {
  // The clock is read only for a request that has to wait: its bytes have
  // just been read, so this is when they came.
  int64_t now = clock_ms();
  if (started_ms_ == 0) started_ms_ = now;
  int64_t left = started_ms_ + limit_ms - now;
  return {step::kind::wait, outcome::request, left > 0 ? static_cast<int>(left) : 0, as_it_stands};
}

request_reader::step request_reader::at_end(bool as_it_stands) {
  if (pending() > 0 && !skipping_) {
    // The peer closed in the middle of a request.
    return out(hand_out(as_it_stands ? outcome::request : outcome::unfinished, pending(), pending(),
                        cutter_.open_tail()));
  }
  drop(pending(), cutter_.open_tail());
  return out(outcome::closed);
}

request_reader::step request_reader::read_more(byte_source& source, const step& wait) {
  size_t got = 0;
  switch (source.read(data_ + end_, capacity_ - end_ - 1, wait.wait, &got)) {
    case read_status::removed:
      return out(outcome::removed);
    case read_status::failed:
      return out(outcome::read_error);
    case read_status::timed_out:
      // The rest of the request did not come in time.
      if (skipping_) {
        drop(pending(), cutter_.open_tail());
        return again();
      }
      return out(hand_out(wait.as_it_stands ? outcome::request : outcome::unfinished, pending(),
                          pending(), cutter_.open_tail()));
    case read_status::closed:
      ended_ = true;
      return again();
    case read_status::bytes:
      end_ += got;
      return again();
  }
  return again();
}
