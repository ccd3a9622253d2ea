/*
 * Builds a task's progress event name: the id "42" gives "download-42".
 */
#include "src/core/downloads/records/download_records.h"

namespace vellumo::core::downloads::records {

std::string download_event_name(std::string_view task_id) {
  return "download-" + std::string(task_id);
}

}  // namespace vellumo::core::downloads::records
