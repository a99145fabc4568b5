// A value behind a mutex that remembers when a holder was abandoned by an exception.
// Once poisoned it stays so for the life of the process; callers decide what that means.
#pragma once

#include <exception>
#include <mutex>

namespace kivo {

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    explicit Guard(Poisonable& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      // Released while unwinding: whatever was being changed may be half done.
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Poisonable& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // only touched with mutex_ held
  T value_{};
};

}  // namespace kivo
