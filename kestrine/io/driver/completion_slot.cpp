#include "kestrine/io/driver/completion_slot.h"

#include <vector>

namespace kestrine::io::detail {

SlotRegistry::SlotRegistry(boost::asio::execution_context& context)
    : boost::asio::detail::execution_context_service_base<SlotRegistry>(context) {}

SlotRegistry::~SlotRegistry() = default;

bool SlotRegistry::add(const std::shared_ptr<SlotBase>& slot) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  slots_.emplace(slot.get(), slot);
  return true;
}

void SlotRegistry::remove(SlotBase* slot) {
  std::shared_ptr<SlotBase> released;
  std::lock_guard lock(mutex_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  // The caller holds the slot itself, so this is never its last reference.
  released = std::move(it->second);
  slots_.erase(it);
}

std::size_t SlotRegistry::size() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void SlotRegistry::shutdown() {
  std::unordered_map<SlotBase*, std::shared_ptr<SlotBase>> slots;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    slots.swap(slots_);
  }
  // Outside the registry's lock: a slot takes its own lock, and a detached
  // handler destroys its coroutine, which may reach other slots.
  for (auto& [key, slot] : slots) slot->detach();
}

}  // namespace kestrine::io::detail
