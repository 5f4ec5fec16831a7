// SpinMutex: a mutex for short sections that many threads enter at once
// (a cache's table). A waiter spins briefly before it sleeps, so a section
// of a few hundred nanoseconds does not cost two futex calls and a context
// switch each time it is contended. Meets Lockable, for std::lock_guard.
#pragma once

#include <pthread.h>

namespace concurrency {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;
  ~SpinMutex() { pthread_mutex_destroy(&m_); }

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace concurrency
