/*
 * Takes SecretStore through first start, writes, failures and reopening. The credential back ends
 * and the session authority are in-memory fakes, while the marker and snapshot are real files in a
 * temporary folder. The fixture owns the state behind the fakes, so a second open() finds the key
 * and files the first one left, as a restarted program would. Tests alter that state or the files
 * between two opens, then look at the store, the optional recovery note beside it, the files and
 * the calls the authority recorded.
 */
#include "src/secret_store/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/credential_store/credential_store.h"

namespace vellumo::secret_store {
namespace {

namespace fs = std::filesystem;
using platform::credential_store::CredentialBackend;
using platform::credential_store::CredentialError;
using platform::credential_store::CredentialStore;
using platform::credential_store::CredentialTarget;

// A back end whose content and failures the test sets.
class FakeBackend final : public CredentialBackend {
 public:
  // Held by the fixture and the back end together: the back end is moved into the store and goes
  // away with it, while the secret must still be there for the next open().
  struct Shared {
    std::optional<std::string> secret;
    // A failed read means the back end could not be asked, which differs from an empty secret,
    // where it answered that it has none. The store treats the two differently when a snapshot
    // exists.
    bool fail_read = false;
    bool fail_write = false;
    // Counts successful writes only; a refused write returns before it touches the secret or this
    // number.
    int writes = 0;
  };
  FakeBackend(std::string name, std::shared_ptr<Shared> shared) : name_(std::move(name)), shared_(std::move(shared)) {}
  std::string_view name() const override { return name_; }
  std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget&) override {
    if (shared_->fail_read) return std::unexpected(CredentialError{"The name is not activatable"});
    return shared_->secret;
  }
  std::expected<void, CredentialError> write(const CredentialTarget&, std::string_view secret) override {
    if (shared_->fail_write) return std::unexpected(CredentialError{"write refused"});
    shared_->secret = std::string(secret);
    ++shared_->writes;
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

// Records the calls the store makes to the authority.
class RecordingAuthority final : public SessionAuthority {
 public:
  void set_session_identity(std::optional<SessionIdentity> identity) override { initial = std::move(identity); }
  // The new epoch is only proposed here. It takes effect in finish_identity_change when that
  // reports success, so a failed change leaves both epoch and identity as they were.
  PendingIdentityChange begin_identity_change(std::optional<SessionIdentity> identity) override {
    ++begun;
    return {std::move(identity), epoch + 1};
  }
  std::optional<std::uint64_t> finish_identity_change(PendingIdentityChange pending, bool succeeded) override {
    finished.push_back(succeeded);
    if (!succeeded) return std::nullopt;
    epoch = pending.epoch;
    current = pending.identity;
    return epoch;
  }
  // Kept apart from current, so a test can tell the identity handed over while opening from one
  // set by a later change.
  std::optional<SessionIdentity> initial;
  std::optional<SessionIdentity> current;
  std::uint64_t epoch = 0;
  int begun = 0;
  std::vector<bool> finished;
};

// Tokens of the form "sub/session" carry an identity; anything else none.
std::optional<SessionIdentity> test_identity(std::string_view token) {
  // Splits at the first slash: "alice/s1" gives alice and s1, and further slashes would stay in
  // the session part.
  auto slash = token.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return SessionIdentity{std::string(token.substr(0, slash)), std::string(token.substr(slash + 1))};
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() / ("secret-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the path is set; the folder does not exist yet, so the first open() has to create it.
    data_ = root_ / "data";
    keyring_ = std::make_shared<FakeBackend::Shared>();
    file_ = std::make_shared<FakeBackend::Shared>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Acts as one program start. It can be called repeatedly in a test, but the earlier store should
  // be gone first where the test is about a restart, hence the inner blocks.
  std::expected<SecretStore::Opened, SecretStoreError> open() {
    std::vector<std::unique_ptr<CredentialBackend>> backends;
    // The order matters: the keyring is offered the key first, and the file back end gets it when
    // the keyring refuses.
    backends.push_back(std::make_unique<FakeBackend>("keyring", keyring_));
    backends.push_back(std::make_unique<FakeBackend>("file", file_));
    SecretStoreOptions options;
    options.credentials = std::make_unique<CredentialStore>(std::move(backends), data_ / kMarkerFileName,
                                                            data_ / kSnapshotFileName);
    // Each open() gets a fresh authority, so authority_ shows only what the latest store did and
    // its epoch starts from 0 again.
    authority_ = std::make_shared<RecordingAuthority>();
    options.authority = authority_;
    options.identity_of_token = test_identity;
    return SecretStore::open(data_, std::move(options));
  }

  fs::path root_, data_;
  std::shared_ptr<FakeBackend::Shared> keyring_, file_;
  std::shared_ptr<RecordingAuthority> authority_;
};

TEST_F(SecretStoreTest, FirstStartCreatesKeyAndNoSnapshotUntilFirstWrite) {
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->second);
  ASSERT_TRUE(keyring_->secret);
  EXPECT_EQ(keyring_->secret->size(), 32u);
  // Opening stores the key and the marker but no snapshot; that file first appears with the first
  // set().
  EXPECT_FALSE(fs::exists(data_ / kSnapshotFileName));
  EXPECT_EQ(read_file(data_ / kMarkerFileName), "keyring\n");

  auto& store = *opened->first;
  ASSERT_TRUE(store.set("blender_path", "/opt/blender"));
  EXPECT_TRUE(fs::exists(data_ / kSnapshotFileName));
  // The value must not be readable in the file, which shows that it is not stored as plain text.
  EXPECT_EQ(read_file(data_ / kSnapshotFileName).find("/opt/blender"), std::string::npos);
}

TEST_F(SecretStoreTest, SecretsSurviveReopenAndSessionIdentityReachesAuthority) {
  {
    auto opened = open();
    ASSERT_TRUE(opened);
    // The token is trimmed before its identity is taken; otherwise the blanks and the newline
    // would end up in the subject and session, and the comparison with alice and s1 would fail.
    auto epoch = opened->first->set_many({{"session_token", " alice/s1 \n"}, {"refresh_token", "r1"}});
    ASSERT_TRUE(epoch);
    // The fake starts at epoch 0 and proposes 0 + 1, so the first successful change returns 1.
    EXPECT_EQ(*epoch, std::optional<std::uint64_t>(1));
    EXPECT_EQ(authority_->current, (SessionIdentity{"alice", "s1"}));
  }
  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->second);
  EXPECT_EQ(authority_->initial, (SessionIdentity{"alice", "s1"}));
  auto value = opened->first->get_string("refresh_token");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<std::string>("r1"));
  EXPECT_EQ(opened->first->reader()("missing"), std::nullopt);
}

TEST_F(SecretStoreTest, ShortKeyAndExistingSnapshotGiveOneCombinedNote) {
  {
    auto opened = open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->first->set("a", "b"));
  }
  // A key of the wrong length is replaced, and the snapshot written under the old key cannot be
  // read with the new one. Both events must arrive in one note, under the code of the key problem.
  keyring_->secret = std::string(16, 'k');
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->second);
  EXPECT_EQ(opened->second->code, "master_key_corrupt");
  // rfind with position 0 compares only at the start, so this is a prefix check; the rest of the
  // message varies.
  EXPECT_EQ(opened->second->message.rfind("keychain master key had 16 bytes (expected 32); regenerated; ", 0), 0u)
      << opened->second->message;
  EXPECT_NE(opened->second->message.find("; snapshot moved to "), std::string::npos);
  EXPECT_EQ(keyring_->secret->size(), 32u);
  EXPECT_FALSE(fs::exists(data_ / kSnapshotFileName));
  int quarantined = 0;
  for (const auto& entry : fs::directory_iterator(data_)) {
    if (entry.path().filename().string().rfind("secrets.vezivuzare.corrupt.", 0) == 0) ++quarantined;
  }
  EXPECT_EQ(quarantined, 1);
  auto value = opened->first->get_string("a");
  ASSERT_TRUE(value);
  // The outer result is a success and the inner optional is empty: after the quarantine the store
  // works but starts without secrets.
  EXPECT_FALSE(*value);
}

TEST_F(SecretStoreTest, SnapshotThatIsNotASnapshotIsQuarantined) {
  fs::create_directories(data_);
  { std::ofstream(data_ / kSnapshotFileName); }
  // The key has the right length, so the empty snapshot file is the only thing wrong, and the key
  // must come through unchanged.
  keyring_->secret = std::string(32, 'k');
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->second);
  EXPECT_EQ(opened->second->code, "snapshot_undecryptable");
  EXPECT_EQ(*keyring_->secret, std::string(32, 'k'));
}

TEST_F(SecretStoreTest, NoKeyIsGeneratedWhileASnapshotExistsAndABackEndCannotBeAsked) {
  {
    auto opened = open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->first->set("a", "b"));
  }
  const auto key = *keyring_->secret;
  const auto snapshot = read_file(data_ / kSnapshotFileName);
  // The keyring still holds the key but cannot be asked, and the file back end has none.
  // Generating a new key now would make the existing snapshot unreadable for good, so opening has
  // to fail and leave both key and snapshot alone.
  keyring_->fail_read = true;
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SecretStoreError::Kind::keyring);
  EXPECT_EQ(opened.error().text().rfind("keyring error: ", 0), 0u);
  EXPECT_EQ(secret_store_unavailable_message(opened.error()),
            "Vezivuzare is unavailable (master-key prompt cancelled). Restart Vellumo and accept the keyring prompt.");
  EXPECT_EQ(*keyring_->secret, key);
  EXPECT_EQ(read_file(data_ / kSnapshotFileName), snapshot);
}

TEST_F(SecretStoreTest, KeyInTheOtherBackEndIsFoundBeforeAnyKeyIsGenerated) {
  {
    keyring_->fail_write = true;  // the keyring refuses: the key goes to the file
    auto opened = open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->first->set("a", "b"));
  }
  ASSERT_TRUE(file_->secret);
  EXPECT_EQ(read_file(data_ / kMarkerFileName), "file\n");
  keyring_->fail_write = false;
  fs::remove(data_ / kMarkerFileName);  // even without the marker both are asked
  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->second);
  EXPECT_EQ(*opened->first->get_string("a"), std::optional<std::string>("b"));
  // One write in total, from the first open: the second open used the key it found and neither
  // stored it again nor copied it to the keyring.
  EXPECT_EQ(file_->writes, 1);
  EXPECT_FALSE(keyring_->secret);
}

TEST_F(SecretStoreTest, SetManyIfSameSessionWritesOnlyForTheSameSession) {
  auto opened = open();
  ASSERT_TRUE(opened);
  auto& store = *opened->first;
  struct Case {
    const char* stored;  // nullptr: nothing stored
    std::vector<std::pair<std::string, std::string>> entries;
    bool writes;
  };
  // Writing needs a session token among the entries whose identity equals that of the stored one.
  // Two opaque tokens both have no identity and so count as equal, which is why opaque-a may be
  // replaced by opaque-b but not by alice/s1.
  const std::vector<Case> cases = {
      {nullptr, {{"session_token", "alice/s1"}}, false},
      {"alice/s1", {{"refresh_token", "r2"}}, false},
      {"alice/s1", {{"session_token", "alice/s2"}, {"refresh_token", "r2"}}, false},
      {"alice/s1", {{"session_token", "alice/s1"}, {"refresh_token", "r2"}}, true},
      {"opaque-a", {{"session_token", "opaque-b"}, {"refresh_token", "r2"}}, true},
      {"opaque-a", {{"session_token", "alice/s1"}}, false},
  };
  for (const auto& c : cases) {
    // Clears what the previous row stored. For the first row nothing is there yet, and deleting
    // missing names still succeeds.
    ASSERT_TRUE(store.delete_many({"session_token", "refresh_token"}));
    if (c.stored) {
      ASSERT_TRUE(store.set("session_token", c.stored));
    }
    // In the first row no snapshot has been written yet, so a missing file counts as empty
    // content.
    const auto before = fs::exists(store.snapshot_path()) ? read_file(store.snapshot_path()) : "";
    auto result = store.set_many_if_same_session(c.entries);
    ASSERT_TRUE(result);
    // Declining to write is not an error: the result succeeds and holds an empty optional.
    EXPECT_EQ(result->has_value(), c.writes) << (c.stored ? c.stored : "-");
    const auto after = fs::exists(store.snapshot_path()) ? read_file(store.snapshot_path()) : "";
    EXPECT_EQ(before != after, c.writes) << (c.stored ? c.stored : "-");
  }
}

TEST_F(SecretStoreTest, DeletingMissingNamesFinishesTheIdentityChangeWithoutWriting) {
  auto opened = open();
  ASSERT_TRUE(opened);
  auto& store = *opened->first;
  ASSERT_TRUE(store.set("other", "x"));
  const auto before = read_file(store.snapshot_path());
  auto epoch = store.delete_many({"session_token", "refresh_token"});
  ASSERT_TRUE(epoch);
  // The session names alone start an identity change, even if nothing is stored under them. It
  // must be finished and its epoch returned, although the file stays the same byte for byte.
  EXPECT_TRUE(epoch->has_value());
  EXPECT_EQ(read_file(store.snapshot_path()), before);
  auto none = store.delete_many({"nothing"});
  ASSERT_TRUE(none);
  // A name unrelated to the session starts no identity change, so there is no epoch to return.
  EXPECT_FALSE(none->has_value());
}

TEST_F(SecretStoreTest, FailedWriteLeavesFileAndMemoryAndFinishesChangeAsFailed) {
  auto opened = open();
  ASSERT_TRUE(opened);
  auto& store = *opened->first;
  ASSERT_TRUE(store.set("session_token", "alice/s1"));
  // A non-empty folder where the snapshot was: the final rename cannot replace it.
  fs::remove(store.snapshot_path());
  fs::create_directory(store.snapshot_path());
  fs::create_directory(store.snapshot_path() / "keep");
  auto result = store.set_many({{"session_token", "bob/s9"}, {"refresh_token", "r"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("vezivuzare error: ", 0), 0u);
  // Calling back() on an empty vector is undefined, so the test stops here if no change was
  // finished.
  ASSERT_FALSE(authority_->finished.empty());
  EXPECT_FALSE(authority_->finished.back());
  // Memory must follow the file: the old token is still served and the new refresh token never
  // appears, since the write that would have stored them failed.
  EXPECT_EQ(*store.get_string("session_token"), std::optional<std::string>("alice/s1"));
  EXPECT_EQ(*store.get_string("refresh_token"), std::nullopt);
}

TEST(SecretStoreStateTest, RequireOnAFailedStateReturnsTheMessageUnchanged) {
  // Built from a string, the state stands for a failed start, and the string is already the full
  // text for the user.
  SecretStoreState state(std::string("Secure storage failed to initialize: io error: x. Restart Vellumo."));
  auto store = require_secret_store(state);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "Secure storage failed to initialize: io error: x. Restart Vellumo.");
  // An io error is wrapped into the general text with its own prefix, so "denied" becomes "io
  // error: denied"; the keyring kind has a fixed text of its own.
  EXPECT_EQ(secret_store_unavailable_message({SecretStoreError::Kind::io, "denied"}),
            "Secure storage failed to initialize: io error: denied. Restart Vellumo.");
}

// What a write killed between creating and renaming its temporary file leaves: a complete older
// snapshot under the temporary name.
fs::path leave_unfinished_write(const fs::path& data, std::string_view hex) {
  // The form is a dot, the snapshot's name, a dot, 32 lowercase hex digits and .tmp. The copy
  // needs a snapshot to exist, so call this after a first write.
  const fs::path leftover = data / ("." + std::string(kSnapshotFileName) + "." + std::string(hex) + ".tmp");
  fs::copy_file(data / kSnapshotFileName, leftover);
  return leftover;
}

TEST_F(SecretStoreTest, OpeningRemovesTheFilesOfUnfinishedWrites) {
  fs::path leftover, second;
  {
    auto opened = open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->first->set("session_token", "alice/s1"));
    leftover = leave_unfinished_write(data_, "0123456789abcdef0123456789abcdef");
    second = leave_unfinished_write(data_, "ffffffffffffffffffffffffffffffff");
  }
  // Names that only look alike, and a folder of the same form, are not the store's.
  const fs::path other_hex = data_ / ("." + std::string(kSnapshotFileName) + ".0123456789ABCDEF0123456789abcdef.tmp");
  // Each of the three decoys misses by one property: an uppercase digit, 4 digits instead of 32,
  // and below a perfectly fitting name that belongs to a folder.
  const fs::path short_hex = data_ / ("." + std::string(kSnapshotFileName) + ".0123.tmp");
  const fs::path folder = data_ / ("." + std::string(kSnapshotFileName) + ".00000000000000000000000000000000.tmp");
  std::ofstream(other_hex) << "x";
  std::ofstream(short_hex) << "x";
  fs::create_directory(folder);

  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(other_hex));
  EXPECT_TRUE(fs::exists(short_hex));
  EXPECT_TRUE(fs::exists(folder));
  // The leftovers are complete snapshots, so this also shows that the clean-up spared the real
  // file.
  EXPECT_EQ(*opened->first->get_string("session_token"), std::optional<std::string>("alice/s1"));
  // The store's own writes leave nothing behind.
  ASSERT_TRUE(opened->first->set("session_token", "alice/s2"));
  // The return value is the number of files removed. The three decoys are still in the folder and
  // must not be counted.
  EXPECT_EQ(opened->first->remove_write_leftovers(), 0u);
  leave_unfinished_write(data_, "abababababababababababababababab");
  EXPECT_EQ(opened->first->remove_write_leftovers(), 1u);
}

}  // namespace
}  // namespace vellumo::secret_store
