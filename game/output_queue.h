// The outgoing side of one connection: the parts of messages the kernel has
// not taken yet, oldest first, and the limits on how much may wait.
//
// A message sent to many clients is one shared_text, reference counted, held
// by every queue that keeps it. An outgoing is guarded by its own lock, held
// for each whole send on the connection so that messages never interleave.
// Internal to the runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct client_record;

// A text shared by every queue that keeps it: released by the last holder.
struct shared_text {
  std::atomic<uint32_t> refs;
  size_t size;
  char data[1];  // size bytes and a terminator
};

// The parts of a text a queue may keep without a text of its own: beyond
// this much unused, a waiting queue copies its part (part_queue::keep_own_bytes).
inline constexpr size_t kSharedSlack = 4096;

// A new text of size bytes (terminated) with one hold, or null.
shared_text* shared_text_make(size_t size);
void shared_text_hold(shared_text* text);
// Gives back a hold on a shared text; null does nothing.
void shared_text_release(shared_text* text);
// Gives back n holds at once.
void shared_text_release_many(shared_text* text, uint32_t n);

// Holds on shared texts to give back later, counted per text: a writer that
// writes the same notifications to many connections gives back their holds
// once a pass, in one atomic operation per text, rather than once per
// connection, on counters that every writer would fight over.
class hold_returns {
 public:
  hold_returns() = default;
  hold_returns(const hold_returns&) = delete;
  hold_returns& operator=(const hold_returns&) = delete;
  ~hold_returns() { give_back(); }
  void add(shared_text* text);
  // Gives back every hold added so far.
  void give_back();

 private:
  static constexpr size_t kSlots = 256;
  struct slot {
    shared_text* text = nullptr;
    uint32_t count = 0;
  };
  slot slots_[kSlots];
};

// A part not yet written: text[offset, end), one message or, for the fan-out,
// a run of messages that lie one after the other in a writer's block.
struct queued_part {
  shared_text* text;
  size_t offset;  // where the bytes not yet written begin
  size_t end;
  bool started;  // part of its message is on the wire already
};

// The parts waiting on one connection, oldest first. Drained, it keeps room
// for a few parts (the next fan-out's); cleared, it holds no memory.
class part_queue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  queued_part& front() { return items_[head_]; }
  void append(const queued_part& part) {
    items_.push_back(part);
    ++fresh_;
  }
  // Moves every part of from to the end, leaving from empty: an empty queue
  // takes from's array as it is.
  void take(std::vector<queued_part>& from);
  void pop_front();
  void clear();
  queued_part* begin() { return items_.data() + head_; }
  queued_part* end() { return items_.data() + items_.size(); }
  // Gives each part that came since the last call and keeps a small run of
  // a much larger shared text a text of its own: a queue that waits must not
  // keep a writer's whole block for its few bytes of it.
  void keep_own_bytes();

 private:
  std::vector<queued_part> items_;
  size_t head_ = 0;
  size_t fresh_ = 0;  // parts at the end keep_own_bytes has not looked at
};

// One connection's outgoing side: the queue its writer takes parts from, and
// an inbox where the fan-out leaves its parts. The fan-out takes only the
// inbox's lock, held for a few stores, so that it never waits for a write in
// progress on the connection (under a game's lock, that wait would stall every
// player); the writer moves the inbox to the end of the queue before it writes.
//
// While anything waits, exactly one of these says who writes it next:
// scheduled (its writer will, soon; always so while the inbox holds parts),
// watched (its writer will, once the kernel has room) or corked (the client's
// own thread will, after the requests it is serving).
struct alignas(64) outgoing {
  std::mutex lock;  // the queue and everything below but the inbox
  part_queue queue;
  std::atomic<size_t> queued{0};  // bytes in the queue not yet written
  int64_t soft_since = 0;         // since when queued has been above the soft limit; 0 when not
  bool watched = false;           // its writer waits for room on it, holding the record
  bool corked = false;            // replies wait for the end of a pipelined run (request side)
  size_t watch_index = 0;         // position in the writer's list while watched
  int watch_epoll = -1;           // the epoll of the writer that watches it
  client_record* owner = nullptr;
  int which = 0;  // CLIENT_REQUEST or CLIENT_NOTIFICATION (game/client.h)
  // Its writer's alone, while it shares out a pass's fan-outs: the pass it
  // last took a share in, and the last run of its share.
  uint64_t share_pass = 0;
  int share_first = -1, share_last = -1;

  std::mutex inbox_lock;  // a leaf: the inbox and scheduled
  std::vector<queued_part> inbox;
  std::atomic<size_t> inbox_parts{0};  // inbox.size(), read without the lock
  size_t inbox_bytes = 0;
  bool scheduled = false;  // in its writer's list of connections to write, holding the record
};

// Output queue limits per connection, on the bytes queued and a small cost
// for each message queued.
inline constexpr size_t kHardQueueBytes = 8u << 20;  // past this, the client is removed
inline constexpr size_t kSoftQueueBytes = 1u << 20;  // above this for too long, too
inline constexpr int kSoftQueueSeconds = 10;

// What a queued message costs beside its bytes: its text's header, the
// allocator's and its place in the queue. Counted against the limits, so
// that many small messages cannot hold more memory than few large ones.
inline constexpr size_t kQueuedPartCost = 64;

// Tracks how long the queue has stood above the soft limit; true once it has
// done so for too long, or the queue is past the hard limit. extra: messages
// about to join the queue. o's lock held.
bool over_limit(outgoing& o, int64_t now, size_t extra = 0);

// Whether parts more parts of size bytes in all in the inbox would take o
// past its hard limit; o's inbox lock held. queue_parts: the parts of the
// queue, where the caller holds o's lock to count them, else 0.
bool inbox_over_limit(const outgoing& o, size_t size, size_t queue_parts, size_t parts = 1);
// Leaves text in o's inbox; o's inbox lock held.
void leave_in_inbox(outgoing& o, shared_text* text);

enum class flush_result { drained, more, failed };
// Writes what the kernel takes of o's queue on fd, many parts to a system
// call; o's lock held. On failure errno is kept in *err.
// The holds of the parts written go to returns when given, else back at once;
// runs of short parts are copied into space[0, space_size) when given, and
// written from there.
flush_result flush(outgoing& o, int fd, int* err, hold_returns* returns = nullptr,
                   char* space = nullptr, size_t space_size = 0);

// Queues the text from offset on (offset > 0: the rest of a message begun on
// the wire); o's lock held. The queue keeps a hold on it: one it takes, or
// one the caller took for it beforehand (held).
void queue_text(outgoing& o, shared_text* text, size_t offset, bool held = false);

// Moves the inbox to the end of the queue and clears scheduled; o's lock
// held.
void take_inbox(outgoing& o);
// Drops every queued part and the inbox; o's lock and its inbox lock held.
void drop_queue(outgoing& o);
