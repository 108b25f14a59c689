/*
 * Implements the locked resource table. Ids come from a counter that starts at 1, so 0 never names
 * a resource and id_of can return it for "none". close and close_all take the resources out under
 * the lock and call close() only after releasing it, so a resource's close can use the table again
 * without blocking on the same lock. forget removes an entry without closing it.
 */
#include "shell/facilities/resources.h"

#include <vector>

namespace zentrova::shell {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  // Ids are not reused after a close.
  const ResourceId id = next_++;
  items_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

ResourceId ResourceTable::id_of(const Resource* resource) const {
  std::lock_guard lock(mu_);
  // A linear scan that compares pointers; its cost grows with the number of resources.
  for (const auto& [id, r] : items_) {
    if (r.get() == resource) return id;
  }
  return 0;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return false;
    r = std::move(it->second);
    items_.erase(it);
  }
  // Runs outside the lock, after the entry is already gone.
  r->close();
  return true;
}

void ResourceTable::forget(ResourceId id) {
  std::lock_guard lock(mu_);
  items_.erase(id);
}

void ResourceTable::close_all() {
  std::map<ResourceId, std::shared_ptr<Resource>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(items_);
  }
  // Closed in id order, when the table is already empty.
  for (auto& [id, r] : all) r->close();
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace zentrova::shell
