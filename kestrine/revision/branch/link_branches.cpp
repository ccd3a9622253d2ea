// A branch made in every linked repository of the working copy's current
// state: each linked repository gets a branch of the same id (named as the
// new branch, or with the id appended when the name is taken there) starting
// at the revision the link pins, the link nodes follow the new link branches,
// and the changed state becomes the revision the new branch starts from.
#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/branch/link_branches.h"
#include "kestrine/revision/branch/remote_service.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/links/links.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::revision::branch {
namespace {

using base::LogLevel;
using ContextHandle = std::shared_ptr<repository::RepositoryContext>;

// Carries a new branch into the repositories linked from the current state. The public function
// loads the current anchor and its state, opens and connects to each linked repository before any
// branch is made, then runs the per-link coroutine on them one after another. Those calls share
// one state object and re-pin its nodes in memory; only when all have succeeded is that state
// given a parent, metadata and history and then serialized and staged. The result is the hash of
// that revision, or the caller's own `latest` when nothing had to change.
constexpr std::string_view LINK_LOG_TARGET = "kestrine_revision::link";

// Call it only on a failed result, since it takes the error without checking. The default argument
// is evaluated at the call, so the recorded location is the caller's and not this helper's.
template <class T, class Source>
std::unexpected<BranchError> failure(std::expected<T, Source>&& result, std::string_view message,
                                     std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<BranchError>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}
// For failures found here, where no underlying error exists to convert.
BranchError internal(std::string_view text, std::source_location site = std::source_location::current()) {
  return BranchError(error_set::traced_error(text, site));
}

// Lengths are not compared: Array must have room for every source byte, and any bytes beyond the
// source stay zero.
template <class Array, class Bytes>
Array copy_bytes(const Bytes& bytes) {
  Array out{};
  std::copy(bytes.bytes.begin(), bytes.bytes.end(), out.begin());
  return out;
}

// One link of the current state: its repository and the nodes that refer to it.
struct LinkBranchTask {
  // Shared ownership keeps the linked context alive while the coroutines using it are suspended.
  ContextHandle linked;
  base::AddressContext link;
  base::AddressContext branch;  // the branch the link tracks (zero: the working copy's)
  base::Hash pinned;
  // Each of these local nodes is re-pinned once the remote branch exists.
  std::vector<std::uint32_t> nodes;
};

// Makes the branch in one linked repository and points the link's nodes at it.
boost::asio::awaitable<BranchResult<void>> create_link_branch(state::RevisionState& state, LinkBranchTask task,
                                                              std::string name, base::AddressContext id) {
  const std::string link_text = base::fmt_context(task.link);
  base::kestrine_log(LogLevel::Debug, LINK_LOG_TARGET, "Creating link branch {} for link id {} at revision {}", name,
                     link_text, base::fmt_hash(task.pinned));
  // Outer context for connection and remote creation errors; the inner message tells which of the
  // two steps failed.
  const std::string task_failure = fmt::format("Failed to create branch for link repository {}", link_text);
  std::string link_name = name;
  // Asks only the linked repository's local name mapping. If "fix" is mapped there, the new branch
  // is called "fix-" followed by the text of its id, and the existing mapping stays as it was.
  if (auto taken = co_await resolve_branch_name(*task.linked, name)) {
    base::kestrine_log(LogLevel::Debug, LINK_LOG_TARGET, "Link branch with name {} already exists, appending branch ID",
                       name);
    link_name = name + "-" + base::fmt_context(id);
  }
  auto opening = remote::revision_client(*task.linked);
  auto client = co_await std::move(opening);
  if (!client) {
    auto connected = failure(std::move(client), "Not connected");
    BranchResult<void> inner = std::move(connected);
    co_return failure(std::move(inner), task_failure);
  }
  // The parent is the branch the link tracked until now, at the pinned revision, so the new branch
  // starts exactly where the link already points.
  std::vector<transport::BranchPoint> stack;
  stack.push_back(transport::BranchPoint{copy_bytes<transport::BranchId>(task.branch),
                                         copy_bytes<transport::Hash32>(task.pinned)});
  // The remote comes before the nodes and the local items: if it refuses, neither the shared state
  // nor the linked repository's local store has been changed by this task.
  auto creating = transport::service_calls().branch_create(**client, copy_bytes<transport::BranchId>(id), link_name,
                                                           std::string(), std::string(), std::move(stack));
  auto created = co_await std::move(creating);
  if (!created) {
    BranchResult<void> inner = failure(std::move(created), "Failed to create branch in linked repository");
    co_return failure(std::move(inner), task_failure);
  }

  // The pinned revision stays the same; what changes is the branch the node follows, now `id`.
  // This edits the shared state in memory only, and the caller serializes it later.
  for (std::uint32_t node : task.nodes) {
    auto pinned = co_await links::set_link_pin(state, node, task.link, task.pinned, id);
    if (!pinned) {
      co_return failure(std::move(pinned), fmt::format("Failed to update link reference for link repository {}", link_text));
    }
  }

  // The linked repository's own items of the new branch.
  MetadataBlob record = metadata::new_metadata();
  std::vector<BranchPoint> points{BranchPoint{task.branch, task.pinned}};
  // Carries the same name and parent point as the remote call, with category and creator likewise
  // empty, so the local record agrees with what the service was given.
  auto populated = populate_branch_metadata(record, id, link_name, "", "", 0, points);
  if (!populated) co_return std::unexpected(std::move(populated.error()));
  auto stored = co_await store_branch_metadata(*task.linked, id, record);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Maps the name actually chosen, which may carry the id suffix, so a mapping found earlier is
  // not overwritten.
  auto mapped = co_await store_branch_name_mapping(*task.linked, link_name, id);
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  const base::Hash no_head{};
  // Expecting a zero head makes the compare-and-swap succeed only while this id has no head here;
  // otherwise the call fails with BranchAdvanced and the existing head is kept.
  auto head = co_await set_branch_head(*task.linked, id, no_head, task.pinned, false);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // A taken name gets a new branch under another name, never the old one.
  links::emit_link_branch_create(link_name, task.linked->id(), id, task.pinned, false);
  co_return BranchResult<void>{};
}

}  // namespace

// `latest` is the revision the new branch would start from without links; it becomes the parent of
// any revision made here. The new branch's head in `context` is not moved by this function, so the
// caller must use the returned hash for it.
boost::asio::awaitable<BranchResult<base::Hash>> create_branch_in_links(const RepositoryContext& context,
                                                                       std::string name, base::AddressContext id,
                                                                       base::Hash latest) {
  auto anchored = co_await anchor::load_current_anchor(context);
  if (!anchored) co_return failure(std::move(anchored), "Failed to deserialize current revision anchor");
  // Both halves of the address are used: the hash selects the state to read, the context is the
  // working copy's branch.
  const base::Address current_anchor = *anchored;
  auto read = co_await state::read_state_data(context, current_anchor.hash);
  if (!read) co_return failure(std::move(read), "Failed to deserialize current revision anchor");
  state::RevisionStateHandle current = std::move(*read);
  auto listed = co_await current->link_list(false);
  if (!listed) co_return failure(std::move(listed), "Failed to list links");
  if (listed->empty()) co_return latest;

  // One task per linked repository, in list order; every one runs to its end
  // and the first failure is the answer.
  std::vector<LinkBranchTask> tasks;
  // Taking the first entry below relies on each group holding at least one.
  for (const links::LinkGroup& group : links::group_links_by_key(*listed)) {
    LinkBranchTask task;
    task.link = group.key;
    // A zero branch is resolved here to the working copy's branch, because the task's branch is
    // later sent as the parent of the link branch.
    task.branch = group.entries.front().branch == base::AddressContext{} ? current_anchor.context
                                                                           : group.entries.front().branch;
    // The first entry's revision stands for the whole group: every node collected below is later
    // pinned to it.
    task.pinned = group.entries.front().signature;
    for (const state::LinkEntry& entry : group.entries) task.nodes.push_back(entry.local_node);
    const std::string connect_failure = fmt::format("Failed to connect to link repository {}", base::fmt_context(group.key));
    // Holds the repository alive while opening the linked context is suspended.
    const std::shared_ptr<repository::Repository> holder = context.repository();
    auto opening = holder->context(group.key);
    auto opened = co_await std::move(opening);
    if (!opened) co_return failure(std::move(opened), connect_failure);
    task.linked = std::move(*opened);
    // The connection itself is not used here. Asking for it now makes an unreachable link end the
    // whole call before any linked repository has been given a branch.
    auto connected = co_await remote::service_connection(*task.linked);
    if (!connected) co_return failure(std::move(connected), connect_failure);
    tasks.push_back(std::move(task));
  }
  // Starts as a success and turns into the first failure, if there is one.
  BranchResult<void> first;
  for (LinkBranchTask& task : tasks) {
    // Each task is awaited before the next begins, so edits to the shared state do not overlap.
    auto made = create_link_branch(*current, std::move(task), name, id);
    auto result = co_await std::move(made);
    // If the second and third tasks fail, `first` already holds the second's error when the third
    // reports, so the third's is dropped.
    if (!result && first) first = std::move(result);
  }
  // Leaves before anything is serialized, so a partly re-pinned state is neither written nor
  // staged.
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!current->is_modified()) co_return latest;

  // The changed state becomes the new branch's first revision.
  const base::Hash metadata_address = current->metadata_address();
  // The new revision reuses the old one's message, so a state without metadata cannot go on.
  if (metadata_address == base::Hash{}) co_return std::unexpected(internal("Failed to deserialize revision metadata"));
  auto old_metadata = co_await state::read_metadata(context, metadata_address);
  if (!old_metadata) co_return failure(std::move(old_metadata), "Failed to deserialize revision metadata");
  auto message = metadata::metadata_get_string(*old_metadata, "message");
  if (!message) co_return failure(std::move(message), "Failed to deserialize revision metadata");
  // Written for the new branch's id, with the old message carried over and no extra entries.
  auto writing = commit::write_revision_metadata(context, *current, *message, id, commit::ExtraMetadata{});
  auto metadata = co_await std::move(writing);
  if (!metadata) co_return failure(std::move(metadata), "Failed to write revision metadata");
  // Clears a second parent the loaded state may have had from a merge, leaving `latest` as the
  // only parent.
  current->set_other_parent(base::Hash{});
  current->set_parent(latest, current->header().revision);
  auto metadata_written = co_await state::write_metadata(context, *metadata);
  if (!metadata_written) co_return failure(std::move(metadata_written), "Failed to write revision metadata");
  // Must come before serialization, so that the stored state names its new metadata rather than
  // the old.
  current->set_metadata_address(*metadata_written);
  // Runs once the parent and the metadata address are in place, and before the state is serialized
  // with the result.
  auto weaving = commit::weave_history(current, false);
  auto woven = co_await std::move(weaving);
  if (!woven) co_return failure(std::move(woven), "Failed to weave history");
  auto serialize_state_awaitable = state::serialize_state(current);
  auto serialized = co_await std::move(serialize_state_awaitable);
  if (!serialized) co_return failure(std::move(serialized), "Failed to serialize revision state");
  // Staged last, when the state it names has been serialized; a failure in an earlier step leaves
  // the staged anchor as it was.
  auto anchored_staged = co_await anchor::store_staged_anchor(context, *serialized);
  if (!anchored_staged) co_return failure(std::move(anchored_staged), "Failed to serialize anchor");
  co_return *serialized;
}

}  // namespace kestrine::revision::branch
