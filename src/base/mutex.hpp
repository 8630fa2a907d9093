#pragma once
// A mutex whose lock rules the compiler checks: members name their lock with GUARDED_BY,
// functions that expect it held say REQUIRES, and clang's -Wthread-safety proves every access.
// g++ ignores the annotations; the clang build in `make test` enforces them.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LF_TSA(x) __attribute__((x))
#else
#define LF_TSA(x)
#endif

#define CAPABILITY(x) LF_TSA(capability(x))
#define SCOPED_CAPABILITY LF_TSA(scoped_lockable)
#define GUARDED_BY(x) LF_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) LF_TSA(pt_guarded_by(x))
#define REQUIRES(...) LF_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LF_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LF_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LF_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LF_TSA(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) LF_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LF_TSA(no_thread_safety_analysis)

namespace lf {

// Before it sleeps, lock() tries again for a few microseconds: most sections under a mutex
// last less than that, and when several threads take one many times a second (every answer of
// a wake-up takes the server's), sleeping and being woken each time costs two system calls
// per handover, more than the sections themselves.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    for (int tries = 0; tries < kSpins; ++tries) {
      if (m_.try_lock()) {
        return;
      }
      relax();
    }
    m_.lock();
  }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see the acquisition.
  void assertHeld() const LF_TSA(assert_capability(this)) {}

 private:
  static constexpr int kSpins = 100;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex m_;
};

// Holds the mutex for the scope; unlock/lock in between for a section that must run without it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  // Takes over a mutex the caller already holds (after a successful try_lock).
  MutexLock(Mutex& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~MutexLock() RELEASE() {
    if (held_) {
      m_.unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// A condition variable for Mutex; wait() is called with the mutex held through a MutexLock.
class CondVar {
 public:
  void notifyAll() { cv_.notify_all(); }
  void notifyOne() { cv_.notify_one(); }
  template <class Pred>
  void wait(Mutex& m, Pred pred) REQUIRES(m) {
    cv_.wait(m, pred);
  }
  template <class Duration, class Pred>
  bool waitFor(Mutex& m, Duration d, Pred pred) REQUIRES(m) {
    return cv_.wait_for(m, d, pred);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace lf
