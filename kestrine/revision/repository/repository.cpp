#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {

Repository::~Repository() = default;
RepositoryContext::~RepositoryContext() = default;

std::shared_ptr<storage::ImmutableStore> RepositoryContext::immutable_store() const { return nullptr; }
base::AddressContext RepositoryContext::partition() const { return {}; }
std::shared_ptr<storage::RemoteConnection> RepositoryContext::remote_connection_if_used() const { return nullptr; }

boost::asio::awaitable<RepositoryResult<LinkedState>> open_link_state(const LinkRecord& link,
                                                                       std::shared_ptr<RepositoryContext> repository,
                                                                       StateHandle state) {
  if (link.tag == NO_LINK || (link.repository == repository->id() && link.state == state->state_address())) {
    co_return LinkedState{std::move(repository), std::move(state)};
  }
  std::shared_ptr<Repository> owner = repository->repository();
  if (!owner) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::RepositoryNotFound{base::fmt_context(link.repository)}));
  }
  auto linked = co_await owner->context(link.repository);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  auto linked_state = co_await (*linked)->read_state_data(link.state);
  if (!linked_state) co_return std::unexpected(std::move(linked_state.error()));
  co_return LinkedState{std::move(*linked), std::move(*linked_state)};
}

}  // namespace kestrine::revision::repository
