// The managed state: at most one value per type, placed once during start-up and looked up by
// type from any thread afterwards.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "base/locked.h"

namespace envelark::app {

class States {
 public:
  // Keeps the first value placed for a type; a second is dropped.
  template <class T>
  void place(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }

  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // A value that must be there: asking before it is placed is a programming error.
  template <class T>
  T& get() const {
    std::shared_ptr<T> value = find<T>();
    if (!value) {
      std::fprintf(stderr, "state %s asked for before it was placed\n", typeid(T).name());
      std::abort();
    }
    return *value;  // values are never removed, so the reference outlives this call
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

using envelark::Locked;

}  // namespace envelark::app
