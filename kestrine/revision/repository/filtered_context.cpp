// A repository context judged by another filter than its own: everything
// else is the context it was made from.
#include <mutex>
#include <utility>

#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {
namespace {

// Judges paths by filter_ and leaves identity, stores and paths to inner_. A virtual that has a
// default body in RepositoryContext must be forwarded here to reach inner_: without its override,
// mutable_store would answer nullptr even when the original has a store.
class FilteredContext final : public RepositoryContext {
 public:
  FilteredContext(std::shared_ptr<RepositoryContext> inner, FilterShare filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {
    // The body tests the member, since the parameter has already been moved from. A share without
    // a filter is replaced whole, its lock included, so the matching methods can dereference
    // filter_.filter unchecked.
    if (!filter_.filter) filter_ = empty_filter_share();
    // filter_matches locks through this pointer without testing it, so a filter handed in alone
    // gets a mutex here.
    if (!filter_.lock) filter_.lock = std::make_shared<std::mutex>();
  }

  const std::shared_ptr<RepositoryContext>& inner() const { return inner_; }

  base::AddressContext id() const override { return inner_->id(); }
  base::InstanceId instance_id() const override { return inner_->instance_id(); }
  bool has_write_access() const override { return inner_->has_write_access(); }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return inner_->identities(); }

  filter::MatchResult match_path_rules(const filter::FilterVerdict& parent, const paths::RepoPath& path, bool is_dir,
                                       std::uint8_t options) override {
    // Reads only the rule lists, which never change: no lock (see the local context).
    return filter::match_path_rules(std::as_const(*filter_.filter), parent, path, is_dir, options);
  }
  filter::MatchResult match_entry_rules(const filter::FilterVerdict& parent, const paths::RepoPath& folder,
                                        std::string_view name, bool is_dir, std::uint8_t options) override {
    // Folder and name go on separately, whereas the base version would first join them into a path
    // and call match_path_rules.
    return filter::match_entry_rules(std::as_const(*filter_.filter), parent, folder, name, is_dir, options);
  }
  filter::FilterVerdict filter_matches(const paths::RepoPath& path) override {
    // Unlike the two rule matches, this one takes the filter as mutable and uses its verdict
    // cache, so contexts holding the same share must take turns.
    std::lock_guard hold(*filter_.lock);
    return filter::filter_matches(*filter_.filter, path);
  }

  boost::asio::awaitable<RepositoryResult<StateHandle>> read_state_data(base::Hash address) override {
    return inner_->read_state_data(address);
  }
  std::shared_ptr<Repository> repository() const override { return inner_->repository(); }
  bool authorize_linked_repository(const base::AddressContext& id) const override {
    return inner_->authorize_linked_repository(id);
  }
  // The base's revision_store combines this store with partition and remote_connection_if_used, so
  // all three have to come from the same inner context.
  std::shared_ptr<storage::ImmutableStore> immutable_store() const override { return inner_->immutable_store(); }
  base::AddressContext partition() const override { return inner_->partition(); }
  std::shared_ptr<storage::RemoteConnection> remote_connection_if_used() const override {
    return inner_->remote_connection_if_used();
  }
  std::shared_ptr<storage::MutableStore> mutable_store() const override { return inner_->mutable_store(); }
  StoreSettings store_settings() const override { return inner_->store_settings(); }
  std::shared_ptr<const filter::PathFilter> working_copy_filter() const override { return filter_.filter; }
  // Copies both pointers, so a context made from this share uses the same filter under the same
  // mutex.
  FilterShare filter_share() const override { return filter_; }
  std::optional<std::filesystem::path> working_tree_folder() const override { return inner_->working_tree_folder(); }
  std::optional<std::filesystem::path> dot_kestrine_folder() const override { return inner_->dot_kestrine_folder(); }
  std::shared_ptr<RemoteConnectionCell> remote_cell() const override { return inner_->remote_cell(); }
  std::optional<std::string> remote_url() const override { return inner_->remote_url(); }
  std::shared_ptr<ExclusiveAccess> exclusive_access() const override { return inner_->exclusive_access(); }
  base::AddressContext root_repository_id() const override { return inner_->root_repository_id(); }
  // File times recorded through the copy wait with the original's, so that
  // the commit that follows writes them.
  FileTimeQueue& file_time_queue() override { return inner_->file_time_queue(); }
  // Must name the same queue as file_time_queue, or records pushed through one would be missed by
  // a reader of the other.
  std::shared_ptr<FileTimeQueue> shared_file_time_queue() const override { return inner_->shared_file_time_queue(); }
  std::shared_ptr<const StandInRevision> stand_in_revision() const override { return inner_->stand_in_revision(); }
  void set_stand_in_revision(std::shared_ptr<const StandInRevision> stand_in) override {
    inner_->set_stand_in_revision(std::move(stand_in));
  }

 private:
  std::shared_ptr<RepositoryContext> inner_;
  FilterShare filter_;
};

}  // namespace

FilterShare empty_filter_share() {
  return FilterShare{std::make_shared<filter::PathFilter>(), std::make_shared<std::mutex>()};
}

std::shared_ptr<RepositoryContext> RepositoryContext::with_filter(std::shared_ptr<RepositoryContext> context,
                                                                  FilterShare filter) {
  // One step is enough, because copies are made only here and always around an unwrapped context.
  // Wrapping A under f1 and the result under f2 gives A under f2 alone; f1 is dropped, not
  // combined.
  if (auto* copy = dynamic_cast<FilteredContext*>(context.get())) context = copy->inner();
  return std::make_shared<FilteredContext>(std::move(context), std::move(filter));
}

std::shared_ptr<RepositoryContext> unfiltered_context(std::shared_ptr<RepositoryContext> context) {
  return RepositoryContext::with_filter(std::move(context), empty_filter_share());
}

}  // namespace kestrine::revision::repository
