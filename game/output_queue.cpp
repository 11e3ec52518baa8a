#include "game/output_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

shared_text* shared_text_make(size_t size) {
  void* block = std::malloc(offsetof(shared_text, data) + size + 1);
  if (!block) return nullptr;
  auto* text = new (block) shared_text;
  text->refs.store(1, std::memory_order_relaxed);
  text->size = size;
  text->data[size] = '\0';
  return text;
}

void shared_text_hold(shared_text* text) {
  text->refs.fetch_add(1, std::memory_order_relaxed);
}

void shared_text_release(shared_text* text) {
  shared_text_release_many(text, 1);
}

void shared_text_release_many(shared_text* text, uint32_t n) {
  if (!text || n == 0 || text->refs.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  text->~shared_text();
  std::free(text);
}

namespace {

// Parts a drained queue keeps room for.
constexpr size_t kKeptParts = 16;
}  // namespace

void part_queue::pop_front() {
  fresh_ = std::min(fresh_, size() - 1);
  if (++head_ == items_.size()) {
    // Drained, as a queue is between two fan-outs: a small array is kept for
    // the next one, so that queueing costs no allocation.
    if (items_.capacity() > kKeptParts) {
      clear();
    } else {
      items_.clear();
      head_ = 0;
    }
  } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void part_queue::take(std::vector<queued_part>& from) {
  fresh_ += from.size();
  if (empty()) {
    items_.swap(from);
    head_ = 0;
  } else {
    items_.insert(items_.end(), from.begin(), from.end());
  }
  from.clear();
}

void hold_returns::add(shared_text* text) {
  uintptr_t key = reinterpret_cast<uintptr_t>(text) >> 4;
  slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> 56];
  if (s.text != text) {
    if (s.text) shared_text_release_many(s.text, s.count);
    s.text = text;
    s.count = 0;
  }
  ++s.count;
}

void hold_returns::give_back() {
  for (slot& s : slots_) {
    if (!s.text) continue;
    shared_text_release_many(s.text, s.count);
    s = {};
  }
}

void part_queue::clear() {
  std::vector<queued_part>().swap(items_);
  head_ = 0;
  fresh_ = 0;
}

void part_queue::keep_own_bytes() {
  for (queued_part* part = end() - fresh_; part != end(); ++part) {
    size_t size = part->end - part->offset;
    if (part->text->size - size <= kSharedSlack) continue;
    shared_text* own = shared_text_make(size);
    if (!own) continue;  // it keeps the shared one
    std::memcpy(own->data, part->text->data + part->offset, size);
    shared_text_release(part->text);
    *part = {own, 0, size, part->started};
  }
  fresh_ = 0;
}

bool over_limit(outgoing& o, int64_t now, size_t extra) {
  size_t charged =
      o.queued.load(std::memory_order_relaxed) + (o.queue.size() + extra) * kQueuedPartCost;
  if (charged > kHardQueueBytes) return true;
  if (charged <= kSoftQueueBytes) {
    o.soft_since = 0;
    return false;
  }
  if (o.soft_since == 0) {
    o.soft_since = now;
    return false;
  }
  return now - o.soft_since >= static_cast<int64_t>(kSoftQueueSeconds) * 1000;
}

flush_result flush(outgoing& o, int fd, int* err, hold_returns* returns, char* space,
                   size_t space_size) {
  // Parts given to one call: enough that a connection behind by a burst of
  // small notifications catches up in a few calls.
  constexpr size_t kPartsPerCall = 256;
  // Parts shorter than this are copied together into space, when given:
  // one contiguous run costs the kernel less than many small pieces.
  constexpr size_t kCopyBelow = 1024;
  iovec pieces[kPartsPerCall];
  while (!o.queue.empty()) {
    size_t count = 0;
    size_t total = 0;
    ssize_t n;
    // Runs of short parts are copied one after the other into space, each
    // run one piece; longer parts are pieces of their own.
    size_t copied = 0;
    bool run_open = false;  // the last piece is a run in space
    for (queued_part* part = o.queue.begin(); part != o.queue.end() && count < kPartsPerCall;
         ++part) {
      char* from = part->text->data + part->offset;
      size_t size = part->end - part->offset;
      if (space && size < kCopyBelow && copied + size <= space_size) {
        if (!run_open) pieces[count++] = {space + copied, 0};
        run_open = true;
        std::memcpy(space + copied, from, size);
        copied += size;
        pieces[count - 1].iov_len += size;
      } else {
        pieces[count++] = {from, size};
        run_open = false;
      }
      total += size;
    }
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
    if (count == 1) {
      n = send(fd, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return flush_result::more;
      *err = errno;
      return flush_result::failed;
    }
    size_t left = static_cast<size_t>(n);
    o.queued.fetch_sub(left, std::memory_order_relaxed);
    // Every part written whole goes (an empty one too), then the rest of
    // the last one begun waits.
    while (!o.queue.empty()) {
      queued_part& part = o.queue.front();
      size_t rest = part.end - part.offset;
      if (left < rest) {
        if (left > 0) {
          part.offset += left;
          part.started = true;
        }
        break;
      }
      left -= rest;
      if (returns)
        returns->add(part.text);
      else
        shared_text_release(part.text);
      o.queue.pop_front();
    }
    // A short write: the kernel has no more room for now.
    if (!o.queue.empty() && static_cast<size_t>(n) < total) return flush_result::more;
  }
  return flush_result::drained;
}

void queue_text(outgoing& o, shared_text* text, size_t offset, bool held) {
  if (!held) shared_text_hold(text);
  o.queue.append({text, offset, text->size, offset > 0});
  o.queued.fetch_add(text->size - offset, std::memory_order_relaxed);
}

void take_inbox(outgoing& o) {
  std::lock_guard<std::mutex> guard(o.inbox_lock);
  o.scheduled = false;
  o.queue.take(o.inbox);
  o.queued.fetch_add(o.inbox_bytes, std::memory_order_relaxed);
  o.inbox_parts.store(0, std::memory_order_relaxed);
  o.inbox_bytes = 0;
}

void drop_queue(outgoing& o) {
  for (queued_part& part : o.queue) shared_text_release(part.text);
  for (queued_part& part : o.inbox) shared_text_release(part.text);
  o.queue.clear();
  std::vector<queued_part>().swap(o.inbox);
  o.inbox_parts.store(0, std::memory_order_relaxed);
  o.queued = 0;
  o.inbox_bytes = 0;
  o.soft_since = 0;
}

// Whether parts more parts of size bytes in all in the inbox would take o
// past its hard limit; o's inbox lock held. queue_parts: the parts of the
// queue, where the caller holds o's lock to count them, else 0.
bool inbox_over_limit(const outgoing& o, size_t size, size_t queue_parts, size_t parts) {
  size_t charged = o.queued.load(std::memory_order_relaxed) + o.inbox_bytes + size +
                   (queue_parts + o.inbox.size() + parts) * kQueuedPartCost;
  return charged > kHardQueueBytes;
}

// Leaves text in o's inbox; o's inbox lock held.
void leave_in_inbox(outgoing& o, shared_text* text) {
  o.inbox.push_back({text, 0, text->size, false});
  o.inbox_parts.store(o.inbox.size(), std::memory_order_release);
  o.inbox_bytes += text->size;
}
