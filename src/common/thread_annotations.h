#pragma once
// Clang's thread-safety analysis (-Wthread-safety, `make thread-check`): a
// member marked GUARDED_BY(mu_) may be touched only with mu_ held, a function
// marked REQUIRES(mu_) only called with it held. GCC ignores the attributes.
//
// libstdc++'s std::mutex carries no annotations, so the analysis cannot see
// it taken; `Mutex` and `MutexLock` are the same lock and guard with them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#if defined(__clang__)
#define VELTRANO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELTRANO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VELTRANO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VELTRANO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VELTRANO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VELTRANO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELTRANO_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELTRANO_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELTRANO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELTRANO_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELTRANO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELTRANO_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELTRANO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELTRANO_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELTRANO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELTRANO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELTRANO_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) VELTRANO_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELTRANO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// A std::mutex the analysis knows about.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mu_;
};

// A std::shared_mutex the analysis knows about: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a SharedMutex shared (a reader) or exclusively for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() RELEASE() { mu_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it can be let go and
// taken again, and condition variables wait on it. A wait's predicate runs
// with the lock held; a lambda that reads guarded members says so with
// REQUIRES(mu_) after its parameter list.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    // The waits let the lock go and take it again before they return, so to
    // the analysis it is held throughout.
    void wait(std::condition_variable& cv) NO_THREAD_SAFETY_ANALYSIS { cv.wait(lock_); }
    template <class Pred>
    void wait(std::condition_variable& cv, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        cv.wait(lock_, std::move(pred));
    }
    template <class Rep, class Period, class Pred>
    bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        return cv.wait_for(lock_, d, std::move(pred));
    }
    template <class Clock, class Duration, class Pred>
    bool waitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t,
                   Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        return cv.wait_until(lock_, t, std::move(pred));
    }
    // Returns early, with pred's value, when `stop` is requested.
    template <class Pred>
    bool wait(std::condition_variable_any& cv, std::stop_token stop,
              Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        return cv.wait(lock_, std::move(stop), std::move(pred));
    }
    template <class Rep, class Period, class Pred>
    bool waitFor(std::condition_variable_any& cv, std::stop_token stop,
                 const std::chrono::duration<Rep, Period>& d, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
        return cv.wait_for(lock_, std::move(stop), d, std::move(pred));
    }

private:
    std::unique_lock<std::mutex> lock_;
};
