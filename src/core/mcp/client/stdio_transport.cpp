/*
 * Carries JSON messages as lines over a child's pipes. send writes one line at a time under
 * write_mutex_, which close also takes, while receive works alone on buffer_ and needs a single
 * caller at a time. Once ended_ is set, each later receive returns that same error.
 */
#include "src/core/mcp/client/stdio_transport.h"

#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/os_error/os_error.h"

namespace vellumo::core::mcp::client {

StdioTransport::StdioTransport(const asio::any_io_executor& executor, common::UniqueFd child_stdin,
                               common::UniqueFd child_stdout, std::size_t max_line_bytes)
    : writer_(executor, std::move(child_stdin)),
      reader_(executor, std::move(child_stdout)),
      max_line_bytes_(max_line_bytes) {}

asio::awaitable<std::expected<void, McpError>> StdioTransport::send(nlohmann::json message) {
  std::string line;
  try {
    // dump throws on text that is not valid UTF-8; the message then fails alone and the transport
    // stays usable. It escapes newlines inside strings, so the one added below is the line's only
    // one.
    line = message.dump();
  } catch (const nlohmann::json::exception& error) {
    co_return std::unexpected(McpError{McpError::Kind::transport, std::string("Transport error: ") + error.what(), std::nullopt});
  }
  line.push_back('\n');
  auto guard = co_await write_mutex_.lock();
  // Checked after the lock is held, since close may have run while this send was waiting for it.
  if (writer_closed_) co_return std::unexpected(transport_closed_error());
  auto written = co_await writer_.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!written) {
    co_return std::unexpected(McpError{McpError::Kind::transport, common::os_error_text(written.error()), std::nullopt});
  }
  co_return std::expected<void, McpError>{};
}

asio::awaitable<std::expected<nlohmann::json, McpError>> StdioTransport::receive() {
  for (;;) {
    if (ended_) co_return std::unexpected(*ended_);
    // Whole lines already buffered first.
    for (;;) {
      // scanned_ marks the part already known to hold no newline. With 100 such bytes buffered,
      // the next search starts at 100 and not at 0.
      const auto newline = buffer_.find('\n', scanned_);
      if (newline == std::string::npos) {
        scanned_ = buffer_.size();
        break;
      }
      // A view into buffer_, so it must be parsed before the erase below.
      std::string_view line(buffer_.data(), newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::optional<nlohmann::json> parsed;
      if (line.find_first_not_of(" \t") != std::string_view::npos) {
        if (auto document = common::json_reader::parse_document(line)) {
          parsed = nlohmann::json(document->value);
        } else {
          spdlog::debug("[mcp] ignoring a line that is not JSON: {}", document.error().text());
          if (notes_) notes_->note("a line that is not JSON (" + document.error().text() + ")");
        }
      }
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      if (parsed) co_return std::move(*parsed);
    }
    // Measures what is left after all whole lines are taken, that is, one unfinished line.
    if (buffer_.size() > max_line_bytes_) {
      ended_ = McpError{McpError::Kind::transport, std::string(kMessageTooLargeText), std::nullopt};
      continue;
    }
    auto chunk = co_await reader_.read_chunk();
    if (!chunk) {
      ended_ = McpError{McpError::Kind::transport, common::os_error_text(chunk.error()), std::nullopt};
      continue;
    }
    if (chunk->empty()) {
      ended_ = transport_closed_error();
      continue;
    }
    buffer_.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

asio::awaitable<void> StdioTransport::close() {
  // Waits for a write in progress, so a line is not cut short. The reading side stays open for
  // what the child still sends.
  auto guard = co_await write_mutex_.lock();
  if (writer_closed_) co_return;
  writer_closed_ = true;
  writer_.close();
}

}  // namespace vellumo::core::mcp::client
