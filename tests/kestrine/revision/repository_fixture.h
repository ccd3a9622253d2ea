// A repository context over a folder with the real local stores: the
// immutable store in <folder>/"immutable", the mutable store in
// <folder>/"mutable", the working tree at <folder>/"work" with its dot
// directory. Linked repositories are contexts of the same folder's stores
// under their own identifiers.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <stdexcept>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::revision::testing {

// Declared ahead because the two classes refer to each other: a context points back at its
// repository, and the repository creates contexts.
class FolderRepository;

// Answers for one identifier and borrows the stores and folders from its owner. Keep the
// FolderRepository alive while a context is in use, since the store and folder accessors reach
// through the weak link directly.
class FolderContext final : public repository::RepositoryContext {
 public:
  FolderContext(base::AddressContext id, std::shared_ptr<FolderRepository> owner);

  base::AddressContext id() const override { return id_; }
  base::InstanceId instance_id() const override { return instance; }
  bool has_write_access() const override { return writable; }
  // Both halves are the same identifier, so a context has no separate second identity.
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {id_, id_}; }
  // Excludes the paths of `excluded` (as if ignored), admits the rest.
  filter::MatchResult match_path_rules(const filter::FilterVerdict&, const paths::RepoPath& path, bool,
                                       std::uint8_t) override {
    // The text must match an entry of `excluded` exactly: an entry "dir" does not exclude "dir/b".
    // The verdict and the other arguments play no part.
    filter::MatchResult result;
    if (excluded.count(std::string(path.text())) != 0) result.decision = filter::FilterDecision::ExcludedByIgnore;
    return result;
  }
  // Records the path on the owner (`judged_afresh`) and admits it.
  filter::FilterVerdict filter_matches(const paths::RepoPath& path) override;
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(
      base::Hash address) override {
    // The `state::` qualifier matters, because the plain name would find this member instead of
    // the free function that does the reading.
    auto state = co_await state::read_state_data(*this, address);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return repository::StateHandle(*state);
  }
  // Null once the repository is gone.
  std::shared_ptr<repository::Repository> repository() const override;
  std::shared_ptr<storage::ImmutableStore> immutable_store() const override;
  base::AddressContext partition() const override { return id_; }
  std::shared_ptr<storage::MutableStore> mutable_store() const override;
  repository::StoreSettings store_settings() const override { return settings; }
  std::shared_ptr<const filter::PathFilter> working_copy_filter() const override { return filter_; }
  std::optional<std::filesystem::path> working_tree_folder() const override;
  std::optional<std::filesystem::path> dot_kestrine_folder() const override;

  // The list starts empty, so no linked repository is authorized until a test adds its identifier.
  bool authorize_linked_repository(const base::AddressContext& id) const override {
    return std::find(authorized.begin(), authorized.end(), id) != authorized.end();
  }

  // The public fields from here on are read at the time of each call, so a test can change them
  // between operations on the same context.
  repository::StoreSettings settings;
  base::InstanceId instance;
  bool writable = true;
  // Linked repositories a diff may descend into.
  std::vector<base::AddressContext> authorized;
  // Paths the repository's rules exclude.
  std::set<std::string> excluded;

 private:
  base::AddressContext id_;
  // Being weak, this does not keep the stores open: the owner's destructor and its flush run as
  // soon as the last outside reference goes.
  std::weak_ptr<FolderRepository> owner_;
  std::shared_ptr<const filter::PathFilter> filter_ = std::make_shared<filter::PathFilter>();
};

// Owns the two stores that its contexts share. It must itself be held by a shared_ptr, as `open`
// arranges, because root_context calls shared_from_this.
class FolderRepository final : public repository::Repository,
                               public std::enable_shared_from_this<FolderRepository> {
 public:
  // Opens the stores in `folder` (creating them).
  static std::shared_ptr<FolderRepository> open(const std::filesystem::path& folder) {
    auto repository = std::make_shared<FolderRepository>();
    repository->folder = folder;
    storage::ImmutableStoreOptions immutable_options;
    immutable_options.clock = std::make_shared<vellumo::common::ManualClock>();
    auto immutable_store = run_coro(storage::LocalImmutableStore::open(folder, immutable_options));
    // If a store fails to open, the exception releases the half-built repository, and its
    // destructor then flushes just the stores assigned so far.
    if (!immutable_store) throw std::runtime_error(storage::describe(immutable_store.error()));
    repository->immutable_store = *immutable_store;
    auto mutable_store = run_coro(storage::MutableStore::open(folder));
    if (!mutable_store) throw std::runtime_error("mutable store did not open");
    repository->mutable_store = *mutable_store;
    // Creates "work" and the dot directory in one call, and accepts them if they exist, so a
    // folder can be opened again.
    std::filesystem::create_directories(folder / "work" / ".kestrine");
    return repository;
  }
  ~FolderRepository() override {
    // The null checks cover an `open` that threw early. The flush results are dropped, as a
    // destructor has no way to return them.
    if (immutable_store) (void)run_coro(immutable_store->flush(true));
    if (mutable_store) (void)run_coro(mutable_store->flush(true));
  }

  // Each call makes a new context. Two contexts with the same identifier share stores but not
  // `excluded`, `authorized` or the other per-context fields.
  std::shared_ptr<FolderContext> root_context(base::AddressContext id) {
    return std::make_shared<FolderContext>(id, shared_from_this());
  }
  boost::asio::awaitable<repository::RepositoryResult<std::shared_ptr<repository::RepositoryContext>>> context(
      base::AddressContext id) override {
    // Accepts whatever identifier it is given and does not consult `authorized`; that list is read
    // in authorize_linked_repository.
    co_return std::shared_ptr<repository::RepositoryContext>(root_context(id));
  }

  std::filesystem::path folder;
  // Every path a context of this folder judged from scratch, with the context's identifier.
  std::mutex judged_lock;
  // Guarded by judged_lock. Entries are appended in call order, so a path judged twice appears
  // twice.
  std::vector<std::pair<base::AddressContext, std::string>> judged_afresh;
  std::shared_ptr<storage::LocalImmutableStore> immutable_store;
  std::shared_ptr<storage::MutableStore> mutable_store;
};

// These bodies follow both classes because several need the complete FolderRepository, and they
// are inline so that more than one test source can include the header.
inline FolderContext::FolderContext(base::AddressContext id, std::shared_ptr<FolderRepository> owner)
    : id_(id), owner_(owner) {}
inline std::shared_ptr<repository::Repository> FolderContext::repository() const { return owner_.lock(); }
inline filter::FilterVerdict FolderContext::filter_matches(const paths::RepoPath& path) {
  // Without an owner nothing is recorded, but the path still gets the default verdict.
  if (auto owner = owner_.lock()) {
    std::lock_guard hold(owner->judged_lock);
    owner->judged_afresh.emplace_back(id_, std::string(path.text()));
  }
  return {};
}
inline std::shared_ptr<storage::ImmutableStore> FolderContext::immutable_store() const {
  return owner_.lock()->immutable_store;
}
inline std::shared_ptr<storage::MutableStore> FolderContext::mutable_store() const {
  return owner_.lock()->mutable_store;
}
inline std::optional<std::filesystem::path> FolderContext::working_tree_folder() const {
  return owner_.lock()->folder / "work";
}
inline std::optional<std::filesystem::path> FolderContext::dot_kestrine_folder() const {
  return owner_.lock()->folder / "work" / ".kestrine";
}

}  // namespace kestrine::revision::testing
