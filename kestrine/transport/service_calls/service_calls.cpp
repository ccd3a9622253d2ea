/*
 * Holds the process's current table of service calls behind one atomic pointer. Until a table is
 * installed, service_calls hands out a fallback whose entries are coroutines that finish with the
 * same Internal error, so callers need no null check.
 */
#include "kestrine/transport/service_calls/service_calls.h"

#include <atomic>
#include <utility>

namespace kestrine::transport {
namespace {

// Made afresh for each call, since every stub moves its error into its own result.
TransportError not_linked() { return error_set::transport_error_internal("no remote transport"); }

boost::asio::awaitable<TransportOutcome<std::shared_ptr<RevisionClient>>> no_revision_client(
    std::shared_ptr<Connection>, RepositoryId) {
  co_return std::unexpected(not_linked());
}
boost::asio::awaitable<TransportOutcome<std::shared_ptr<AdminClient>>> no_admin_client(std::shared_ptr<Connection>,
                                                                                      RepositoryId) {
  co_return std::unexpected(not_linked());
}
RevisionCall<Hash32> no_branch_create(RevisionClient&, BranchId, std::string, std::string, std::string,
                                      std::vector<BranchPoint>) {
  co_return std::unexpected(not_linked());
}
RevisionCall<RemoteBranch> no_branch_get(RevisionClient&, std::optional<BranchId>, std::optional<std::string>) {
  co_return std::unexpected(not_linked());
}
RevisionCall<RevisionPage> no_revision_list(RevisionClient&, RevisionListQuery) {
  co_return std::unexpected(not_linked());
}
boost::asio::awaitable<TransportOutcome<bool>> no_storage_holds(std::shared_ptr<Connection>, std::string, RepositoryId,
                                                                base::Address) {
  co_return std::unexpected(not_linked());
}

constexpr ServiceCalls UNLINKED{no_revision_client, no_admin_client, no_branch_create,
                                no_branch_get,      no_revision_list, no_storage_holds};

// The function-local static is initialised on first use, so an installation during another file's
// static initialisation still finds a valid pointer.
std::atomic<const ServiceCalls*>& installed() {
  static std::atomic<const ServiceCalls*> calls{nullptr};
  return calls;
}

}  // namespace

// The acquire load pairs with the release store of the installation, so a thread that sees the new
// pointer also sees the table behind it. A reference obtained earlier does not change when a table
// is installed later.
const ServiceCalls& service_calls() {
  const ServiceCalls* calls = installed().load(std::memory_order_acquire);
  return calls != nullptr ? *calls : UNLINKED;
}

namespace detail {
void install_service_calls(const ServiceCalls& calls) { installed().store(&calls, std::memory_order_release); }
}  // namespace detail

}  // namespace kestrine::transport
