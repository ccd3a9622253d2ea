// Agent process supervisor records: the retained-processes file, the agent's output events,
// the data written to its input, the front end's check-in verdict and the supervisor
// commands' results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::vudod_process::records {

namespace layer = ::vellumo::core::records;
using layer::PathString;
using layer::Tag;

inline constexpr std::string_view kPidfileName = "vudod-retained-processes.json";
inline constexpr std::uint32_t kPidfileVersion = 1;
// The most bytes one read of the agent's output carries.
inline constexpr std::size_t kStdioReadMaxBytes = 65536;

struct PidfileEntry {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::optional<PathString> exe;
  friend bool operator==(const PidfileEntry&, const PidfileEntry&) = default;
};
constexpr auto describe(Tag<PidfileEntry>) {
  using R = PidfileEntry;
  return layer::record<R>("PidfileEntry", layer::field("pid", &R::pid),
                          layer::field("startTime", &R::start_time), layer::field("exe", &R::exe));
}

// The content of vudod-retained-processes.json.
struct PidfileContents {
  std::uint32_t version = kPidfileVersion;
  std::vector<PidfileEntry> processes;
  friend bool operator==(const PidfileContents&, const PidfileContents&) = default;
};
constexpr auto describe(Tag<PidfileContents>) {
  using R = PidfileContents;
  return layer::record<R>("PidfileContents", layer::field("version", &R::version),
                          layer::field("processes", &R::processes));
}
// The retained processes recorded in the file's text: none when it does not read (the version
// is not checked).
std::vector<PidfileEntry> retained_processes_from(std::string_view text);
// "[vudod-process] pidfile write failed: {}"
std::string pidfile_write_failed_line(std::string_view error);

struct TerminatedPayload {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
};
constexpr auto describe(Tag<TerminatedPayload>) {
  using R = TerminatedPayload;
  return layer::record<R>("TerminatedPayload", layer::field("code", &R::code),
                          layer::field("signal", &R::signal));
}

// What the supervisor sends over the front end's stdio channel: {"event":…,"payload":…}.
struct VudodProcessStdioEvent
    : std::variant<std::vector<std::uint8_t>, std::vector<std::uint8_t>, TerminatedPayload> {
  using variant::variant;
  static VudodProcessStdioEvent stdout_bytes(std::vector<std::uint8_t> bytes);
  static VudodProcessStdioEvent stderr_bytes(std::vector<std::uint8_t> bytes);
  static VudodProcessStdioEvent terminated(TerminatedPayload payload);
};
constexpr auto describe(Tag<VudodProcessStdioEvent>) {
  return layer::adjacently_tagged<VudodProcessStdioEvent>("VudodProcessStdioEvent", "event",
                                                          "payload", "Stdout", "Stderr",
                                                          "Terminated");
}

// The data argument of vudod_process_write: a string (its UTF-8 bytes) or an array of bytes.
struct VudodProcessWriteData : std::variant<std::string, std::vector<std::uint8_t>> {
  using variant::variant;
  std::vector<std::uint8_t> bytes() const;
};
constexpr auto describe(Tag<VudodProcessWriteData>) {
  return layer::untagged<VudodProcessWriteData>("VudodProcessWriteData");
}

// The clientVerdict argument of vudod_process_checkin.
struct VudodProcessClientVerdict {
  bool retain = false;
  std::optional<std::string> reason;
};
constexpr auto describe(Tag<VudodProcessClientVerdict>) {
  using R = VudodProcessClientVerdict;
  return layer::record<R>("VudodProcessClientVerdict", layer::field("retain", &R::retain),
                          layer::field("reason", &R::reason));
}

// --- command results -------------------------------------------------------------------------

struct VudodProcessSpawnResult {
  bool ok = false;
  std::optional<std::string> process_key;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> launch;
  std::optional<std::string> reason;
};
constexpr auto describe(Tag<VudodProcessSpawnResult>) {
  using R = VudodProcessSpawnResult;
  return layer::record<R>("VudodProcessSpawnResult", layer::field("ok", &R::ok),
                          layer::field("processKey", &R::process_key),
                          layer::field("pid", &R::pid), layer::field("launch", &R::launch),
                          layer::field("reason", &R::reason));
}

struct VudodProcessKillResult {
  bool exited = false;
  std::uint32_t killed_descendants = 0;
};
constexpr auto describe(Tag<VudodProcessKillResult>) {
  using R = VudodProcessKillResult;
  return layer::record<R>("VudodProcessKillResult", layer::field("exited", &R::exited),
                          layer::field("killedDescendants", &R::killed_descendants));
}

struct VudodProcessBindResult {
  bool ok = false;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> reason;
};
constexpr auto describe(Tag<VudodProcessBindResult>) {
  using R = VudodProcessBindResult;
  return layer::record<R>("VudodProcessBindResult", layer::field("ok", &R::ok),
                          layer::field("generation", &R::generation),
                          layer::field("reason", &R::reason));
}

struct VudodProcessUnbindResult {
  bool ok = false;
};
constexpr auto describe(Tag<VudodProcessUnbindResult>) {
  using R = VudodProcessUnbindResult;
  return layer::record<R>("VudodProcessUnbindResult", layer::field("ok", &R::ok));
}

struct VudodProcessCheckinResult {
  bool retain = false;
  std::string reason;
  std::uint32_t latch_events = 0;
};
constexpr auto describe(Tag<VudodProcessCheckinResult>) {
  using R = VudodProcessCheckinResult;
  return layer::record<R>("VudodProcessCheckinResult", layer::field("retain", &R::retain),
                          layer::field("reason", &R::reason),
                          layer::field("latchEvents", &R::latch_events));
}

struct VudodProcessCheckoutResult {
  bool ok = false;
  std::string reason;
  std::uint32_t retained_turn_index = 0;
  std::uint64_t idle_gap_ms = 0;
  std::uint64_t process_age_s = 0;
};
constexpr auto describe(Tag<VudodProcessCheckoutResult>) {
  using R = VudodProcessCheckoutResult;
  return layer::record<R>("VudodProcessCheckoutResult", layer::field("ok", &R::ok),
                          layer::field("reason", &R::reason),
                          layer::field("retainedTurnIndex", &R::retained_turn_index),
                          layer::field("idleGapMs", &R::idle_gap_ms),
                          layer::field("processAgeS", &R::process_age_s));
}

struct VudodProcessHeartbeatResult {
  bool enabled = false;
  std::optional<std::string> reason;
};
constexpr auto describe(Tag<VudodProcessHeartbeatResult>) {
  using R = VudodProcessHeartbeatResult;
  return layer::record<R>("VudodProcessHeartbeatResult", layer::field("enabled", &R::enabled),
                          layer::field("reason", &R::reason));
}

}  // namespace vellumo::core::vudod_process::records
