// The revision code's way to store and read blobs of its own (state records,
// node blocks, metadata) in the repository's immutable store: the store, the
// partition and (when the write may go there) the remote come from the
// repository's context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "kestrine/io/driver/buffers.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/fragment_content.h"
#include "kestrine/storage/fragment_engine.h"

namespace kestrine::revision::immutable {

inline constexpr std::string_view WRITING_IMMUTABLE_CONTEXT = "writing immutable content";
inline constexpr std::string_view READING_IMMUTABLE_CONTEXT = "reading immutable data";

// Stores `content` under `context`; the address of its leaf or tree root.
boost::asio::awaitable<repository::RepositoryResult<base::Address>> write_immutable_content(
    storage::WriteOptions options, std::shared_ptr<repository::RepositoryContext> repository,
    io::SharedBytes content, base::AddressContext context, storage::WriteCounts counts = nullptr);

// Fills `destination` (exactly the window's length) with the content at `address`.
boost::asio::awaitable<repository::RepositoryResult<void>> read_immutable_into(
    std::shared_ptr<repository::RepositoryContext> repository, storage::ContentWindow range,
    storage::ReadOptions options, std::span<std::uint8_t> destination, base::Address address);

}  // namespace kestrine::revision::immutable
