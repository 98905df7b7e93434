#pragma once
// NamedMutex<T>: a value behind a mutex that carries the name of the component it guards. A guard
// that is destroyed while an exception unwinds through it poisons the mutex; from then on every
// lock attempt fails with the component's poisoned-state error (the envelope of
// internal.state_poisoned {component}, or a fixed plain text for the preview stream's lock). Any
// thread may lock; guards work with std::condition_variable through wait().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error_code.h"
#include "common/result.h"

namespace zanthore {

// The plain text the preview stream's own lock reports instead of an envelope.
inline constexpr std::string_view kPlainPoisonedText = "poisoned lock: another task failed inside";

enum class PoisonReport { Envelope, PlainText };

template <class T>
class NamedMutex;

template <class T>
class [[nodiscard]] NamedGuard {
 public:
  NamedGuard(NamedGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_entry_(other.exceptions_at_entry_) {}
  NamedGuard& operator=(NamedGuard&&) = delete;
  NamedGuard(const NamedGuard&) = delete;

  ~NamedGuard() {
    if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
      owner_->poisoned_.store(true);
    }
  }

  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }

  // Waits on `cv` until `done()` holds. Fails, still holding the mutex, when the mutex was
  // poisoned meanwhile; drop the guard and pass the error on.
  template <class Predicate>
  Result<void> wait(std::condition_variable& cv, Predicate done) {
    cv.wait(lock_, [&] { return owner_->is_poisoned() || done(); });
    return owner_->is_poisoned() ? Result<void>(fail(owner_->poisoned_error())) : Result<void>();
  }

  // As wait(), but gives up at the deadline: the result then holds false.
  template <class Clock, class Duration, class Predicate>
  Result<bool> wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                          Predicate done) {
    const bool met = cv.wait_until(lock_, deadline, [&] { return owner_->is_poisoned() || done(); });
    if (owner_->is_poisoned()) return fail(owner_->poisoned_error());
    return met;
  }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  friend class NamedMutex<T>;
  NamedGuard(NamedMutex<T>& owner, std::unique_lock<std::mutex> lock)
      : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

  NamedMutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

template <class T>
class NamedMutex {
 public:
  explicit NamedMutex(std::string component, T value = T{}, PoisonReport report = PoisonReport::Envelope)
      : component_(std::move(component)), report_(report), value_(std::move(value)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // The guard, or the poisoned-state error; the mutex is released again before failing.
  Result<NamedGuard<T>> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (is_poisoned()) return fail(poisoned_error());
    return NamedGuard<T>(*this, std::move(lock));
  }

  // For clean-up paths that must reach the value whatever happened before.
  NamedGuard<T> lock_ignoring_poison() { return NamedGuard<T>(*this, std::unique_lock<std::mutex>(mutex_)); }

  const std::string& component() const { return component_; }
  bool is_poisoned() const { return poisoned_.load(); }

  std::string poisoned_error() const {
    return report_ == PoisonReport::PlainText ? std::string(kPlainPoisonedText) : state_poisoned_error(component_);
  }

  // Test hook: marks the mutex poisoned as a failed holder would.
  void poison_for_testing() { poisoned_.store(true); }

 private:
  friend class NamedGuard<T>;
  const std::string component_;
  const PoisonReport report_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace zanthore
