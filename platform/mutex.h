// A mutex that the thread-safety analysis understands, and its scoped lock.
// std::mutex carries no annotations in libstdc++, so state is guarded by
// these instead.
#ifndef TZ_PLATFORM_MUTEX_H_
#define TZ_PLATFORM_MUTEX_H_

#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

// Any thread. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_MUTEX_H_
