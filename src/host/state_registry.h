// The registry of shared state objects: one object per type, registered at start-up and looked
// up by type from any thread until shutdown, which releases them in reverse registration order.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace zentrova::host {

class StateRegistry {
 public:
  // Registers the object for its type; false (and nothing changes) when the type already has one.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    auto [it, added] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
    if (added) order_.push_back(it->first);
    return added;
  }

  // The object of that type, or null when none was registered (or after `release_all`).
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Takes every object out, the last registered first, and drops the registry's references one
  // by one outside the lock (an object whose last reference goes stops its threads then).
  void release_all() {
    std::vector<std::shared_ptr<void>> taken;
    {
      std::lock_guard lock(mu_);
      for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        auto found = states_.find(*it);
        if (found != states_.end()) taken.push_back(std::move(found->second));
      }
      states_.clear();
      order_.clear();
    }
    for (auto& state : taken) state.reset();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

}  // namespace zentrova::host
