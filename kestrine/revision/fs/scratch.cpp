/*
 * Puts one node's content at a path of the caller's choosing: the path is checked first, then its
 * folders are made, the bytes written, the execute bit tried and the counters raised. A refused
 * path or a failed write returns early, so the counters cover only files that were written. The
 * execute bit is set through io directly, not through the replaceable `calls`.
 */
#include "kestrine/revision/fs/scratch.h"

#include <utility>

#include <fmt/format.h>

#include "common/safe_path/safe_path.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::revision::fs {

namespace stdfs = std::filesystem;

namespace {

// The default `site` is evaluated where `internal` is called, so the traced error points at the
// failing branch and not at this helper.
LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

// Inside the working tree, the path itself or below it, links resolved. A
// context without a working tree refuses nothing.
bool inside_working_tree(const repository::RepositoryContext& context, const stdfs::path& path) {
  auto tree = context.working_tree_path();
  if (!tree) return false;
  return vellumo::common::safe_path::is_same_or_inside(path, *tree);
}

}  // namespace

// The context, node and counters are held by reference across suspensions, so they must outlive
// the awaited operation.
boost::asio::awaitable<FsResult<void>> write_scratch_file(const repository::RepositoryContext& context,
                                                          stdfs::path path, const node::Node& node,
                                                          ScratchCounters& counters,
                                                          std::shared_ptr<WorkingFileCalls> calls) {
  if (!calls) calls = os_working_file_calls();
  // Checked ahead of the tree test: a system call ends a path at its first NUL, so the path tested
  // and the path written could differ.
  if (vellumo::common::safe_path::has_nul_byte(path.native())) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::InvalidPath{path.string()}));
  }
  if (inside_working_tree(context, path)) {
    co_return std::unexpected(internal(fmt::format(fmt::runtime(SCRATCH_INSIDE_TREE_TEXT), path.string())));
  }
  // A bare file name has an empty parent, and no folder is made for it.
  if (const stdfs::path parent = path.parent_path(); !parent.empty()) {
    auto make_op = calls->create_dir_all(parent);
    auto made = co_await std::move(make_op);
    if (!made) {
      co_return std::unexpected(internal(fmt::format(fmt::runtime(SCRATCH_DIRECTORY_TEXT), made.error().to_string())));
    }
  }
  if (node.size > 0) {
    const immutable::StoreHandle store = context.revision_store();
    const immutable::ReadOptions options = context.make_read_options();
    auto op = calls->write_stored_content(store, options, node.address, path);
    auto written = co_await std::move(op);
    if (!written) {
      co_return std::unexpected(
          internal(fmt::format(fmt::runtime(SCRATCH_WRITE_TEXT), path.string(), written.error().display())));
    }
  } else {
    // An entry other than a plain file at the path (a link above all) is
    // replaced, never written through.
    auto look_op = calls->symlink_metadata(path);
    auto before = co_await std::move(look_op);
    if (before && (before->is_link() || before->is_special())) {
      auto clear_op = calls->remove_file(path);
      (void)co_await std::move(clear_op);
    }
    auto write_op = calls->write_file(path, io::SharedBytes());
    auto written = co_await std::move(write_op);
    if (!written) {
      co_return std::unexpected(
          internal(fmt::format(fmt::runtime(SCRATCH_WRITE_TEXT), path.string(), written.error().to_string())));
    }
  }
  // Mode 5 (binary 101) has the bit, 4 (100) does not.
  if ((node.mode & 1) != 0) {
    auto look_op = calls->symlink_metadata(path);
    auto info = co_await std::move(look_op);
    if (info && info->is_file()) {
      auto execute_op = io::add_execute_permission(path);
      (void)co_await std::move(execute_op);
    }
  }
  // Relaxed order is enough for independent sums, but a concurrent reader may see the file counted
  // before its bytes.
  counters.files_written.fetch_add(1, std::memory_order_relaxed);
  counters.bytes_written.fetch_add(node.size, std::memory_order_relaxed);
  co_return FsResult<void>{};
}

}  // namespace kestrine::revision::fs
