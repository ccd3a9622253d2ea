// The child-process transport: one JSON text per line on the child's standard input and
// output. A line longer than 32 MiB ends the transport ("Transport error: message too large").
#pragma once

#include <memory>
#include <string>

#include "common/async/semaphore.h"
#include "platform/process/child_process.h"
#include "src/core/mcp/client/mcp_client.h"

namespace vellumo::core::mcp::client {

class StdioTransport final : public Transport {
 public:
  StdioTransport(const asio::any_io_executor& executor, common::UniqueFd child_stdin, common::UniqueFd child_stdout,
                 std::size_t max_line_bytes = kMaxMessageBytes);
  asio::awaitable<std::expected<void, McpError>> send(nlohmann::json message) override;
  asio::awaitable<std::expected<nlohmann::json, McpError>> receive() override;
  asio::awaitable<void> close() override;
  // Lines that are not JSON are noted there (and skipped).
  void set_notes(std::shared_ptr<SetAsideNotes> notes) { notes_ = std::move(notes); }

 private:
  platform::process::PipeWriter writer_;
  platform::process::PipeReader reader_;
  common::async::AsyncMutex write_mutex_;
  bool writer_closed_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t max_line_bytes_;
  std::optional<McpError> ended_;
  std::shared_ptr<SetAsideNotes> notes_;
};

}  // namespace vellumo::core::mcp::client
