// Line merge of three files: base, mine and theirs read whole, merged in
// diff3 form with the default marker labels, the result optionally written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::merge {

struct TextMergeRequest {
  // With a root, the four paths are repository paths below it (checked as the
  // working copy checks them); without, operating-system paths used as given.
  std::optional<std::filesystem::path> root;
  std::string base, mine, theirs;
  std::string output;
  // Off: the outcome is computed and nothing is written.
  bool write_output = false;
  // The record of the running operation's writes the output is noted in
  // before it is in place (none: not noted); with a root only.
  std::shared_ptr<fs::WriteRecord> write_record;
  // The execute bits the written output gets before it is renamed into place
  // (none: those of a new file).
  std::optional<bool> executable;
};

// True when the merged text holds at least one conflict block. The merge
// works on the bytes as they are: what neither side changed is written back
// byte for byte. A missing or unreadable input, one above the whole-file
// limit, an input that is not text in full (`infer::is_text_in_full`: a
// format with a signature, a NUL byte, or bytes that are not UTF-8 anywhere
// in it), or a failed write is the working copy's filesystem error with that
// failure's text; nothing is written then.
boost::asio::awaitable<fs::FsResult<bool>> merge_text_files(TextMergeRequest request);

}  // namespace kestrine::revision::merge
