// What the file operations' sources share: sending an event on the running
// call's relay, and adding a step's context to a failed result.
#pragma once

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/file_ops/file_ops.h"

namespace kestrine::revision::file_ops::detail {

// Queues one event on the running call's relay (the relay owns its texts);
// outside a call the event's texts are released.
template <class R>
void emit(const R& data) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    api::KestrineEvent event = api::make_event(data);
    api::release_event(event);
  }
}

template <class Target = LibraryErrorKind, class T, class E>
std::expected<T, Target> context_of(std::expected<T, E>&& result, std::string_view message,
                                    std::source_location site = std::source_location::current()) {
  return error_set::with_context<Target>(std::move(result), message, site);
}

// The repository and state a resolved path's node lies in: the given ones
// for a node of the working copy's own repository, else the linked
// repository's context and the linked state the look-up went through.
struct StateOwner {
  ContextHandle context;
  state::RevisionStateHandle state;
};
boost::asio::awaitable<FileOpsResult<StateOwner>> state_holding(const ContextHandle& context,
                                                                const state::RevisionStateHandle& state,
                                                                const state::ResolvedNode& resolved);

}  // namespace kestrine::revision::file_ops::detail
