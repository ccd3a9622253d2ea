#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrine/revision/fs/small_file_look.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::fs {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

base::Hash hash_of(const std::string& content) {
  return storage::payload_hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

// One look tells what the metadata read tells, and hashes only a small
// regular file: never a link's target, a FIFO (which would block the read)
// or a file over the limit.
TEST(SmallFileLook, HashesOnlyASmallRegularFileAndAnswersAsTheMetadataReadDoes) {
  TempFolder temp;
  const stdfs::path root = temp.path() / "tree";
  stdfs::create_directories(root / "d");
  write_bytes(root / "d" / "small", "small content");
  write_bytes(root / "big", std::string(100, 'b'));
  write_bytes(root / "empty", "");
  write_bytes(temp.path() / "outside", "outside content");
  stdfs::create_symlink(temp.path() / "outside", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  write_bytes(root / "file", "x");
  struct Case {
    const char* path;
    FileKind kind;
    const char* hashed;  // the content whose hash comes back; null: none
  };
  const Case cases[] = {
      {"d/small", FileKind::File, "small content"},
      {"big", FileKind::File, nullptr},
      {"empty", FileKind::File, nullptr},
      {"link", FileKind::None, nullptr},  // a link is nothing to compare, its target never read
      {"fifo", FileKind::None, nullptr},
      {"missing", FileKind::None, nullptr},
      {"file/below", FileKind::None, nullptr},
  };
  auto provider = FilesystemProvider::make_os(root);
  ASSERT_TRUE(provider->folds_file_steps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const paths::RepoPath path = paths::path_from_str(c.path);
    auto looked = run_coro(look_at_small_file(*provider, path, 64));
    ASSERT_TRUE(looked) << looked.error().debug();
    auto info = run_coro(provider->node_file_info(path));
    ASSERT_TRUE(info);
    EXPECT_EQ(looked->info.kind, c.kind);
    EXPECT_EQ(looked->info, *info);
    ASSERT_EQ(looked->content_hash.has_value(), c.hashed != nullptr);
    if (c.hashed) { EXPECT_EQ(*looked->content_hash, hash_of(c.hashed)); }
  }
}

// A path below something that is not a folder is never an absence: the look
// names the outermost folder above it that is not one on disk and whether a
// file stands there (else a link or special file), over the system's own
// calls and over a seam of a test alike. Every path of the table, as both
// providers look. The model: where the system finds no entry at the path
// because a component is not a folder (a link above that leads nowhere is an
// absence to the look: the walk over the folders above names links), the
// tree walked component by component without following a link, the first
// component that is not a folder.
TEST(SmallFileLook, APathBelowAFileOrALinkNamesWhatStandsAbove) {
  TempFolder temp;
  const stdfs::path root = temp.path() / "tree";
  stdfs::create_directories(root / "d" / "e");
  write_bytes(root / "f", "a file");
  write_bytes(root / "d" / "g", "a file in a folder");
  write_bytes(temp.path() / "outside", "outside content");
  stdfs::create_symlink(temp.path() / "outside", root / "link");
  stdfs::create_symlink(temp.path() / "nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const char* paths_looked_at[] = {"f/z",      "f/z/y",      "d/g/z",   "d/g/z/y", "link/z", "dangling/z",
                                   "fifo/z",   "missing/z",  "d/e/z",   "d/z",     "f",      "d/e/missing/z"};
  // The model.
  struct Above {
    std::string path;
    bool is_file = false;
  };
  auto model = [&](const std::string& path) -> std::optional<Above> {
    struct stat whole {};
    if (::lstat((root / path).c_str(), &whole) == 0 || errno != ENOTDIR) return std::nullopt;
    const auto components = paths::split_path_components(path);
    stdfs::path at = root;
    std::string walked;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      at /= std::string(components[i]);
      walked += (walked.empty() ? "" : "/") + std::string(components[i]);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
      if (!S_ISDIR(st.st_mode)) return Above{walked, S_ISREG(st.st_mode)};
    }
    return std::nullopt;
  };
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const bool seam : {false, true}) {
    auto provider = seam ? FilesystemProvider::make_os(root, std::make_shared<WorkingFileCalls>())
                         : FilesystemProvider::make_os(root);
    ASSERT_EQ(provider->folds_file_steps(), !seam);
    for (const char* text : paths_looked_at) {
      SCOPED_TRACE(std::string(text) + (seam ? " through a seam" : " over the system's calls"));
      const std::optional<Above> want = model(text);
      auto looked = run_coro(look_at_small_file(*provider, paths::path_from_str(text), 64));
      ASSERT_TRUE(looked) << looked.error().debug();
      const auto& got = looked->non_folder_above;
      EXPECT_EQ(got.has_value(), want.has_value());
      EXPECT_EQ(looked->below_non_folder, want.has_value());
      const bool same = got.has_value() == want.has_value() &&
                        (!got || (got->path.text() == want->path && got->is_file == want->is_file));
      if (got && want) {
        EXPECT_EQ(got->path.text(), want->path);
        EXPECT_EQ(got->is_file, want->is_file);
      }
      ++rows;
      wrong += same ? 0 : 1;
      const std::string told = !got ? "nothing above" : std::string(got->is_file ? "a file at " : "a link or special at ") +
                                                            std::string(got->path.text());
      const std::string wanted = !want ? "nothing above" : std::string(want->is_file ? "a file at " : "a link or special at ") +
                                                               want->path;
      char line[200];
      std::snprintf(line, sizeof line, "%-16s %-14s look: %-28s model: %-28s %s\n", text, seam ? "seam" : "system calls",
                    told.c_str(), wanted.c_str(), same ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("what a look finds above a path (%zu rows, %zu wrong)\n%s", rows, wrong, matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::fs
