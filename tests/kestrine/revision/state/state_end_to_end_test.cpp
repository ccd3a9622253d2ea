// End to end through the public headers over the real local stores: a tree of
// 1,500 files in 20 folders (several node blocks, some 1,000-byte names) with
// revision metadata, file metadata and a link into a second repository is
// written, then a second process opens it and looks up every path in another
// letter case.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/storage/temp_folder.h"

// Two tests cooperate across a process boundary: the first writes a state and runs this same test
// binary again, filtered to the second, which reads it back. Only the store folder and the root
// hash pass between them, as environment variables. Everything else the reader expects is
// recomputed from planned_tree() and the fixed ids 1 (main) and 2 (linked), so both sides must
// keep using the same values. The child's exit code carries the verdict back to the writer.
extern char** environ;

namespace kestrine::revision {
namespace {

using testing::FolderRepository;

constexpr const char* FOLDER_VARIABLE = "KESTRINE_STATE_E2E_FOLDER";
constexpr const char* ADDRESS_VARIABLE = "KESTRINE_STATE_E2E_ADDRESS";

base::AddressContext id_of(std::uint8_t n) {
  base::AddressContext id;
  id.bytes.fill(n);
  return id;
}

struct PlannedFile {
  std::string folder;
  std::string name;
  std::uint64_t size;
};

// The same tree in both processes.
std::vector<PlannedFile> planned_tree() {
  std::vector<PlannedFile> files;
  for (int i = 0; i < 1500; ++i) {
    // Each folder gets 75 files. Multiples of 10 land only in Folder-0 and Folder-10, so those two
    // hold all 150 long names and nothing else.
    const std::string folder = "Folder-" + std::to_string(i % 20);
    std::string name = "File_" + std::to_string(i) + ".Bin";
    // Pads to exactly 1,000 bytes: "File_0.Bin" has 10, so 990 are added after the extension.
    if (i % 10 == 0) name += std::string(1000 - name.size(), 'n');
    files.push_back({folder, name, static_cast<std::uint64_t>(i) * 7});
  }
  return files;
}

std::string swap_case(std::string text) {
  for (char& c : text) {
    // isupper and its relatives are undefined for negative values, which a plain char may hold.
    // Digits and punctuation come back unchanged: "File_7.Bin" becomes "fILE_7.bIN".
    const unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return text;
}

// Unwraps a result or throws, and googletest turns the exception into a failed test. In the reader
// that means a nonzero exit code, which the writer sees.
template <class T>
T ok(std::expected<T, error_set::LibraryErrorKind> result) {
  if (!result) throw std::runtime_error(result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

node::Node record_of(std::string_view name, std::uint16_t flags, std::uint64_t size) {
  node::Node record;
  record.flags = flags;
  record.name_hash = fsutil::folded_name_hash(name);
  record.size = size;
  // Keeps only the low byte of the size: File_40 has size 280, so the byte is 24.
  record.address.hash.bytes[0] = static_cast<std::uint8_t>(size);
  return record;
}

// Returns the child's exit code, or -1 if it can't be spawned, can't be waited for or dies from a
// signal.
int run_reader_process(const std::filesystem::path& folder, const base::Hash& address) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=StateEndToEnd.ReaderProcess"};
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back(std::string(FOLDER_VARIABLE) + "=" + folder.string());
  env_storage.push_back(std::string(ADDRESS_VARIABLE) + "=" + base::fmt_hash(address));
  std::vector<char*> argv, envp;
  // Pointers are taken only once both string vectors are complete, since a later push_back could
  // move the strings and leave them dangling. Both arrays must end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateEndToEnd, WrittenTreeIsReadByASecondProcess) {
  storage::testing::TempFolder temp;
  base::Hash address;
  {
    auto repository = FolderRepository::open(temp.path());
    auto context = repository->root_context(id_of(1));
    auto linked_context = repository->root_context(id_of(2));

    // The linked repository's state: one file.
    auto linked = ok(run_coro(state::read_state_data(*linked_context, base::Hash{})));
    ok(run_coro(state::add_child_node(*linked, 0, "inner.txt", record_of("inner.txt", node::flags::File, 99))));
    // Serialized first because the link node and its entry both need this hash.
    const base::Hash linked_address = ok(run_coro(state::serialize_state(linked)));

    auto tree = ok(run_coro(state::read_state_data(*context, base::Hash{})));
    std::map<std::string, std::uint32_t> folders;
    for (const PlannedFile& file : planned_tree()) {
      // A folder is added when its first file appears; later files reuse its node id as their
      // parent.
      auto found = folders.find(file.folder);
      if (found == folders.end()) {
        found = folders.emplace(file.folder, ok(run_coro(state::add_child_node(
                                                 *tree, 0, file.folder, record_of(file.folder, 0, 0)))))
                    .first;
      }
      const std::uint32_t id = ok(run_coro(
          state::add_child_node(*tree, found->second, file.name, record_of(file.name, node::flags::File, file.size))));
      node::NodeFileMetadata entry{};
      entry[0] = static_cast<std::uint8_t>(file.size);
      ok(run_coro(state::set_file_metadata(*tree, id, entry)));
    }
    node::Node link = record_of("Linked", node::flags::Link, 0);
    link.address.hash = linked_address;
    link.address.context = id_of(2);
    const std::uint32_t link_id = ok(run_coro(state::add_child_node(*tree, 0, "Linked", link)));
    state::LinkEntry entry;
    entry.id = id_of(2);
    // The entry refers to the link by node id, so the node has to be added before it.
    entry.local_node = link_id;
    entry.signature = linked_address;
    ok(run_coro(state::upsert_link_entry(*tree, entry)));

    metadata::MetadataBlob blob = metadata::new_metadata();
    ASSERT_TRUE(metadata::metadata_set_bytes(blob, metadata::KEY_MESSAGE, "end to end"));
    // The blob's address must be set before serialize_state, because the reader finds the metadata
    // through the state header.
    tree->set_metadata_address(ok(run_coro(state::write_metadata(*context, blob))));
    address = ok(run_coro(state::serialize_state(tree)));
    // Guards the premise of the test: a tree fitting in fewer blocks would not exercise lookups
    // across them.
    EXPECT_GE(ok(run_coro(tree->read_tree())).node_block_count, 3u);
  }
  EXPECT_EQ(run_reader_process(temp.path(), address), 0);
}

TEST(StateEndToEnd, ReaderProcess) {
  const char* folder = std::getenv(FOLDER_VARIABLE);
  const char* address_text = std::getenv(ADDRESS_VARIABLE);
  // An ordinary run of the whole binary has neither variable set and skips here.
  if (folder == nullptr || address_text == nullptr) GTEST_SKIP() << "run by WrittenTreeIsReadByASecondProcess";
  auto repository = FolderRepository::open(folder);
  auto context = repository->root_context(id_of(1));
  const base::Hash address = base::hash_from_hex(address_text).value();
  auto tree = ok(run_coro(state::read_state_data(*context, address)));

  auto blob = ok(run_coro(state::read_metadata(*context, tree->header().metadata)));
  EXPECT_EQ(metadata::metadata_get_string(blob, metadata::KEY_MESSAGE).value(), "end to end");

  for (const PlannedFile& file : planned_tree()) {
    const std::string path = swap_case(file.folder + "/" + file.name);
    // Not unwrapped with ok(), so that a failed lookup reports which path was missed.
    auto id = run_coro(state::lookup_node(*tree, 0, paths::path_from_str(path)));
    ASSERT_TRUE(id) << path;
    const node::Node record = ok(run_coro(state::get_node(*tree, *id)));
    EXPECT_EQ(record.size, file.size);
    // The rebuilt path must have the stored spelling, not the swapped case used for the lookup.
    EXPECT_EQ(ok(run_coro(state::build_node_path(*tree, *id, 0)))->text(), file.folder + "/" + file.name);
    EXPECT_EQ(ok(run_coro(state::file_metadata(*tree, *id)))[0], static_cast<std::uint8_t>(file.size));
  }
  const std::uint32_t link_id = ok(run_coro(state::lookup_node(*tree, 0, paths::path_from_str("LINKED"))));
  auto entry = ok(run_coro(state::find_link_entry(*tree, id_of(2), link_id)));
  ASSERT_TRUE(entry);
  auto resolved = ok(run_coro(state::resolve_path(tree, context, 0, paths::path_from_str("linked/INNER.TXT"))));
  EXPECT_EQ(resolved.repository, id_of(2));
  // Crossing the link must land in the state whose hash the writer stored as the signature.
  EXPECT_EQ(resolved.state, entry->signature);
  // 99 is the size of the inner file; the link's own record has size 0.
  EXPECT_EQ(ok(run_coro(state::get_node_by_path(tree, context, paths::path_from_str("Linked/inner.txt")))).size, 99u);
  // Listing the link node yields the children of the linked state's root.
  const auto through_link = ok(run_coro(state::list_child_name_hashes(tree, context, link_id)));
  ASSERT_EQ(through_link.size(), 1u);
  EXPECT_EQ(through_link[0].name_hash, fsutil::folded_name_hash("inner.txt"));
}

}  // namespace
}  // namespace kestrine::revision
