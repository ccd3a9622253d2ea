/*
 * Turns process ids into comparable text facts and uses them to decide whether a connected caller
 * is the expected helper, started beneath the supervised process. observe_pipe_client does the
 * reading: it gathers the caller's facts through a ProcessFactsSource, walks the parent chain and
 * packs the outcome into an observation. verify_helper_connection then compares that observation
 * with records the caller supplies and does no look-ups of its own. An odd distance between helper
 * and supervised process is only logged and reported, whereas a missing link between them refuses
 * the caller. The only state kept between calls is the set of depth warnings already reported.
 */
#include "src/core/auth/kerrowin_caller_facts.h"

#include <unistd.h>

#include <openssl/sha.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/process/process_identity.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::auth {

namespace {

// Holds no data, so each call looks the process up afresh and two calls for one pid can differ if
// the process ends in between. A fact that can't be had comes back as nullopt, which leaves the
// choice of error to the caller.
class SystemProcessFacts final : public ProcessFactsSource {
 public:
  std::optional<std::string> user(std::uint32_t pid) override {
    auto uid = platform::process::process_uid(pid);
    if (!uid) return std::nullopt;
    return user_text(static_cast<uid_t>(*uid));
  }
  std::optional<std::string> session(std::uint32_t pid) override { return platform::process::process_session(pid); }
  std::optional<std::string> start_time(std::uint32_t pid) override {
    auto ticks = platform::process::process_start_ticks(pid);
    if (!ticks) return std::nullopt;
    return fmt::format("linux-start-{}", *ticks);
  }
  // The error_code overload keeps a failed link read from throwing: a process that has ended, or
  // whose link this user may not read, gives nullopt like any other absent fact.
  std::optional<std::string> image_path(std::uint32_t pid) override {
    std::error_code error;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (error || target.empty()) return std::nullopt;
    return target.string();
  }
  std::optional<std::uint32_t> parent(std::uint32_t pid) override {
    return platform::process::parent_pid(pid);
  }
};

// Gives text such as "1234(bash)" for error details. The name is cut to 24 bytes to keep a chain
// short, and "?" stands in when the path is unreadable or has no file name, so this never fails
// for lack of a name.
std::string describe_process(ProcessFactsSource& source, std::uint32_t pid) {
  std::string name = "?";
  if (auto path = source.image_path(pid)) {
    auto file = std::filesystem::path(*path).filename().string();
    if (!file.empty()) name = file.substr(0, 24);
  }
  return fmt::format("{}({})", pid, name);
}

// Lets log lines tell parent names apart without printing them. Only A to Z are lowered, so "Bash"
// and "bash" give the same hash while bytes outside ASCII count as they are. The first 6 digest
// bytes make 12 hex digits.
std::string short_name_hash(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), digest);
  std::string out;
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::shared_ptr<ProcessFactsSource> system_process_facts() { return std::make_shared<SystemProcessFacts>(); }

std::string user_text(uid_t uid) { return fmt::format("linux-uid-{}", uid); }

// Builds the user with the same user_text that observe_pipe_client applies to the peer, because
// verify_helper_connection compares the two as plain strings. Without a readable session there is
// nothing to compare against, so no partial facts are returned.
std::expected<ListenerFacts, PipeError> current_listener_facts(ProcessFactsSource& source) {
  auto session = source.session(static_cast<std::uint32_t>(::getpid()));
  if (!session) return std::unexpected(pipe_error(PipeErrorKind::InvalidPeer));
  return make_listener_facts(user_text(::getuid()), *session);
}

// Has three outcomes: an error if the facts can't be built, an empty optional if the chain ends or
// the limit is reached first, and a result on a match. With client 300, parent 200 and supervised
// 100, the walk records direct_parent 200 and returns helper_depth 2. If client and supervised are
// the same pid, the depth is 0 and has_parent stays false.
std::expected<std::optional<AncestorResult>, PipeError> find_supervised_ancestor(ProcessFactsSource& source,
                                                                                 std::uint32_t client,
                                                                                 std::uint32_t supervised,
                                                                                 const ProcessFacts& supervised_facts) {
  std::uint32_t current = client;
  AncestorResult result;
  // The match is tested before each look-up, so the farthest supervised process that can be found
  // lies 63 steps above the client. The bound also ends a walk that would otherwise circle through
  // changing parents.
  for (std::size_t lookups = 0; lookups < kAncestorLookupLimit; ++lookups) {
    if (current == supervised) {
      // The walk matches by pid alone and copies the start time and session it was handed. Whether
      // that pid still belongs to the process recorded at launch is settled later, in
      // verify_helper_connection.
      auto facts = make_process_facts(current, supervised_facts.start_time, supervised_facts.session);
      if (!facts) return std::unexpected(facts.error());
      result.facts = std::move(*facts);
      return std::optional<AncestorResult>(std::move(result));
    }
    auto parent = source.parent(current);
    if (!parent || *parent == 0 || *parent == current) return std::optional<AncestorResult>{};
    // Only the first step up sets the direct parent; later steps must leave it alone, since it
    // names the process right above the client and not the last one visited.
    if (result.helper_depth == 0) {
      result.direct_parent = *parent;
      result.has_parent = true;
    }
    current = *parent;
    ++result.helper_depth;
  }
  return std::optional<AncestorResult>{};
}

// Reads the chain again for the error detail, so it may differ from the walk that failed. A
// typical start is "300(helper)<-200(bash)", with at most eight parents after the client.
// "[unresolved]" marks a parent that couldn't be read, while a chain that simply reaches its top
// ends without a mark.
std::string describe_ancestor_chain(ProcessFactsSource& source, std::uint32_t client, std::uint32_t supervised) {
  std::string chain = describe_process(source, client);
  std::uint32_t current = client;
  for (std::size_t step = 0; step < kChainDescriptionSteps; ++step) {
    auto parent = source.parent(current);
    if (!parent) {
      chain += "<-[unresolved]";
      break;
    }
    if (*parent == 0 || *parent == current) break;
    chain += "<-" + describe_process(source, *parent);
    current = *parent;
  }
  const bool present = source.start_time(supervised).has_value();
  return fmt::format("ancestor_walk_failed chain={} supervised={} supervised_in_snapshot={}", chain, supervised,
                     present ? "true" : "false");
}

std::expected<HelperObservation, PipeError> observe_pipe_client(ProcessFactsSource& source, const PeerFacts& peer,
                                                                std::uint32_t supervised_pid) {
  // Zero is the default of PeerFacts, so a record that was never filled in is refused before any
  // look-up.
  if (peer.pid == 0) return std::unexpected(pipe_error(PipeErrorKind::InvalidPeer));
  auto session = source.session(peer.pid);
  if (!session) return std::unexpected(pipe_error(PipeErrorKind::InvalidPeer));
  // This first start time is kept for the second reading at the end; it has to be taken before the
  // image path and the parent chain are read.
  auto start = source.start_time(peer.pid);
  if (!start) return std::unexpected(pipe_error(PipeErrorKind::InvalidVudodProcessBinding));
  auto image = source.image_path(peer.pid);
  if (!image) return std::unexpected(pipe_error(PipeErrorKind::InvalidBrokerCaller));
  const std::string user = user_text(peer.uid);
  auto supervised_start = source.start_time(supervised_pid);
  auto supervised_session = source.session(supervised_pid);
  if (!supervised_start || !supervised_session) {
    return std::unexpected(
        pipe_error_with_detail(PipeErrorKind::InvalidVudodProcessBinding, "supervised_facts_unavailable"));
  }
  // The braces take start time, session, pid, whereas make_process_facts takes the pid first.
  // These values are read now, at connection time, so that verification can hold them against the
  // older record.
  ProcessFacts supervised{*supervised_start, *supervised_session, supervised_pid};
  auto ancestor = find_supervised_ancestor(source, peer.pid, supervised_pid, supervised);
  if (!ancestor) return std::unexpected(ancestor.error());
  if (!*ancestor) {
    return std::unexpected(pipe_error_with_detail(PipeErrorKind::InvalidVudodProcessBinding,
                                                  describe_ancestor_chain(source, peer.pid, supervised_pid)));
  }
  HelperParentFacts parent_facts;
  parent_facts.helper_depth = (*ancestor)->helper_depth;
  // The parent's name is used only in the warning for an unexpected depth, so the usual depth of 1
  // skips the look-up. At depth 0 there is no parent to name, and the hash is logged as "unknown".
  if (parent_facts.helper_depth != 1 && (*ancestor)->has_parent) {
    if (auto path = source.image_path((*ancestor)->direct_parent)) {
      parent_facts.parent_name = std::filesystem::path(*path).filename().string();
    }
  }
  parent_facts.same_session = *session == *supervised_session;
  check_helper_parent(parent_facts);
  // A pid can be reused while the facts are being collected. The same start time before and after
  // ties the image path and the chain to one process; a different one means they may belong to
  // two, and the observation is dropped.
  auto again = source.start_time(peer.pid);
  if (!again) return std::unexpected(pipe_error(PipeErrorKind::InvalidVudodProcessBinding));
  if (*again != *start) return std::unexpected(pipe_error(PipeErrorKind::InvalidPeer));
  return make_helper_observation(std::move(*image), user, *session, std::move((*ancestor)->facts));
}

// Returns nothing and can't refuse a caller. Depth 1 gives an info line; any other depth gives a
// warning each time, and a report only under the conditions further down.
void check_helper_parent(const HelperParentFacts& facts) {
  static constexpr std::uint64_t kExpectedDepth = 1;
  static constexpr std::size_t kReportedLimit = 16;
  if (facts.helper_depth == kExpectedDepth) {
    spdlog::info("[kerrowin-listener] helper_depth={} platform={}", facts.helper_depth, facts.platform);
    return;
  }
  const std::string hash = facts.parent_name ? short_name_hash(*facts.parent_name) : "unknown";
  const std::string message =
      fmt::format("helper_depth={} expected={} parent_name_hash={} same_session={} platform={}", facts.helper_depth,
                  kExpectedDepth, hash, facts.same_session ? "true" : "false", facts.platform);
  spdlog::warn("[kerrowin-listener] helper_depth_unexpected (log-only): {}", message);
  // A parent outside the supervised process's session stays in the log and is not reported.
  if (!facts.same_session) return;
  static std::mutex mutex;
  static std::set<std::string> reported;
  bool report = false;
  {
    std::lock_guard lock(mutex);
    // The size is tested first, so the set never grows past 16 entries. A message seen before is
    // not reported again, and once 16 different ones are stored, a 17th is only logged.
    if (reported.size() < kReportedLimit && reported.insert(message).second) report = true;
  }
  // Called after the lock is released, so a slow report doesn't hold up other threads at the
  // mutex.
  if (report) logging::report_handled_warning("kerrowin", "helper_depth_unexpected", message);
}

// The first mismatch decides the error, in the order user, session, helper path, ancestor. The
// details are fixed words, except for the pid mismatch, which adds both numbers.
std::expected<std::string, PipeError> verify_helper_connection(std::string_view expected_helper_path,
                                                               const ListenerFacts& listener,
                                                               const ProcessFacts& supervised,
                                                               const HelperObservation& observation) {
  if (observation.user != listener.user) return std::unexpected(pipe_error_with_detail(PipeErrorKind::InvalidPeer, "user_mismatch"));
  if (observation.session != listener.session) {
    return std::unexpected(pipe_error_with_detail(PipeErrorKind::InvalidPeer, "session_mismatch"));
  }
  if (!same_path_components(observation.image_path, expected_helper_path)) {
    return std::unexpected(pipe_error_with_detail(PipeErrorKind::InvalidBrokerCaller, "helper_path_mismatch"));
  }
  if (!observation.ancestor) {
    return std::unexpected(
        pipe_error_with_detail(PipeErrorKind::InvalidVudodProcessBinding, "ancestor_missing_from_observation"));
  }
  const auto& ancestor = *observation.ancestor;
  if (ancestor.pid != supervised.pid) {
    return std::unexpected(pipe_error_with_detail(
        PipeErrorKind::InvalidVudodProcessBinding,
        fmt::format("ancestor_pid_mismatch observed={} supervised={}", ancestor.pid, supervised.pid)));
  }
  // Equal pids are not enough, because a later process may have been given the same number; the
  // start time tells the two apart.
  if (ancestor.start_time != supervised.start_time) {
    return std::unexpected(pipe_error_with_detail(PipeErrorKind::InvalidVudodProcessBinding, "ancestor_start_time_mismatch"));
  }
  // The ancestor's session must equal both the recorded one and the listener's, so a supervised
  // record from another session fails even if the ancestor agrees with it.
  if (ancestor.session != supervised.session || ancestor.session != listener.session) {
    return std::unexpected(pipe_error_with_detail(PipeErrorKind::InvalidVudodProcessBinding, "ancestor_session_mismatch"));
  }
  // Returns the observed path and not the expected one; the listener passes it on to
  // answer_mint_request as the caller's path.
  return observation.image_path;
}

}  // namespace vellumo::core::auth
