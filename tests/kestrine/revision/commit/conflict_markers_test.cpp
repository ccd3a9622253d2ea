// Conflict-marker detection: the line rule, files read in 64 KiB chunks (marker
// lines and UTF-8 sequences cut by a chunk's end), UTF-16 files, binary files
// and read failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrine/revision/commit/conflict_markers.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::commit {
namespace {

constexpr std::size_t CHUNK = CONFLICT_SCAN_CHUNK;
static_assert(CHUNK == 65536);

TEST(ConflictMarkers, TheLineRule) {
  struct Row {
    std::string_view line;
    LineVerdict verdict;
  };
  const Row rows[] = {
      {"<<<<<<< mine", LineVerdict::Marker},
      {"||||||| base", LineVerdict::Marker},
      {">>>>>>> theirs\r", LineVerdict::Marker},
      {"<<<<<<< ", LineVerdict::Marker},
      {"=======", LineVerdict::NotMarker},  // a separator, and a heading underline
      {"=======\r", LineVerdict::NotMarker},
      {"<<<<<<<", LineVerdict::NotMarker},
      {"<<<<<<<\r", LineVerdict::NotMarker},
      {">>>>>>>", LineVerdict::NotMarker},
      {" <<<<<<< indented", LineVerdict::NotMarker},
      {"<<<<<<<< eight", LineVerdict::NotMarker},
      {"", LineVerdict::NotMarker},
      {"\xFF<<<<<<< x", LineVerdict::NotText},
      {"<<<<<<< \xC3", LineVerdict::NotText},
      {"caf\xC3\xA9", LineVerdict::NotMarker},
  };
  for (const Row& row : rows) EXPECT_EQ(line_verdict(row.line), row.verdict) << row.line;

  EXPECT_TRUE(text_has_conflict_marker("one\r\n<<<<<<< mine\r\ntwo\r\n"));
  EXPECT_TRUE(text_has_conflict_marker("last line ||||||| no\n||||||| base"));
  EXPECT_FALSE(text_has_conflict_marker("Title\n=======\n\nSub\n-------\n"));
  EXPECT_FALSE(text_has_conflict_marker(""));
}

struct Files {
  storage::testing::TempFolder temp;
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = temp.path() / name;
    storage::testing::write_bytes(path, content);
    return path;
  }
  io::IoResult<bool> scan(const std::string& content) {
    return run_coro(file_has_conflict_markers(write("scanned.txt", content)));
  }
};

bool holds(const io::IoResult<bool>& result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  return *result;
}

TEST(ConflictMarkers, FilesOfText) {
  Files files;
  struct Row {
    std::string_view name;
    std::string content;
    bool markers;
  };
  const Row rows[] = {
      {"empty", "", false},
      {"crlf, marker on the second line", "ours\r\n<<<<<<< mine\r\nx\r\n=======\r\ny\r\n>>>>>>> theirs\r\n", true},
      {"seven marks without a space", "<<<<<<<\n>>>>>>>\n", false},
      {"resolved markdown with an underline", "Title\n=======\n\nText resolved.\n", false},
      {"resolved restructured text", "=======\nTitle\n=======\n", false},
      {"base marker alone", "a\n||||||| base\nb\n", true},
      {"marker as the last line without a line feed", "a\n>>>>>>> theirs", true},
      {"not UTF-8 first, a marker later", "\xFD\xFF not text\n<<<<<<< mine\n", false},
      {"a marker line that is not UTF-8", "<<<<<<< mine \xC3\n", false},
      {"a marker before bytes that are not UTF-8", "<<<<<<< mine\n\xFF\n", true},
      {"an unfinished UTF-8 sequence at the end", "text\n<<<<<<< \xE2\x82", false},
  };
  for (const Row& row : rows) EXPECT_EQ(holds(files.scan(row.content)), row.markers) << row.name;
}

TEST(ConflictMarkers, LinesCutByTheChunkEdge) {
  Files files;
  // A marker line starting `k` bytes before the first chunk's end: its prefix
  // is cut at every offset, or it starts right at the second chunk, or the
  // line feed before it is the chunk's last byte.
  for (std::size_t k = 0; k <= 10; ++k) {
    const std::string content = std::string(CHUNK - k - 1, 'a') + "\n" + "<<<<<<< mine\nx\n";
    ASSERT_EQ(content.find("<<<<<<<"), CHUNK - k);
    EXPECT_TRUE(holds(files.scan(content))) << k;
    // The same with a separator only: no marker however it is cut.
    const std::string resolved = std::string(CHUNK - k - 1, 'a') + "\n" + "=======\nx\n";
    EXPECT_FALSE(holds(files.scan(resolved))) << k;
  }
  // A marker line longer than a chunk, and one past the second chunk.
  EXPECT_TRUE(holds(files.scan("<<<<<<< " + std::string(3 * CHUNK, 'm') + "\n")));
  EXPECT_TRUE(holds(files.scan(std::string(2 * CHUNK + 5, 'a') + "\n>>>>>>> theirs\n")));
  // Seven marks at the end of the first chunk and a space opening the second: one line, a marker.
  EXPECT_TRUE(holds(files.scan(std::string(CHUNK - 8, 'a') + "\n<<<<<<<" + " mine\n")));
}

TEST(ConflictMarkers, UnicodeCutByTheChunkEdgeIsStillText) {
  Files files;
  // Each multi-byte character cut after each of its bytes by the chunk's end,
  // then a marker line: the file is text and the marker is found.
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xA8"}) {
    for (std::size_t cut = 1; cut < character.size(); ++cut) {
      const std::string content = std::string(CHUNK - cut, 'a') + character + "\n<<<<<<< mine\n";
      EXPECT_TRUE(holds(files.scan(content))) << character.size() << " bytes cut after " << cut;
    }
  }
  // A sequence whose continuation never comes is not text, cut or not.
  EXPECT_FALSE(holds(files.scan(std::string(CHUNK - 1, 'a') + "\xE2" + "a\n<<<<<<< mine\n")));
}

std::string utf16(std::u16string_view text, bool little_endian) {
  std::string out = little_endian ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    if (little_endian) {
      out += low;
      out += high;
    } else {
      out += high;
      out += low;
    }
  }
  return out;
}

TEST(ConflictMarkers, Utf16FilesAreDecodedFirst) {
  Files files;
  for (bool little_endian : {true, false}) {
    EXPECT_TRUE(holds(files.scan(utf16(u"ours\r\n>>>>>>> theirs\r\n", little_endian)))) << little_endian;
    EXPECT_FALSE(holds(files.scan(utf16(u"Title\n=======\n", little_endian)))) << little_endian;
    // Past the first chunk, with a surrogate pair cut by the chunk's end
    // (the mark takes 2 bytes, so unit 32766 ends the first chunk).
    std::u16string long_text(32766 - 1, u'a');
    long_text += u"\U0001F3A8\n<<<<<<< mine\n";
    EXPECT_TRUE(holds(files.scan(utf16(long_text, little_endian)))) << little_endian;
  }
  // A lone surrogate in a UTF-16 file does not make it binary.
  EXPECT_TRUE(holds(files.scan(utf16(u"\xFFFD\xD800x\n<<<<<<< mine\n", true))));
  // An odd last byte is dropped.
  EXPECT_TRUE(holds(files.scan(utf16(u"<<<<<<< mine", true) + "\x01")));
}

TEST(ConflictMarkers, WhatCannotBeOpenedHoldsNone) {
  Files files;
  auto missing = run_coro(file_has_conflict_markers(files.temp.path() / "missing.txt"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::filesystem::create_directories(files.temp.path() / "folder");
  auto folder = run_coro(file_has_conflict_markers(files.temp.path() / "folder"));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
}

// A file served from memory, counting its reads and failing the one asked.
struct ScriptedReads {
  std::string content;
  int reads = 0;
  int fail_at = -1;
  ConflictChunkReader reader() {
    return [this](std::uint64_t offset, std::uint64_t length) -> io::IoTask<io::SharedBytes> {
      if (reads++ == fail_at) co_return std::unexpected(io::IoError::from_errno(EIO));
      co_return io::SharedBytes::copy_of(std::string_view(content).substr(offset, length));
    };
  }
};

TEST(ConflictMarkers, ReadsStopAtTheAnswerAndAFailedReadIsTheError) {
  ScriptedReads file;
  file.content = "<<<<<<< mine\n" + std::string(3 * CHUNK, 'a');
  auto found = run_coro(scan_conflict_markers(file.content.size(), file.reader()));
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(file.reads, 1);

  file.reads = 0;
  file.content = "\x89PNG\r\n\x1A\n" + std::string(3 * CHUNK, '\0');
  auto binary = run_coro(scan_conflict_markers(file.content.size(), file.reader()));
  ASSERT_TRUE(binary);
  EXPECT_FALSE(*binary);
  EXPECT_EQ(file.reads, 1);

  // Each read asks for at most one chunk.
  file.reads = 0;
  file.content = std::string(3 * CHUNK + 1, 'a');
  std::uint64_t largest = 0;
  ConflictChunkReader inner = file.reader();
  ConflictChunkReader measured = [&](std::uint64_t offset, std::uint64_t length) {
    largest = std::max(largest, length);
    return inner(offset, length);
  };
  auto plain = run_coro(scan_conflict_markers(file.content.size(), measured));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  EXPECT_EQ(file.reads, 4);
  EXPECT_EQ(largest, CHUNK);

  file.reads = 0;
  file.fail_at = 1;
  auto failed = run_coro(scan_conflict_markers(file.content.size(), file.reader()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().raw_os_error(), EIO);
}

}  // namespace
}  // namespace kestrine::revision::commit
