/*
 * Implements a mutex-guarded first-in, first-out queue and the start and finish of an operation
 * that carries one. Neither the queue nor the finish looks at the other, so entries can still be
 * pushed or left behind after finishing.
 */
#include "kestrine/base/paths/fs_operation.h"

namespace kestrine::base {

void OperationQueue::push(std::uint64_t entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

std::optional<std::uint64_t> OperationQueue::pop() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  auto entry = entries_.front();
  entries_.pop_front();
  return entry;
}

bool OperationQueue::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::shared_ptr<FilesystemOperation> new_fs_operation(std::filesystem::path provider_state) {
  auto operation = std::make_shared<FilesystemOperation>();
  operation->provider_state = std::move(provider_state);
  return operation;
}

std::expected<void, error_set::InvalidArgumentsError> finalize_fs_operation(
    const std::shared_ptr<FilesystemOperation>& operation) {
  // The exchange returns the earlier value, so of several concurrent callers just one reads false
  // and succeeds.
  if (operation->finalized.exchange(true, std::memory_order_acq_rel)) {
    return std::unexpected(
        error_set::InvalidArgumentsError(error_set::traced_error(OPERATION_ALREADY_FINALIZED)));
  }
  return {};
}

}  // namespace kestrine::base
