// A value behind its own plain lock, for state that several threads touch briefly.
#pragma once
#include <mutex>
#include <optional>
#include <utility>

namespace envelark {

// A value behind its own lock, held only around one use.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    Guard(Locked& owner, std::unique_lock<std::mutex> held)
        : lock_(std::move(held)), value_(owner.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Guard lock() { return Guard(*this); }
  // Nothing when another holds the lock.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::move(held));
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace envelark
