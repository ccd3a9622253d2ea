/*
 * Checks where the token store's encryption key comes from and what happens when a place fails.
 * Loading asks the secure store, then a plain fallback file, and otherwise makes a new key; a new
 * key also empties the token map, on disk and in memory. A fake secure store and replaceable file
 * writers produce the failures, and the tests then look at the files, the state and the log. Once
 * loaded, the key stays in the state's slot, so a test that needs a fresh load builds a new state.
 * Further tests race several states over one folder and check the lock files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrine/credential/key_store.h"
#include "tests/kestrine/credential/harness.h"

namespace kestrine::credential {
namespace {

using namespace testing;
using credential_store::CredentialError;
using credential_store::CredentialTarget;
using ::testing::StartsWith;

// A credential store held in memory, with the failures a real one shows.
struct FakeSecureStore : credential_store::CredentialBackend {
  // What a read gives: no entry, the bytes in `stored`, a returned error, or a thrown exception in
  // place of a result.
  enum class Read { None, Bytes, AccessError, Panic };
  Read read_outcome = Read::None;
  std::string stored;
  bool refuse_write = false;
  int reads = 0;
  int writes = 0;
  // Reads and writes both add to this list, so one check can cover the names used for either.
  std::vector<CredentialTarget> targets;

  std::string_view name() const override { return "fake"; }
  std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget& target) override {
    // Counted before the outcome is chosen, so failed reads count too.
    ++reads;
    targets.push_back(target);
    switch (read_outcome) {
      case Read::None: return std::optional<std::string>{};
      case Read::Bytes: return std::optional<std::string>{stored};
      case Read::AccessError: return std::unexpected(CredentialError{"access denied"});
      // Throwing tests another path than AccessError: the loader has to turn the exception into an
      // error of its own.
      case Read::Panic: throw std::runtime_error("keyring job died");
    }
    return std::optional<std::string>{};
  }
  std::expected<void, CredentialError> write(const CredentialTarget& target, std::string_view secret) override {
    ++writes;
    targets.push_back(target);
    // A refused write is counted but leaves the stored bytes and the read outcome as they were.
    if (refuse_write) return std::unexpected(CredentialError{"write refused"});
    stored = std::string(secret);
    // From here on reads find the new secret, as they would in a real store.
    read_outcome = Read::Bytes;
    return {};
  }
};

// Set the variables, the files and the replacer first, then call make_state, which copies them
// into the options. Later changes to those members do not reach the state, but `secure` is shared,
// so its outcomes can still be changed between loads.
struct Fixture {
  // Declared first and so destroyed last: the folder outlives the state that works in it.
  TempFolder temp;
  std::shared_ptr<FakeSecureStore> secure = std::make_shared<FakeSecureStore>();
  std::map<std::string, std::string> variables;
  std::unique_ptr<TokenStoreState> state;
  FileReplacer replacer = driver_file_replacer();

  fs::path fallback() const { return temp.path / "sec-tokenstore_encryption_key"; }
  fs::path map_file() const { return temp.path / "tokenstore.toml"; }
  // Replaces any earlier state, so a reference from a previous call is dead afterwards. The auth
  // path is overwritten with the temporary folder, whatever the test has set.
  TokenStoreState& make_state() {
    variables["KESTRINE_AUTH_PATH"] = temp.path.string();
    TokenStoreOptions options;
    options.environment = environment_of(variables);
    options.secure_backend = [secure = secure](const Environment&)
        -> std::expected<std::shared_ptr<credential_store::CredentialBackend>, CredentialError> { return secure; };
    options.replace_file = replacer;
    state = std::make_unique<TokenStoreState>(std::move(options));
    return *state;
  }
};

// Holds one remote, so that an emptied map, written as `remotes = []`, can be told from an
// untouched one.
const std::string OLD_MAP = "[[remotes]]\nremote = \"r\"\ntoken = []\n";
const std::string KEY_A(32, 'a');
const std::string KEY_B(32, 'b');

// The place the returned key came from, or Error when loading must fail.
enum class Source { SecureStore, Fallback, New, Error };
// Where a newly made key was stored. Rows that find a key or fail use Nowhere.
enum class Place { Nowhere, SecureStore, Fallback };

struct KeyRow {
  const char* name;
  FakeSecureStore::Read entry;
  std::string entry_bytes;
  bool refuse_write;
  std::optional<std::string> fallback_file;
  // Value of KESTRINE_AUTH_STORE; when empty, the variable is not set at all.
  std::optional<std::string> auth_store;
  Source source;
  Place new_key_place;
  const char* error;  // the failure's display text (Source::Error)
  // True only where the secure store refused the write, which switches the state itself over to
  // the fallback.
  bool flag;          // fallback forced afterwards
};

std::vector<KeyRow> key_rows() {
  using R = FakeSecureStore::Read;
  // An entry of the wrong length leads to a new key even if the fallback holds a good one, while a
  // missing entry or an access error does look at the fallback. When the read fails and there is
  // no fallback, loading fails too and does not make a key, since that would reset the tokens
  // although the old key may still exist. A fallback file of the wrong length counts as none.
  return {
      {"first use", R::None, "", false, std::nullopt, std::nullopt, Source::New, Place::SecureStore, "", false},
      {"entry of 32 bytes", R::Bytes, KEY_A, false, KEY_B, std::nullopt, Source::SecureStore, Place::Nowhere, "",
       false},
      {"entry of 16 bytes, fallback not read", R::Bytes, std::string(16, 'c'), false, KEY_B, std::nullopt,
       Source::New, Place::SecureStore, "", false},
      {"access error, no fallback", R::AccessError, "", false, std::nullopt, std::nullopt, Source::Error,
       Place::Nowhere, "Failed to load secret from secure storage: access denied", false},
      {"access error, fallback of 32", R::AccessError, "", false, KEY_B, std::nullopt, Source::Fallback,
       Place::Nowhere, "", false},
      {"job panics, no fallback", R::Panic, "", false, std::nullopt, std::nullopt, Source::Error, Place::Nowhere,
       "Secure store read task failed", false},
      {"no entry, fallback of 32", R::None, "", false, KEY_B, std::nullopt, Source::Fallback, Place::Nowhere, "",
       false},
      {"no entry, fallback of 33", R::None, "", false, std::string(33, 'd'), std::nullopt, Source::New,
       Place::SecureStore, "", false},
      {"write refused", R::None, "", true, std::nullopt, std::nullopt, Source::New, Place::Fallback, "", true},
      {"forced fallback, none", R::Bytes, KEY_A, false, std::nullopt, "fallback", Source::New, Place::Fallback, "",
       false},
      {"forced fallback, 32", R::Bytes, KEY_A, false, KEY_B, "fallback", Source::Fallback, Place::Nowhere, "",
       false},
      {"forced fallback, 33", R::None, "", false, std::string(33, 'd'), "fallback", Source::New, Place::Fallback, "",
       false},
      {"other letter case keeps the store", R::Bytes, KEY_A, false, KEY_B, "Fallback", Source::SecureStore,
       Place::Nowhere, "", false},
  };
}

TEST(KeyLoading, RowsOfStoredPlaces) {
  for (const auto& row : key_rows()) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.secure->read_outcome = row.entry;
    f.secure->stored = row.entry_bytes;
    f.secure->refuse_write = row.refuse_write;
    if (row.fallback_file) write_file(f.fallback(), *row.fallback_file);
    if (row.auth_store) f.variables["KESTRINE_AUTH_STORE"] = *row.auth_store;
    write_file(f.map_file(), OLD_MAP);
    auto& state = f.make_state();
    // The map is placed in memory as well as on disk, because a reset has to empty both.
    state.map = TokenMap{{RemoteIdentity{"r", {}}}};
    LogRecorder logs;

    auto key = run(load_tokenstore_key(state));

    // Just the exact text `fallback` turns the secure store off; `Fallback` does not.
    const bool secure_used = !(row.auth_store && *row.auth_store == "fallback");
    EXPECT_EQ(f.secure->reads > 0, secure_used);
    EXPECT_EQ(state.fallback_forced.load(), row.flag);
    // A refused write has the same effect as the variable, though it is kept in the state and not
    // in the environment.
    EXPECT_EQ(use_secure_storage(state), secure_used && !row.flag);
    const bool reset = row.source == Source::New;
    EXPECT_EQ(read_file(f.map_file()), reset ? "remotes = []\n" : OLD_MAP);
    const std::optional<TokenMap> expected_map =
        reset ? TokenMap{} : TokenMap{{RemoteIdentity{"r", {}}}};
    EXPECT_EQ(state.map, expected_map);
    EXPECT_EQ(logs.contains(2, "Encryption key not found in secure store or fallback, generate new key and reset "
                               "tokens"),
              reset);
    // A failure must leave the slot empty, so that a later call can try again. The checks after
    // this block need a key, hence the `continue`.
    if (row.source == Source::Error) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(error_set::display(key.error()), row.error);
      EXPECT_FALSE(state.key.has_value());
      continue;
    }
    ASSERT_TRUE(key.has_value()) << error_set::display(key.error());
    std::string got(reinterpret_cast<const char*>(key->data()), key->size());
    EXPECT_EQ(state.key, key.value());
    switch (row.source) {
      case Source::SecureStore: EXPECT_EQ(got, row.entry_bytes); break;
      case Source::Fallback: EXPECT_EQ(got, *row.fallback_file); break;
      // A new key is random, so all that can be said of its bytes is that they are neither of the
      // fixed keys.
      default: EXPECT_NE(got, KEY_A); EXPECT_NE(got, KEY_B);
    }
    switch (row.new_key_place) {
      case Place::SecureStore:
        EXPECT_EQ(f.secure->stored, got);
        // A key kept in the secure store leaves an unusable fallback file as it was, and creates
        // none where there was none.
        if (row.fallback_file) {
          EXPECT_EQ(read_file(f.fallback()), *row.fallback_file);
        } else {
          EXPECT_FALSE(fs::exists(f.fallback()));
        }
        break;
      case Place::Fallback:
        EXPECT_EQ(read_file(f.fallback()), got);
        EXPECT_EQ(mode_of(f.fallback()), 0600u);
        // In the refused row the secure store was tried first, so its write count is not zero
        // there.
        if (!row.refuse_write) {
          EXPECT_EQ(f.secure->writes, 0);
        }
        break;
      case Place::Nowhere:
        EXPECT_EQ(f.secure->writes, 0);
        break;
    }
    for (const auto& target : f.secure->targets) {
      EXPECT_EQ(target.service, "org.kestrine");
      EXPECT_EQ(target.user, "identity");
      EXPECT_EQ(target.target, "tokenstore_encryption_key");
    }
    // A second call answers from the slot, asking nobody.
    int reads = f.secure->reads;
    auto again = run(load_tokenstore_key(state));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *key);
    EXPECT_EQ(f.secure->reads, reads);
    // No record holds the key.
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(got), std::string::npos);
  }
}

TEST(KeyLoading, EntryThatCannotBeMadeSendsTheKeyToTheFallbackWithoutForcingIt) {
  TempFolder temp;
  TokenStoreOptions options;
  options.environment = environment_of({{"KESTRINE_AUTH_PATH", temp.path.string()}});
  // The backend cannot even be created here, unlike the row where it exists and refuses the write.
  // The key still goes to the file, but `fallback_forced` stays unset.
  options.secure_backend = [](const Environment&)
      -> std::expected<std::shared_ptr<credential_store::CredentialBackend>, CredentialError> {
    return std::unexpected(CredentialError{"no keyring"});
  };
  TokenStoreState state(std::move(options));
  LogRecorder logs;
  auto key = run(load_tokenstore_key(state));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(read_file(temp.path / "sec-tokenstore_encryption_key"), std::string(key->begin(), key->end()));
  EXPECT_FALSE(state.fallback_forced.load());
  EXPECT_TRUE(logs.contains(
      4, "Failed to store secret in secure storage, encryption key will be stored in plain text: no keyring"));
}

TEST(KeyLoading, FailedReadIsTriedAgainByTheNextCall) {
  Fixture f;
  f.secure->read_outcome = FakeSecureStore::Read::AccessError;
  auto& state = f.make_state();
  ASSERT_FALSE(run(load_tokenstore_key(state)).has_value());
  // Same state, now with a working store: the earlier error was not remembered, so this load asks
  // again and finds the key.
  f.secure->read_outcome = FakeSecureStore::Read::Bytes;
  f.secure->stored = KEY_A;
  auto key = run(load_tokenstore_key(state));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::string(key->begin(), key->end()), KEY_A);
}

// A replacer that fails at one step of the write, leaving what that step leaves.
FileReplacer failing_replacer(std::string step) {
  // The destination parameter has no name because it is never touched. The coroutine reads `step`
  // through the closure, so the replacer must live until the write has finished.
  return [step](fs::path temporary, fs::path,
                std::string bytes) -> boost::asio::awaitable<std::expected<void, io::IoError>> {
    // A failed write leaves three bytes in the temporary file; the two later steps leave it
    // complete.
    write_file(temporary, step == "write" ? bytes.substr(0, 3) : bytes);
    // Each step gets an error number that fits it: EXDEV for rename, EIO for fsync and ENOSPC for
    // the write.
    co_return std::unexpected(io::IoError::from_errno(step == "rename" ? EXDEV : step == "fsync" ? EIO : ENOSPC));
  };
}

TEST(KeyLoading, FailedFallbackWriteLeavesTheOldFileWhole) {
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    Fixture f;
    f.variables["KESTRINE_AUTH_STORE"] = "fallback";
    // With 33 bytes this is no usable key, so loading makes a new one and tries to replace the
    // file.
    write_file(f.fallback(), std::string(33, 'd'));
    // The map is reset by a working writer first; only the key's write fails.
    int calls = 0;
    auto working = driver_file_replacer();
    auto failing = failing_replacer(step);
    // The first replacement resets the map and the second stores the key, so the counter lets the
    // reset pass and fails what follows.
    f.replacer = [&calls, working, failing](fs::path t, fs::path p, std::string b) {
      return ++calls == 1 ? working(std::move(t), std::move(p), std::move(b))
                          : failing(std::move(t), std::move(p), std::move(b));
    };
    auto& fresh = f.make_state();
    auto key = run(load_tokenstore_key(fresh));
    ASSERT_FALSE(key.has_value());
    EXPECT_THAT(error_set::display(key.error()), StartsWith("Failed to write secret to fallback path: "));
    EXPECT_EQ(read_file(f.fallback()), std::string(33, 'd'));
    EXPECT_FALSE(fresh.key.has_value());
    // Only the store's own files are left: the map, the old key and their lock files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(f.temp.path)) names.insert(e.path().filename().string());
    // The comparison is exact, so a temporary file left behind by the failed step would show up as
    // an extra name.
    EXPECT_EQ(names, (std::set<std::string>{"sec-tokenstore_encryption_key", "sec-tokenstore_encryption_key.lock",
                                            "tokenstore.toml", "tokenstore.toml.lock"}));
  }
}

TEST(KeyLoading, FailedResetKeepsTheOldMapAndWritesNoKey) {
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    Fixture f;
    write_file(f.map_file(), OLD_MAP);
    // All replacements fail here, so the very first one, the map reset, stops the load. The reset
    // comes before the key is stored, which is why the secure store sees no write and the old map
    // stays whole.
    f.replacer = failing_replacer(step);
    auto& state = f.make_state();
    auto key = run(load_tokenstore_key(state));
    ASSERT_FALSE(key.has_value());
    EXPECT_THAT(error_set::display(key.error()), StartsWith("Failed to store token map: "));
    EXPECT_EQ(read_file(f.map_file()), OLD_MAP);
    EXPECT_EQ(f.secure->writes, 0);
    EXPECT_FALSE(state.key.has_value());
  }
}

TEST(KeyLoading, TwoStatesOnOneFolderMakeOneKey) {
  // Two processes' worth of state over one folder and one key-file store, loading at once.
  TempFolder temp;
  auto make = [&] {
    TokenStoreOptions options;
    // No backend is injected: the variable selects the file backend, which keeps its key in the
    // same folder.
    options.environment =
        environment_of({{"KESTRINE_AUTH_PATH", temp.path.string()}, {"VELLUMO_CREDENTIAL_BACKEND", "file"}});
    return std::make_unique<TokenStoreState>(std::move(options));
  };
  for (int round = 0; round < 5; ++round) {
    // Each round starts with an empty folder, so the four loads compete to make the first key
    // again. Without this, later rounds would merely read the key of the first.
    fs::remove_all(temp.path);
    fs::create_directory(temp.path);
    std::vector<std::unique_ptr<TokenStoreState>> states;
    std::vector<std::future<TracedResult<EncryptionKey>>> results;
    for (int i = 0; i < 4; ++i) states.push_back(make());
    // The loads run on the runtime's threads and refer to their states, so a state must stay alive
    // until its future has been read.
    for (auto& s : states) {
      results.push_back(boost::asio::co_spawn(test_runtime().handle().executor(), load_tokenstore_key(*s),
                                              boost::asio::use_future));
    }
    std::optional<EncryptionKey> first;
    for (auto& r : results) {
      auto key = r.get();
      ASSERT_TRUE(key.has_value()) << error_set::display(key.error());
      // Whichever key comes first is the measure for the others. Two different keys would mean
      // that a load missed the one another load had just stored.
      if (!first) first = *key;
      EXPECT_EQ(*key, *first);
    }
    EXPECT_TRUE(fs::exists(temp.path / "identity.org.kestrine.tokenstore_encryption_key.key"));
    // The key belongs in the file backend, and none of the loads may have turned to the plain
    // fallback.
    EXPECT_FALSE(fs::exists(temp.path / "sec-tokenstore_encryption_key"));
  }
}

TEST(KeyPrimitives, SmallOperations) {
  // Length alone decides: 31 and 33 bytes are refused and 32 are taken, whatever their values.
  EXPECT_FALSE(encryption_key_from_bytes(std::string(31, 'x')));
  EXPECT_FALSE(encryption_key_from_bytes(std::string(33, 'x')));
  EXPECT_TRUE(encryption_key_from_bytes(std::string(32, '\0')));
  LogRecorder logs;
  auto a = generate_encryption_key();
  auto b = generate_encryption_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(logs.contains(2, "Generated new encryption key"));

  TempFolder temp;
  auto env = environment_of({{"KESTRINE_AUTH_PATH", temp.path.string()}});
  EXPECT_EQ(*secret_fallback_path(env, "tokenstore_encryption_key", false),
            temp.path / "sec-tokenstore_encryption_key");

  // Counts how often the factory runs. Both lookups below must return one shared object from a
  // single run.
  int made = 0;
  TokenStoreOptions options;
  options.environment = env;
  options.secure_backend = [&made](const Environment&)
      -> std::expected<std::shared_ptr<credential_store::CredentialBackend>, CredentialError> {
    ++made;
    return std::make_shared<FakeSecureStore>();
  };
  TokenStoreState state(std::move(options));
  auto first = secure_storage_entry(state, "name");
  auto second = secure_storage_entry(state, "name");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(made, 1);

  // An empty value, a trailing space, capitals and unknown words all keep the secure store in use.
  for (std::string value : {"", "fallback ", "FALLBACK", "other"}) {
    TokenStoreOptions o;
    o.environment = environment_of({{"KESTRINE_AUTH_STORE", value}});
    EXPECT_TRUE(use_secure_storage(TokenStoreState(std::move(o)))) << value;
  }
}

TEST(StoreLocks, PathWithoutFileNameFails) {
  // The lock file takes its name from the file it guards, and `/` has no file name to build on.
  auto guard = run(lock_token_store("/"));
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(error_set::display(guard.error()), "Failed to lock store file: Acquiring file lock on path with no file");
}

TEST(StoreLocks, LockFilesArePrivate) {
  TempFolder temp;
  auto guard = run(lock_token_store(temp.path / "tokenstore.toml"));
  ASSERT_TRUE(guard.has_value());
  // The lock is a file beside the guarded one with `.lock` added, readable and writable by its
  // owner alone.
  EXPECT_EQ(mode_of(temp.path / "tokenstore.toml.lock"), 0600u);
}

}  // namespace
}  // namespace kestrine::credential
