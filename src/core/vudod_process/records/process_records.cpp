#include "src/core/vudod_process/records/process_records.h"

namespace vellumo::core::vudod_process::records {

std::vector<PidfileEntry> retained_processes_from(std::string_view text) {
  auto contents = layer::read_text<PidfileContents>(text);
  if (!contents) return {};
  return std::move(contents->processes);
}

std::string pidfile_write_failed_line(std::string_view error) {
  return "[vudod-process] pidfile write failed: " + std::string(error);
}

VudodProcessStdioEvent VudodProcessStdioEvent::stdout_bytes(std::vector<std::uint8_t> bytes) {
  return VudodProcessStdioEvent(std::in_place_index<0>, std::move(bytes));
}

VudodProcessStdioEvent VudodProcessStdioEvent::stderr_bytes(std::vector<std::uint8_t> bytes) {
  return VudodProcessStdioEvent(std::in_place_index<1>, std::move(bytes));
}

VudodProcessStdioEvent VudodProcessStdioEvent::terminated(TerminatedPayload payload) {
  return VudodProcessStdioEvent(std::in_place_index<2>, payload);
}

std::vector<std::uint8_t> VudodProcessWriteData::bytes() const {
  if (const auto* text = std::get_if<std::string>(this)) {
    return std::vector<std::uint8_t>(text->begin(), text->end());
  }
  return std::get<std::vector<std::uint8_t>>(*this);
}

}  // namespace vellumo::core::vudod_process::records
