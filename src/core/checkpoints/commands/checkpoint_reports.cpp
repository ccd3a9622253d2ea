/*
 * Turns checkpoint failures into tag maps and passes them to the logging layer under one area
 * name. Errors with a text carry the library version and whichever tags the caller set. The two
 * agent restore reports carry a request id and no detail, and share one operation tag, so phase
 * and outcome tell them apart.
 */
#include "src/core/checkpoints/commands/checkpoint_reports.h"

#include <spdlog/spdlog.h>

#include <string>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints {
namespace {

constexpr std::string_view kArea = "checkpoints";

}  // namespace

void report_checkpoint_error(std::string_view failure, std::string_view detail, const CheckpointReportTags& tags) {
  logging::ReportMap map;
  map["kestrine-version"] = std::string(kKestrineVersion);
  // An unset tag leaves its key out of the map instead of filing an empty text.
  if (tags.project_id) map["project-hash"] = std::string(*tags.project_id);
  if (tags.checkpoint_id) map["checkpoint-id"] = std::string(*tags.checkpoint_id);
  if (tags.blender_version) map["blender-version"] = std::string(*tags.blender_version);
  logging::report_handled_error_with_detail(kArea, failure, detail, map);
}

void report_agent_restore_execution_failure(std::string_view request_id) {
  logging::ReportMap map;
  map["operation"] = "agent_restore";
  map["request-id"] = std::string(request_id);
  map["restore-phase"] = "executing";
  map["restore-outcome"] = "failed";
  logging::report_handled_error_unflagged(kArea, "agent_restore_execution_failed", std::nullopt, map);
}

void report_restore_coordinator_failure(std::string_view request_id) {
  logging::ReportMap map;
  map["operation"] = "agent_restore";
  map["request-id"] = std::string(request_id);
  // This pair of values marks a restore that ended without telling its result, unlike the `failed`
  // one above.
  map["restore-phase"] = "terminal";
  map["restore-outcome"] = "channel_dropped";
  logging::report_handled_error_unflagged(kArea, "agent_restore_coordinator_failed", std::nullopt, map);
}

void add_checkpoint_breadcrumb(std::string_view message) {
  logging::add_report_breadcrumb("checkpoints", message);
}

}  // namespace vellumo::core::checkpoints
