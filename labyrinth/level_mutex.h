// A level's lock. Every player's thread takes it in turn for a few
// microseconds (a move, its event queued for everyone); when it is busy, a
// waiter that sleeps has to be woken by the kernel, which costs more than
// the hold itself, and the lock stands free while the woken thread gets a
// CPU: past some thousands of moves a second every mover queues behind
// those wake-ups. So a waiter spins for about as long as a wake-up costs
// before it sleeps, and the lock passes to a thread that is already running.
#pragma once

#include <atomic>
#include <mutex>

namespace labyrinth {

class level_mutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  // Whether some thread holds mutex_: spinners read it, so that they try
  // the lock (a write to its line) only when it looks free.
  std::atomic<bool> held_{false};
};

}  // namespace labyrinth
