// What the revision operations' sources share: error wrapping and events.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine::revision::revision_ops::detail {

// The failure of `result` (of any error set) with `message` as its newest context.
template <class T, class E>
OpsResult<T> in_context(std::expected<T, E>&& result, std::string_view message,
                        std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind, T>(std::move(result), message, site);
}
// The error of another set as one of ours, passed on with only the call site.
template <class E>
LibraryErrorKind passed(E&& error, std::source_location site = std::source_location::current()) {
  return error_set::convert_error_with_location<LibraryErrorKind>(std::forward<E>(error),
                                                                  error_set::Location::at(site));
}
inline LibraryErrorKind internal(std::string_view message,
                                 std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error(message, site));
}

// Queues one event on the running call's relay (released when there is none).
template <class Data>
void send_event(Data data) {
  auto call = api::ExecutionContext::try_current();
  if (call && call->relay()) {
    call->relay()->send(api::make_event(data));
  } else {
    api::kestrine_release(data);
  }
}

// The running call's settings (all off outside a call).
api::KestrineGlobalArgs call_globals();

void emit_resolve(const Repo& repo, base::AddressContext branch, api::KestrineRevisionTarget target,
                  std::uint64_t number, base::Hash revision, bool remote, bool local);

}  // namespace kestrine::revision::revision_ops::detail
