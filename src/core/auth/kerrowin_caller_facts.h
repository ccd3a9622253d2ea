// The facts about the helper pipe's callers that the verification compares, read from the
// kernel: the caller's uid and pid from SO_PEERCRED, its login session, start time, executable
// and parent chain from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "src/core/auth/kerrowin_pipe_records.h"

namespace vellumo::core::auth {

inline constexpr std::size_t kAncestorLookupLimit = 64;
inline constexpr std::size_t kChainDescriptionSteps = 8;

// Where process facts come from (tests give their own).
class ProcessFactsSource {
 public:
  virtual ~ProcessFactsSource() = default;
  // "linux-uid-<n>" of the process's real uid.
  virtual std::optional<std::string> user(std::uint32_t pid) = 0;
  // "linux-session-<n>".
  virtual std::optional<std::string> session(std::uint32_t pid) = 0;
  // "linux-start-<ticks since boot>".
  virtual std::optional<std::string> start_time(std::uint32_t pid) = 0;
  // The executable's path.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  virtual std::optional<std::uint32_t> parent(std::uint32_t pid) = 0;
};
std::shared_ptr<ProcessFactsSource> system_process_facts();

// "linux-uid-<uid>".
std::string user_text(uid_t uid);

// The application's own facts: its user and its session.
std::expected<ListenerFacts, PipeError> current_listener_facts(ProcessFactsSource& source);

struct AncestorResult {
  ProcessFacts facts;
  std::uint64_t helper_depth = 0;
  bool has_parent = false;
  std::uint32_t direct_parent = 0;
};

// Walks from `client` up the parent chain (at most 64 look-ups) to `supervised`.
std::expected<std::optional<AncestorResult>, PipeError> find_supervised_ancestor(ProcessFactsSource& source,
                                                                                 std::uint32_t client,
                                                                                 std::uint32_t supervised,
                                                                                 const ProcessFacts& supervised_facts);
std::string describe_ancestor_chain(ProcessFactsSource& source, std::uint32_t client, std::uint32_t supervised);

// What the kernel says about the connected peer.
struct PeerFacts {
  std::uint32_t pid = 0;
  uid_t uid = 0;
};

// The observation of a connected caller; runs the helper-parent check as a side effect.
std::expected<HelperObservation, PipeError> observe_pipe_client(ProcessFactsSource& source, const PeerFacts& peer,
                                                                std::uint32_t supervised_pid);

// The helper's shape when it is not a direct child of the agent: logged and reported only.
struct HelperParentFacts {
  std::string platform = "linux";
  std::uint64_t helper_depth = 0;
  std::optional<std::string> parent_name;
  bool same_session = false;
};
void check_helper_parent(const HelperParentFacts& facts);

// The verification of a caller against the listener's facts; accepted gives the image path.
std::expected<std::string, PipeError> verify_helper_connection(std::string_view expected_helper_path,
                                                               const ListenerFacts& listener,
                                                               const ProcessFacts& supervised,
                                                               const HelperObservation& observation);

}  // namespace vellumo::core::auth
