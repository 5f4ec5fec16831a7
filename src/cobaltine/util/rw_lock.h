// A reader-writer lock that lets a waiting writer in before new readers, so a
// stream of overlapping reads cannot hold a write off for ever (the default
// lock of std::shared_mutex on glibc prefers readers). Readers must not take
// it twice on one thread. Meets the Lockable and SharedLockable requirements.
#pragma once

#include <pthread.h>

namespace cobaltine {

class RwLockT {
 public:
  RwLockT() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLockT() { pthread_rwlock_destroy(&lock_); }
  RwLockT(const RwLockT&) = delete;
  RwLockT& operator=(const RwLockT&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace cobaltine
