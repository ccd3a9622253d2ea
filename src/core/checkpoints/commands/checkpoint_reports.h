// How the checkpoint subsystem files what it recovers from: handled reports with the common
// tags, the agent-restore reports and the breadcrumbs of the checkpoint trail.
#pragma once

#include <optional>
#include <string_view>

namespace vellumo::core::checkpoints {

// The version of the version-control library carried by every checkpoint report.
inline constexpr std::string_view kKestrineVersion = "v0.10.0";

struct CheckpointReportTags {
  std::optional<std::string_view> project_id;
  std::optional<std::string_view> checkpoint_id;
  std::optional<std::string_view> blender_version;
};

inline CheckpointReportTags project_report_tags(std::string_view project_id) {
  CheckpointReportTags tags;
  tags.project_id = project_id;
  return tags;
}

// A failure with an error text: area "checkpoints", the text as detail, `kestrine-version` and
// the given tags (`project-hash`, `checkpoint-id`, `blender-version`).
void report_checkpoint_error(std::string_view failure, std::string_view detail, const CheckpointReportTags& tags = {});

// A confirmed agent restore that failed while it ran.
void report_agent_restore_execution_failure(std::string_view request_id);

// A restore route whose outcome channel closed without an outcome.
void report_restore_coordinator_failure(std::string_view request_id);

// One entry of the checkpoint trail (category "checkpoints", level info), written to the log.
void add_checkpoint_breadcrumb(std::string_view message);

}  // namespace vellumo::core::checkpoints
