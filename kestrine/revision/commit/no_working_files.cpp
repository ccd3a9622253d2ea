// A provider over no working tree: every call that would reach the disk
// fails. A merge that only stages works through it, and so does the commit
// of what a linked repository holds outside the folder a link shows.
#include <memory>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/commit/link_commit.h"
#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::commit::detail {
namespace {

namespace stdfs = std::filesystem;

io::IoError refused_call() {
  return io::IoError::custom(io::IoErrorKind::Unsupported, "no working file belongs to this tree");
}

// Every call that would reach the disk fails: a provider over these cannot
// write anywhere, whatever a change asks of it.
class NoWorkingFileCalls final : public fs::WorkingFileCalls {
 public:
  io::IoTask<io::FileInfo> symlink_metadata(stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<io::DirReader> read_dir(stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<void> create_dir_all(stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<io::FileInfo> write_file(stdfs::path, io::SharedBytes) override {
    co_return std::unexpected(refused_call());
  }
  io::IoTask<void> remove_file(stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<void> remove_dir(stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<void> remove_tree(stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<void> set_permissions(stdfs::path, std::uint32_t) override { co_return std::unexpected(refused_call()); }
  io::IoTask<void> set_executable(stdfs::path, bool) override { co_return std::unexpected(refused_call()); }
  io::IoTask<void> rename(stdfs::path, stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<std::uint64_t> copy_file(stdfs::path, stdfs::path) override { co_return std::unexpected(refused_call()); }
  io::IoTask<io::FileInfo> write_temporary(io::psync::MadeTemporary, io::SharedBytes) override {
    co_return std::unexpected(refused_call());
  }
  io::IoTask<std::uint64_t> copy_into_temporary(stdfs::path, io::psync::MadeTemporary) override {
    co_return std::unexpected(refused_call());
  }
  boost::asio::awaitable<immutable::ImmutableResult<void>> write_stored_content(const immutable::StoreHandle&,
                                                                                const immutable::ReadOptions&,
                                                                                base::Address, stdfs::path) override {
    error_set::LoneInternal refused =
        error_set::foreign_into_internal(refused_call(), "writing stored content", std::source_location::current());
    co_return std::unexpected(error_set::convert_error_with_location<error_set::StorageError>(
        std::move(refused), error_set::Location::with_context(std::source_location::current(), "writing stored content")));
  }
  boost::asio::awaitable<immutable::ImmutableResult<bool>> patch_stored_content(
      const immutable::StoreHandle&, const immutable::ReadOptions&, base::Address, base::Address, stdfs::path,
      std::optional<fs::ContentStamp>) override {
    co_return false;
  }
  io::IoTask<void> clone_file(const io::IoFile&, const io::IoFile&) override {
    co_return std::unexpected(refused_call());
  }
  io::IoTask<bool> walk_directories(stdfs::path, std::vector<std::string>) override {
    co_return std::unexpected(refused_call());
  }
};

}  // namespace

std::shared_ptr<fs::FilesystemProvider> no_working_files_provider() {
  // A root no call could create or write below, should one ever pass the
  // refusing calls.
  return fs::FilesystemProvider::make_os(stdfs::path("/proc/kestrine-no-working-files"),
                                         std::make_shared<NoWorkingFileCalls>());
}

}  // namespace kestrine::revision::commit::detail
