// The resource table of the page's platform commands: images, menus and menu items, tray icons,
// HTTP requests and updates that a command made live here under a number (the "rid") until the
// page closes them ("plugin:resources|close") or the application ends.
//
// Threads: any; the table is locked. What a resource does when it is closed is its own business
// (a request is cancelled, a downloaded file removed); close runs on the closing thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zentrova::shell {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // What kind of resource this is, for error texts ("image", "menu", "request", ...).
  virtual const char* kind() const = 0;
  // Lets go of what it holds; called once, when the page closes it or the table is cleared.
  virtual void close() {}
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);

  // The resource of that id and type, or an error that names the id.
  template <class T>
  Result<std::shared_ptr<T>> get(ResourceId id, const char* what) const {
    auto r = find(id);
    if (!r) return error("resource id " + std::to_string(id) + " is invalid");
    auto typed = std::dynamic_pointer_cast<T>(r);
    if (!typed) return error("resource id " + std::to_string(id) + " is not a " + what);
    return typed;
  }
  std::shared_ptr<Resource> find(ResourceId id) const;
  // Every resource of a type, with its id.
  template <class T>
  std::vector<std::pair<ResourceId, std::shared_ptr<T>>> all() const {
    std::vector<std::pair<ResourceId, std::shared_ptr<T>>> out;
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : items_) {
      if (auto typed = std::dynamic_pointer_cast<T>(r)) out.emplace_back(id, std::move(typed));
    }
    return out;
  }
  // The id under which the resource is held, or 0.
  ResourceId id_of(const Resource* resource) const;

  // Removes and closes it; false when there is none of that id.
  bool close(ResourceId id);
  // Removes it without closing it (its owner lets go of it by itself).
  void forget(ResourceId id);
  void close_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<ResourceId, std::shared_ptr<Resource>> items_;
  ResourceId next_ = 1;
};

}  // namespace zentrova::shell
