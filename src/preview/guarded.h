#pragma once
// A value behind its own mutex that remembers a holder which left by an
// exception. Such a holder may have left the value half changed, so the lock
// is "poisoned" for good: every later lock() answers empty, and each caller
// decides what that means for its operation (fail with a text naming the
// record, or skip the work that needs it). Nothing ever repairs a poisoned
// value.
//
// Threads: any. A Lock is held by one thread and must not outlive the Guarded.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace cadra::preview {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // A holder that leaves its scope by an exception poisons the lock.
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // For waiting on a condition variable paired with this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

    // True when another holder failed while this one waited on a condition
    // variable (the wait released the lock in between).
    bool poisoned() const { return owner_->poisoned_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Lock(Guarded& owner, std::unique_lock<std::mutex> taken)
        : owner_(&owner), lock_(std::move(taken)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Empty when a failed holder left the lock behind; the mutex is released
  // again before this returns.
  std::optional<Lock> lock() {
    Lock held(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(held));
  }

  // Like lock(), without waiting: also empty while another thread holds the
  // lock. For threads that must never wait on a writer (the main thread).
  std::optional<Lock> try_lock() {
    std::unique_lock<std::mutex> taken(mutex_, std::try_to_lock);
    if (!taken.owns_lock() || poisoned_) return std::nullopt;
    return std::optional<Lock>(Lock(*this, std::move(taken)));
  }

  // The value without locking, poisoned or not: only for its last owner, when
  // no other thread can reach it any more (a destructor).
  T& exclusive_value() { return value_; }

  // Marks the lock as left behind by a failed holder.
  void poison_for_test() {
    std::lock_guard held(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

}  // namespace cadra::preview
