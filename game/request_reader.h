// Reading the requests of one request connection: the pending bytes, the
// cutter's scan of the request at their start (game/request_stream.h), the
// time limit of an unfinished request, the skipping of an overlong one and
// the taking of an open one as it stands. Internal to the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/request_stream.h"

// What one read of a request connection gave.
enum class read_status {
  bytes,      // *got bytes, at least one
  closed,     // the peer has closed its side
  failed,     // the read failed (its line written)
  removed,    // the client has been removed, before or during the read
  timed_out,  // nothing came in time (or, without waiting, nothing had come)
};

// Where a request reader's bytes come from: one read of at most size bytes
// into buffer, waiting at most timeout_ms (-1: no limit; 0: only what has
// arrived, without waiting).
class byte_source {
 public:
  virtual read_status read(char* buffer, size_t size, int timeout_ms, size_t* got) = 0;

 protected:
  ~byte_source() = default;
};

// Reads the requests of one request connection, one at a time: owns the
// pending bytes and the scan of the request at their start, the time limit
// of an unfinished request, the skipping of an overlong one and the taking of
// an open one as it stands. Used by the client's own thread alone.
class request_reader {
 public:
  enum class outcome {
    request,     // a request to dispatch: text(), length()
    unfinished,  // a request that could not be had whole (too long, or never
                 // ended in time): its first bytes in text(), length()
    closed,      // the peer has closed the connection: an empty request
    read_error,  // the read failed (its line written)
    removed,     // the client has been removed meanwhile
  };

  request_reader() = default;
  request_reader(const request_reader&) = delete;
  request_reader& operator=(const request_reader&) = delete;
  ~request_reader();

  // Drops what the last outcome handed out, then reads from source until the
  // next outcome. An unfinished POST waits at most limit_ms for the rest of
  // its bytes.
  outcome next(byte_source& source, int limit_ms);
  // The request handed out by the last outcome, valid until the next call;
  // text()[length()] may be written (the buffer has room for a terminator).
  char* text() { return data_ + start_; }
  size_t length() const { return length_; }
  // Whether bytes beyond the request handed out wait already: more of a
  // pipelined run.
  bool more_pending() const { return handed_ && end_ - start_ > taken_; }
  // Drops every pending byte and the memory that held them.
  void release();

 private:
  enum class arrival { more, none, removed };
  // What one look at the pending bytes decided: an outcome to return, a
  // look again (bytes were dropped or came), or a read of more bytes that
  // waits at most wait ms (-1: no limit), after which the request is taken
  // as it stands (as_it_stands) or as unfinished.
  struct step {
    enum class kind { out, again, wait } kind;
    outcome what = outcome::request;
    int wait = -1;
    bool as_it_stands = false;
  };
  static step out(outcome what) { return {step::kind::out, what}; }
  static step again() { return {step::kind::again}; }

  size_t pending() const { return end_ - start_; }
  void forget_handed();
  step look(byte_source& source, int limit_ms);
  step skip(byte_source& source, request_cutter::result cut, size_t length, int limit_ms);
  step take_overlong(request_cutter::result cut, size_t length);
  step waiting(int limit_ms, bool as_it_stands);
  step at_end(bool as_it_stands);
  step read_more(byte_source& source, const step& wait);
  arrival read_what_has_come(byte_source& source);
  bool make_room();
  // Hands out the first length bytes as the request (or its first bytes,
  // when unfinished); they are dropped at the next call, with the tail that
  // may still follow them.
  outcome hand_out(outcome what, size_t length, size_t shown, request_cutter::tail tail);
  // Drops the first n pending bytes and starts over with the next request.
  void drop(size_t n, request_cutter::tail tail);

  char* data_ = nullptr;  // heap, capacity_ bytes
  size_t capacity_ = 0;
  // Bytes read at a time: a few hundred until a read fills what it was
  // given (a pipelined stream, a long request), then a few thousand. A
  // player's requests are short, and an idle client keeps its buffer.
  static constexpr size_t kFirstChunk = 480;
  size_t chunk_ = kFirstChunk;
  size_t start_ = 0;        // first pending byte
  size_t end_ = 0;          // after the last pending byte
  request_cutter cutter_;   // the scan of the request at start_
  int64_t started_ms_ = 0;  // when that request began to wait (0: it has not)
  bool skipping_ = false;   // that request is overlong: its bytes are dropped
  bool ended_ = false;      // the peer has closed its side
  request_cutter::tail tail_ = request_cutter::tail::none;  // of the request cut last
  // What the last outcome handed out: dropped at the next call.
  bool handed_ = false;
  size_t length_ = 0;
  size_t taken_ = 0;
  bool taken_skips_ = false;  // the rest of that request is to be skipped
  request_cutter::tail taken_tail_ = request_cutter::tail::none;
};
