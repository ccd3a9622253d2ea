// The executor the storage path spawns its tasks on: the calling task's
// runtime, carrying the calling task's context when it has one.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"

namespace kestrine::storage {

inline boost::asio::any_io_executor task_executor() {
  boost::asio::any_io_executor executor = base::current_runtime_handle().executor();
  if (auto context = base::current_task_context()) return base::with_task_context(executor, std::move(*context));
  return executor;
}

}  // namespace kestrine::storage
