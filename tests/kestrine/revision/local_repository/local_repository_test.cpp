// Creating a repository on the local disk through the public headers, with
// real stores in temporary folders.
#include "kestrine/revision/local_repository/local_repository.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrine/base/time_ordered_id.h"
#include "kestrine/config/files.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::local_repository {
namespace {

using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::run;

// Builds a request that already holds the path's write token. `value()` throws when the token
// cannot be had, so a test stops here and not later in the creation. Requests copied from this one
// share its token, and the created context holds it too, so a second writer on the same path needs
// both let go first.
CreateLocalRepository request_at(const std::filesystem::path& path, bool in_memory) {
  CreateLocalRepository request;
  request.path = path;
  request.id = base::new_time_ordered_id();
  request.default_branch = keys::name_hash_id("main");
  request.config.identity = "artist@example.test";
  request.write_token = run(repository::lock_write_token(repository::acquire_write_token(path))).value();
  request.in_memory = in_memory;
  return request;
}

// Gives the raw bytes, not a printed form, because the `id` file is compared byte for byte with
// what `read_bytes` returns.
std::string bytes_of(const base::AddressContext& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

TEST(LocalRepository, CreatesTheLayoutTheDefaultBranchAndTheAnchor) {
  TempFolder folder;
  const auto path = folder.path() / "r";
  auto request = request_at(path, false);
  const auto token = request.write_token;
  auto created = run(create_local_repository(request));
  ASSERT_TRUE(created) << created.error().display();
  auto& context = **created;
  const auto dot = path / ".kestrine";
  EXPECT_EQ(read_bytes(dot / "id"), bytes_of(request.id));
  const std::string instance = read_bytes(dot / "instance");
  // The instance file is the bare 16 bytes of the id, with no text form, line end or header around
  // them.
  ASSERT_EQ(instance.size(), 16u);
  const base::InstanceId instance_id = context.instance_id();
  EXPECT_EQ(instance, std::string(instance_id.data.begin(), instance_id.data.end()));
  EXPECT_TRUE(std::filesystem::is_directory(dot / "immutable"));
  EXPECT_TRUE(std::filesystem::is_directory(dot / "mutable"));
  auto config = config::load_repository_config(dot / "config.toml");
  ASSERT_TRUE(config);
  // Loading the written file must give back an equal configuration, including the identity that
  // `request_at` set.
  EXPECT_EQ(*config, request.config);
  EXPECT_EQ(context.write_token(), token);
  EXPECT_TRUE(context.remote_error().holds<error_set::NoRemote>());

  // The request carries only the hash of "main", yet the stored record must hold the readable
  // name, and its creator comes from the configured identity. The look-up by name below checks the
  // opposite direction, from "main" back to the id.
  auto record = run(branch::get_branch_metadata(context, request.default_branch));
  ASSERT_TRUE(record);
  EXPECT_EQ(*branch::branch_name(*record), "main");
  EXPECT_EQ(*metadata::metadata_get_string(*record, "creator"), "artist@example.test");
  EXPECT_EQ(*run(branch::resolve_branch_name(context, "main")), request.default_branch);

  auto anchor = run(anchor::load_current_anchor(context));
  ASSERT_TRUE(anchor);
  // A new repository has a branch but no revision: the anchor names the default branch while its
  // hash is still the default one, and no staged state exists.
  EXPECT_EQ(anchor->hash, base::Hash{});
  EXPECT_EQ(anchor->context, request.default_branch);
  auto states = run(anchor::open_anchored_states(context));
  ASSERT_TRUE(states) << states.error().display();
  EXPECT_FALSE(states->staged);

  auto instances = run(anchor::list_instances(context));
  ASSERT_TRUE(instances);
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].id, context.instance_id());
}

TEST(LocalRepository, AnExistingDefaultBranchIsKept) {
  TempFolder folder;
  const auto path = folder.path() / "r";
  auto first_request = request_at(path, false);
  std::uint64_t created_at = 0;
  {
    // The context lives only inside this block. It holds the write token and the stores, so the
    // creation time is copied out before the block ends.
    auto first = run(create_local_repository(first_request));
    ASSERT_TRUE(first);
    created_at = *metadata::metadata_get_u64(*run(branch::get_branch_metadata(**first, first_request.default_branch)),
                                             "created");
  }
  first_request.write_token.reset();  // the first writer is done
  // Copied after the reset, so that `again` carries no token. Otherwise it would still hold the
  // old one while the new one is being acquired, since the right side of that assignment runs
  // first.
  auto again = first_request;
  // A different identity makes a rewrite visible: if the second creation stored the record again,
  // its creator would read "someone-else". The id is the same as before, so both requests mean the
  // same repository.
  again.config.identity = "someone-else";
  again.write_token = run(repository::lock_write_token(repository::acquire_write_token(path))).value();
  auto second = run(create_local_repository(again));
  ASSERT_TRUE(second) << second.error().display();
  auto record = run(branch::get_branch_metadata(**second, again.default_branch));
  ASSERT_TRUE(record);
  EXPECT_EQ(*metadata::metadata_get_string(*record, "creator"), "artist@example.test");
  // The creation time catches a rewrite that happened to keep the creator.
  EXPECT_EQ(*metadata::metadata_get_u64(*record, "created"), created_at);
}

// Only a default branch that is not there is created: one whose record
// cannot be read fails the creation and stays as it was.
TEST(LocalRepository, AnUnreadableDefaultBranchFailsTheCreation) {
  TempFolder folder;
  const auto path = folder.path() / "r";
  auto first_request = request_at(path, false);
  const base::Hash unreadable{{7}};  // names no stored record
  {
    auto first = run(create_local_repository(first_request));
    ASSERT_TRUE(first);
    // Points the branch's metadata entry at a hash with no record behind it. The entry exists but
    // cannot be followed, which is a different case from a branch that has no entry.
    ASSERT_TRUE(run(branch::store_mutable_value(**first, branch::BRANCH_METADATA, first_request.default_branch,
                                                unreadable)));
    // Flushed while the context is still open, so that the next creation meets the bad value even
    // when it reads the stores from disk.
    ASSERT_TRUE(run(repository::flush_stores(**first)));
  }
  first_request.write_token.reset();
  auto again = first_request;
  again.write_token = run(repository::lock_write_token(repository::acquire_write_token(path))).value();
  auto second = run(create_local_repository(again));
  ASSERT_FALSE(second);
  // A missing branch is the case in which creation makes one, so this failure must not be reported
  // as that kind.
  EXPECT_FALSE(second.error().holds<error_set::BranchNotFound>());
  EXPECT_NE(second.error().debug().find("Failed to create branch"), std::string::npos) << second.error().debug();
  // Nothing replaced the record: the next creation meets it again.
  again.write_token.reset();
  auto third = again;
  third.write_token = run(repository::lock_write_token(repository::acquire_write_token(path))).value();
  EXPECT_FALSE(run(create_local_repository(third)));
}

// A dot directory whose stores hold a branch head is a finished repository
// whatever became of its identity file: laying it out again would start a new
// history over its revisions, so the create is refused and changes nothing.
TEST(LocalRepository, StoresThatHoldRevisionsAreNeverLaidOutAgain) {
  TempFolder folder;
  const auto path = folder.path() / "r";
  auto first_request = request_at(path, false);
  const auto dot = path / ".kestrine";
  const base::Hash revision{{9, 9, 9}};
  {
    auto first = run(create_local_repository(first_request));
    ASSERT_TRUE(first) << first.error().display();
    // The baseline: the default branch and its record exist by now, but a branch without a head
    // does not count as holding revisions.
    EXPECT_FALSE(*run(dot_stores_hold_revisions(dot)));
    // Moves the head from none to `revision`. No revision is stored under that hash, so the check
    // below answers true because of the head alone, not because revision data can be read.
    ASSERT_TRUE(run(branch::set_branch_head(**first, first_request.default_branch, base::Hash{}, revision, false)));
    ASSERT_TRUE(run(repository::flush_stores(**first)));
  }
  first_request.write_token.reset();
  // `remove` returns false when there was no file, so this also shows that the creation had
  // written the identity.
  ASSERT_TRUE(std::filesystem::remove(dot / "id"));
  // The call gets only the folder, and the identity file is gone, so it has to find the head
  // without being told which repository id it belongs to.
  EXPECT_TRUE(*run(dot_stores_hold_revisions(dot)));

  auto again = first_request;
  // With a new id, a creation that went ahead would put a second repository into the same stores,
  // where the old head is not its own. The refusal has to come from the stores, not from comparing
  // ids.
  again.id = base::new_time_ordered_id();
  again.write_token = run(repository::lock_write_token(repository::acquire_write_token(path))).value();
  auto second = run(create_local_repository(again));
  ASSERT_FALSE(second) << "laid out again over a branch head";
  const auto* damaged = second.error().get_if<error_set::RepositoryDamaged>();
  ASSERT_NE(damaged, nullptr) << second.error().display();
  EXPECT_EQ(damaged->inner.file, (dot / "id").string());
  EXPECT_EQ(damaged->inner.damage, "missing");
  EXPECT_NE(second.error().display().find("lost its identity file " + (dot / "id").string()), std::string::npos);
  // The refused creation must not have written its own new id in place of the lost one.
  EXPECT_FALSE(std::filesystem::exists(dot / "id"));
  // The head is still there for the repository's own id.
  EXPECT_TRUE(*run(dot_stores_hold_revisions(dot)));
}

TEST(LocalRepository, InMemoryStoresAreRegisteredForALaterOpen) {
  TempFolder folder;
  const auto path = folder.path() / "r";
  auto request = request_at(path, true);
  auto created = run(create_local_repository(request));
  ASSERT_TRUE(created) << created.error().display();
  const auto dot = path / ".kestrine";
  EXPECT_EQ(read_bytes(dot / "id"), bytes_of(request.id));
  EXPECT_TRUE(std::filesystem::exists(dot / "instance"));
  EXPECT_TRUE(std::filesystem::exists(dot / "config.toml"));
  // Only the stores stay in memory: the identity, instance and configuration files are written as
  // usual, but neither store gets a folder.
  EXPECT_FALSE(std::filesystem::exists(dot / "mutable"));
  EXPECT_FALSE(std::filesystem::exists(dot / "immutable"));
  auto stores = find_open_stores(dot);
  ASSERT_TRUE(stores);
  // Compares the handles themselves: a later open has to get the very same stores, since new ones
  // would be empty and no folder exists to read from.
  EXPECT_EQ(stores->mutable_store, (*created)->mutable_store());
  EXPECT_EQ(stores->immutable, (*created)->immutable_store());
  // What the creation wrote lives in those stores.
  auto reopened = new_repository_context(LocalRepositoryParts{path, dot, request.id, (*created)->instance_id(),
                                                              *stores, true, nullptr, request.config});
  // With no store folders on disk, the anchor can only come from the registered stores, here read
  // through a second context built from its parts.
  EXPECT_EQ(run(anchor::load_current_anchor(*reopened))->context, request.default_branch);
}

TEST(LocalRepository, Refusals) {
  TempFolder folder;
  write_bytes(folder.path() / "file", "x");
  // The parent of the repository folder is a plain file, so no directory can be made below it.
  // Taking the write token in `request_at` still succeeds, which leaves the failure to the
  // creation, and its message names the dot directory, not the repository root.
  auto below_file = run(create_local_repository(request_at(folder.path() / "file" / "r", false)));
  ASSERT_FALSE(below_file);
  EXPECT_NE(below_file.error().display().find("Failed to create repository, unable to create directory " +
                                              (folder.path() / "file" / "r" / ".kestrine").string()),
            std::string::npos);

  auto shared = request_at(folder.path() / "s", false);
  shared.config.shared_store_to_use = config::SharedStoreToUseConfig{true, std::nullopt};
  // A shared store belongs to a remote: without one there is none to use.
  auto refused = run(create_local_repository(shared));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("no remote url"), std::string::npos) << refused.error().display();

  auto swfs = request_at(folder.path() / "v", false);
  swfs.config.vfs = config::VfsConfig{config::VfsType::Swfs};
  auto mounted = run(create_local_repository(swfs));
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().display(), "Attempting to create an SWFS instance outside the service");
  // This refusal comes before anything is laid out: no dot directory exists, nor a store folder
  // directly under the root.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "v" / ".kestrine"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "v" / "immutable"));
}

}  // namespace
}  // namespace kestrine::revision::local_repository
