// The single-link mode of a sync merge: one link, named by its path, is
// checked against the branch being synchronised before it is merged inside
// its own repository; a link that cannot take part is skipped with an event.
#include "kestrine/revision/merge/link_merge.h"

#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/links/resolve.h"

namespace kestrine::revision::merge::detail {
namespace {

constexpr std::string_view MERGE_LOG_TARGET = "kestrine_revision::branch::merge";

template <class T, class E>
std::unexpected<LibraryErrorKind> failure(std::expected<T, E>&& result, std::string_view message,
                                          std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::with_context<LibraryErrorKind>(std::move(result), message, site).error());
}

void emit_link_skipped(std::string_view path, const base::AddressContext& repository, std::uint8_t reason) {
  auto call = api::ExecutionContext::try_current();
  if (!call || !call->relay()) return;
  api::KestrineBranchMergeLinkSkippedEventData data{};
  data.linkPath = base::KestrineString::make(std::string(path));
  data.repository = repository;
  data.reason = reason;
  call->relay()->send(api::make_event(data));
}

}  // namespace

boost::asio::awaitable<MergeResult<base::Hash>> merge_single_link(ContextHandle context, base::AddressContext branch,
                                                                  SyncMergeArguments arguments,
                                                                  anchor::AnchoredStates states) {
  const std::string link_text = *arguments.link;
  auto free = co_await check_no_merge_in_progress(*context);
  if (!free) co_return std::unexpected(std::move(free.error()));
  state::RevisionStateHandle base_state = states.staged;
  if (!base_state) {
    base_state = states.current;
    base_state->set_parent(base_state->state_address(), base_state->header().revision);
  }
  const base::Hash base_address = base_state->state_address();

  const paths::RepoPath link_path = paths::path_from_str(link_text);
  auto finding = links::find_link_at_path(context, base_state, link_path);
  auto found = co_await std::move(finding);
  if (!found) co_return failure(std::move(found), fmt::format("link not found: {}", link_text));
  const links::LinkAtPath link = std::move(*found);

  auto asking = links::link_branch_missing(link.linked, link.entry, branch);
  const links::LinkBranchState access = co_await std::move(asking);
  if (access == links::LinkBranchState::AutoFollowDisabled) {
    co_return std::unexpected(
        LibraryErrorKind(error_set::traced_error(fmt::format("Link {} has auto-follow disabled", link_text))));
  }
  if (access == links::LinkBranchState::Missing) {
    emit_link_skipped(link_text, link.linked->id(), LINK_SKIPPED_INACCESSIBLE);
    co_return base_address;
  }

  const base::AddressContext link_branch =
      link.entry.branch == base::AddressContext{} ? states.branch : link.entry.branch;
  base::Hash source_head{};
  if (auto local = co_await branch::load_branch_head(*link.linked, branch)) source_head = *local;
  if (auto remote = co_await branch::query_remote_branch(*link.linked, branch)) source_head = *remote;
  const base::Hash pinned = link.record.address.hash;
  if (source_head != base::Hash{}) {
    auto comparing = links::link_has_content_divergence(link.linked, source_head, branch, pinned, link_branch);
    const bool diverged = co_await std::move(comparing);
    if (!diverged) {
      base::kestrine_log(base::LogLevel::Debug, MERGE_LOG_TARGET,
                         "Skipping link merge at {} — no content divergence between source and current", link_text);
      emit_link_skipped(link_text, link.linked->id(), LINK_SKIPPED_NO_CONTENT_DIVERGENCE);
      co_return base_address;
    }
  }
  auto reading = state::read_state_data(*link.linked, pinned);
  auto pinned_state = co_await std::move(reading);
  if (!pinned_state) co_return failure(std::move(pinned_state), "deserializing link state");

  // The merge inside the linked repository realizes its files through the
  // linked repository's own working tree, which is not the link's folder of
  // this working copy: it is refused rather than let write elsewhere.
  co_return std::unexpected(
      LibraryErrorKind::make(error_set::NotSupported{fmt::format("merge of link {}", link_text)}));
}

}  // namespace kestrine::revision::merge::detail
