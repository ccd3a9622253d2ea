// What the file operations' sources share: sending an event on the running
// call's relay, and adding a step's context to a failed result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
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

// The name a file write without a record links its nameless file of inode
// `inode` at beside the output `output_name` (where something stands at the
// output already): the output's temporary stem (storage::temporary_name_for
// less its suffix), ".nameless-" and the inode in 16 lower-case hexadecimal
// digits, then the temporary suffix; 61 bytes whatever the output's name.
std::string nameless_link_name(std::string_view output_name, std::uint64_t inode);
// An entry a stopped nameless link can leave: the name to remove it by (the
// link name, or its placing name, io::psync::placing_path_of; for a
// set-aside name, io::psync::set_aside_name_of, the name it was set aside
// from) and the inode its name carries. None for any other name.
struct NamelessLeftover {
  std::string name;
  std::uint64_t inode = 0;
};
std::optional<NamelessLeftover> nameless_leftover_of(std::string_view entry);
// What stopped writes without a record left in the open folder `folder`
// (`shown` names it in the log) removed, each only while it is a regular
// file of the folder's device, linked once, whose inode its name carries,
// and no write holds its lock (a write without a record holds it between
// its link and its rename); anything else is never moved. Every write
// without a record first sweeps its output's folder so, reading at most
// 100,000 of its entries and removing at most 256 leftovers. The number
// removed.
std::size_t sweep_nameless_leftovers_at(int folder, const std::filesystem::path& shown);

}  // namespace kestrine::revision::file_ops::detail
