// The file-level text test: the sniff window read through the I/O driver.
#include "kestrine/revision/infer/infer.h"

namespace kestrine::revision::infer {

boost::asio::awaitable<io::IoResult<bool>> is_text_file(std::filesystem::path path) {
  io::IoOpenOptions options;
  options.read = true;
  auto read_prefix_awaitable = io::read_prefix(std::move(path), options, kSniffWindow);
  auto prefix = co_await std::move(read_prefix_awaitable);
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  co_return is_text_content(std::span<const std::uint8_t>(prefix->bytes.data(), prefix->bytes.size()));
}

}  // namespace kestrine::revision::infer
