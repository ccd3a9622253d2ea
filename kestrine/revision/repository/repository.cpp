#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/background_flush.h"

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::repository {

Repository::~Repository() = default;
RepositoryContext::~RepositoryContext() = default;

std::shared_ptr<const StandInRevision> RepositoryContext::stand_in_revision() const {
  std::lock_guard hold(stand_in_lock_);
  return stand_in_;
}

void RepositoryContext::set_stand_in_revision(std::shared_ptr<const StandInRevision> stand_in) {
  std::lock_guard hold(stand_in_lock_);
  stand_in_ = std::move(stand_in);
}

std::shared_ptr<storage::ImmutableStore> RepositoryContext::immutable_store() const { return nullptr; }
base::AddressContext RepositoryContext::partition() const { return {}; }
base::Hash mutable_key_file_mtime(const base::AddressContext& repository, std::string_view path) {
  const std::string lowered = paths::lowercase(path);
  return keys::content_hash({"quorvil", "file-mtime",
                             std::string_view(reinterpret_cast<const char*>(repository.bytes.data()), 16), lowered});
}

void FileTimeQueue::push(FileTimeRecord record) {
  std::lock_guard lock(lock_);
  records_.push_back(record);
}

std::vector<FileTimeRecord> FileTimeQueue::take_all() {
  std::lock_guard lock(lock_);
  std::vector<FileTimeRecord> taken(records_.begin(), records_.end());
  records_.clear();
  return taken;
}

std::size_t FileTimeQueue::size() const {
  std::lock_guard lock(lock_);
  return records_.size();
}

RepositoryResult<std::filesystem::path> RepositoryContext::working_tree_path() const {
  if (auto path = working_tree_folder()) return *path;
  return std::unexpected(LibraryErrorKind(error_set::traced_error("repository context has no working-tree path")));
}

RepositoryResult<std::filesystem::path> RepositoryContext::dot_kestrine_path() const {
  if (auto path = dot_kestrine_folder()) return *path;
  return std::unexpected(LibraryErrorKind(error_set::traced_error("repository context has no dot kestrine path")));
}

immutable::ReadOptions RepositoryContext::make_read_options() const {
  immutable::ReadOptions options;
  // Files read out of the store reach the disk before they are renamed into
  // place only when the running call asks for its data to be synced.
  auto call = api::ExecutionContext::try_current();
  options.flush_file = call && call->globals().sync_data != 0;
  const StoreSettings settings = store_settings();
  options.cache_fetched = settings.keep_fetched;
  options.direct_write = settings.direct_write;
  return options;
}

immutable::WriteOptions RepositoryContext::make_write_options() const {
  immutable::WriteOptions options;
  options.remote_write = store_settings().remote_writes_off ? 0 : 1;
  return options;
}

void RepositoryContext::queue_file_mtime_record(std::string_view path, std::uint64_t time) {
  file_time_queue().push(FileTimeRecord{mutable_key_file_mtime(id(), path), time});
}

boost::asio::awaitable<RepositoryResult<void>> flush_stores(const RepositoryContext& context, bool sync) {
  // The immutable store first: what the mutable store names (anchors, branch
  // heads) must not reach the disk before the states it names. When the
  // immutable store fails, the mutable store is not flushed, so that a crash
  // after the failure finds the previous anchors.
  std::optional<LibraryErrorKind> failure;
  if (auto immutable_store = context.immutable_store()) {
    auto flushed = co_await immutable_store->flush(sync);
    if (!flushed) {
      failure = error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to flush stores to disk").error();
    }
  }
  if (!failure) {
    if (auto mutable_store = context.mutable_store()) {
      auto flushed = co_await mutable_store->flush(sync);
      if (!flushed) {
        failure =
            error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to flush stores to disk").error();
      }
    }
  }
  if (failure) {
    // A background write-out's failure kept for this repository is told with
    // this one: the caller hears, once, that the repository's writes failed.
    if (auto kept = take_background_flush_error(context)) {
      base::kestrine_log(base::LogLevel::Warn, "kestrine_revision::repository",
                         "An earlier background flush failed as well: {}", kept->error.display());
    }
    co_return std::unexpected(std::move(*failure));
  }
  // A background write-out that failed since the last flush: this flush went
  // through the very stores it left its writes waiting in, as thoroughly, and
  // wrote them out (mended); through other stores it could not have, and the
  // failure is reported now.
  if (auto kept = take_background_flush_error(context)) {
    const bool same_stores = kept->immutable_store == context.immutable_store() &&
                             (!kept->mutable_store || kept->mutable_store == context.mutable_store());
    if (same_stores && (sync || !kept->sync)) {
      base::kestrine_log(base::LogLevel::Info, "kestrine_revision::repository",
                         "An earlier background flush failed and is written out now: {}", kept->error.display());
      co_return RepositoryResult<void>{};
    }
    if (kept->call_succeeded) co_return std::unexpected(std::move(kept->error));
    base::kestrine_log(base::LogLevel::Warn, "kestrine_revision::repository",
                       "The background flush after an earlier failed call failed: {}", kept->error.display());
  }
  co_return RepositoryResult<void>{};
}

std::string RepositoryContext::working_tree_text() const {
  if (auto path = working_tree_folder()) return path->string();
  return "<unset>";
}

bool valid_repository_name(std::string_view name) {
  if (name.empty() || name.size() > 1000) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-' || c == '/';
    if (!allowed) return false;
  }
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find('/', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(begin, end - begin);
    if (part.empty() || part.front() == '.') return false;
    begin = end + 1;
  }
  return true;
}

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
