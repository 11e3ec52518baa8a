#include "labyrinth/level_mutex.h"

namespace labyrinth {

namespace {

// Rounds of spinning before a waiter sleeps: some tens of microseconds, what
// a wake-up by the kernel costs on a busy machine.
constexpr int kSpins = 2000;

// Tells the CPU that this is a spin: the other thread of its core runs on.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void level_mutex::lock() {
  for (int k = 0; k < kSpins; ++k) {
    if (!held_.load(std::memory_order_relaxed) && mutex_.try_lock()) {
      held_.store(true, std::memory_order_relaxed);
      return;
    }
    spin_pause();
  }
  mutex_.lock();
  held_.store(true, std::memory_order_relaxed);
}

bool level_mutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  held_.store(true, std::memory_order_relaxed);
  return true;
}

void level_mutex::unlock() {
  held_.store(false, std::memory_order_relaxed);
  mutex_.unlock();
}

}  // namespace labyrinth
