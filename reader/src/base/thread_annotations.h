// Internal: clang's thread-safety annotations (-Wthread-safety, an error in
// the clang builds), and a mutex that carries them. Other compilers see
// nothing. The order in which the engine's locks may be taken is written in
// base/lock_order.h.
#ifndef TARNEL_READER_THREAD_ANNOTATIONS_H
#define TARNEL_READER_THREAD_ANNOTATIONS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNEL_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define TARNEL_CAPABILITY(name) TARNEL_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their scope.
#define TARNEL_SCOPED_CAPABILITY TARNEL_THREAD_ANNOTATION(scoped_lockable)
// Data read and written only while the lock is held.
#define TARNEL_GUARDED_BY(lock) TARNEL_THREAD_ANNOTATION(guarded_by(lock))
// Data reached through a pointer only while the lock is held.
#define TARNEL_PT_GUARDED_BY(lock) TARNEL_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the locks held.
#define TARNEL_REQUIRES(...) TARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks itself, so the caller must not hold them.
#define TARNEL_EXCLUDES(...) TARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Functions that take and let go of a lock.
#define TARNEL_ACQUIRE(...) TARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARNEL_RELEASE(...) TARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARNEL_TRY_ACQUIRE(...) TARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that hands back a reference to a lock.
#define TARNEL_RETURN_CAPABILITY(lock) TARNEL_THREAD_ANNOTATION(lock_returned(lock))
// Tells the analysis that the lock is held here (what it cannot follow).
#define TARNEL_ASSERT_CAPABILITY(lock) TARNEL_THREAD_ANNOTATION(assert_capability(lock))
// A function the analysis does not look into; say why wherever it is used.
#define TARNEL_NO_THREAD_SAFETY_ANALYSIS TARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarnel_reader {

// std::mutex with the annotations: the analysis checks that what it guards
// is only used while it is held.
class TARNEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TARNEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() TARNEL_RELEASE() { mutex_.unlock(); }
  bool TryLock() TARNEL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Wait lets it go while it waits on a condition.
class TARNEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TARNEL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() TARNEL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on condition until done() holds; the mutex is let go meanwhile and
  // held again whenever done() is asked and on return. done() is called with
  // the mutex held (annotate a lambda's body with TARNEL_REQUIRES).
  template <class Done>
  void Wait(std::condition_variable& condition, Done done) {
    condition.wait(lock_, done);
  }
  // The same for at most timeout; done()'s last answer.
  template <class Rep, class Period, class Done>
  bool WaitFor(std::condition_variable& condition,
               const std::chrono::duration<Rep, Period>& timeout, Done done) {
    return condition.wait_for(lock_, timeout, done);
  }
  // Waits once, for a notice or timeout.
  template <class Rep, class Period>
  void WaitOnce(std::condition_variable& condition,
                const std::chrono::duration<Rep, Period>& timeout) {
    condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_THREAD_ANNOTATIONS_H
