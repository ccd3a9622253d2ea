/*
 * Checks how a user's token is looked up, listed and merged inside a single process. The fixture
 * gives a token store state an in-memory key and a temporary folder, and the tests place a map of
 * sealed tokens in that folder before they ask for tokens. The state keeps the first map it loads,
 * so a file written after that no longer affects the answers. The lookup table covers endpoint,
 * domain and identity matching, and the later tests cover when the file is read and what a merge
 * leaves on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrine/credential/resolve.h"
#include "tests/kestrine/credential/harness.h"

namespace kestrine::credential {
namespace {

using namespace testing;
using credential_store::CredentialError;
using credential_store::CredentialTarget;

// A credential store that holds one secret.
struct HeldSecret : credential_store::CredentialBackend {
  // One slot for whatever target is asked for. read() returns it even when it is empty, so this
  // back end never reports a missing secret.
  std::string secret;
  std::string_view name() const override { return "held"; }
  std::expected<std::optional<std::string>, CredentialError> read(const CredentialTarget&) override {
    return std::optional<std::string>{secret};
  }
  std::expected<void, CredentialError> write(const CredentialTarget&, std::string_view value) override {
    secret = std::string(value);
    return {};
  }
};

// 32 bytes, the key length that sealing accepts.
const std::string KEY(32, 'k');
// A view without a copy, so the string must outlive the span.
std::span<const std::uint8_t> key_bytes(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

// Ties a state to its own folder and key. Tests reach into state->map to see whether the file has
// been loaded.
struct ResolveFixture {
  TempFolder temp;
  std::shared_ptr<HeldSecret> secure = std::make_shared<HeldSecret>();
  std::unique_ptr<TokenStoreState> state;

  ResolveFixture() {
    // The secret is in place before the state is built, so blobs from seal() and the state use the
    // same key.
    secure->secret = KEY;
    TokenStoreOptions options;
    options.environment = environment_of({{"KESTRINE_AUTH_PATH", temp.path.string()}});
    // The capture copies the shared pointer, so the callback holds its own reference to the back
    // end and does not need the fixture's this pointer.
    options.secure_backend = [secure = secure](const Environment&)
        -> std::expected<std::shared_ptr<credential_store::CredentialBackend>, CredentialError> { return secure; };
    state = std::make_unique<TokenStoreState>(std::move(options));
  }
  // Dereferences the result unchecked, so the key passed in must be 32 bytes long.
  std::string seal(const std::string& text, const std::string& key = KEY) {
    return *encrypt_user_token(key_bytes(key), text);
  }
  // Writes straight to disk, past the state. A map that the state has already loaded stays as it
  // was.
  void write_map(const TokenMap& map) { write_file(temp.path / "tokenstore.toml", *render_token_map(map)); }
  TokenResult resolve(std::string domain, std::string endpoint, std::string identity, std::string identity_token = "",
                      std::string access_token = "") {
    return run(resolve_user_token(*state, domain, endpoint, identity, identity_token, access_token));
  }
};

// Each entry sets up a lookup case: u1 twice, with the restricted entry first, u9 sealed under a
// different key, a remote stored with a trailing slash, and a second record for the same remote
// that holds u3.
TokenMap sample_map(ResolveFixture& f) {
  return TokenMap{{
      RemoteIdentity{"https://auth.example",
                     {IdentityToken{"u1", f.seal("t-u1-other"), {"other.org"}, {}},
                      IdentityToken{"u1", f.seal("t-u1-any"), {}, {}},
                      IdentityToken{"u2", f.seal("t-u2"), {"example.com"}, {}},
                      IdentityToken{"u9", f.seal("t-u9", std::string(32, 'z')), {}, {}}}},
      RemoteIdentity{"https://slash.example/", {IdentityToken{"u1", f.seal("t-slash"), {}, {}}}},
      RemoteIdentity{"https://auth.example", {IdentityToken{"u3", f.seal("t-u3"), {}, {}}}},
  }};
}

TEST(Resolution, Table) {
  ResolveFixture f;
  f.write_map(sample_map(f));
  struct Row {
    const char* name;
    std::string domain, endpoint, identity, identity_token, access_token;
    std::string token;  // empty: TokenNotFound
    // Read only when token is empty. If this is set, the row expects a failure other than
    // TokenNotFound, with exactly this text.
    std::string internal;
  };
  std::vector<Row> rows = {
      {"trailing slashes removed", "x.net", "https://auth.example///", "u1", "", "", "t-u1-any", ""},
      {"domain restriction skips the first", "x.net", "https://auth.example", "u1", "", "", "t-u1-any", ""},
      {"restricted to the domain", "other.org", "https://auth.example", "u1", "", "", "t-u1-other", ""},
      {"sub-domain of the entry", "api.example.com", "https://auth.example", "u2", "", "", "t-u2", ""},
      {"text ending like the entry", "badexample.com", "https://auth.example", "u2", "", "", "", ""},
      {"only the first remote is searched", "x", "https://auth.example", "u3", "", "", "", ""},
      {"remote stored with a slash", "x", "https://slash.example/", "u1", "", "", "", ""},
      {"unknown user", "x", "https://auth.example", "nobody", "", "", "", ""},
      {"identity is case-sensitive", "x", "https://auth.example", "U1", "", "", "", ""},
      {"sealed under another key", "x", "https://auth.example", "u9", "", "", "",
       "Failed to decrypt user token: Unspecified"},
      {"supplied identity token wins", "x", "https://auth.example", "u1", "given", "", "given", ""},
      {"access token only", "x", "https://auth.example", "u1", "", "access", "", ""},
      {"no endpoint", "x", "///", "u1", "", "", "", ""},
      {"no identity", "x", "https://auth.example", "", "", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = f.resolve(row.domain, row.endpoint, row.identity, row.identity_token, row.access_token);
    if (!row.token.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, row.token);
    } else if (!row.internal.empty()) {
      ASSERT_FALSE(result.has_value());
      // An entry that exists but cannot be opened must not look like a missing one, or a caller
      // could not tell the two apart.
      EXPECT_FALSE(result.error().is_not_found());
      EXPECT_EQ(result.error().display(), row.internal);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_not_found()) << result.error().display();
    }
  }
}

TEST(Resolution, SuppliedTokensNeverReadTheStore) {
  ResolveFixture f;
  f.write_map(sample_map(f));
  LogRecorder logs;
  EXPECT_EQ(*f.resolve("x", "https://auth.example", "u1", "given"), "given");
  EXPECT_TRUE(f.resolve("x", "https://auth.example", "u1", "", "access").error().is_not_found());
  // The slot is still empty after both calls, which shows that neither loaded the map although a
  // matching file was there.
  EXPECT_FALSE(f.state->map.has_value());
  EXPECT_TRUE(logs.contains(2, "Using the supplied identity token for u1"));
  EXPECT_TRUE(logs.contains(
      2, "Only an access token was supplied, not reading an authentication token from the store for u1"));
  // "/" is empty once its slash is removed, so it counts as no endpoint.
  EXPECT_TRUE(f.resolve("x", "/", "u1").error().is_not_found());
  EXPECT_TRUE(logs.contains(2, "Load user token failed, no auth endpoint provided"));
  // Any non-empty endpoint will do here. It gets past the endpoint check so that the identity
  // check is the one that fails.
  EXPECT_TRUE(f.resolve("x", "e", "").error().is_not_found());
  EXPECT_TRUE(logs.contains(2, "Load user token failed, no identity"));
}

TEST(Resolution, MissingFileIsTriedAgainAndAFilledSlotIsKept) {
  ResolveFixture f;
  EXPECT_TRUE(f.resolve("x", "https://auth.example", "u1").error().is_not_found());
  // A failed load leaves the slot empty, and this is why the next call reads the file again.
  EXPECT_FALSE(f.state->map.has_value());
  f.write_map(sample_map(f));
  EXPECT_EQ(*f.resolve("x", "https://auth.example", "u1"), "t-u1-any");
  // Tokens another process stores later are not seen by this one.
  f.write_map(TokenMap{});
  EXPECT_EQ(*f.resolve("x", "https://auth.example", "u1"), "t-u1-any");
}

TEST(StoredUsers, ExactEndpointInStoredOrder) {
  ResolveFixture f;
  f.write_map(sample_map(f));
  // The listing neither removes duplicates nor decrypts: u1 appears twice, and u9 is there
  // although its token cannot be opened. u3 is absent because the second record of the same remote
  // is not searched.
  EXPECT_EQ(run(stored_user_ids(*f.state, "https://auth.example")),
            (std::vector<std::string>{"u1", "u1", "u2", "u9"}));
  EXPECT_EQ(run(stored_user_ids(*f.state, "https://slash.example/")), (std::vector<std::string>{"u1"}));
  // Unlike resolving, the listing compares the endpoint as given, so the slash decides.
  EXPECT_TRUE(run(stored_user_ids(*f.state, "https://slash.example")).empty());
}

TEST(Merging, ReplacesTheUsersEntryAndResolves) {
  ResolveFixture f;
  ASSERT_TRUE(run(merge_user_token(*f.state, "https://auth.example", "u1", "first", {})).has_value());
  ASSERT_TRUE(run(merge_user_token(*f.state, "https://auth.example", "u1", "second", {})).has_value());
  ASSERT_TRUE(run(merge_user_token(*f.state, "https://auth.example", "u2", "third", {"d.e"})).has_value());
  EXPECT_EQ(*f.resolve("x", "https://auth.example/", "u1"), "second");
  // "x.d.e" is a sub-domain of the "d.e" that the merge stored as u2's restriction.
  EXPECT_EQ(*f.resolve("x.d.e", "https://auth.example", "u2"), "third");
  auto on_disk = parse_token_map(read_file(f.temp.path / "tokenstore.toml"));
  ASSERT_TRUE(on_disk.has_value());
  // Three merges leave one remote with two tokens, since the second one for u1 took the place of
  // the first.
  ASSERT_EQ(on_disk->remotes.size(), 1u);
  EXPECT_EQ(on_disk->remotes[0].token.size(), 2u);
  // The token text must not be readable in the file, which holds it in sealed form.
  EXPECT_EQ(read_file(f.temp.path / "tokenstore.toml").find("second"), std::string::npos);
}

}  // namespace
}  // namespace kestrine::credential
