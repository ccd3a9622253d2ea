// Relay keys and the upstream token slot. The agent program authenticates its model requests
// with a relay key: an opaque bearer that the application issues for one agent launch and one
// running agent process. The relay authority resolves a key back to the signed-in account and
// keeps one upstream scoped token for that account, shared by every key, minted at most once at
// a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/async/single_flight.h"
#include "common/clock/clock.h"
#include "src/core/auth/records/account_records.h"

namespace vellumo::core::server {

namespace asio = boost::asio;

using Digest = std::array<std::uint8_t, 32>;

Digest sha256_digest(std::string_view bytes);
// The first 6 bytes of a digest as 12 lower-case hexadecimal digits: how keys and identities
// appear in logs.
std::string key_hash(const Digest& digest);

// --- Account identity and launch tickets ---------------------------------------------------

struct AccountIdentity {
  std::string sub;
  std::string session_id;
  bool operator==(const AccountIdentity&) const = default;
};

// The payload of a session token (the middle segment, base64url JSON) when it decodes to a JSON
// object.
std::optional<nlohmann::json> read_session_payload(std::string_view token);
// The claim of a session token's payload (the middle segment, base64url JSON) as a string with
// surrounding white space removed; none when undecodable, missing, not a string or empty.
std::optional<std::string> read_session_claim(std::string_view token, std::string_view claim);
// The account identity ("sub", "session_id") of a session token; none when either is missing.
std::optional<AccountIdentity> session_identity_from_token(std::string_view token);
// SHA-256 over sub, one zero byte, session_id.
Digest identity_digest(const AccountIdentity& identity);

struct LaunchTicket {
  Digest identity{};
  std::uint64_t epoch = 0;
};
// "<epoch>.<64 lower-case hex digits>".
std::string format_launch(const LaunchTicket& ticket);
// "LaunchTicket(epoch={}, identity={})" with the identity as its key hash.
std::string launch_debug_form(const LaunchTicket& ticket);
// Splits at the first "."; the epoch is a decimal u64 (a leading "+" accepted), the digest
// exactly 64 hexadecimal digits of either case.
std::optional<LaunchTicket> parse_launch(std::string_view text);

enum class RelayKeyError : std::uint8_t { no_session = 0, session_changed = 1, invalid_launch = 2, no_process = 3 };
// The refusal's text, by its number ("no_session", "session_changed", "invalid_launch",
// "no_process"): the reason in log lines and answers when no relay key is issued. Never allocates.
std::string_view relay_key_refusal_name(RelayKeyError reason) noexcept;
std::string_view relay_key_error_message(RelayKeyError error);

enum class KeyRejection { unknown_key = 0, revoked_key = 1, no_authority = 2 };
std::string_view key_rejection_name(KeyRejection rejection);

// --- Relay keys ----------------------------------------------------------------------------

// The relay key's fixed header segment: base64url of {"alg":"none","typ":"JWT","kid":"vlm-relay"}.
const std::string& relay_key_header_segment();
// The namespace of the account claim the agent program reads; setting
// VELLUMO_RELAY_CLAIM_NAMESPACE, read once.
const std::string& relay_claim_namespace();
// True when the bearer's text up to its first "." equals the header segment.
bool looks_like_relay_key(std::string_view bearer);

// A shared signal fired once when a key is revoked; any holder may observe or wait for it.
class RevocationSignal {
 public:
  void fire() { outcome_.set_value(true); }
  bool fired() const { return outcome_.is_set(); }
  asio::awaitable<void> wait() const;

 private:
  common::async::SharedOutcome<bool> outcome_;
};

class RelayAuth;

// What the issuer of a key receives. Letting the last holder go revokes the key's records with
// "owner_dropped".
class RelayKeyLease {
 public:
  RelayKeyLease(std::string key, RevocationSignal signal, std::weak_ptr<RelayAuth> authority, std::uint64_t sequence)
      : key_(std::move(key)), signal_(std::move(signal)), authority_(std::move(authority)), sequence_(sequence) {}
  ~RelayKeyLease();
  RelayKeyLease(const RelayKeyLease&) = delete;
  RelayKeyLease& operator=(const RelayKeyLease&) = delete;

  const std::string& key() const { return key_; }
  const RevocationSignal& signal() const { return signal_; }
  std::uint64_t sequence() const { return sequence_; }
  const std::weak_ptr<RelayAuth>& authority() const { return authority_; }

 private:
  std::string key_;
  RevocationSignal signal_;
  std::weak_ptr<RelayAuth> authority_;
  std::uint64_t sequence_;
};

// A presented key, resolved: what the relay keeps for the rest of the request.
struct ResolvedKey {
  Digest digest{};
  AccountIdentity identity;
  RevocationSignal signal;
};

// The request's credential: the agent's own bearer passed through, or a resolved relay key.
struct PassThroughCredential {
  std::string token;
};
using AgentCredential = std::variant<PassThroughCredential, ResolvedKey>;

// --- The upstream token slot ---------------------------------------------------------------

enum class MintFailureClass { unauthorized = 0, transient = 1 };
std::string_view mint_failure_class_name(MintFailureClass failure_class);

struct MintFailure {
  MintFailureClass failure_class = MintFailureClass::transient;
  std::string reason;
  bool operator==(const MintFailure&) const = default;
};

struct UpstreamToken {
  std::shared_ptr<const std::string> token;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};

using MintOutcome = std::variant<UpstreamToken, MintFailure>;

// What the minter returns: the scoped token, its lifetime, and a callback run (under the
// authority's lock) when the token is stored.
struct MintedToken {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::function<void(const AccountIdentity&)> accept;
};

// The minter's failure kinds, in order; their names are the failure reasons.
enum class MinterError { no_session = 0, secret_store = 1, unauthorized = 2, service_unavailable = 3, network = 4, parse = 5 };
MintFailure mint_failure_of(MinterError error);

// Mints an upstream scoped token for an identity at the services API (the accounts component
// provides the real one).
class UpstreamMinter {
 public:
  virtual ~UpstreamMinter() = default;
  virtual asio::awaitable<std::expected<MintedToken, MinterError>> mint(AccountIdentity identity) = 0;
};

// What a relayed request gets for its credential.
struct TokenWaitOutcome {
  enum class Kind { relay, pass_through, failed };
  Kind kind = Kind::failed;
  UpstreamToken relay;                 // kind relay
  std::string pass_through;            // kind pass_through
  MintFailure failure;                 // kind failed
};

// --- Process probe -------------------------------------------------------------------------

// Given a process id: the start time of the process that now has it, or none.
class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) = 0;
};
// The system probe: /proc (the kernel's start ticks, stable for the life of a process).
std::shared_ptr<ProcessProbe> system_process_probe();

// --- The authority -------------------------------------------------------------------------

inline constexpr std::chrono::seconds kMintWaitLimit{20};
inline constexpr std::chrono::seconds kMintFailureBackoff{30};
inline constexpr std::chrono::seconds kMintTimeLimit{60};
inline constexpr std::chrono::seconds kTokenReuseMinimum{120};
inline constexpr std::chrono::seconds kOwnerWatchPeriod{2};
inline constexpr std::chrono::seconds kReportThrottlePeriod{60};
inline constexpr std::size_t kRevokedRingSize = 64;

struct PendingIdentity {
  std::optional<AccountIdentity> identity;
  std::uint64_t epoch = 0;
};

struct LaunchSnapshot {
  AccountIdentity identity;
  Digest digest{};
  std::uint64_t identity_version = 0;
  std::uint64_t epoch = 0;
};

// One report per (kind, key) per 60 s.
class ReportThrottle {
 public:
  explicit ReportThrottle(const common::Clock& clock) : clock_(clock) {}
  bool should_report(std::string_view kind, std::string_view key);

 private:
  const common::Clock& clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, common::MonotonicTime> last_;
};

class RelayAuth : public std::enable_shared_from_this<RelayAuth> {
 public:
  // `executor` runs the mint tasks; `clock` gives both the monotonic and the wall clock.
  static std::shared_ptr<RelayAuth> create(asio::any_io_executor executor,
                                           const common::Clock& clock = common::system_clock(),
                                           std::shared_ptr<UpstreamMinter> minter = nullptr);

  void set_minter(std::shared_ptr<UpstreamMinter> minter);

  // Identity changes.
  void set_identity(std::optional<AccountIdentity> identity);
  PendingIdentity begin_identity_change(std::optional<AccountIdentity> identity);
  std::optional<std::uint64_t> commit_identity(PendingIdentity pending, bool succeeded);
  // The current identity and its version; none when nobody is signed in.
  std::optional<std::pair<AccountIdentity, std::uint64_t>> current_session_identity();

  std::optional<LaunchSnapshot> launch_snapshot();
  std::expected<LaunchTicket, RelayKeyError> launch_ticket();
  // Throws std::runtime_error when the system's random generator fails (no key without fresh
  // randomness).
  std::expected<std::shared_ptr<RelayKeyLease>, RelayKeyError> issue_key(std::optional<std::string_view> launch);

  // The relay's key look-up and re-check.
  std::expected<ResolvedKey, KeyRejection> lookup_relay_key(std::string_view key_text);
  std::optional<KeyRejection> recheck_relay_key(const ResolvedKey& key);

  bool revoke_by_owner(std::string_view key_text);
  void revoke_lease_keys(const RelayKeyLease& lease, std::string_view reason);
  bool lease_is_valid(const RelayKeyLease& lease);

  // The relay's wait for the upstream token of one request.
  asio::awaitable<TokenWaitOutcome> wait_upstream_token(AgentCredential credential);
  bool invalidate_cached_token(std::uint64_t generation);
  void back_off_refused_token(const UpstreamToken& token);

  void report_key_rejected(KeyRejection rejection, std::string_view route, std::string_view transport);
  void report_identity_changed(std::string_view stage, std::string_view route, std::string_view transport);

  // Test views.
  std::uint64_t epoch();
  std::size_t live_key_count();

 private:
  RelayAuth(asio::any_io_executor executor, const common::Clock& clock, std::shared_ptr<UpstreamMinter> minter);

  struct DigestHash {
    std::uint64_t seed;
    std::size_t operator()(const Digest& digest) const noexcept;
  };
  struct KeyRecord {
    AccountIdentity identity;
    RevocationSignal signal;
    std::uint64_t sequence = 0;
  };
  struct CachedToken {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    common::WallTime wall_expiry;
    std::shared_ptr<const std::string> token;
    common::MonotonicTime monotonic_expiry;
  };
  struct InFlight {
    common::async::SharedOutcome<MintOutcome> outcome;
    std::uint64_t sequence = 0;
  };
  struct Backoff {
    common::MonotonicTime deadline;
    std::string reason;
  };

  std::expected<KeyRecord, KeyRejection> resolve_digest_locked(const Digest& digest);
  bool revoke_digest_locked(const Digest& digest, std::string_view reason);
  void reset_slot_locked();
  std::chrono::nanoseconds token_remaining_locked(const CachedToken& cached) const;
  void spawn_upstream_mint(std::uint64_t sequence, std::uint64_t epoch, AccountIdentity identity,
                           common::async::SharedOutcome<MintOutcome> outcome);
  asio::awaitable<void> run_upstream_mint(std::uint64_t sequence, std::uint64_t epoch, AccountIdentity identity,
                                          common::async::SharedOutcome<MintOutcome> outcome);
  MintOutcome store_minted_token(std::uint64_t epoch, const AccountIdentity& identity, MintedToken minted,
                                 common::MonotonicTime start_monotonic, common::WallTime start_wall);
  void record_mint_failure(std::uint64_t epoch, const MintFailure* failure);
  void report_mint_wait_failed(std::string_view reason);

  asio::any_io_executor executor_;
  const common::Clock& clock_;
  ReportThrottle throttle_;

  std::mutex mutex_;  // the RelayState lock; never held across a wait
  std::shared_ptr<UpstreamMinter> minter_;
  std::optional<AccountIdentity> identity_;
  std::uint64_t epoch_ = 0;
  std::uint64_t key_counter_ = 0;
  std::unordered_map<Digest, KeyRecord, DigestHash> keys_;
  std::deque<Digest> revoked_ring_;
  std::uint64_t identity_version_ = 0;
  std::optional<InFlight> in_flight_;
  std::optional<Backoff> backoff_;
  std::optional<CachedToken> cached_;
  std::uint64_t mint_counter_ = 0;
};

// Watches a key's owner process every `period`: revokes the lease's keys with "owner_exited" when
// the process is gone or another process has its id; ends when the key's signal fires.
asio::awaitable<void> watch_key_owner(std::shared_ptr<RelayKeyLease> lease, std::shared_ptr<ProcessProbe> probe,
                                      std::uint32_t pid, std::uint64_t start_time,
                                      std::chrono::nanoseconds period = kOwnerWatchPeriod,
                                      const common::Clock& clock = common::system_clock());

// --- Commands --------------------------------------------------------------------------------

// Decides whether the agent's model-provider destination is this process's local server bound at
// that port and time (the accounts component provides the real check).
using MintDestinationGate =
    std::function<bool(std::optional<std::uint16_t> port, std::chrono::system_clock::time_point bound_at)>;

struct IssueRelayKeyArgs {
  std::optional<std::string> launch;
  std::optional<std::uint32_t> pid;
};

struct IssueRelayKeyDeps {
  // Null when the secret store failed to open; `store_failure` then holds its text.
  std::shared_ptr<RelayAuth> authority;
  std::string store_failure = "Secure storage failed to initialize. Restart Vellumo.";
  MintDestinationGate mint_destination;
  std::optional<std::uint16_t> local_server_port;
  std::chrono::system_clock::time_point local_server_bound_at;
  std::shared_ptr<ProcessProbe> probe = system_process_probe();
  asio::any_io_executor watcher_executor;  // where the owner watcher runs
  const common::Clock* clock = &common::system_clock();
  std::chrono::nanoseconds watch_period = kOwnerWatchPeriod;
};

asio::awaitable<auth::records::RelayKeyIpcResult> issue_relay_key(IssueRelayKeyArgs args, IssueRelayKeyDeps deps);

// The front-end command `begin_vudod_launch`; a null authority answers "store_unavailable".
auth::records::VudodLaunchIpcResult begin_vudod_launch(const std::shared_ptr<RelayAuth>& authority);
// The front-end command `revoke_relay_key`; a null authority answers false.
bool revoke_relay_key(const std::shared_ptr<RelayAuth>& authority, std::string_view key);

}  // namespace vellumo::core::server
