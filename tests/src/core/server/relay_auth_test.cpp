/*
 * Exercises the path from a signed-in account to an upstream token: an identity yields a launch
 * ticket, the ticket buys a relay key held by a lease, the key is looked up, and waiting on it
 * shares one cached mint. Time comes from manual clocks and tokens from a fake minter, while the
 * coroutines run on real runtime threads. Tests therefore wait until the expected number of clock
 * waiters is present before advancing time or switching accounts. The last tests tie a key to the
 * process that owns it and watch it go when that process does.
 */
#include "src/core/server/relay_auth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/async/runtime.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::server {
namespace {

using namespace std::chrono_literals;
using common::ManualClock;

// Encodes without padding in the URL alphabet. Three bytes form a 24-bit number that is cut into
// four 6-bit indexes; for example, the single byte `a` (0x61) gives indexes 24 and 16, so `YQ`.
std::string b64url(const std::string& text) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Stops while one or two bytes may still be left over; `i` then points at them for the branches
  // below.
  for (; i + 3 <= text.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(text[i]) << 16) | (std::uint8_t(text[i + 1]) << 8) | std::uint8_t(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  // Eight bits need two characters, the second one carrying four zero bits at its end.
  if (text.size() - i == 1) {
    std::uint32_t v = std::uint8_t(text[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
  } else if (text.size() - i == 2) {
    // Sixteen bits need three characters, the last one carrying two zero bits.
    std::uint32_t v = (std::uint8_t(text[i]) << 16) | (std::uint8_t(text[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

// Joins header, payload and a fixed third segment with dots. The tests vary only the payload, so
// differences in the outcome come from the claims.
std::string session_token(const std::string& payload_json) {
  return b64url(R"({"alg":"HS256"})") + "." + b64url(payload_json) + ".signature";
}

const AccountIdentity kAlice{"alice", "s1"};
const AccountIdentity kBob{"bob", "s2"};

// A minter whose answers the test controls; a closed gate holds every mint until opened.
// Mints run on the runtime's threads while the test changes the answer, so the answer is
// guarded and the flags are atomic.
class FakeMinter final : public UpstreamMinter {
 public:
  using Answer = std::function<std::expected<MintedToken, MinterError>()>;

  // Raised before the gate, so a mint that is still held already counts as a call.
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};  // mints that have taken their answer
  std::atomic<bool> gated{false};
  // Opened once with `set_value`; it releases the mints that wait on it.
  common::async::SharedOutcome<bool> gate;

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  // The answer is fetched after the gate opens, so a held mint returns whatever answer is set at
  // that moment and not the one set when it was called. Tests that change the answer must first
  // wait until the held mint has taken its own.
  asio::awaitable<std::expected<MintedToken, MinterError>> mint(AccountIdentity) override {
    ++calls;
    if (gated) co_await gate.wait();
    // The answer is copied out under the lock and called without it, so a callback never runs with
    // the mutex held, and the lock is never held across a suspension.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      answer = answer_;
    }
    auto result = answer();
    // Raised only after the answer was produced; a test that sees the count rise can replace the
    // answer without affecting this mint.
    ++finished;
    co_return result;
  }

 private:
  std::mutex mutex_;
  // By default a mint succeeds with a lifetime of 3600 seconds and no acceptance callback.
  Answer answer_ = [] { return MintedToken{"upstream-token", 3600, nullptr}; };
};

// A forked child that is killed and reaped however the test ends.
class ChildGuard {
 public:
  // Takes over the duty to kill and reap the child. Copying is disabled because a second guard
  // would signal and wait for the same process id again.
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { end(); }
  // May be called early by a test and again by the destructor; the id is set to -1 after the first
  // call, so the second does nothing.
  void end() {
    // `kill` with zero or a negative id would address a process group or many processes, so such
    // ids must not reach it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // A signal can interrupt the wait; without the retry the child would stay behind as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The members depend on their order: `auth` is built last from the executor, the clock and the
// minter, and it is released first.
class RelayAuthTest : public ::testing::Test {
 protected:
  // The clocks outlive the runtime: its threads wait on them until it is destroyed.
  ManualClock clock;
  // A deque, because adding a clock at the end leaves references to the earlier ones valid while a
  // `RelayAuth` still uses them.
  std::deque<ManualClock> more_clocks;
  std::shared_ptr<FakeMinter> minter = std::make_shared<FakeMinter>();
  common::async::Runtime runtime{2};
  std::shared_ptr<RelayAuth> auth = RelayAuth::create(runtime.executor(), clock, minter);

  // Walks the normal path of identity, ticket, text form and key. The caller must keep the
  // returned lease for as long as the key should work, since dropping the last reference revokes
  // it.
  std::shared_ptr<RelayKeyLease> issue(const AccountIdentity& who) {
    auth->set_identity(who);
    auto ticket = auth->launch_ticket();
    EXPECT_TRUE(ticket);
    auto lease = auth->issue_key(format_launch(*ticket));
    EXPECT_TRUE(lease);
    return *lease;
  }

  // Turns the lease's key text into the resolved key that a token wait takes; the key must still
  // be live.
  ResolvedKey resolve(const RelayKeyLease& lease) {
    auto key = auth->lookup_relay_key(lease.key());
    EXPECT_TRUE(key);
    return *key;
  }

  // Starts the wait on the runtime and returns at once, for tests that must act while the request
  // is pending.
  std::future<TokenWaitOutcome> wait_async(const ResolvedKey& key) {
    return runtime.spawn_future(auth->wait_upstream_token(AgentCredential{key}));
  }

  // Blocks the test thread until there is an outcome. With a mint held at the gate nothing would
  // open it or move the clock meanwhile, so such tests use `wait_async`.
  TokenWaitOutcome wait(const ResolvedKey& key) { return runtime.block_on(auth->wait_upstream_token(AgentCredential{key})); }
};

TEST(SessionIdentity, ReadsTrimmedSubAndSessionId) {
  // The spaces around the subject and the escaped newline after the session id are trimmed away.
  EXPECT_EQ(session_identity_from_token(session_token(R"({"sub":" u1 ","session_id":"s1\n"})")),
            (AccountIdentity{"u1", "s1"}));
  // Both claims are needed as text with something in it: a missing claim, a number and a blank
  // subject each give no identity.
  EXPECT_FALSE(session_identity_from_token(session_token(R"({"sub":"u1"})")));
  EXPECT_FALSE(session_identity_from_token(session_token(R"({"sub":"u1","session_id":5})")));
  EXPECT_FALSE(session_identity_from_token(session_token(R"({"sub":"  ","session_id":"s"})")));
  EXPECT_FALSE(session_identity_from_token("not-a-token"));
  EXPECT_FALSE(session_identity_from_token("a.!!!.c"));
  // A claim given twice, or claims nested past the reader's limit, make the payload unreadable.
  EXPECT_FALSE(session_identity_from_token(session_token(R"({"sub":"u1","sub":"u2","session_id":"s"})")));
  // The two needed claims come before the deep one, so the refusal shows that the whole payload
  // has to be readable.
  EXPECT_FALSE(session_identity_from_token(
      session_token(R"({"sub":"u1","session_id":"s","x":)" + std::string(129, '[') + std::string(129, ']') + "}")));
}

TEST(LaunchTickets, TextFormRoundTripsAndMalformedTextsFail) {
  // The text form is the decimal epoch, a dot and 64 hex digits, so epoch 7 gives 2 + 64
  // characters.
  LaunchTicket ticket{identity_digest(kAlice), 7};
  std::string text = format_launch(ticket);
  EXPECT_EQ(text.size(), 2u + 64u);
  auto parsed = parse_launch(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->epoch, 7u);
  EXPECT_EQ(parsed->identity, ticket.identity);
  // Skipping two characters works because the epoch here has a single digit.
  std::string digest = text.substr(2);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Reading is more lenient than writing: upper-case digits and a plus sign before the epoch are
  // accepted.
  EXPECT_TRUE(parse_launch("7." + upper));
  EXPECT_TRUE(parse_launch("+7." + digest));
  // In turn: 63 digits, 65 digits, a dot in place of the last digit, a negative, empty and
  // non-numeric epoch, 2^64 (one past the largest 64-bit value), and a digest with no epoch.
  for (std::string bad : {"7." + digest.substr(1), "7." + digest + "0", "7." + digest.substr(0, 63) + ".",
                          "-7." + digest, "." + digest, "x." + digest, "18446744073709551616." + digest, digest}) {
    EXPECT_FALSE(parse_launch(bad)) << bad;
  }
  // The debug form carries a hash of the identity digest and not the digest itself.
  EXPECT_EQ(launch_debug_form(ticket), "LaunchTicket(epoch=7, identity=" + key_hash(ticket.identity) + ")");
}

TEST_F(RelayAuthTest, IssueWithoutOrWithBadTicket) {
  // The session is checked before the ticket: the same `1.abc` answers `invalid_launch` while
  // signed in and `no_session` after signing out.
  EXPECT_EQ(auth->issue_key(std::nullopt).error(), RelayKeyError::no_session);
  auth->set_identity(kAlice);
  EXPECT_EQ(auth->issue_key(std::nullopt).error(), RelayKeyError::invalid_launch);
  EXPECT_EQ(auth->issue_key("1.abc").error(), RelayKeyError::invalid_launch);
  auth->set_identity(std::nullopt);
  EXPECT_EQ(auth->issue_key("1.abc").error(), RelayKeyError::no_session);
}

TEST_F(RelayAuthTest, KeysShareTheirFixedSegmentsAndDifferInTheSecret) {
  auto first = issue(kAlice);
  auth->set_identity(kAlice);
  auto second = auth->issue_key(format_launch(*auth->launch_ticket()));
  ASSERT_TRUE(second);
  // Cuts at the first two dots into header, payload and secret; it relies on both dots being
  // there.
  auto split = [](const std::string& key) {
    auto a = key.find('.'), b = key.find('.', a + 1);
    return std::tuple{key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
  };
  auto [h1, p1, s1] = split(first->key());
  auto [h2, p2, s2] = split((*second)->key());
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(p1, p2);
  EXPECT_NE(s1, s2);
  // 43 characters is what 32 bytes take without padding: 256 bits divided by 6, rounded up.
  EXPECT_EQ(s1.size(), 43u);
  EXPECT_EQ(h1, b64url(R"({"alg":"none","typ":"JWT","kid":"vlm-relay"})"));
  EXPECT_EQ(std::string(R"({"alg":"none","typ":"JWT","kid":"vlm-relay"})").size(), 44u);
  EXPECT_TRUE(looks_like_relay_key(first->key()));
  // The header segment alone is enough to be recognised, without a dot or a secret after it.
  EXPECT_TRUE(looks_like_relay_key(h1));
  EXPECT_FALSE(looks_like_relay_key("sk-something.else"));
  // Issuing the second key left the first one live.
  EXPECT_TRUE(auth->lookup_relay_key(first->key()));
}

TEST_F(RelayAuthTest, TicketFromBeforeAnAccountSwitchIsStale) {
  auth->set_identity(kAlice);
  auto ticket = format_launch(*auth->launch_ticket());
  // A change of account takes two steps, and `commit_identity` needs the value that
  // `begin_identity_change` returned.
  auto pending = auth->begin_identity_change(kBob);
  ASSERT_TRUE(auth->commit_identity(pending, true));
  // The ticket is well formed but belongs to the session before the switch, so the reason is
  // `session_changed` and not `invalid_launch`.
  EXPECT_EQ(auth->issue_key(ticket).error(), RelayKeyError::session_changed);
}

TEST_F(RelayAuthTest, RevocationAndTheRevokedRing) {
  auto lease = issue(kAlice);
  std::string key = lease->key();
  // Only the call that really revokes the key answers true, so a repeated revocation can be told
  // apart.
  EXPECT_TRUE(auth->revoke_by_owner(key));
  EXPECT_FALSE(auth->revoke_by_owner(key));
  EXPECT_EQ(auth->lookup_relay_key(key).error(), KeyRejection::revoked_key);
  // Revoking also fires the lease's signal, which lets work under way for that key notice it.
  EXPECT_TRUE(lease->signal().fired());
  EXPECT_EQ(auth->lookup_relay_key("never-issued").error(), KeyRejection::unknown_key);

  std::vector<std::string> keys;
  std::vector<std::shared_ptr<RelayKeyLease>> leases;
  for (int i = 0; i < 64; ++i) {
    // The leases are kept in a vector, so each key is revoked by the explicit call and not by its
    // lease going away.
    leases.push_back(issue(kAlice));
    keys.push_back(leases.back()->key());
    auth->revoke_by_owner(keys.back());
  }
  // 65 revocations: the first is forgotten, the last 64 are remembered.
  EXPECT_EQ(auth->lookup_relay_key(key).error(), KeyRejection::unknown_key);
  for (const auto& k : keys) EXPECT_EQ(auth->lookup_relay_key(k).error(), KeyRejection::revoked_key);
}

TEST_F(RelayAuthTest, DroppingTheLeaseRevokesItsKey) {
  auto lease = issue(kAlice);
  std::string key = lease->key();
  // This was the last reference to the lease, so its end revokes the key and leaves no live one.
  lease.reset();
  EXPECT_EQ(auth->lookup_relay_key(key).error(), KeyRejection::revoked_key);
  EXPECT_EQ(auth->live_key_count(), 0u);
}

TEST_F(RelayAuthTest, IdentityChanges) {
  auto lease = issue(kAlice);
  auto epoch = auth->epoch();
  // The same session written again: nothing revoked, epoch kept, a new version.
  auto same = auth->begin_identity_change(kAlice);
  // A successful commit returns a version, which rises on each write even when the epoch stays the
  // same.
  auto v1 = auth->commit_identity(same, true);
  ASSERT_TRUE(v1);
  EXPECT_EQ(auth->epoch(), epoch);
  EXPECT_TRUE(auth->lookup_relay_key(lease->key()));
  auto v2 = auth->commit_identity(auth->begin_identity_change(kAlice), true);
  EXPECT_GT(*v2, *v1);

  // Another account: between begin and commit there is no identity.
  auto pending = auth->begin_identity_change(kBob);
  // The old keys are revoked by the begin step already, so there is no moment in which they work
  // while the new account is being stored.
  EXPECT_EQ(auth->lookup_relay_key(lease->key()).error(), KeyRejection::revoked_key);
  EXPECT_EQ(auth->launch_ticket().error(), RelayKeyError::no_session);
  // A commit with false gives no version and does not bring the earlier account back: the session
  // stays empty.
  EXPECT_FALSE(auth->commit_identity(pending, false));
  EXPECT_FALSE(auth->current_session_identity());

  // The second attempt starts over with a new begin instead of using the failed one's value again.
  pending = auth->begin_identity_change(kBob);
  ASSERT_TRUE(auth->commit_identity(pending, true));
  EXPECT_EQ(auth->current_session_identity()->first, kBob);
  // set_identity at start-up revokes nothing: a key of another identity answers no_authority.
  auto bob_key = issue(kBob);
  auth->set_identity(kAlice);
  EXPECT_EQ(auth->lookup_relay_key(bob_key->key()).error(), KeyRejection::no_authority);
}

TEST_F(RelayAuthTest, LaunchCommands) {
  EXPECT_EQ(begin_vudod_launch(nullptr).error_code, "store_unavailable");
  auto out = begin_vudod_launch(auth);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error_code, "no_session");
  auth->set_identity(kAlice);
  out = begin_vudod_launch(auth);
  EXPECT_TRUE(out.ok);
  // Asking for a ticket twice in the same session gives the same text, so the command's answer can
  // be compared with a fresh ticket.
  EXPECT_EQ(out.launch, format_launch(*auth->launch_ticket()));
  EXPECT_FALSE(out.error_code);
  // An unknown key and a null authority both answer false and do not fail.
  EXPECT_FALSE(revoke_relay_key(auth, "unknown"));
  EXPECT_FALSE(revoke_relay_key(nullptr, "unknown"));
}

TEST_F(RelayAuthTest, TwoHundredConcurrentFirstRequestsCauseOneMint) {
  auto lease = issue(kAlice);
  // Two keys of the same account, to show that the mint is shared per account and not per key.
  auto second = issue(kAlice);
  auto key = resolve(*lease);
  auto other = resolve(*second);
  minter->gated = true;
  std::vector<std::future<TokenWaitOutcome>> waits;
  // Odd rounds use the first key and even rounds the second, 100 requests each.
  for (int i = 0; i < 200; ++i) waits.push_back(wait_async(i % 2 ? key : other));
  // 200 request deadlines and the mint's own limit are waiting on the clock.
  bool all_waiting = clock.wait_for_waiters(201);
  ASSERT_TRUE(all_waiting) << clock.waiting_count() << " calls=" << minter->calls;
  // Counted while the gate is still closed, so all 200 requests have joined the one mint and have
  // not merely found a cached token.
  EXPECT_EQ(minter->calls, 1);
  minter->gate.set_value(true);
  for (auto& w : waits) {
    auto outcome = w.get();
    ASSERT_EQ(outcome.kind, TokenWaitOutcome::Kind::relay);
    EXPECT_EQ(*outcome.relay.token, "upstream-token");
  }
  EXPECT_EQ(minter->calls, 1);
  // The cached token is reused.
  EXPECT_EQ(wait(key).kind, TokenWaitOutcome::Kind::relay);
  EXPECT_EQ(minter->calls, 1);
}

TEST_F(RelayAuthTest, ReuseBoundaryIs120SecondsInclusive) {
  // With a lifetime of 3600 seconds, advancing 3479 or 3480 leaves 121 or 120 seconds and the
  // token is reused. Advancing 3481 leaves 119, which causes a second mint.
  struct Case {
    std::chrono::seconds advance;
    int expected_calls;
  };
  for (auto c : {Case{3600s - 121s, 1}, Case{3600s - 120s, 1}, Case{3600s - 119s, 2}}) {
    // The clock lives in the fixture and not in the loop body, because runtime threads may still
    // be waiting on it after the round has ended.
    ManualClock& local = more_clocks.emplace_back();
    auto local_minter = std::make_shared<FakeMinter>();
    auto local_auth = RelayAuth::create(runtime.executor(), local, local_minter);
    local_auth->set_identity(kAlice);
    // The lease must last to the end of the round, or the key would be revoked before the second
    // wait.
    auto lease = *local_auth->issue_key(format_launch(*local_auth->launch_ticket()));
    auto key = *local_auth->lookup_relay_key(lease->key());
    ASSERT_EQ(runtime.block_on(local_auth->wait_upstream_token(AgentCredential{key})).kind, TokenWaitOutcome::Kind::relay);
    local.advance(c.advance);
    ASSERT_EQ(runtime.block_on(local_auth->wait_upstream_token(AgentCredential{key})).kind, TokenWaitOutcome::Kind::relay);
    EXPECT_EQ(local_minter->calls, c.expected_calls) << c.advance.count();
  }
}

// A token's end is tracked on both clocks, and reaching it on either one is enough. Only the wall
// clock moves here, so the second mint can have no other cause.
TEST_F(RelayAuthTest, WallClockPastExpiryCountsAsExpired) {
  auto lease = issue(kAlice);
  auto key = resolve(*lease);
  ASSERT_EQ(wait(key).kind, TokenWaitOutcome::Kind::relay);
  clock.set_wall(clock.wall_now() + 3600s);  // monotonic time says the whole hour remains
  ASSERT_EQ(wait(key).kind, TokenWaitOutcome::Kind::relay);
  EXPECT_EQ(minter->calls, 2);
}

TEST_F(RelayAuthTest, UnauthorizedBacksOffAndTransientRetriesAtOnce) {
  // Collects the reports made during this test, for the count at the end.
  logging::ScopedRecordingSink sink;
  auto lease = issue(kAlice);
  auto key = resolve(*lease);
  minter->set_answer([] { return std::unexpected(MinterError::unauthorized); });
  auto first = wait(key);
  EXPECT_EQ(first.failure, (MintFailure{MintFailureClass::unauthorized, "mint_unauthorized"}));
  // 29 seconds after the refusal the stored failure is returned without asking the minter, so the
  // call count stays at 1.
  clock.advance(29s);
  EXPECT_EQ(wait(key).failure.reason, "mint_unauthorized");
  EXPECT_EQ(minter->calls, 1);
  // Now 31 seconds have passed and the back-off is over, so the next wait reaches the minter and
  // sees the new answer.
  clock.advance(2s);
  minter->set_answer([] { return std::unexpected(MinterError::network); });
  EXPECT_EQ(wait(key).failure, (MintFailure{MintFailureClass::transient, "mint_network"}));
  EXPECT_EQ(minter->calls, 2);
  // A transient failure sets no back-off: the clock has not moved, yet the minter is asked a third
  // time.
  EXPECT_EQ(wait(key).failure.reason, "mint_network");
  EXPECT_EQ(minter->calls, 3);
  // Reports are throttled per reason: one for mint_unauthorized, one for mint_network.
  int reports = 0;
  // Three mints failed, two of them with the same reason, so two reports are expected.
  for (const auto& e : sink.events())
    if (e.failure == "relay_mint_failed") ++reports;
  EXPECT_EQ(reports, 2);
}

TEST_F(RelayAuthTest, ZeroLifetimeIsAParseFailureWithoutBackoff) {
  auto lease = issue(kAlice);
  auto key = resolve(*lease);
  // A token that has no lifetime, or is only blanks, counts as an unreadable answer. The clock
  // stands still, so the second call shows that such a failure is retried at once.
  minter->set_answer([] { return MintedToken{"t", 0, nullptr}; });
  EXPECT_EQ(wait(key).failure, (MintFailure{MintFailureClass::transient, "mint_parse"}));
  minter->set_answer([] { return MintedToken{"   ", 100, nullptr}; });
  EXPECT_EQ(wait(key).failure.reason, "mint_parse");
  EXPECT_EQ(minter->calls, 2);
}

TEST_F(RelayAuthTest, AccountSwitchDuringAMintLeavesTheSlotEmpty) {
  auto lease = issue(kAlice);
  auto key = resolve(*lease);
  minter->gated = true;
  // Set if the old token is ever accepted; it must stay false, since the account changed while
  // that mint was running.
  std::atomic<bool> accepted{false};
  minter->set_answer([&] { return MintedToken{"t", 3600, [&](const AccountIdentity&) { accepted = true; }}; });
  auto pending_wait = wait_async(key);
  // The two waiters are the request's deadline and the mint's own limit. Without this check the
  // switch could come before the mint had started, and the test would prove nothing.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  auth->commit_identity(auth->begin_identity_change(kBob), true);
  auto outcome = pending_wait.get();  // the key was revoked by the switch
  EXPECT_EQ(outcome.failure.reason, "key_revoked");
  // Later mints skip the gate; the one already waiting there still needs `set_value` to go on.
  minter->gated = false;
  minter->gate.set_value(true);
  // The old mint takes its answer before the next one is set.
  for (int i = 0; i < 2000 && minter->finished < 1; ++i) std::this_thread::sleep_for(1ms);
  // If the old mint had not finished within about two seconds, the next `set_answer` could hand it
  // the new account's token, so the test stops here.
  ASSERT_EQ(minter->finished, 1);
  // A key of the new account mints afresh: the old mint stored nothing and set no back-off.
  auto bob_lease = issue(kBob);
  auto bob = resolve(*bob_lease);
  minter->set_answer([] { return MintedToken{"bob-token", 3600, nullptr}; });
  auto bob_outcome = wait(bob);
  ASSERT_EQ(bob_outcome.kind, TokenWaitOutcome::Kind::relay);
  EXPECT_EQ(*bob_outcome.relay.token, "bob-token");
  EXPECT_FALSE(accepted);
}

TEST_F(RelayAuthTest, SlowMintFailsTheWaitButFillsTheCacheLater) {
  auto lease = issue(kAlice);
  auto key = resolve(*lease);
  minter->gated = true;
  auto pending = wait_async(key);
  ASSERT_TRUE(clock.wait_for_waiters(2));
  // 20 seconds ends the request but not the mint, whose own limit is longer.
  clock.advance(20s);
  EXPECT_EQ(pending.get().failure, (MintFailure{MintFailureClass::transient, "mint_deadline"}));
  minter->gate.set_value(true);
  // The mint goes on and fills the cache; poll until it is stored.
  TokenWaitOutcome later;
  for (int i = 0; i < 200; ++i) {
    // Each round either joins the mint still running or reads the cache, so polling must not raise
    // the call count above 1.
    later = wait(key);
    if (later.kind == TokenWaitOutcome::Kind::relay) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(later.kind, TokenWaitOutcome::Kind::relay);
  EXPECT_EQ(minter->calls, 1);
}

TEST_F(RelayAuthTest, RevokingAKeyEndsItsWait) {
  auto lease = issue(kAlice);
  auto key = resolve(*lease);
  minter->gated = true;
  auto pending = wait_async(key);
  ASSERT_TRUE(clock.wait_for_waiters(2));
  // The clock does not move, so the wait can only end through the key's revocation.
  auth->revoke_by_owner(lease->key());
  EXPECT_EQ(pending.get().failure, (MintFailure{MintFailureClass::unauthorized, "key_revoked"}));
  // Lets the mint that is still held at the gate run to its end.
  minter->gate.set_value(true);
}

TEST_F(RelayAuthTest, PassThroughBearerIsReturnedAsIs) {
  // No identity was set and no key issued: a bearer that is not a relay key needs neither and
  // never reaches the minter.
  auto outcome = runtime.block_on(auth->wait_upstream_token(AgentCredential{PassThroughCredential{"sk-own"}}));
  EXPECT_EQ(outcome.kind, TokenWaitOutcome::Kind::pass_through);
  EXPECT_EQ(outcome.pass_through, "sk-own");
  EXPECT_EQ(minter->calls, 0);
}

// --- issue_relay_key and the owner watcher.

class FixedProbe final : public ProcessProbe {
 public:
  // The start time reported for any process id; empty means that no such process exists. Changing
  // it between calls plays the end of a process or the reuse of its id.
  std::optional<std::uint64_t> value;
  std::optional<std::uint64_t> start_time(std::uint32_t) override { return value; }
};

TEST_F(RelayAuthTest, IssueRelayKeyRefusals) {
  auto probe = std::make_shared<FixedProbe>();
  probe->value = 42;
  // Builds fresh dependencies for each case, so what one setup removes is back for the next.
  auto deps = [&] {
    IssueRelayKeyDeps d;
    d.authority = auth;
    d.local_server_port = 1337;
    d.mint_destination = [](std::optional<std::uint16_t> port, auto) { return port.has_value(); };
    d.probe = probe;
    d.clock = &clock;
    return d;
  };
  // Each setup breaks one condition in the arguments, the dependencies or the fixture. `code` is
  // empty only for the failed store, which answers with text alone.
  struct Case {
    std::string name;
    std::function<void(IssueRelayKeyArgs&, IssueRelayKeyDeps&)> setup;
    std::string error;
    std::optional<std::string> code;
  };
  auth->set_identity(kAlice);
  std::string ticket = format_launch(*auth->launch_ticket());
  std::vector<Case> cases = {
      {"store failed", [](auto&, auto& d) { d.authority = nullptr; },
       "Secure storage failed to initialize. Restart Vellumo.", std::nullopt},
      {"no port", [](auto&, auto& d) { d.local_server_port.reset(); }, "Vudod is not connected to this Vellumo process.",
       "invalid_provider_destination"},
      {"no pid", [](auto& a, auto&) { a.pid.reset(); }, "No Vudod process to issue a relay key for.", "no_process"},
      {"no process", [&](auto&, auto&) { probe->value.reset(); }, "Vudod could not start. Send the prompt again.",
       "no_process"},
      {"no ticket", [](auto& a, auto&) { a.launch.reset(); }, "Vudod could not start. Send the prompt again.",
       "invalid_launch"},
      {"signed out", [&](auto&, auto&) { auth->set_identity(std::nullopt); }, "Sign in to Vellumo before sending a prompt.",
       "no_session"},
  };
  for (const auto& c : cases) {
    // Earlier cases may have cleared the identity or the probe's value. The ticket is taken after
    // the identity is set again, so that it belongs to the current session.
    auth->set_identity(kAlice);
    ticket = format_launch(*auth->launch_ticket());
    probe->value = 42;
    IssueRelayKeyArgs args{ticket, 4242};
    auto d = deps();
    // Runs after the ticket was taken, so the signed-out case presents a well-formed ticket with
    // no session behind it.
    c.setup(args, d);
    auto result = runtime.block_on(issue_relay_key(args, d));
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_FALSE(result.key) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.error_code, c.code) << c.name;
  }
}

TEST_F(RelayAuthTest, KeyIsRevokedWhenItsProcessEnds) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only sleeps; the death signal ends it if its parent goes first, and `_exit` would
  // leave without running the parent's exit handlers.
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::pause();
    ::_exit(0);
  }
  // Placed before the first assertion that can leave the test, so the child is cleaned up on those
  // paths too.
  ChildGuard guard(child);
  auth->set_identity(kAlice);
  // No probe is set, so the real state of the child process decides whether the key lives.
  IssueRelayKeyDeps deps;
  deps.authority = auth;
  deps.local_server_port = 1337;
  deps.clock = &clock;
  auto result = runtime.block_on(
      issue_relay_key(IssueRelayKeyArgs{format_launch(*auth->launch_ticket()), static_cast<std::uint32_t>(child)}, deps));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  ASSERT_TRUE(result.key);
  // One period with the process alive: the key stays.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(2s);
  // The watcher waits on the clock again only after it has looked at the process, so the lookup
  // below comes after a completed check.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_TRUE(auth->lookup_relay_key(*result.key));
  // The process ends: the next period revokes the key.
  guard.end();
  clock.advance(2s);
  // The watcher runs on a runtime thread, so the revocation is polled for up to two seconds of
  // real time.
  for (int i = 0; i < 400 && auth->lookup_relay_key(*result.key); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(auth->lookup_relay_key(*result.key).error(), KeyRejection::revoked_key);
}

// A process id can be given to a new process, so the owner is recognised by its start time as
// well. The time seen at issue is 100; the watcher then sees 101 and drops the key.
TEST_F(RelayAuthTest, AnotherProcessWithTheSameIdDoesNotKeepTheKey) {
  auto probe = std::make_shared<FixedProbe>();
  probe->value = 100;
  auth->set_identity(kAlice);
  IssueRelayKeyDeps deps;
  deps.authority = auth;
  deps.local_server_port = 1337;
  deps.probe = probe;
  deps.clock = &clock;
  auto result = runtime.block_on(issue_relay_key(IssueRelayKeyArgs{format_launch(*auth->launch_ticket()), 77}, deps));
  ASSERT_TRUE(result.ok);
  probe->value = 101;  // same id, another start time
  // The watcher must already be waiting when the clock moves, or its period would begin after the
  // step and not end.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(2s);
  for (int i = 0; i < 400 && auth->lookup_relay_key(*result.key); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(auth->lookup_relay_key(*result.key).error(), KeyRejection::revoked_key);
}

TEST(SystemProcessProbe, AnExitedOwnerNotYetReapedCountsAsGone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // `WNOWAIT` leaves the child unreaped, so its id still exists while the process has ended, which
  // is the state the probe has to tell apart.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // a zombie until reaped
  EXPECT_FALSE(system_process_probe()->start_time(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  // The test's own process is alive, which shows that the probe does not simply answer empty for
  // every id.
  EXPECT_TRUE(system_process_probe()->start_time(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace vellumo::core::server
