// Whether a file already holds given bytes: a state file that would be rewritten with what it
// holds is left alone, since a rewrite is a flush to disk and the reader sees the same bytes.
#pragma once

#include <filesystem>
#include <string_view>

namespace vellumo::common {

// True when `path` is a regular file (a link there is not followed) whose bytes are exactly
// `bytes`. Every failure to tell (absent, a link, a FIFO, unreadable, another size) is false, so
// the caller writes. Reads at most `bytes.size()` bytes and never waits on a peer.
bool file_holds_exactly(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vellumo::common
