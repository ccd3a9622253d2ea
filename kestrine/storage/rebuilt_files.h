// A small file of a store that its open wrote again (a lost info or version
// file, which holds only what the store's folder already tells): logged as a
// warning and sent to the call that opened the store, if any, as a
// `repositoryFileRebuilt` event, as the repository's own rebuilt files are.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrine::storage {

// `loss`: what the file holds ("store info", "keyed store version"); `damage`: what was wrong
// with it ("missing", "cut short"); `text`: the warning's sentence, under `log_target`.
void report_store_file_rebuilt(const std::filesystem::path& file, std::string_view loss, std::string_view damage,
                               std::string_view log_target, std::string_view text);

}  // namespace kestrine::storage
