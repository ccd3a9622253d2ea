#include "src/core/server/relay_auth.h"

#include "common/text/ascii.h"

#include "common/base64/base64.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/timer.h"
#include "common/json_reader/json_reader.h"
#include "platform/process/process_identity.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::server {
namespace {

using common::async::AsyncError;
using records_t = auth::records::RelayKeyIpcResult;

std::atomic<std::uint64_t> g_identity_version{0};

std::string base64url(std::string_view bytes) { return common::base64url_encode(bytes); }

// Session tokens are written unpadded; a correctly padded segment is read too.
std::optional<std::string> base64url_decode(std::string_view text) {
  return common::base64url_decode(text, common::Base64Padding::optional);
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

TokenWaitOutcome failed(MintFailureClass failure_class, std::string reason) {
  TokenWaitOutcome outcome;
  outcome.kind = TokenWaitOutcome::Kind::failed;
  outcome.failure = {failure_class, std::move(reason)};
  return outcome;
}

TokenWaitOutcome relayed(UpstreamToken token) {
  TokenWaitOutcome outcome;
  outcome.kind = TokenWaitOutcome::Kind::relay;
  outcome.relay = std::move(token);
  return outcome;
}

// Waits for a shared mint outcome; a task that ended abnormally is "mint_task_failed". Our own
// cancellation still unwinds.
asio::awaitable<MintOutcome> join_upstream_mint(common::async::SharedOutcome<MintOutcome> outcome) {
  std::exception_ptr error;
  try {
    co_return co_await outcome.wait();
  } catch (...) {
    error = std::current_exception();
  }
  if (common::async::detail::is_aborted(error)) std::rethrow_exception(error);
  co_return MintFailure{MintFailureClass::transient, "mint_task_failed"};
}

// Runs the probe on a blocking worker. A worker that fails counts as "no such process"; our own
// cancellation still unwinds.
asio::awaitable<std::optional<std::uint64_t>> probe_owner_process(std::shared_ptr<ProcessProbe> probe,
                                                                  std::uint32_t pid) {
  std::function<std::optional<std::uint64_t>()> job = [probe, pid]() { return probe->start_time(pid); };
  std::optional<std::uint64_t> start_time;
  std::exception_ptr error;
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    start_time = co_await std::move(blocking);
  } catch (...) {
    error = std::current_exception();
  }
  if (common::async::detail::is_aborted(error)) std::rethrow_exception(error);
  co_return start_time;
}

class SystemProcessProbe final : public ProcessProbe {
 public:
  // A process that has exited but is not yet reaped (a zombie) counts as gone.
  std::optional<std::uint64_t> start_time(std::uint32_t pid) override {
    return platform::process::running_process_start_ticks(pid);
  }
};

}  // namespace

Digest sha256_digest(std::string_view bytes) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string key_hash(const Digest& digest) { return hex(digest.data(), 6); }

// --- Identity and tickets --------------------------------------------------------------------

std::optional<nlohmann::json> read_session_payload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  std::string_view payload =
      token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  auto decoded = base64url_decode(payload);
  if (!decoded) return std::nullopt;
  // Read strictly: bounded nesting, and a claim given twice makes the payload unreadable.
  auto json = common::json_reader::parse_strict<nlohmann::json>(*decoded);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

std::optional<std::string> read_session_claim(std::string_view token, std::string_view claim) {
  auto json = read_session_payload(token);
  if (!json) return std::nullopt;
  auto it = json->find(claim);
  if (it == json->end() || !it->is_string()) return std::nullopt;
  std::string_view value = common::text::trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<AccountIdentity> session_identity_from_token(std::string_view token) {
  auto sub = read_session_claim(token, "sub");
  if (!sub) return std::nullopt;
  auto session = read_session_claim(token, "session_id");
  if (!session) return std::nullopt;
  return AccountIdentity{std::move(*sub), std::move(*session)};
}

Digest identity_digest(const AccountIdentity& identity) {
  std::string material = identity.sub;
  material.push_back('\0');
  material += identity.session_id;
  return sha256_digest(material);
}

std::string format_launch(const LaunchTicket& ticket) {
  return std::to_string(ticket.epoch) + "." + hex(ticket.identity.data(), ticket.identity.size());
}

std::string launch_debug_form(const LaunchTicket& ticket) {
  return "LaunchTicket(epoch=" + std::to_string(ticket.epoch) + ", identity=" + key_hash(ticket.identity) + ")";
}

std::optional<LaunchTicket> parse_launch(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view epoch_text = text.substr(0, dot);
  std::string_view digest_text = text.substr(dot + 1);
  if (digest_text.size() != 64) return std::nullopt;
  LaunchTicket ticket;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digest_text.data() + 2 * i, digest_text.data() + 2 * i + 2, value, 16);
    if (ec != std::errc{} || ptr != digest_text.data() + 2 * i + 2) return std::nullopt;
    ticket.identity[i] = static_cast<std::uint8_t>(value);
  }
  if (!epoch_text.empty() && epoch_text.front() == '+') epoch_text.remove_prefix(1);
  if (epoch_text.empty() || epoch_text.front() == '+' || epoch_text.front() == '-') return std::nullopt;
  auto [ptr, ec] = std::from_chars(epoch_text.data(), epoch_text.data() + epoch_text.size(), ticket.epoch);
  if (ec != std::errc{} || ptr != epoch_text.data() + epoch_text.size()) return std::nullopt;
  return ticket;
}

std::string_view relay_key_refusal_name(RelayKeyError reason) noexcept {
  static constexpr std::string_view kNames[] = {"no_session", "session_changed", "invalid_launch", "no_process"};
  const auto index = static_cast<std::size_t>(reason);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::string_view relay_key_error_message(RelayKeyError error) {
  if (error == RelayKeyError::no_session) return "Sign in to Vellumo before sending a prompt.";
  return "Vudod could not start. Send the prompt again.";
}

std::string_view key_rejection_name(KeyRejection rejection) {
  switch (rejection) {
    case KeyRejection::unknown_key: return "unknown_key";
    case KeyRejection::revoked_key: return "revoked_key";
    case KeyRejection::no_authority: return "no_authority";
  }
  return "unknown_key";
}

std::string_view mint_failure_class_name(MintFailureClass failure_class) {
  return failure_class == MintFailureClass::unauthorized ? "unauthorized" : "transient";
}

MintFailure mint_failure_of(MinterError error) {
  switch (error) {
    case MinterError::no_session: return {MintFailureClass::unauthorized, "mint_no_session"};
    case MinterError::secret_store: return {MintFailureClass::transient, "mint_vezivuzare"};
    case MinterError::unauthorized: return {MintFailureClass::unauthorized, "mint_unauthorized"};
    case MinterError::service_unavailable: return {MintFailureClass::transient, "mint_service_unavailable"};
    case MinterError::network: return {MintFailureClass::transient, "mint_network"};
    case MinterError::parse: return {MintFailureClass::transient, "mint_parse"};
  }
  return {MintFailureClass::transient, "mint_parse"};
}

// --- Relay keys ------------------------------------------------------------------------------

const std::string& relay_key_header_segment() {
  static const std::string segment = base64url(R"({"alg":"none","typ":"JWT","kid":"vlm-relay"})");
  return segment;
}

const std::string& relay_claim_namespace() {
  static const std::string value = [] {
    const char* configured = std::getenv("VELLUMO_RELAY_CLAIM_NAMESPACE");
    return std::string(configured && *configured ? configured : "https://api.vudod.com/auth");
  }();
  return value;
}

namespace {
const std::string& relay_key_payload_segment() {
  static const std::string segment = [] {
    nlohmann::ordered_json claims;
    claims[relay_claim_namespace()] = {{"chatgpt_account_id", "vellumo"}};
    return base64url(claims.dump());
  }();
  return segment;
}
}  // namespace

bool looks_like_relay_key(std::string_view bearer) {
  return bearer.substr(0, bearer.find('.')) == relay_key_header_segment();
}

asio::awaitable<void> RevocationSignal::wait() const { co_await outcome_.wait(); }

RelayKeyLease::~RelayKeyLease() {
  if (auto authority = authority_.lock()) authority->revoke_lease_keys(*this, "owner_dropped");
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::shared_ptr<ProcessProbe> system_process_probe() {
  static const auto probe = std::make_shared<SystemProcessProbe>();
  return probe;
}

bool ReportThrottle::should_report(std::string_view kind, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto now = clock_.monotonic_now();
  auto [it, inserted] = last_.try_emplace({std::string(kind), std::string(key)}, now);
  if (inserted) return true;
  if (now - it->second < kReportThrottlePeriod) return false;
  it->second = now;
  return true;
}

// --- The authority ---------------------------------------------------------------------------

std::size_t RelayAuth::DigestHash::operator()(const Digest& digest) const noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, digest.data(), sizeof v);
  v ^= seed;
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebULL;
  v ^= v >> 31;
  return static_cast<std::size_t>(v);
}

RelayAuth::RelayAuth(asio::any_io_executor executor, const common::Clock& clock, std::shared_ptr<UpstreamMinter> minter)
    : executor_(std::move(executor)),
      clock_(clock),
      throttle_(clock),
      minter_(std::move(minter)),
      keys_(16, DigestHash{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)}) {}

std::shared_ptr<RelayAuth> RelayAuth::create(asio::any_io_executor executor, const common::Clock& clock,
                                             std::shared_ptr<UpstreamMinter> minter) {
  return std::shared_ptr<RelayAuth>(new RelayAuth(std::move(executor), clock, std::move(minter)));
}

void RelayAuth::set_minter(std::shared_ptr<UpstreamMinter> minter) {
  std::lock_guard lock(mutex_);
  minter_ = std::move(minter);
}

void RelayAuth::reset_slot_locked() {
  in_flight_.reset();
  backoff_.reset();
  cached_.reset();
}

void RelayAuth::set_identity(std::optional<AccountIdentity> identity) {
  std::lock_guard lock(mutex_);
  if (identity != identity_) {
    ++epoch_;
    reset_slot_locked();
  }
  identity_ = std::move(identity);
}

PendingIdentity RelayAuth::begin_identity_change(std::optional<AccountIdentity> identity) {
  std::lock_guard lock(mutex_);
  if (identity != identity_) {
    identity_.reset();
    ++epoch_;
    reset_slot_locked();
    std::vector<Digest> stale;
    for (const auto& [digest, record] : keys_)
      if (!identity || record.identity != *identity) stale.push_back(digest);
    for (const auto& digest : stale) revoke_digest_locked(digest, "session_changed");
  }
  return PendingIdentity{std::move(identity), epoch_};
}

std::optional<std::uint64_t> RelayAuth::commit_identity(PendingIdentity pending, bool succeeded) {
  if (!succeeded) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (epoch_ == pending.epoch) identity_ = std::move(pending.identity);
  identity_version_ = ++g_identity_version;
  return identity_version_;
}

std::optional<std::pair<AccountIdentity, std::uint64_t>> RelayAuth::current_session_identity() {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::nullopt;
  return std::pair{*identity_, identity_version_};
}

std::optional<LaunchSnapshot> RelayAuth::launch_snapshot() {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::nullopt;
  return LaunchSnapshot{*identity_, identity_digest(*identity_), identity_version_, epoch_};
}

std::expected<LaunchTicket, RelayKeyError> RelayAuth::launch_ticket() {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::unexpected(RelayKeyError::no_session);
  return LaunchTicket{identity_digest(*identity_), epoch_};
}

std::expected<std::shared_ptr<RelayKeyLease>, RelayKeyError> RelayAuth::issue_key(std::optional<std::string_view> launch) {
  std::optional<LaunchTicket> ticket;
  if (launch) ticket = parse_launch(*launch);
  std::string key;
  std::uint64_t sequence = 0;
  RevocationSignal signal;
  {
    std::lock_guard lock(mutex_);
    if (!ticket) return std::unexpected(identity_ ? RelayKeyError::invalid_launch : RelayKeyError::no_session);
    if (!identity_) return std::unexpected(RelayKeyError::no_session);
    if (ticket->epoch != epoch_ || ticket->identity != identity_digest(*identity_)) {
      spdlog::warn("[relay-auth] no key: the session changed after the launch ticket={}", launch_debug_form(*ticket));
      return std::unexpected(RelayKeyError::session_changed);
    }
    std::array<unsigned char, 32> secret{};
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
      throw std::runtime_error("the system's random generator failed; no relay key was made");
    key = relay_key_header_segment() + "." + relay_key_payload_segment() + "." +
          base64url(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    OPENSSL_cleanse(secret.data(), secret.size());
    Digest digest = sha256_digest(key);
    sequence = ++key_counter_;
    keys_[digest] = KeyRecord{*identity_, signal, sequence};
    spdlog::info("[relay-auth] key issued key_hash={}", key_hash(digest));
  }
  return std::make_shared<RelayKeyLease>(std::move(key), std::move(signal), weak_from_this(), sequence);
}

std::expected<RelayAuth::KeyRecord, KeyRejection> RelayAuth::resolve_digest_locked(const Digest& digest) {
  auto it = keys_.find(digest);
  if (it != keys_.end()) {
    if (it->second.signal.fired()) return std::unexpected(KeyRejection::revoked_key);
    if (!identity_ || it->second.identity != *identity_) return std::unexpected(KeyRejection::no_authority);
    return it->second;
  }
  for (const auto& revoked : revoked_ring_)
    if (revoked == digest) return std::unexpected(KeyRejection::revoked_key);
  return std::unexpected(KeyRejection::unknown_key);
}

bool RelayAuth::revoke_digest_locked(const Digest& digest, std::string_view reason) {
  auto it = keys_.find(digest);
  if (it == keys_.end()) return false;
  RevocationSignal signal = it->second.signal;
  keys_.erase(it);
  signal.fire();
  while (revoked_ring_.size() > kRevokedRingSize - 1) revoked_ring_.pop_front();
  revoked_ring_.push_back(digest);
  spdlog::info("[relay-auth] key revoked key_hash={} reason={}", key_hash(digest), reason);
  return true;
}

std::expected<ResolvedKey, KeyRejection> RelayAuth::lookup_relay_key(std::string_view key_text) {
  Digest digest = sha256_digest(key_text);
  std::lock_guard lock(mutex_);
  auto record = resolve_digest_locked(digest);
  if (!record) return std::unexpected(record.error());
  return ResolvedKey{digest, record->identity, record->signal};
}

std::optional<KeyRejection> RelayAuth::recheck_relay_key(const ResolvedKey& key) {
  if (key.signal.fired()) return KeyRejection::revoked_key;
  std::lock_guard lock(mutex_);
  auto record = resolve_digest_locked(key.digest);
  if (!record) return record.error();
  return std::nullopt;
}

bool RelayAuth::revoke_by_owner(std::string_view key_text) {
  Digest digest = sha256_digest(key_text);
  std::lock_guard lock(mutex_);
  return revoke_digest_locked(digest, "revoked_by_owner");
}

void RelayAuth::revoke_lease_keys(const RelayKeyLease& lease, std::string_view reason) {
  std::lock_guard lock(mutex_);
  std::vector<Digest> owned;
  for (const auto& [digest, record] : keys_)
    if (record.sequence == lease.sequence()) owned.push_back(digest);
  for (const auto& digest : owned) revoke_digest_locked(digest, reason);
}

bool RelayAuth::lease_is_valid(const RelayKeyLease& lease) {
  Digest digest = sha256_digest(lease.key());
  std::lock_guard lock(mutex_);
  return resolve_digest_locked(digest).has_value();
}

std::uint64_t RelayAuth::epoch() {
  std::lock_guard lock(mutex_);
  return epoch_;
}

std::size_t RelayAuth::live_key_count() {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

// --- The upstream token slot -------------------------------------------------------------

std::chrono::nanoseconds RelayAuth::token_remaining_locked(const CachedToken& cached) const {
  auto monotonic = cached.monotonic_expiry - clock_.monotonic_now();
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(cached.wall_expiry - clock_.wall_now());
  auto zero = std::chrono::nanoseconds::zero();
  return std::min(std::max(monotonic, zero), std::max(wall, zero));
}

asio::awaitable<TokenWaitOutcome> RelayAuth::wait_upstream_token(AgentCredential credential) {
  if (auto* pass = std::get_if<PassThroughCredential>(&credential)) {
    TokenWaitOutcome outcome;
    outcome.kind = TokenWaitOutcome::Kind::pass_through;
    outcome.pass_through = pass->token;
    co_return outcome;
  }
  const ResolvedKey key = std::get<ResolvedKey>(credential);
  common::async::SharedOutcome<MintOutcome> outcome;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> start_mint;  // sequence, epoch
  AccountIdentity mint_identity;
  {
    std::lock_guard lock(mutex_);
    auto record = resolve_digest_locked(key.digest);
    if (!record) co_return failed(MintFailureClass::unauthorized, std::string(key_rejection_name(record.error())));
    if (cached_ && token_remaining_locked(*cached_) >= kTokenReuseMinimum)
      co_return relayed(UpstreamToken{cached_->token, cached_->generation, cached_->epoch});
    if (backoff_) {
      if (clock_.monotonic_now() < backoff_->deadline) co_return failed(MintFailureClass::unauthorized, backoff_->reason);
      backoff_.reset();
    }
    if (in_flight_) {
      outcome = in_flight_->outcome;
    } else {
      std::uint64_t sequence = ++mint_counter_;
      in_flight_ = InFlight{outcome, sequence};
      start_mint.emplace(sequence, epoch_);
      mint_identity = *identity_;
    }
  }
  // The mint task is started outside the lock (it may begin running at once on this thread).
  if (start_mint) spawn_upstream_mint(start_mint->first, start_mint->second, std::move(mint_identity), outcome);
  // The revocation signal takes precedence over the outcome.
  auto revoked = [&key] { return key.signal.fired(); };
  auto race = common::async::biased_race<std::expected<MintOutcome, AsyncError>>(
      std::move(revoked), key.signal.wait(),
      common::async::with_timeout(clock_, kMintWaitLimit, join_upstream_mint(outcome)));
  auto waited = co_await std::move(race);
  if (waited.signalled) co_return failed(MintFailureClass::unauthorized, "key_revoked");
  if (!waited.value || !*waited.value) {
    report_mint_wait_failed("mint_deadline");
    co_return failed(MintFailureClass::transient, "mint_deadline");
  }
  MintOutcome result = **waited.value;
  if (auto* token = std::get_if<UpstreamToken>(&result)) co_return relayed(*token);
  const auto& failure = std::get<MintFailure>(result);
  co_return failed(failure.failure_class, failure.reason);
}

void RelayAuth::spawn_upstream_mint(std::uint64_t sequence, std::uint64_t epoch, AccountIdentity identity,
                                    common::async::SharedOutcome<MintOutcome> outcome) {
  asio::co_spawn(executor_, run_upstream_mint(sequence, epoch, std::move(identity), outcome),
                 [outcome](std::exception_ptr error) mutable {
                   if (error) outcome.set_exception(error);
                 });
}

asio::awaitable<void> RelayAuth::run_upstream_mint(std::uint64_t sequence, std::uint64_t epoch, AccountIdentity identity,
                                                   common::async::SharedOutcome<MintOutcome> outcome) {
  auto self = shared_from_this();
  const auto start_monotonic = clock_.monotonic_now();
  const auto start_wall = clock_.wall_now();
  std::shared_ptr<UpstreamMinter> minter;
  {
    std::lock_guard lock(mutex_);
    minter = minter_;
  }
  MintOutcome result = MintFailure{MintFailureClass::transient, "mint_task_failed"};
  std::exception_ptr error;
  try {
    if (!minter) {
      result = mint_failure_of(MinterError::service_unavailable);
    } else {
      auto mint_awaitable = minter->mint(identity);
      auto minted = co_await common::async::with_timeout(clock_, kMintTimeLimit, std::move(mint_awaitable));
      if (!minted) {
        result = MintFailure{MintFailureClass::transient, "mint_timeout"};
      } else if (!*minted) {
        result = mint_failure_of(minted->error());
      } else {
        result = store_minted_token(epoch, identity, std::move(**minted), start_monotonic, start_wall);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) record_mint_failure(epoch, std::get_if<MintFailure>(&result));
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ && in_flight_->sequence == sequence) in_flight_.reset();
  }
  if (error) std::rethrow_exception(error);
  outcome.set_value(std::move(result));
}

MintOutcome RelayAuth::store_minted_token(std::uint64_t epoch, const AccountIdentity& identity, MintedToken minted,
                                          common::MonotonicTime start_monotonic, common::WallTime start_wall) {
  auto token = std::make_shared<const std::string>(std::move(minted.access_token));
  if (minted.expires_in == 0 || common::text::trim(*token).empty()) return MintFailure{MintFailureClass::transient, "mint_parse"};
  std::lock_guard lock(mutex_);
  if (epoch_ != epoch || !identity_ || *identity_ != identity)
    return MintFailure{MintFailureClass::unauthorized, "identity_changed"};
  if (minted.accept) minted.accept(identity);
  std::uint64_t generation = ++mint_counter_;
  // Expiries saturate: an addition that would overflow keeps the start time itself.
  const std::uint64_t max_seconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  auto monotonic_expiry = start_monotonic;
  auto wall_expiry = start_wall;
  if (minted.expires_in <= max_seconds) {
    auto lifetime = std::chrono::seconds(static_cast<std::int64_t>(minted.expires_in));
    if (start_monotonic.time_since_epoch() <= common::MonotonicTime::duration::max() - lifetime)
      monotonic_expiry = start_monotonic + lifetime;
    if (start_wall.time_since_epoch() <= common::WallTime::duration::max() - lifetime) wall_expiry = start_wall + lifetime;
  }
  cached_ = CachedToken{generation, epoch, wall_expiry, token, monotonic_expiry};
  backoff_.reset();
  return UpstreamToken{token, generation, epoch};
}

void RelayAuth::record_mint_failure(std::uint64_t epoch, const MintFailure* failure) {
  if (!failure) return;
  {
    std::lock_guard lock(mutex_);
    if (failure->failure_class == MintFailureClass::unauthorized && epoch_ == epoch)
      backoff_ = Backoff{clock_.monotonic_now() + kMintFailureBackoff, failure->reason};
  }
  spdlog::warn("[relay-auth] upstream mint failed reason={}", failure->reason);
  if (throttle_.should_report("relay_mint_failed", failure->reason)) {
    logging::report_handled_warning(
        "kerrowin", "relay_mint_failed",
        "reason=" + failure->reason + " class=" + std::string(mint_failure_class_name(failure->failure_class)));
  }
}

void RelayAuth::report_mint_wait_failed(std::string_view reason) {
  spdlog::warn("[relay-auth] upstream token wait failed reason={}", reason);
  if (throttle_.should_report("relay_mint_wait_failed", reason))
    logging::report_handled_warning("kerrowin", "relay_mint_wait_failed",
                                    "reason=" + std::string(reason) + " class=transient");
}

bool RelayAuth::invalidate_cached_token(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!cached_ || cached_->generation != generation) return false;
  cached_.reset();
  return true;
}

void RelayAuth::back_off_refused_token(const UpstreamToken& token) {
  std::lock_guard lock(mutex_);
  if (cached_ && cached_->generation == token.generation) cached_.reset();
  auto now = clock_.monotonic_now();
  if (token.epoch == epoch_ && !(backoff_ && now < backoff_->deadline))
    backoff_ = Backoff{now + kMintFailureBackoff, "upstream_refused_retry"};
}

void RelayAuth::report_key_rejected(KeyRejection rejection, std::string_view route, std::string_view transport) {
  std::string message = "reason=" + std::string(key_rejection_name(rejection)) + " route=" + std::string(route) +
                        " transport=" + std::string(transport);
  spdlog::warn("[relay-auth] relay key rejected {}", message);
  if (throttle_.should_report("relay_key_rejected", key_rejection_name(rejection)))
    logging::report_handled_warning("agent_proxy", "relay_key_rejected", message);
}

void RelayAuth::report_identity_changed(std::string_view stage, std::string_view route, std::string_view transport) {
  std::string message =
      "stage=" + std::string(stage) + " route=" + std::string(route) + " transport=" + std::string(transport);
  spdlog::warn("[relay-auth] identity changed mid-request {}", message);
  if (throttle_.should_report("relay_identity_changed", stage))
    logging::report_handled_warning("agent_proxy", "relay_identity_changed", message);
}

// --- The owner watcher ------------------------------------------------------------------

asio::awaitable<void> watch_key_owner(std::shared_ptr<RelayKeyLease> lease, std::shared_ptr<ProcessProbe> probe,
                                      std::uint32_t pid, std::uint64_t start_time, std::chrono::nanoseconds period,
                                      const common::Clock& clock) {
  for (;;) {
    const RevocationSignal signal = lease->signal();
    auto revoked = [&signal] { return signal.fired(); };
    auto race = common::async::biased_race<void>(std::move(revoked), signal.wait(),
                                                 common::async::sleep_for(clock, period));
    auto waited = co_await std::move(race);
    if (waited.signalled) co_return;
    auto probe_owner_process_awaitable = probe_owner_process(probe, pid);
    std::optional<std::uint64_t> now = co_await std::move(probe_owner_process_awaitable);
    if (!now || *now != start_time) {
      if (auto authority = lease->authority().lock()) authority->revoke_lease_keys(*lease, "owner_exited");
      co_return;
    }
  }
}

// --- Commands ------------------------------------------------------------------------------

asio::awaitable<auth::records::RelayKeyIpcResult> issue_relay_key(IssueRelayKeyArgs args, IssueRelayKeyDeps deps) {
  using Result = auth::records::RelayKeyIpcResult;
  auto refuse = [](std::string error, std::optional<std::string> code) {
    return Result{false, std::nullopt, std::move(error), std::move(code)};
  };
  if (!deps.authority) co_return refuse(deps.store_failure, std::nullopt);
  bool destination_ok = deps.mint_destination ? deps.mint_destination(deps.local_server_port, deps.local_server_bound_at)
                                              : deps.local_server_port.has_value();
  if (!destination_ok) co_return refuse("Vudod is not connected to this Vellumo process.", "invalid_provider_destination");
  if (!args.pid) {
    co_return refuse("No Vudod process to issue a relay key for.",
                     std::string(relay_key_refusal_name(RelayKeyError::no_process)));
  }

  auto probe_owner_process_awaitable = probe_owner_process(deps.probe, *args.pid);
  std::optional<std::uint64_t> start_time = co_await std::move(probe_owner_process_awaitable);

  std::expected<std::shared_ptr<RelayKeyLease>, RelayKeyError> lease = std::unexpected(RelayKeyError::no_process);
  if (start_time) {
    std::optional<std::string_view> launch;
    if (args.launch) launch = *args.launch;
    lease = deps.authority->issue_key(launch);
  }
  if (!lease) {
    spdlog::warn("[relay-auth] no relay key for the IPC: {}", relay_key_refusal_name(lease.error()));
    co_return refuse(std::string(relay_key_error_message(lease.error())), std::string(relay_key_refusal_name(lease.error())));
  }
  std::string key = (*lease)->key();
  auto executor = deps.watcher_executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 watch_key_owner(std::move(*lease), deps.probe, *args.pid, *start_time, deps.watch_period, *deps.clock),
                 asio::detached);
  co_return Result{true, std::move(key), std::nullopt, std::nullopt};
}

auth::records::VudodLaunchIpcResult begin_vudod_launch(const std::shared_ptr<RelayAuth>& authority) {
  if (!authority) return {false, std::nullopt, std::string("store_unavailable")};
  auto ticket = authority->launch_ticket();
  if (!ticket) return {false, std::nullopt, std::string(relay_key_refusal_name(ticket.error()))};
  return {true, format_launch(*ticket), std::nullopt};
}

bool revoke_relay_key(const std::shared_ptr<RelayAuth>& authority, std::string_view key) {
  if (!authority) return false;
  return authority->revoke_by_owner(key);
}

}  // namespace vellumo::core::server
