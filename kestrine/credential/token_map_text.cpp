/*
 * Converts the token map between TOML text and its records, without touching files or locks.
 * Reading goes from the root table down through remotes to their tokens, each level handing its
 * reader to the list reader of the level above, and the first error ends the whole parse, so no
 * partial map is returned. Writing walks the same tree and emits it in the order TOML's nested
 * table arrays need.
 */
#include "kestrine/credential/token_store.h"

#include "kestrine/config/toml_codec.h"

// The TOML text forms of the token map (kept apart from the file handling so that the fuzz entry
// compiles only these).
namespace kestrine::credential {

namespace {

using config::toml_codec::Field;
using config::toml_codec::ReadError;

constexpr Field TOKEN_MAP_FIELDS[] = {{"remotes", nullptr}};
// The order of the rows matters: the readers pick the gathered nodes by position, so moving a row
// means changing the indexes used with it.
constexpr Field REMOTE_IDENTITY_FIELDS[] = {{"remote", nullptr}, {"token", nullptr}};
// Position 0 is the user, 1 the sealed token, 2 the domains and 3 the refresh token. The length
// error in `read_identity_token` spells out the count of 4, so a new row needs that text changed
// too.
constexpr Field IDENTITY_TOKEN_FIELDS[] = {
    {"user_id", nullptr}, {"token", nullptr}, {"acceptable_root_domains", nullptr}, {"refresh_token", nullptr}};
// The fields of an IdentityToken that a shorter array form may leave out.
constexpr std::size_t IDENTITY_TOKEN_REQUIRED = 2;

std::expected<std::string, ReadError> read_text(const toml::node& node) {
  // Only a real TOML string passes; a number such as 5 is a type error and is not converted.
  const auto* value = node.as_string();
  if (value == nullptr) return std::unexpected(config::toml_codec::type_error(node, "a string"));
  return std::string(value->get());
}

std::expected<IdentityToken, ReadError> read_identity_token(const toml::node& node) {
  // Only the array form is measured here, a table goes straight on. An array holding just a user
  // reports "invalid length 1, expected struct IdentityToken with 4 elements" and its position.
  if (const auto* array = node.as_array(); array != nullptr && array->size() < IDENTITY_TOKEN_REQUIRED) {
    return std::unexpected(ReadError{"invalid length " + std::to_string(array->size()) +
                                     ", expected struct IdentityToken with 4 elements" +
                                     config::toml_codec::where(node)});
  }
  auto fields = config::toml_codec::gather(node, IDENTITY_TOKEN_FIELDS, "IdentityToken", true);
  if (!fields) return std::unexpected(fields.error());
  const auto& n = *fields;
  IdentityToken token;
  auto user = config::toml_codec::require_string(n[0], "user_id");
  if (!user) return std::unexpected(user.error());
  auto sealed = config::toml_codec::require_string(n[1], "token");
  if (!sealed) return std::unexpected(sealed.error());
  token.user_id = std::move(*user);
  token.token = std::move(*sealed);
  // When the field is absent the list stays empty, which the token lookup takes as fitting any
  // domain.
  if (n[2] != nullptr) {
    auto domains = config::toml_codec::read_list<std::string>(n[2], "acceptable_root_domains", read_text);
    if (!domains) return std::unexpected(domains.error());
    token.acceptable_root_domains = std::move(*domains);
  }
  auto refresh = config::toml_codec::get_string(n[3]);
  if (!refresh) return std::unexpected(refresh.error());
  token.refresh_token = std::move(*refresh);
  return token;
}

std::expected<RemoteIdentity, ReadError> read_remote_identity(const toml::node& node) {
  auto fields = config::toml_codec::gather(node, REMOTE_IDENTITY_FIELDS, "RemoteIdentity", false);
  if (!fields) return std::unexpected(fields.error());
  auto remote = config::toml_codec::require_string((*fields)[0], "remote");
  if (!remote) return std::unexpected(remote.error());
  auto tokens = config::toml_codec::read_list<IdentityToken>((*fields)[1], "token", read_identity_token);
  if (!tokens) return std::unexpected(tokens.error());
  return RemoteIdentity{std::move(*remote), std::move(*tokens)};
}

}  // namespace

std::expected<TokenMap, std::string> parse_token_map(std::string_view text) {
  return config::toml_codec::read_document<TokenMap>(
      text, [](const toml::table& root) -> std::expected<TokenMap, ReadError> {
        auto fields = config::toml_codec::gather(root, TOKEN_MAP_FIELDS, "TokenMap", false);
        if (!fields) return std::unexpected(fields.error());
        auto remotes = config::toml_codec::read_list<RemoteIdentity>((*fields)[0], "remotes", read_remote_identity);
        if (!remotes) return std::unexpected(remotes.error());
        // No check for repeated remotes is made here; lookup and merge both work on the first
        // entry with a given name.
        return TokenMap{std::move(*remotes)};
      });
}

std::expected<std::string, std::string> render_token_map(const TokenMap& map) {
  config::toml_codec::TomlWriter w;
  // With no remotes the loop below would write nothing at all, so the empty list is spelled out to
  // keep the key in the text.
  if (map.remotes.empty()) {
    w.out += "remotes = []\n";
    return w.done();
  }
  for (const auto& remote : map.remotes) {
    w.array_header("remotes");
    // The remote's own keys must precede its first "remotes.token" header, since in TOML a key
    // belongs to the latest header above it. A remote with two tokens thus gives one "remotes"
    // header, its name, then two "remotes.token" headers, which TOML attaches to the latest
    // remote.
    w.string("remote", remote.remote);
    if (remote.token.empty()) {
      w.out += "token = []\n";
      continue;
    }
    for (const auto& token : remote.token) {
      w.array_header("remotes.token");
      w.string("user_id", token.user_id);
      w.string("token", token.token);
      w.string_array("acceptable_root_domains", token.acceptable_root_domains);
      w.string("refresh_token", token.refresh_token);
    }
  }
  return w.done();
}

}  // namespace kestrine::credential
