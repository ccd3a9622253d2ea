// A small file that an open wrote again (a store's lost info or version file,
// which holds only what the store's folder already tells; the repository's
// instance file): logged as a warning and sent to the call that opened it, if
// any, as a `repositoryFileRebuilt` event.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrine::storage {

// `loss`: what the file holds ("store info", "keyed store version", "instance"); `damage`: what was wrong
// with it ("missing", "cut short"); `text`: the warning's sentence, under `log_target`.
void report_file_rebuilt(const std::filesystem::path& file, std::string_view loss, std::string_view damage,
                               std::string_view log_target, std::string_view text);

}  // namespace kestrine::storage
