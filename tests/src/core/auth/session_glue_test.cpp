/*
 * Checks that a secret store and a relay authority, joined only by the glue functions, stay in
 * step. Tokens written to the store become the authority's current identity, and deleting them
 * clears it. The io_context is never run, so the test also requires these changes to be visible as
 * soon as the store call returns.
 */
#include "src/core/auth/session_glue.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "platform/credential_store/credential_store.h"

namespace vellumo::core::auth {
namespace {

std::string base64url(std::string_view text) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL.
  // For "{}" that is 4 + 1 = 5 bytes; the resize drops the NUL and the padding loop turns "e30="
  // into "e30".
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Builds a token in JWT shape whose payload carries the account and session. The last part is
// fixed text, not a computed signature.
std::string token(std::string_view sub, std::string_view session) {
  return base64url("{}") + "." + base64url("{\"sub\":\"" + std::string(sub) + "\",\"session_id\":\"" + std::string(session) + "\"}") +
         ".sig";
}

TEST(SessionGlueTest, StoredSessionChangesReachTheRelayAuthority) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("session-glue-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Declared before the authority and the store, so it is destroyed after both.
  boost::asio::io_context io;
  auto authority = server::RelayAuth::create(io.get_executor());
  std::vector<std::unique_ptr<platform::credential_store::CredentialBackend>> backends;
  backends.push_back(platform::credential_store::key_file_backend(root / "keys"));
  secret_store::SecretStoreOptions options;
  options.credentials = std::make_unique<platform::credential_store::CredentialStore>(
      std::move(backends), root / "data" / secret_store::kMarkerFileName, root / "data" / secret_store::kSnapshotFileName);
  options.authority = relay_session_authority(authority);
  // Gives the store the means to turn a session token into the account and session that it
  // announces.
  options.identity_of_token = session_identity_of_token;
  auto opened = secret_store::SecretStore::open(root / "data", std::move(options));
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<secret_store::SecretStore> store = std::move(opened->first);
  EXPECT_FALSE(authority->current_session_identity());

  auto epoch = store->set_many({{"session_token", token("u1", "s1")}, {"refresh_token", "r"}});
  ASSERT_TRUE(epoch && epoch->has_value());
  auto current = authority->current_session_identity();
  ASSERT_TRUE(current);
  // The payload of token("u1", "s1") has come back as the identity pair u1 and s1.
  EXPECT_EQ(current->first, (server::AccountIdentity{"u1", "s1"}));
  // The loader is a callable around the shared store, and it is invoked at once here.
  auto loaded = stored_session_token_loader(store)();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, token("u1", "s1"));

  ASSERT_TRUE(store->delete_many({"session_token", "refresh_token"}));
  EXPECT_FALSE(authority->current_session_identity());
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::core::auth
