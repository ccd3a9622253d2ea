#include "src/core/auth/session_glue.h"

#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

namespace vellumo::core::auth {

namespace {

// The store only tells the authority; it does not keep it alive. The authority reaches the store
// through its minter (the stored session token), so a strong reference back would make a cycle
// that frees neither, the store's guarded master key included. Once the authority is gone there
// is no relay key left to revoke and nothing to announce.
class RelaySessionAuthority final : public secret_store::SessionAuthority {
 public:
  explicit RelaySessionAuthority(std::weak_ptr<server::RelayAuth> authority) : authority_(std::move(authority)) {}

  void set_session_identity(std::optional<secret_store::SessionIdentity> identity) override {
    if (auto authority = authority_.lock()) authority->set_identity(to_account(identity));
  }
  secret_store::PendingIdentityChange begin_identity_change(std::optional<secret_store::SessionIdentity> identity) override {
    auto authority = authority_.lock();
    const std::uint64_t epoch = authority ? authority->begin_identity_change(to_account(identity)).epoch : 0;
    return secret_store::PendingIdentityChange{std::move(identity), epoch};
  }
  std::optional<std::uint64_t> finish_identity_change(secret_store::PendingIdentityChange pending,
                                                      bool succeeded) override {
    auto authority = authority_.lock();
    if (!authority) return std::nullopt;
    return authority->commit_identity(server::PendingIdentity{to_account(pending.identity), pending.epoch}, succeeded);
  }

 private:
  static std::optional<server::AccountIdentity> to_account(const std::optional<secret_store::SessionIdentity>& identity) {
    if (!identity) return std::nullopt;
    return server::AccountIdentity{identity->sub, identity->session_id};
  }
  std::weak_ptr<server::RelayAuth> authority_;
};

}  // namespace

std::shared_ptr<secret_store::SessionAuthority> relay_session_authority(std::weak_ptr<server::RelayAuth> authority) {
  return std::make_shared<RelaySessionAuthority>(std::move(authority));
}

std::optional<secret_store::SessionIdentity> session_identity_of_token(std::string_view token) {
  auto identity = server::session_identity_from_token(token);
  if (!identity) return std::nullopt;
  return secret_store::SessionIdentity{identity->sub, identity->session_id};
}

SessionTokenLoader stored_session_token_loader(std::shared_ptr<secret_store::SecretStore> store) {
  return [store]() -> std::expected<std::optional<std::string>, std::string> {
    auto value = store->get_string(secret_store::kSessionTokenName);
    if (!value) return std::unexpected(value.error().text());
    if (*value && !is_valid_utf8(**value)) return std::unexpected(std::string("stored session token is not UTF-8"));
    return *value;
  };
}

}  // namespace vellumo::core::auth
