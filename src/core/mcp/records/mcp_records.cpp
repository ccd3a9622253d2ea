/*
 * Builds a port's lock file name: port 17389 gives "mcp_lock_17389.json".
 */
#include "src/core/mcp/records/mcp_records.h"

namespace vellumo::core::mcp::records {

std::string mcp_lock_file_name(std::uint16_t port) {
  return "mcp_lock_" + std::to_string(port) + ".json";
}

}  // namespace vellumo::core::mcp::records
