// The two rows of the Blender diagnostics report that judge the bridge connection: whether the
// bridge answers and whether the loopback port is reachable at all, from one plain connection
// attempt to the bridge address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/os_error/os_error.h"
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::blender {

// What the loopback connection attempt found.
struct LoopbackProbeOutcome {
  enum class Kind { connected, refused, timed_out, other_error };
  Kind kind = Kind::other_error;
  common::OsErrorKind error = common::OsErrorKind::other;  // other_error
};

// The error kind's standard description, e.g. "host unreachable".
std::string os_error_kind_description(common::OsErrorKind kind);

// First the "bridge_running" row, then the "firewall" row.
std::vector<records::DiagnosticRow> bridge_diagnostic_rows(const LoopbackProbeOutcome& outcome, std::string_view address);

}  // namespace vellumo::core::blender
