// The handle that brackets a series of file operations on a working copy
// between a start and a single finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrine/error-set/sets.h"

namespace kestrine::base {

// A concurrent queue of plain entries (they own nothing).
class OperationQueue {
 public:
  void push(std::uint64_t entry);
  std::optional<std::uint64_t> pop();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::uint64_t> entries_;
};

struct FilesystemOperation {
  std::filesystem::path provider_state;  // the provider's part, moved in from the start
  OperationQueue queue;
  std::atomic<bool> finalized{false};
};

// A new operation owning the provider's state, with an empty queue.
std::shared_ptr<FilesystemOperation> new_fs_operation(std::filesystem::path provider_state);

inline constexpr std::string_view OPERATION_ALREADY_FINALIZED = "Operation already finalized";

// The finish: sets `finalized` with one atomic exchange; a second finish is
// refused with "Operation already finalized".
std::expected<void, error_set::InvalidArgumentsError> finalize_fs_operation(
    const std::shared_ptr<FilesystemOperation>& operation);

}  // namespace kestrine::base
