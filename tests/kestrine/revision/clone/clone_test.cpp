// The clone of a revision's tree into an empty folder over the real local
// stores: a three-level tree of many files written with their contents,
// executable flags and file-time records, never more than 100 file writes at
// once; a dry run that makes nothing; an unreachable nested repository left
// out quietly; hostile names refused before anything is made for them; a
// planted link not followed; and a chain deeper than any native stack would
// take, walked without recursion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/revision/clone/clone.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision {
namespace {

namespace stdfs = std::filesystem;
using clone::CloneRequest;
using testing::LocalWorkingCopy;
using testing::ok;
using testing::P;

class CloneTest : public ::testing::Test {
 protected:
  state::RevisionStateHandle empty_state() { return ok(run_coro(state::read_state_data(*wc_.context, base::Hash{}))); }

  std::uint32_t add_dir(const state::RevisionStateHandle& state, std::uint32_t parent, std::string_view name) {
    node::Node record;
    record.name_hash = storage::folded_name_hash(name);
    return ok(run_coro(state::add_child_node(*state, parent, name, record)));
  }
  std::uint32_t add_file(const state::RevisionStateHandle& state, std::uint32_t parent, std::string_view name,
                         const std::string& content, bool executable = false) {
    node::Node record;
    record.flags = 1;
    record.mode = executable ? 1 : 0;
    record.name_hash = storage::folded_name_hash(name);
    record.size = content.size();
    if (!content.empty()) {
      io::SharedBytes bytes = io::SharedBytes::copy_of(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      record.address = ok(run_coro(immutable::write_immutable_content(
          wc_.context->revision_store(), wc_.context->make_write_options(), std::move(bytes), wc_.context->id())));
    }
    return ok(run_coro(state::add_child_node(*state, parent, name, record)));
  }
  clone::CloneResult<clone::CloneSummary> run_clone(const state::RevisionStateHandle& state, bool dry_run = false,
                                                   std::string_view target = "",
                                                   std::uint64_t directory_task_limit = clone::DIRECTORY_TASK_LIMIT) {
    CloneRequest request;
    request.repository = wc_.context;
    request.state = state;
    request.provider = fs::FilesystemProvider::make_os(out_);
    request.target = P(target);
    request.dry_run = dry_run;
    request.force = false;
    request.directory_task_limit = directory_task_limit;
    return run_coro(clone::clone_revision(std::move(request)));
  }
  // Points the node's name at `bytes`, appended to its block's name store
  // unchecked.
  void set_raw_name(const state::RevisionStateHandle& state, std::uint32_t id, std::string_view bytes) {
    auto block = ok(run_coro(state->load_block_names(node::node_block_index(id))));
    node::NodeBlockWriteGuard guard(*block->entry);
    const std::size_t offset = guard.names().as_slice().size();
    guard.names().extend_from_slice({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    node::Node& slot = node::node_slot_mut(guard, node::node_slot_index(id));
    slot.name_offset = static_cast<std::uint32_t>(offset);
    slot.name_length = static_cast<std::uint32_t>(bytes.size());
    guard.set_modified();
  }
  std::size_t entries_below(const stdfs::path& root) const {
    if (!stdfs::exists(root)) return 0;
    std::size_t n = 0;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) ++n;
    return n;
  }

  LocalWorkingCopy wc_;
  stdfs::path out_ = wc_.temp.path() / "out";
};

std::string content_of(int i) { return "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x'); }

// 3 levels, 1,000 files (a few empty, a few executable), a nested link to a
// repository no connection reaches.
TEST_F(CloneTest, AThreeLevelTreeIsWrittenWithItsFilesAndRecords) {
  auto state = empty_state();
  int files = 0;
  std::vector<std::string> paths;
  for (int a = 0; a < 4; ++a) {
    const std::string first = "a" + std::to_string(a);
    const std::uint32_t d1 = add_dir(state, 0, first);
    for (int b = 0; b < 5; ++b) {
      const std::string second = first + "/b" + std::to_string(b);
      const std::uint32_t d2 = add_dir(state, d1, "b" + std::to_string(b));
      for (int f = 0; f < 50; ++f, ++files) {
        const std::string name = "f" + std::to_string(f);
        add_file(state, d2, name, files % 100 == 0 ? std::string() : content_of(files), files % 10 == 3);
        paths.push_back(second + "/" + name);
      }
    }
  }
  ASSERT_EQ(files, 1000);
  node::Node link;
  link.flags = 2;
  link.name_hash = storage::folded_name_hash("nested");
  link.address.context.bytes.fill(0x5A);
  link.address.hash.bytes.fill(0x77);
  ok(run_coro(state::add_child_node(*state, 0, "nested", link)));

  const std::size_t queued_before = wc_.context->file_time_queue().size();
  auto summary = run_clone(state);
  ASSERT_TRUE(summary) << summary.error().debug();
  EXPECT_EQ(summary->files_complete, 1000u);
  EXPECT_EQ(summary->records, 1000u);
  EXPECT_LE(summary->files_in_flight_peak, clone::FILE_PERMITS);
  EXPECT_EQ(wc_.context->file_time_queue().size(), queued_before + 1000);
  EXPECT_FALSE(stdfs::exists(out_ / "nested"));
  int i = 0;
  for (const std::string& path : paths) {
    const std::string expected = i % 100 == 0 ? std::string() : content_of(i);
    ASSERT_EQ(storage::testing::read_bytes(out_ / path), expected) << path;
    struct stat info {};
    ASSERT_EQ(::stat((out_ / path).c_str(), &info), 0);
    EXPECT_EQ((info.st_mode & S_IXUSR) != 0, i % 10 == 3) << path;
    ++i;
  }

  // Cloned again over itself: every file is found identical and kept.
  auto again = run_clone(state);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->files_retained, 1000u);
}

TEST_F(CloneTest, ADryRunCreatesNothing) {
  auto state = empty_state();
  const std::uint32_t d = add_dir(state, 0, "dir");
  add_file(state, d, "one", "1");
  add_file(state, 0, "two", "22");
  auto summary = run_clone(state, true, "into");
  ASSERT_TRUE(summary) << summary.error().debug();
  EXPECT_EQ(summary->files_complete, 2u);
  EXPECT_EQ(summary->records, 0u);
  EXPECT_EQ(entries_below(out_), 0u);
}

// Names no working copy may receive: refused before anything is made for
// them, whatever their siblings.
TEST_F(CloneTest, HostileNamesAreRefused) {
  for (std::string_view hostile : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                   std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(hostile));
    EXPECT_FALSE(clone::acceptable_node_name(hostile));
  }
  EXPECT_TRUE(clone::acceptable_node_name("..."));
  EXPECT_TRUE(clone::acceptable_node_name("a b"));

  // The name store holds what a peer's state gives it: each hostile name is
  // put there by hand, after a file that is written and a directory that is
  // made, beside one more file.
  for (std::string_view hostile : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                   std::string_view("../escape"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(hostile));
    stdfs::remove_all(out_);
    auto state = empty_state();
    add_file(state, 0, "later", "later");
    const std::uint32_t bad = add_file(state, 0, "placeholder", "through a hostile name");
    add_dir(state, 0, "first");
    set_raw_name(state, bad, hostile);
    // Refused by the clone, or by the state's cursor as a corrupt state:
    // either way the clone fails and nothing is made for it.
    auto summary = run_clone(state);
    ASSERT_FALSE(summary);
    const std::string text = summary.error().debug();
    EXPECT_TRUE(text.find(clone::BAD_NODE_NAME) != std::string::npos ||
                text.find("Corrupt revision state") != std::string::npos)
        << text;
    EXPECT_FALSE(stdfs::exists(out_ / "later"));
    EXPECT_FALSE(stdfs::exists(wc_.temp.path() / "escape"));
    EXPECT_EQ(entries_below(out_), 1u);  // "first"
  }
}

// A link planted where a directory of the tree goes: the clone writes
// nothing through it.
TEST_F(CloneTest, APlantedLinkIsNotFollowed) {
  auto state = empty_state();
  const std::uint32_t d = add_dir(state, 0, "dir");
  add_file(state, d, "payload", "written through the link");
  const stdfs::path outside = wc_.temp.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(out_);
  stdfs::create_directory_symlink(outside, out_ / "dir");
  auto summary = run_clone(state);
  EXPECT_EQ(entries_below(outside), 0u);
  if (summary) {
    EXPECT_FALSE(stdfs::is_symlink(out_ / "dir"));
    EXPECT_EQ(storage::testing::read_bytes(out_ / "dir" / "payload"), "written through the link");
  }
}

// A chain of directories deeper than a working-copy path can reach: walked on
// the explicit stack (or as one task per step) until the path no longer fits,
// then refused; a deeper chain ends at the same depth. A dry run, so that the
// kernel's own path limit does not end it first.
TEST_F(CloneTest, ADeepChainIsWalkedWithoutRecursion) {
  base::set_minimum_log_level(3);
  auto state = empty_state();
  std::uint32_t parent = 0;
  for (int depth = 0; depth < 100'000; ++depth) parent = add_dir(state, parent, "d");
  // Every step as a task of its own, and every step in place.
  for (std::uint64_t limit : {clone::DIRECTORY_TASK_LIMIT, std::uint64_t{0}}) {
    SCOPED_TRACE(limit);
    auto summary = run_clone(state, true, "", limit);
    ASSERT_FALSE(summary);
    EXPECT_NE(summary.error().display().find("Path too long"), std::string::npos) << summary.error().display();
    EXPECT_EQ(entries_below(out_), 0u);
  }
}

}  // namespace
}  // namespace kestrine::revision
