/*
 * Builds the handshake command, failure replies, the diagnostics summary and the two log lines
 * about connection lock contention. The outcome and failure words in the log come from the JSON
 * names listed by the header's describe functions, so renaming one there changes the log line as
 * well.
 */
#include "src/core/blender/records/blender_records.h"

namespace vellumo::core::blender::records {

BlenderCommand handshake_command() {
  Value params = Value::object();
  params["bridge_protocol"] = "1.0.0";
  params["client_version"] = "0.1.0";
  return BlenderCommand{"handshake", std::move(params)};
}

BlenderResponse BlenderResponse::failure(std::string text) {
  BlenderResponse response;
  response.status = "error";
  // Copied first, because the next statement moves the text away.
  response.message = text;
  response.error = std::move(text);
  return response;
}

BlenderResponse BlenderResponse::failure(std::string_view text) {
  return failure(std::string(text));
}

DiagnosticsReport DiagnosticsReport::from_rows(std::vector<DiagnosticRow> rows) {
  DiagnosticsReport report;
  // Stays true for an empty list, so a report without rows counts as passed.
  report.all_pass = true;
  for (const auto& row : rows) {
    if (row.status != DiagnosticStatus::pass) report.all_pass = false;
  }
  report.rows = std::move(rows);
  return report;
}

namespace {
template <class E>
std::string word(E value) {
  // The type of the JSON value depends on E, so the template keyword is needed for get to parse as
  // a template call.
  return layer::to_json(value).template get<std::string>();
}
}  // namespace

std::string contended_event_line(ContendedOutcome outcome, BridgeFailureKind failure,
                                 bool retry_scheduled) {
  return "diagnostic_schema=" + std::string(kReconnectDiagnosticSchema) +
         " event=connection_lock_contended outcome=" + word(outcome) + " failure=" +
         word(failure) + " failure_stage=lock_acquire retry_scheduled=" +
         (retry_scheduled ? "true" : "false");
}

std::string settled_event_line() {
  return "diagnostic_schema=" + std::string(kReconnectDiagnosticSchema) +
         " event=connection_lock_contention_settled outcome=recovered";
}

}  // namespace vellumo::core::blender::records
