#include "game/output_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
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

void shared_text_drop(shared_text* text) {
  if (!text || text->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  text->~shared_text();
  std::free(text);
}

void part_queue::pop_front() {
  if (++head_ == items_.size()) {
    clear();
  } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void part_queue::clear() {
  std::vector<queued_part>().swap(items_);
  head_ = 0;
}

bool over_limit(outgoing& o, int64_t now, size_t extra) {
  size_t charged = o.queued + (o.queue.size() + extra) * kQueuedPartCost;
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

flush_result flush(outgoing& o, int fd, int* err) {
  while (!o.queue.empty()) {
    queued_part& part = o.queue.front();
    ssize_t n = send(fd, part.text->data + part.offset, part.text->size - part.offset,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return flush_result::more;
      *err = errno;
      return flush_result::failed;
    }
    part.offset += static_cast<size_t>(n);
    part.started = true;
    o.queued -= static_cast<size_t>(n);
    if (part.offset == part.text->size) {
      shared_text_drop(part.text);
      o.queue.pop_front();
    }
  }
  return flush_result::drained;
}

void drop_queue(outgoing& o) {
  for (queued_part& part : o.queue) shared_text_drop(part.text);
  o.queue.clear();
  o.queued = 0;
  o.soft_since = 0;
}
