#include "kestrine/storage/packstore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task_set.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/io/driver/psync.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::storage {
namespace {

namespace fs = std::filesystem;
namespace faults = io::faults;

class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/packstore-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

io::SharedBytes bytes_of(const std::string& text) { return io::SharedBytes::copy_of(std::string_view(text)); }

std::string text_of(const io::SharedBytes& bytes) { return std::string(bytes.text()); }

template <class T>
io::IoTask<T> failing(io::IoError error) {
  co_return std::unexpected(std::move(error));
}

// The driver's file operations, with programmable failures and counts.
struct FaultyIo : PackfileIo {
  int writes = 0, write_failures = 0;
  io::IoError write_error = io::IoError::from_errno(EIO);
  int reads = 0;
  int syncs = 0, sync_failures = 0;
  int set_len_failures = 0;
  std::optional<fs::path> metadata_refused;

  io::IoTask<io::FileInfo> metadata(fs::path path) override {
    if (metadata_refused && path == *metadata_refused) return failing<io::FileInfo>(io::IoError::from_errno(EACCES));
    return PackfileIo::metadata(std::move(path));
  }
  io::IoTask<void> write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes) override {
    ++writes;
    if (write_failures > 0) {
      --write_failures;
      return failing<void>(write_error);
    }
    return PackfileIo::write_all_at(file, offset, std::move(bytes));
  }
  io::IoTask<io::SharedBytes> read_exact_at(const io::IoFile& file, std::uint64_t offset,
                                            std::uint64_t length) override {
    ++reads;
    return PackfileIo::read_exact_at(file, offset, length);
  }
  io::IoTask<void> sync(const io::IoFile& file) override {
    ++syncs;
    if (sync_failures > 0) {
      --sync_failures;
      return failing<void>(io::IoError::from_errno(EIO));
    }
    return PackfileIo::sync(file);
  }
  io::IoTask<void> set_len(const io::IoFile& file, std::uint64_t length) override {
    if (set_len_failures > 0) {
      --set_len_failures;
      return failing<void>(io::IoError::from_errno(EIO));
    }
    return PackfileIo::set_len(file, length);
  }
};

std::string error_text(const PackstoreError& error) { return error_set::display(error); }

template <class T>
std::string error_of(const PackstoreResult<T>& result) {
  return result ? std::string("success") : error_text(result.error());
}

TEST(MemoryPackstore, AppendsAndReadsBack) {
  auto store = Packstore::create(std::nullopt, 1, nullptr);
  auto first = run_coro(store->store_payload(bytes_of("hello")));
  auto second = run_coro(store->store_payload(bytes_of("world!")));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (PackLocation{1, 0}));
  EXPECT_EQ(*second, (PackLocation{1, 5}));
  EXPECT_EQ(text_of(*run_coro(store->read_payload(1, 5, 6))), "world!");
  EXPECT_EQ(error_of(run_coro(store->read_payload(1, 8, 4))),
            "Failed reading from packstore buffer, boundary violation");
  EXPECT_EQ(*run_coro(store->total_size()), 11u);
}

// A packstore on disk keeps its packfiles in <base>/"pack", however the base
// is spelt; one in memory has no folder.
TEST(Packstore, PackFolderIsTheBaseFoldersPack) {
  struct Row {
    const char* base;
    const char* expected;
  };
  for (const Row& row : std::vector<Row>{{"/tmp/store/immutable/index/0a", "/tmp/store/immutable/index/0a/pack"},
                                         {"/tmp/store/immutable/", "/tmp/store/immutable/pack"},
                                         {"relative", "relative/pack"},
                                         {"/", "/pack"}}) {
    auto store = Packstore::create(fs::path(row.base), 1, nullptr);
    const std::optional<fs::path> folder = store->folder_to_warm();
    ASSERT_TRUE(folder) << row.base;
    EXPECT_EQ(folder->native(), row.expected) << row.base;
    EXPECT_EQ(*folder, fs::path(row.base) / "pack") << row.base;
  }
  EXPECT_FALSE(Packstore::create(std::nullopt, 1, nullptr)->folder_to_warm());
}

TEST(MemoryPackstore, EmptyPackfileHasNoBytes) {
  auto store = Packstore::create(std::nullopt, 1, nullptr);
  // Nothing stored, no packfile: the first append makes it.
  EXPECT_EQ(error_of(run_coro(store->read_payload(1, 0, 1))), "Invalid packfile");
  EXPECT_EQ(error_of(run_coro(store->store_payload(io::SharedBytes()))), "Failed to store invalid zero sized buffer");
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("a"))).has_value());
  EXPECT_EQ(error_of(run_coro(store->read_payload(1, 0, 2))),
            "Failed reading from packstore buffer, boundary violation");
}

TEST(Packstore, ReadsOfNothingAndOfBadIds) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 1, nullptr);
  // Length 0 answers at once, whatever the id, without loading.
  EXPECT_TRUE(run_coro(store->read_payload(0, 0, 0)).has_value());
  EXPECT_TRUE(run_coro(store->read_payload(99, 0, 0)).has_value());
  EXPECT_FALSE(fs::exists(folder.path() / "pack"));
  EXPECT_EQ(error_of(run_coro(store->read_payload(0, 0, 1))), "Invalid packfile");
  // The first real read loads: the folder appears, and no packfile is made for a read. A
  // packfile with no file is named missing by its path.
  EXPECT_EQ(error_of(run_coro(store->read_payload(2, 0, 1))),
            "Packfile " + (folder.path() / "pack" / "2").string() + " is missing");
  EXPECT_TRUE(fs::is_directory(folder.path() / "pack"));
  EXPECT_FALSE(fs::exists(folder.path() / "pack" / "1"));
  EXPECT_EQ(error_of(run_coro(store->read_payload(1, 0, 1))),
            "Packfile " + (folder.path() / "pack" / "1").string() + " is missing");
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("a"))).has_value());
  EXPECT_EQ(error_of(run_coro(store->read_payload(1, 0, 2))),
            "Failed reading from packstore file: file ended before the requested read length");
}

TEST(Packstore, StoresAppendBackToBackAndSurviveAReload) {
  TempFolder folder;
  auto counter = std::make_shared<MaintenanceTrigger>();
  {
    auto store = Packstore::create(folder.path(), 1, counter);
    EXPECT_EQ(*run_coro(store->store_payload(bytes_of("abc"))), (PackLocation{1, 0}));
    EXPECT_EQ(*run_coro(store->store_payload(bytes_of("defg"))), (PackLocation{1, 3}));
    EXPECT_EQ(text_of(*run_coro(store->read_payload(1, 3, 4))), "defg");
  }
  EXPECT_EQ(read_text(folder.path() / "pack" / "1"), "abcdefg");
  EXPECT_EQ(counter->stored_bytes(), 7u);
  auto again = Packstore::create(folder.path(), 1, counter);
  EXPECT_EQ(*run_coro(again->total_size()), 7u);
  EXPECT_EQ(counter->stored_bytes(), 14u);  // the load counts what it found
  EXPECT_EQ(*run_coro(again->store_payload(bytes_of("h"))), (PackLocation{1, 7}));
}

// A gap below the highest id is a packfile lost: listed as missing, never made again under its id
// (what its entries point at would read as other bytes, and a copy put back would be written over).
TEST(Packstore, LoadListsGapsAsMissingAndIgnoresOtherNames) {
  TempFolder folder;
  const fs::path pack = folder.path() / "pack";
  fs::create_directories(pack / "5");
  write_text(pack / "1", "one");
  write_text(pack / "3", "three");
  for (const char* name : {"abc", "0", "-4", "1.pack", "+2x"}) write_text(pack / name, "x");
  fs::create_symlink(pack / "1", pack / "9");
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  EXPECT_EQ(run_coro(store->packfile_count()), 3u);
  EXPECT_FALSE(fs::exists(pack / "2"));
  EXPECT_TRUE(run_coro(store->packfile_damaged(2)));
  auto writable = run_coro(store->writable_ids());
  std::sort(writable.begin(), writable.end());
  EXPECT_EQ(writable, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(text_of(*run_coro(store->read_payload(3, 0, 5))), "three");
  EXPECT_EQ(error_of(run_coro(store->read_payload(2, 0, 1))), "Packfile " + (pack / "2").string() + " is missing");
  EXPECT_FALSE(run_coro(store->holds_span(2, 0, 1)).value());
  EXPECT_EQ(run_coro(store->file_for_reads(2)).value(), std::nullopt);
  for (int i = 0; i < 8; ++i) EXPECT_NE(run_coro(store->store_payload(bytes_of("new")))->pack_file, 2u);
  EXPECT_FALSE(fs::exists(pack / "2"));
  // The file put back is read on the next load.
  write_text(pack / "2", "two");
  auto again = Packstore::create(folder.path(), 1, nullptr);
  EXPECT_EQ(text_of(*run_coro(again->read_payload(2, 0, 3))), "two");
}

// A claim's reach comes from a bucket entry, which may be damaged: an offset and length whose sum
// passes the largest size reach the end of everything (the packfile then takes no appends), and
// never wrap round to a small reach that would leave a short packfile taking them.
TEST(Packstore, AClaimPastTheLargestSizeSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  PackfileClaims claims;
  claims.claim(3, kMax - 2, 10);
  EXPECT_EQ(claims.ends.at(3), kMax);
  claims.claim(3, 4, 2);
  EXPECT_EQ(claims.ends.at(3), kMax);
  claims.claim(2, 6, 4);
  EXPECT_EQ(claims.ends.at(2), 10u);
  claims.claim(0, 1, 1);
  EXPECT_FALSE(claims.ends.contains(0));
}

// What an index claims of its packfiles decides which take appends: a packfile missing, shorter
// than its entries reach, holding a payload on record as damaged, or (the claims incomplete) any
// at all, takes none, its file left as it is; an id claimed past the highest file is listed
// missing; a new packfile takes the next id above every one listed or claimed. One scan per
// packstore.
TEST(Packstore, ClaimsDecideWhichPackfilesTakeAppends) {
  struct Row {
    const char* name;
    std::map<std::uint32_t, std::uint64_t> ends;
    std::vector<std::uint32_t> on_record;
    bool complete;
    std::vector<std::uint32_t> writable;  // after the claims
    std::size_t listed;                   // packfiles listed after the claims
  };
  // Packfile 1 holds 6 bytes, 2 is missing, 3 holds 4 bytes.
  const std::vector<Row> rows = {
      {"every entry within its file", {{1, 6}, {3, 4}}, {}, true, {1, 3}, 3},
      {"packfile 3 cut short of its entries", {{1, 6}, {3, 8}}, {}, true, {1}, 3},
      {"packfile 3 emptied", {{1, 6}, {3, 1}}, {}, true, {1}, 3},
      {"entries in packfiles 4 and 5, past the highest file", {{1, 6}, {3, 4}, {5, 10}}, {}, true, {1, 3}, 5},
      {"a payload of packfile 1 on record as damaged", {{1, 6}, {3, 4}}, {1}, true, {3}, 3},
      {"some entries unread", {{1, 6}}, {}, false, {}, 3},
      {"an absurd id from a damaged entry", {{1, 6}, {4000000000u, 1}}, {}, true, {1, 3}, 3},
  };
  std::printf("claims -> writable packfiles, listed, id of the next new packfile\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const fs::path pack = folder.path() / "pack";
    fs::create_directories(pack);
    write_text(pack / "1", "abcdef");
    write_text(pack / "3", "wxyz");
    if (std::string_view(row.name) == "packfile 3 emptied") write_text(pack / "3", "");
    auto store = Packstore::create(folder.path(), 1, nullptr);
    PackfileClaims claims;
    claims.ends = row.ends;
    claims.damaged = row.on_record;
    claims.complete = row.complete;
    int scans = 0;
    Packstore::ClaimsScan scan = [&]() -> boost::asio::awaitable<PackfileClaims> {
      ++scans;
      co_return claims;
    };
    ASSERT_TRUE(run_coro(store->take_claims_once(scan)).has_value());
    ASSERT_TRUE(run_coro(store->take_claims_once(scan)).has_value());
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(store->claims_taken());
    auto writable = run_coro(store->writable_ids());
    std::sort(writable.begin(), writable.end());
    EXPECT_EQ(writable, row.writable);
    EXPECT_EQ(run_coro(store->packfile_count()), row.listed);
    for (std::uint32_t id = 1; id <= row.listed; ++id) {
      EXPECT_EQ(run_coro(store->packfile_damaged(id)),
                std::find(row.writable.begin(), row.writable.end(), id) == row.writable.end())
          << "packfile " << id;
    }
    // Appends go to the writable ones only; with those set aside, to a new packfile above every id.
    for (int i = 0; i < 4 && !row.writable.empty(); ++i) {
      const auto at = run_coro(store->store_payload(bytes_of("n")));
      ASSERT_TRUE(at.has_value());
      EXPECT_NE(std::find(row.writable.begin(), row.writable.end(), at->pack_file), row.writable.end());
    }
    for (std::uint32_t id : row.writable) run_coro(store->set_packfile_aside(id));
    const auto fresh = run_coro(store->store_payload(bytes_of("new")));
    ASSERT_TRUE(fresh.has_value()) << error_of(fresh);
    EXPECT_EQ(fresh->pack_file, row.listed + 1);
    EXPECT_EQ(fresh->pack_offset, 0u);
    EXPECT_FALSE(fs::exists(pack / "2"));
    if (std::find(row.writable.begin(), row.writable.end(), 3u) == row.writable.end()) {
      EXPECT_EQ(fs::file_size(pack / "3"), std::string_view(row.name) == "packfile 3 emptied" ? 0u : 4u);
    }
    std::string shown;
    for (std::uint32_t id : row.writable) shown += (shown.empty() ? "" : ",") + std::to_string(id);
    std::printf("  %-52s writable {%s}, %zu listed, new %u\n", row.name, shown.c_str(), row.listed,
                fresh->pack_file);
  }
}

// A packfile set aside takes no more appends, is neither compacted nor emptied, and stays aside
// whatever else is retired.
TEST(Packstore, APackfileSetAsideIsNeverWrittenAgain) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("held"))).has_value());
  run_coro(store->set_packfile_aside(1));
  EXPECT_TRUE(run_coro(store->packfile_damaged(1)));
  EXPECT_EQ(*run_coro(store->store_payload(bytes_of("next"))), (PackLocation{2, 0}));
  EXPECT_EQ(error_of(run_coro(store->prepare_packfile_compaction(1))),
            "Packfile " + (folder.path() / "pack" / "1").string() + " was found damaged: it is not compacted");
  EXPECT_EQ(error_of(run_coro(store->truncate_packfile(1))),
            "Packfile " + (folder.path() / "pack" / "1").string() + " was found damaged: it is not emptied");
  run_coro(store->retire_packfile(2));
  for (int i = 0; i < 4; ++i) EXPECT_NE(run_coro(store->store_payload(bytes_of("more")))->pack_file, 1u);
  EXPECT_EQ(read_text(folder.path() / "pack" / "1"), "held");
}

TEST(Packstore, LeadingZerosCountByValue) {
  TempFolder folder;
  fs::create_directories(folder.path() / "pack");
  write_text(folder.path() / "pack" / "007", "x");
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  EXPECT_EQ(run_coro(store->packfile_count()), 7u);
  EXPECT_EQ(parse_packfile_name("+7"), 7u);
  EXPECT_EQ(parse_packfile_name("4294967295"), 4294967295u);
  EXPECT_EQ(parse_packfile_name("4294967296"), std::nullopt);
  EXPECT_EQ(parse_packfile_name("+"), std::nullopt);
  EXPECT_EQ(parse_packfile_name("00"), std::nullopt);
}

TEST(Packstore, AStrayHighNameDoesNotFloodTheFolder) {
  TempFolder folder;
  fs::create_directories(folder.path() / "pack");
  write_text(folder.path() / "pack" / "4000000000", "x");
  auto store = Packstore::create(folder.path(), 1, nullptr);
  auto load = run_coro(store->load_packfiles());
  ASSERT_FALSE(load.has_value());
  EXPECT_NE(error_text(load.error()).find("3999999999 packfiles missing below 4000000000"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "pack"), fs::directory_iterator()), 1);
}

TEST(Packstore, SecondLoadDoesNothing) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  write_text(folder.path() / "pack" / "4", "late");
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  EXPECT_EQ(run_coro(store->packfile_count()), 0u);
}

TEST(Packstore, FullPackfilesAreNotWritable) {
  TempFolder folder;
  const fs::path pack = folder.path() / "pack";
  fs::create_directories(pack);
  for (const char* name : {"1", "2"}) {
    write_text(pack / name, "");
    fs::resize_file(pack / name, PACKFILE_FULL_SIZE);
  }
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  EXPECT_TRUE(run_coro(store->writable_ids()).empty());
  EXPECT_FALSE(fs::exists(pack / "3"));
  // The first append makes the next one.
  EXPECT_EQ(*run_coro(store->store_payload(bytes_of("n"))), (PackLocation{3, 0}));
  EXPECT_EQ(run_coro(store->writable_ids()), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(fs::file_size(pack / "3"), 1u);
}

TEST(Packstore, AppendThatFillsAPackfileRetiresIt) {
  TempFolder folder;
  const fs::path pack = folder.path() / "pack";
  fs::create_directories(pack);
  write_text(pack / "1", "");
  fs::resize_file(pack / "1", PACKFILE_FULL_SIZE - 10);
  auto store = Packstore::create(folder.path(), 1, nullptr);
  auto last = run_coro(store->store_payload(bytes_of(std::string(10, 'z'))));
  ASSERT_TRUE(last.has_value()) << error_of(last);
  EXPECT_EQ(*last, (PackLocation{1, static_cast<std::uint32_t>(PACKFILE_FULL_SIZE - 10)}));
  EXPECT_EQ(run_coro(store->writable_ids()), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(*run_coro(store->store_payload(bytes_of("next"))), (PackLocation{2, 0}));
  EXPECT_EQ(text_of(*run_coro(store->read_payload(1, PACKFILE_FULL_SIZE - 10, 10))), std::string(10, 'z'));
}

TEST(Packstore, OnlyNotFoundCountsAsMissing) {
  TempFolder folder;
  const fs::path pack = folder.path() / "pack";
  fs::create_directories(pack);
  write_text(pack / "2", "kept bytes");
  write_text(pack / "3", "three");
  auto files = std::make_shared<FaultyIo>();
  files->metadata_refused = pack / "2";
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  auto load = run_coro(store->load_packfiles());
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(error_text(load.error()).rfind("Failed opening packstore file " + (pack / "2").string(), 0), 0u);
  EXPECT_EQ(read_text(pack / "2"), "kept bytes");
  // Nothing made (the missing packfile 1 stays missing), and nothing counts as loaded.
  EXPECT_FALSE(fs::exists(pack / "1"));
  EXPECT_EQ(run_coro(store->packfile_count()), 0u);
  files->metadata_refused.reset();
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  EXPECT_EQ(run_coro(store->packfile_count()), 3u);
  EXPECT_EQ(text_of(*run_coro(store->read_payload(2, 0, 10))), "kept bytes");
}

// The driver's seam loads a folder in one job; a seam that only changes
// single operations loads it step by step. Both find the same packfiles,
// create the same ones, leave the same files after a failure and report it
// in the same words, whatever the folder holds.
TEST(Packstore, TheFoldedLoadAgreesWithTheLoadStepByStep) {
  struct Layout {
    const char* name;
    std::function<void(const fs::path& pack)> make;
  };
  const Layout layouts[] = {
      {"no folder", [](const fs::path&) {}},
      {"empty folder", [](const fs::path& pack) { fs::create_directories(pack); }},
      {"gaps below the highest id, other names",
       [](const fs::path& pack) {
         fs::create_directories(pack);
         write_text(pack / "2", "two");
         write_text(pack / "5", "fifty");
         write_text(pack / "notes", "x");
         write_text(pack / "0", "x");
         fs::create_directories(pack / "7");
       }},
      {"too many missing",
       [](const fs::path& pack) {
         fs::create_directories(pack);
         write_text(pack / "4000", "x");
       }},
      {"a folder below the highest id",
       [](const fs::path& pack) {
         fs::create_directories(pack / "1");
         write_text(pack / "2", "two");
       }},
      {"a link below the highest id",
       [](const fs::path& pack) {
         fs::create_directories(pack);
         write_text(pack.parent_path() / "elsewhere", "outside");
         fs::create_symlink(pack.parent_path() / "elsewhere", pack / "1");
         write_text(pack / "2", "two");
       }},
      {"a file in place of the folder", [](const fs::path& pack) { write_text(pack, "x"); }},
  };
  struct Outcome {
    std::string result;
    std::size_t count = 0;
    std::vector<std::string> names;
    bool operator==(const Outcome&) const = default;
  };
  auto load = [](const Layout& layout, std::shared_ptr<PackfileIo> files) {
    TempFolder folder;
    const fs::path pack = folder.path() / "pack";
    layout.make(pack);
    auto store = Packstore::create(folder.path(), 1, nullptr, std::move(files));
    auto loaded = run_coro(store->load_packfiles());
    Outcome out;
    out.result = loaded ? "loaded" : error_text(loaded.error());
    out.count = run_coro(store->packfile_count());
    std::error_code ec;
    if (fs::is_directory(pack, ec)) {
      for (const auto& entry : fs::directory_iterator(pack)) out.names.push_back(entry.path().filename().string());
    }
    std::sort(out.names.begin(), out.names.end());
    // The reported path differs between the two temporary folders.
    if (const auto at = out.result.find(folder.path().string()); at != std::string::npos) {
      out.result.replace(at, folder.path().string().size(), "<folder>");
    }
    return out;
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Outcome folded = load(layout, nullptr);
    const Outcome stepwise = load(layout, std::make_shared<PackfileIo>());
    EXPECT_EQ(folded.result, stepwise.result);
    EXPECT_EQ(folded.count, stepwise.count);
    EXPECT_EQ(folded.names, stepwise.names);
  }
}

// A folder, link or FIFO in a packfile's place is never opened nor replaced: the packfile counts as
// lost, named by its path, and new payloads go to a packfile under a new id.
TEST(Packstore, SomethingElseInPlaceOfAPackfileIsNeverTouched) {
  for (const char* kind : {"folder", "link", "fifo"}) {
    SCOPED_TRACE(kind);
    TempFolder folder;
    const fs::path pack = folder.path() / "pack";
    fs::create_directories(pack);
    const std::string k(kind);
    if (k == "folder") fs::create_directories(pack / "2");
    if (k == "link") {
      write_text(folder.path() / "elsewhere", "outside");
      fs::create_symlink(folder.path() / "elsewhere", pack / "2");
    }
    if (k == "fifo") { ASSERT_EQ(::mkfifo((pack / "2").c_str(), 0600), 0); }
    write_text(pack / "3", "three");
    auto store = Packstore::create(folder.path(), 1, nullptr);
    ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
    EXPECT_FALSE(fs::exists(pack / "1"));
    EXPECT_TRUE(run_coro(store->packfile_damaged(2)));
    EXPECT_EQ(error_of(run_coro(store->read_payload(2, 0, 1))),
              "Packfile " + (pack / "2").string() + " is not a regular file");
    EXPECT_EQ(error_of(run_coro(store->read_payload(1, 0, 1))), "Packfile " + (pack / "1").string() + " is missing");
    run_coro(store->set_packfile_aside(3));
    EXPECT_EQ(*run_coro(store->store_payload(bytes_of("x"))), (PackLocation{4, 0}));
    EXPECT_EQ(fs::symlink_status(pack / "2").type(), k == "folder" ? fs::file_type::directory
                                                     : k == "link" ? fs::file_type::symlink
                                                                   : fs::file_type::fifo);
    if (k == "link") { EXPECT_EQ(read_text(folder.path() / "elsewhere"), "outside"); }
  }
}

TEST(Packstore, NewPackfilesNeverOverwriteAnExistingFile) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("first"))).has_value());
  // A file that appeared after the load under the next id keeps its bytes.
  write_text(folder.path() / "pack" / "2", "not ours");
  run_coro(store->retire_packfile(1));
  EXPECT_EQ(read_text(folder.path() / "pack" / "2"), "not ours");
  EXPECT_TRUE(run_coro(store->writable_ids()).empty());
  // The failure names the file in the way.
  EXPECT_EQ(error_of(run_coro(store->store_payload(bytes_of("x")))).rfind(
                "No more packfiles: Failed opening packstore file " + (folder.path() / "pack" / "2").string(), 0),
            0u);
}

TEST(Packstore, RetireOnTheOnlyWritableIdCreatesTheNext) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("first"))).has_value());
  run_coro(store->retire_packfile(1));
  EXPECT_EQ(run_coro(store->writable_ids()), (std::vector<std::uint32_t>{2}));
  run_coro(store->retire_packfile(7));
  EXPECT_EQ(run_coro(store->writable_ids()), (std::vector<std::uint32_t>{2}));
}

TEST(Packstore, TransientWriteErrorsAreRetried) {
  TempFolder folder;
  auto files = std::make_shared<FaultyIo>();
  files->write_failures = 2;
  files->write_error = io::IoError::from_errno(EAGAIN);
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  auto stored = run_coro(store->store_payload(bytes_of("patient")));
  ASSERT_TRUE(stored.has_value()) << error_of(stored);
  EXPECT_EQ(files->writes, 3);
  EXPECT_EQ(read_text(folder.path() / "pack" / "1"), "patient");
}

TEST(Packstore, LastingWriteErrorsFailAtOnceAndLeaveTheSize) {
  TempFolder folder;
  auto files = std::make_shared<FaultyIo>();
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("abc"))).has_value());
  for (int code : {EPIPE, EDOM, EIO}) {  // 32 and 33 are no transient kinds here
    files->writes = 0;
    files->write_failures = 1;
    files->write_error = io::IoError::from_errno(code);
    auto failed = run_coro(store->store_payload(bytes_of("lost")));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(error_text(failed.error()).rfind("Failed writing to packstore file: ", 0), 0u);
    EXPECT_EQ(files->writes, 1) << code;
  }
  EXPECT_EQ(*run_coro(store->store_payload(bytes_of("next"))), (PackLocation{1, 3}));
}

TEST(Packstore, ShortReadsAreNotRetried) {
  TempFolder folder;
  auto files = std::make_shared<FaultyIo>();
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("abc"))).has_value());
  EXPECT_EQ(error_of(run_coro(store->read_payload(1, 2, 5))),
            "Failed reading from packstore file: file ended before the requested read length");
  EXPECT_EQ(files->reads, 1);
}

TEST(Packstore, FailedSyncIsAnErrorAndStaysDue) {
  TempFolder folder;
  auto files = std::make_shared<FaultyIo>();
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("abc"))).has_value());
  files->sync_failures = 1;
  auto failed = run_coro(store->flush(true));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_text(failed.error()).rfind("Failed to sync packstore file 1", 0), 0u);
  EXPECT_TRUE(run_coro(store->flush(true)).has_value());
  EXPECT_EQ(files->syncs, 2);
  // Nothing written since: nothing to sync.
  EXPECT_TRUE(run_coro(store->flush(true)).has_value());
  EXPECT_EQ(files->syncs, 2);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("d"))).has_value());
  files->sync_failures = 1;
  EXPECT_FALSE(run_coro(store->flush_packfile(1, true)).has_value());
  EXPECT_TRUE(run_coro(store->flush_packfile(1, true)).has_value());
  EXPECT_EQ(files->syncs, 4);
  EXPECT_EQ(error_of(run_coro(store->flush_packfile(2, true))), "Invalid packfile");
}

// The first sync waits at a gate the test opens, so that a second flush runs while it is under way;
// each sync's end is counted.
struct GatedSyncIo : FaultyIo {
  std::shared_ptr<boost::asio::steady_timer> gate;
  int syncs_done = 0;
  io::IoTask<void> sync(const io::IoFile& file) override { return gated_sync(file); }
  io::IoTask<void> gated_sync(const io::IoFile& file) {
    ++syncs;
    if (gate && syncs == 1) {
      boost::system::error_code opened;
      co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, opened));
    }
    auto syncing = PackfileIo::sync(file);
    auto synced = co_await std::move(syncing);
    ++syncs_done;
    co_return synced;
  }
};

TEST(Packstore, AFlushReturnsOnlyAfterASyncOfWhatWasWrittenBeforeIt) {
  // A flush that does not sync leaves the sync due for the next one that does.
  {
    TempFolder folder;
    auto files = std::make_shared<FaultyIo>();
    auto store = Packstore::create(folder.path(), 1, nullptr, files);
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of("abc"))).has_value());
    ASSERT_TRUE(run_coro(store->flush(false)).has_value());
    ASSERT_TRUE(run_coro(store->flush_packfile(1, false)).has_value());
    EXPECT_EQ(files->syncs, 0);
    ASSERT_TRUE(run_coro(store->flush(true)).has_value());
    EXPECT_EQ(files->syncs, 1) << "the flush without a sync took the sync's mark away";
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of("d"))).has_value());
    ASSERT_TRUE(run_coro(store->flush(false)).has_value());
    ASSERT_TRUE(run_coro(store->flush_packfile(1, true)).has_value());
    EXPECT_EQ(files->syncs, 2) << "the flush without a sync took the sync's mark away";
  }
  // A flush beside one whose sync is under way returns only after a sync has ended, for both forms.
  for (const bool whole : {true, false}) {
    TempFolder folder;
    auto files = std::make_shared<GatedSyncIo>();
    auto store = Packstore::create(folder.path(), 1, nullptr, files);
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of("abc"))).has_value());
    struct Seen {
      int second_done_at = -1;  // syncs ended when the second flush returned
      bool second_ok = false;
    };
    auto seen = std::make_shared<Seen>();
    auto both = [](std::shared_ptr<Packstore> packs, std::shared_ptr<GatedSyncIo> io_layer, std::shared_ptr<Seen> out,
                   bool all) -> boost::asio::awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      io_layer->gate = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
      auto flush_one = [](std::shared_ptr<Packstore> p, bool whole_store) -> boost::asio::awaitable<void> {
        auto flushing = whole_store ? p->flush(true) : p->flush_packfile(1, true);
        (void)co_await std::move(flushing);
      };
      auto flush_second = [](std::shared_ptr<Packstore> p, std::shared_ptr<GatedSyncIo> layer, std::shared_ptr<Seen> o,
                             bool whole_store) -> boost::asio::awaitable<void> {
        auto flushing = whole_store ? p->flush(true) : p->flush_packfile(1, true);
        auto flushed = co_await std::move(flushing);
        o->second_ok = flushed.has_value();
        o->second_done_at = layer->syncs_done;
      };
      vellumo::common::async::TaskSet tasks(executor);
      tasks.spawn(flush_one(packs, all));
      tasks.spawn(flush_second(packs, io_layer, out, all));
      // Both run until the first waits at the gate and the second has done what it does without it.
      for (int turn = 0; turn < 200; ++turn) {
        auto yielding = boost::asio::post(executor, boost::asio::use_awaitable);
        co_await std::move(yielding);
      }
      io_layer->gate->cancel();
      co_await tasks.join();
    };
    run_coro(both(store, files, seen, whole));
    std::printf("%s beside a flush under way: second returned %s with %d sync(s) ended, %d begun\n",
                whole ? "flush" : "flush_packfile", seen->second_ok ? "ok" : "an error", seen->second_done_at,
                files->syncs);
    EXPECT_TRUE(seen->second_ok);
    EXPECT_GE(seen->second_done_at, 1) << "the second flush returned before any sync of the written bytes ended";
  }
}

// A device beside the file system, as Linux treats a packfile's pages: a sync that succeeds copies
// the spans written since the last sync to the device's copy of the file (in `device`); a sync that
// fails drops them, as pages the write-back could not write may be marked clean, and with `evict`
// the file then reads them as the device holds them (the pages went out of the cache). A sync that
// starts while another of the same file is under way ends with it, and answers ok when the other
// one took the error. `device` is a pack folder: a packstore opened over its parent is the store
// after a crash of the machine.
struct DeviceIo : PackfileIo {
  fs::path device;
  std::set<int> failing;  // the numbers (from 1) of the syncs that fail
  bool evict = false;
  std::shared_ptr<boost::asio::steady_timer> gate;  // the first sync waits at it
  int syncs = 0;
  struct Tracked {
    fs::path path;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dirty;
    int under_way = 0;
  };
  std::map<const void*, Tracked> tracked;

  explicit DeviceIo(fs::path device_folder) : device(std::move(device_folder)) { fs::create_directories(device); }

  io::IoTask<io::IoFile> open(fs::path path, io::IoOpenOptions options) override { return tracked_open(path, options); }
  io::IoTask<io::IoFile> tracked_open(fs::path path, io::IoOpenOptions options) {
    auto opening = PackfileIo::open(path, options);
    auto opened = co_await std::move(opening);
    if (opened) tracked[opened->handle.get()].path = path;
    co_return opened;
  }
  io::IoTask<void> write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes) override {
    tracked[file.handle.get()].dirty.emplace_back(offset, bytes.size());
    return PackfileIo::write_all_at(file, offset, std::move(bytes));
  }
  io::IoTask<void> sync(const io::IoFile& file) override { return device_sync(file); }
  io::IoTask<void> device_sync(io::IoFile file) {
    const int number = ++syncs;
    Tracked& state = tracked[file.handle.get()];
    auto executor = co_await boost::asio::this_coro::executor;
    const bool beside = state.under_way > 0;
    ++state.under_way;
    if (gate && number == 1) {
      boost::system::error_code opened;
      co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, opened));
    }
    while (beside && state.under_way > 1) {
      auto yielding = boost::asio::post(executor, boost::asio::use_awaitable);
      co_await std::move(yielding);
    }
    io::IoResult<void> outcome;
    if (failing.count(number) != 0) {
      if (evict) {
        for (const auto& [offset, length] : state.dirty) put_device_bytes(state.path, offset, length);
      }
      outcome = std::unexpected(io::IoError::from_errno(EIO));
    } else {
      auto syncing = PackfileIo::sync(file);
      outcome = co_await std::move(syncing);
      if (outcome) {
        const fs::path copy = device / state.path.filename();
        if (!fs::exists(copy)) write_text(copy, "");
        for (const auto& [offset, length] : state.dirty) copy_span(state.path, copy, offset, length);
        fs::resize_file(copy, fs::file_size(state.path));
      }
    }
    state.dirty.clear();
    --state.under_way;
    co_return outcome;
  }
  static void copy_span(const fs::path& from, const fs::path& to, std::uint64_t offset, std::uint64_t length) {
    std::vector<char> bytes(length);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = ::pread(in, bytes.data(), length, static_cast<off_t>(offset));
    ::close(in);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (got > 0 && ::pwrite(out, bytes.data(), static_cast<std::size_t>(got), static_cast<off_t>(offset)) != got) std::abort();
    ::close(out);
  }
  // The file's span as the device holds it (zeros past the device's copy).
  void put_device_bytes(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    std::vector<char> bytes(length, 0);
    const int in = ::open((device / path.filename()).c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      (void)::pread(in, bytes.data(), length, static_cast<off_t>(offset));
      ::close(in);
    }
    const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (::pwrite(out, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) std::abort();
    ::close(out);
  }
  // No hole is punched: a zeroed payload is written as zeros, which the device then sees.
  io::IoTask<bool> punch_hole(const io::IoFile&, std::uint64_t, std::uint64_t) override { return no_hole(); }
  static io::IoTask<bool> no_hole() { co_return false; }
  // Whether the device holds `text` at `offset` of packfile `id`.
  bool holds(std::uint32_t id, std::uint64_t offset, const std::string& text) const {
    const std::string held = read_text(device / std::to_string(id));
    return held.size() >= offset + text.size() && held.compare(offset, text.size(), text) == 0;
  }
};

struct StoredPayload {
  std::string text;
  PackLocation at;
};

// Distinct payloads of several lengths: round `round`, payload `n`.
std::string round_payload(int round, int n) {
  return "round " + std::to_string(round) + " payload " + std::to_string(n) + std::string(7 * round + 31 * n, 'x');
}

// Sync fails at flush k of a run of flushes, every later sync succeeds as the system sees it; the
// pages of the failed sync stay in the cache, or went out of it. A flush answers ok only where
// every payload written before it is on the device: the failure stays the answer until what it
// lost was written again (the next synced flush does that where the file still reads as written),
// and for ever where it reads as other bytes. The store opened over the device after the last
// flush (a crash) reads every payload acknowledged.
TEST(Packstore, AFailedSyncStaysTheAnswerUntilWhatItLostIsWrittenAgain) {
  constexpr int kFlushes = 5;
  // The oracle: flush `j` answers ok when before the failing one, or after it with the cache kept.
  const auto expected_ok = [](int j, int k, bool evicted) { return j < k || (j > k && !evicted); };
  std::printf("%-3s %-8s %-15s %s\n", "k", "cache", "form", "answers of flushes 1..5 / acknowledged read after a crash");
  int rows = 0;
  for (int k = 1; k <= kFlushes; ++k) {
    for (const bool evicted : {false, true}) {
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "sync fails at flush " << k << (evicted ? ", evicted" : ", kept")
                                          << (whole ? ", flush" : ", flush_packfile"));
        TempFolder folder;
        auto files = std::make_shared<DeviceIo>(folder.path() / "device" / "pack");
        files->failing = {k};
        files->evict = evicted;
        auto store = Packstore::create(folder.path() / "store", 1, nullptr, files);
        std::vector<StoredPayload> written, acknowledged;
        std::string answers;
        for (int j = 1; j <= kFlushes; ++j) {
          for (int n = 0; n < 2; ++n) {
            const std::string text = round_payload(j, n);
            auto stored = run_coro(store->store_payload(bytes_of(text)));
            ASSERT_TRUE(stored.has_value()) << error_of(stored);
            written.push_back({text, *stored});
          }
          auto flushing = whole ? store->flush(true) : store->flush_packfile(1, true);
          auto flushed = run_coro(std::move(flushing));
          answers += flushed ? " ok " : " ERR";
          EXPECT_EQ(flushed.has_value(), expected_ok(j, k, evicted)) << "flush " << j << ": " << error_of(flushed);
          if (!flushed) {
            EXPECT_NE(error_text(flushed.error()).find("Failed to sync packstore file 1"), std::string::npos)
                << error_text(flushed.error());
            // A flush that does not sync answers the error too.
            EXPECT_FALSE(run_coro(store->flush(false)).has_value()) << "flush " << j;
            continue;
          }
          for (const StoredPayload& payload : written) {
            EXPECT_TRUE(files->holds(payload.at.pack_file, payload.at.pack_offset, payload.text))
                << "flush " << j << " answered ok, but the device lacks " << payload.text.substr(0, 18);
          }
          acknowledged = written;
        }
        // The machine stops: what the device holds is the store.
        auto after = Packstore::create(folder.path() / "device", 1, nullptr);
        std::size_t whole_after = 0;
        for (const StoredPayload& payload : acknowledged) {
          auto read = run_coro(after->read_payload(payload.at.pack_file, payload.at.pack_offset,
                                                   static_cast<std::uint32_t>(payload.text.size())));
          if (read && text_of(*read) == payload.text) ++whole_after;
        }
        EXPECT_EQ(whole_after, acknowledged.size()) << "an acknowledged payload was lost in the crash";
        std::printf("%-3d %-8s %-15s%s / %zu of %zu\n", k, evicted ? "evicted" : "kept", whole ? "flush" : "flush_packfile",
                    answers.c_str(), whole_after, acknowledged.size());
        ++rows;
      }
    }
  }
  std::printf("%d runs\n", rows);
}

// Two flushes under way at once: the first one's sync fails, and the second one, which began while
// that sync was under way, answers ok only where its bytes are on the device.
TEST(Packstore, AFlushBesideAFailingSyncAnswersOkOnlyOverBytesOnTheDevice) {
  for (const bool evicted : {false, true}) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (evicted ? "evicted" : "kept") << (whole ? ", flush" : ", flush_packfile"));
      TempFolder folder;
      auto files = std::make_shared<DeviceIo>(folder.path() / "device" / "pack");
      files->failing = {1};
      files->evict = evicted;
      auto store = Packstore::create(folder.path() / "store", 1, nullptr, files);
      const std::string text = round_payload(1, 0);
      auto stored = run_coro(store->store_payload(bytes_of(text)));
      ASSERT_TRUE(stored.has_value());
      struct Seen {
        std::optional<bool> first_ok, second_ok;
      };
      auto seen = std::make_shared<Seen>();
      auto both = [](std::shared_ptr<Packstore> packs, std::shared_ptr<DeviceIo> layer, std::shared_ptr<Seen> out,
                     bool all) -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        layer->gate = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
        auto flush_one = [](std::shared_ptr<Packstore> p, std::shared_ptr<Seen> o, bool first,
                            bool whole_store) -> boost::asio::awaitable<void> {
          auto flushing = whole_store ? p->flush(true) : p->flush_packfile(1, true);
          auto flushed = co_await std::move(flushing);
          (first ? o->first_ok : o->second_ok) = flushed.has_value();
        };
        vellumo::common::async::TaskSet tasks(executor);
        tasks.spawn(flush_one(packs, out, true, all));
        tasks.spawn(flush_one(packs, out, false, all));
        for (int turn = 0; turn < 200; ++turn) {
          auto yielding = boost::asio::post(executor, boost::asio::use_awaitable);
          co_await std::move(yielding);
        }
        layer->gate->cancel();
        co_await tasks.join();
      };
      run_coro(both(store, files, seen, whole));
      ASSERT_TRUE(seen->first_ok && seen->second_ok);
      const bool on_device = files->holds(stored->pack_file, stored->pack_offset, text);
      std::printf("%-8s %-15s first %s, second %s, device %s\n", evicted ? "evicted" : "kept",
                  whole ? "flush" : "flush_packfile", *seen->first_ok ? "ok" : "ERR", *seen->second_ok ? "ok" : "ERR",
                  on_device ? "holds it" : "lacks it");
      EXPECT_FALSE(*seen->first_ok);
      EXPECT_TRUE(!*seen->second_ok || on_device) << "the second flush answered ok over bytes not on the device";
      // The oracle: written again from the cache, the bytes reach the device; evicted, they are lost.
      EXPECT_EQ(*seen->second_ok, !evicted);
      // Either way the next flush answers as the second did.
      EXPECT_EQ(run_coro(store->flush(true)).has_value(), !evicted);
    }
  }
}

// Besides appends: a payload zeroed under a sync that fails is zeroed again by the next flush,
// which then answers ok; a payload zeroed among the appends a failed sync lost leaves nothing to
// check them against, so every flush answers the error until the packfile is emptied (as
// compaction does once it moved its payloads out).
TEST(Packstore, AFailedSyncAfterAZeroingStaysUntilItIsZeroedAgainOrThePackfileIsEmptied) {
  const std::string first = round_payload(1, 0), second = round_payload(1, 1), zeros(first.size(), '\0');
  {
    TempFolder folder;
    auto files = std::make_shared<DeviceIo>(folder.path() / "device" / "pack");
    files->failing = {2};
    auto store = Packstore::create(folder.path() / "store", 1, nullptr, files);
    auto a = run_coro(store->store_payload(bytes_of(first)));
    auto b = run_coro(store->store_payload(bytes_of(second)));
    ASSERT_TRUE(a && b && run_coro(store->flush(true)).has_value());
    auto zeroed = run_coro(store->zero_packfile_payload(1, a->pack_offset, static_cast<std::uint32_t>(first.size())));
    EXPECT_NE(error_of(zeroed).find("Failed to sync packstore file 1"), std::string::npos) << error_of(zeroed);
    EXPECT_FALSE(files->holds(1, a->pack_offset, zeros));
    auto flushed = run_coro(store->flush(true));
    EXPECT_TRUE(flushed.has_value()) << error_of(flushed);
    EXPECT_TRUE(files->holds(1, a->pack_offset, zeros)) << "the flush answered ok before the zeros reached the device";
    EXPECT_TRUE(files->holds(1, b->pack_offset, second));
  }
  {
    TempFolder folder;
    auto files = std::make_shared<DeviceIo>(folder.path() / "device" / "pack");
    files->failing = {2};
    auto store = Packstore::create(folder.path() / "store", 1, nullptr, files);
    auto a = run_coro(store->store_payload(bytes_of(first)));
    ASSERT_TRUE(a && run_coro(store->flush(true)).has_value());
    auto b = run_coro(store->store_payload(bytes_of(second)));
    ASSERT_TRUE(b && !run_coro(store->flush(true)).has_value());
    ASSERT_TRUE(run_coro(store->zero_packfile_payload(1, b->pack_offset, static_cast<std::uint32_t>(second.size()), false))
                    .has_value());
    for (int again = 0; again < 2; ++again) {
      auto flushed = run_coro(store->flush(true));
      EXPECT_NE(error_of(flushed).find("can no longer be told"), std::string::npos) << error_of(flushed);
    }
    ASSERT_TRUE(run_coro(store->prepare_packfile_compaction(1)).has_value());
    auto emptied = run_coro(store->truncate_packfile(1));
    ASSERT_TRUE(emptied.has_value()) << error_of(emptied);
    auto flushed = run_coro(store->flush(true));
    EXPECT_TRUE(flushed.has_value()) << error_of(flushed);
    auto c = run_coro(store->store_payload(bytes_of(first)));
    ASSERT_TRUE(c && run_coro(store->flush(true)).has_value());
    EXPECT_TRUE(files->holds(c->pack_file, c->pack_offset, first));
  }
}

TEST(Packstore, ZeroingAPayloadWritesZerosInPlace) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("keep"))).has_value());
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("gone"))).has_value());
  ASSERT_TRUE(run_coro(store->zero_packfile_payload(1, 4, 4)).has_value());
  EXPECT_EQ(read_text(folder.path() / "pack" / "1"), std::string("keep") + std::string(4, '\0'));
  EXPECT_EQ(error_of(run_coro(store->zero_packfile_payload(0, 0, 1))), "Invalid packfile");
  EXPECT_EQ(error_of(run_coro(store->zero_packfile_payload(1, 6, 4))),
            "Failed zeroing packstore payload, boundary violation");
}

// Where the file system cannot punch a hole, a zeroed span is written as zeros: in pieces of at
// most one MiB, however long the span (no buffer as large as a payload), every byte of it zero
// and nothing beside it touched.
TEST(Packstore, ZeroingWithoutHolesWritesBoundedPieces) {
  struct NoHoles : PackfileIo {
    std::uint64_t largest = 0, zero_bytes = 0;
    bool zeroing = false;
    io::IoTask<bool> punch_hole(const io::IoFile&, std::uint64_t, std::uint64_t) override { return no_hole(); }
    static io::IoTask<bool> no_hole() { co_return false; }
    io::IoTask<void> write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes) override {
      if (zeroing) {
        largest = std::max<std::uint64_t>(largest, bytes.size());
        zero_bytes += bytes.size();
      }
      return PackfileIo::write_all_at(file, offset, std::move(bytes));
    }
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  std::printf("%-10s %-10s %s\n", "span", "written", "largest piece");
  for (const std::uint64_t length : {std::uint64_t{1}, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2 + 3}) {
    SCOPED_TRACE(::testing::Message() << "span of " << length << " bytes");
    TempFolder folder;
    auto files = std::make_shared<NoHoles>();
    auto store = Packstore::create(folder.path(), 1, nullptr, files);
    const std::string keep = "keep", gone(length, 'g'), after = "after";
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of(keep))).has_value());
    auto zeroed_at = run_coro(store->store_payload(bytes_of(gone)));
    ASSERT_TRUE(zeroed_at.has_value()) << error_of(zeroed_at);
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of(after))).has_value());
    files->zeroing = true;
    auto zeroed = run_coro(store->zero_packfile_payload(1, zeroed_at->pack_offset, static_cast<std::uint32_t>(length)));
    files->zeroing = false;
    ASSERT_TRUE(zeroed.has_value()) << error_of(zeroed);
    EXPECT_EQ(files->zero_bytes, length);
    EXPECT_LE(files->largest, kMiB);
    EXPECT_EQ(read_text(folder.path() / "pack" / "1"), keep + std::string(length, '\0') + after);
    std::printf("%-10llu %-10llu %llu\n", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(files->zero_bytes), static_cast<unsigned long long>(files->largest));
  }
}

TEST(Packstore, CompactionPreparesAndTruncates) {
  TempFolder folder;
  auto files = std::make_shared<FaultyIo>();
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("compact me"))).has_value());
  EXPECT_EQ(error_of(run_coro(store->truncate_packfile(1))), "Cannot truncate a writeable packfile");
  EXPECT_EQ(*run_coro(store->prepare_packfile_compaction(1)), 10u);
  EXPECT_EQ(run_coro(store->writable_ids()), (std::vector<std::uint32_t>{2}));
  files->set_len_failures = 1;
  EXPECT_EQ(error_of(run_coro(store->truncate_packfile(1))).rfind("Failed to truncate packfile 1", 0), 0u);
  EXPECT_EQ(fs::file_size(folder.path() / "pack" / "1"), 10u);
  ASSERT_TRUE(run_coro(store->truncate_packfile(1)).has_value());
  EXPECT_EQ(fs::file_size(folder.path() / "pack" / "1"), 0u);
  auto writable = run_coro(store->writable_ids());
  std::sort(writable.begin(), writable.end());
  EXPECT_EQ(writable, (std::vector<std::uint32_t>{1, 2}));
  // The last packfile beyond the writable target is removed rather than emptied.
  ASSERT_TRUE(run_coro(store->prepare_packfile_compaction(2)).has_value());
  ASSERT_TRUE(run_coro(store->truncate_packfile(2)).has_value());
  EXPECT_FALSE(fs::exists(folder.path() / "pack" / "2"));
  EXPECT_EQ(run_coro(store->packfile_count()), 1u);
  EXPECT_EQ(error_of(run_coro(Packstore::create(std::nullopt, 1, nullptr)->truncate_packfile(1))),
            "No more packfiles");
}

// Holds every write at a gate until the test opens it.
struct GatedIo : PackfileIo {
  vellumo::common::async::Semaphore gate{0};
  io::IoTask<void> write_all_at(const io::IoFile& file, std::uint64_t offset, io::SharedBytes bytes) override {
    auto permit = co_await gate.acquire(1);
    permit->forget();
    auto write_all_at_awaitable = PackfileIo::write_all_at(file, offset, std::move(bytes));
    co_return co_await std::move(write_all_at_awaitable);
  }
};

TEST(Packstore, AnAppendWaitingForAPackfileThatFilledMovesOn) {
  TempFolder folder;
  const fs::path pack = folder.path() / "pack";
  fs::create_directories(pack);
  write_text(pack / "1", "");
  fs::resize_file(pack / "1", PACKFILE_FULL_SIZE - 10);
  auto files = std::make_shared<GatedIo>();
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  boost::asio::io_context context;
  std::optional<PackstoreResult<PackLocation>> first, second;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { auto store_payload_awaitable = store->store_payload(bytes_of("filler-20-bytes-long")); first = co_await std::move(store_payload_awaitable); },
      boost::asio::detached);
  context.poll();
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { auto store_payload_awaitable = store->store_payload(bytes_of("late")); second = co_await std::move(store_payload_awaitable); },
      boost::asio::detached);
  context.poll();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  files->gate.add_permits(2);
  context.restart();
  context.run();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, (PackLocation{1, static_cast<std::uint32_t>(PACKFILE_FULL_SIZE - 10)}));
  // The second append found packfile 1 full once it held it, and went to the new one.
  EXPECT_EQ(**second, (PackLocation{2, 0}));
  EXPECT_EQ(fs::file_size(pack / "1"), PACKFILE_FULL_SIZE + 10);
}

TEST(Packstore, ConcurrentStoresAllReadBack) {
  TempFolder folder;
  auto store = Packstore::create(folder.path(), 3, nullptr);
  boost::asio::io_context context;
  std::vector<std::pair<std::string, PackLocation>> stored;
  std::mutex mutex;
  for (int i = 0; i < 64; ++i) {
    boost::asio::co_spawn(
        context,
        [&, i]() -> boost::asio::awaitable<void> {
          std::string text = "payload-" + std::to_string(i) + std::string(i, '#');
          auto store_payload_awaitable = store->store_payload(bytes_of(text));
          auto location = co_await std::move(store_payload_awaitable);
          std::lock_guard lock(mutex);
          if (location) stored.emplace_back(text, *location);
        },
        boost::asio::detached);
  }
  context.run();
  ASSERT_EQ(stored.size(), 64u);
  for (const auto& [text, location] : stored) {
    auto back = run_coro(store->read_payload(location.pack_file, location.pack_offset,
                                             static_cast<std::uint32_t>(text.size())));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(text_of(*back), text);
  }
  EXPECT_EQ(run_coro(store->packfile_count()), 3u);
}

}  // namespace
}  // namespace kestrine::storage

namespace kestrine::storage {
namespace {

// A listing read ahead is taken only where the load would have made nothing; every other folder is
// left to the load itself, which makes what is missing and reports what is wrong, as before.
TEST(PackstoreReadAhead, ListsOnlyAFolderThatNeedsNothingMade) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& pack)> arrange;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"complete", [](const fs::path& pack) { fs::create_directories(pack); write_text(pack / "1", "one"); write_text(pack / "2", "two"); }, true},
      {"empty folder", [](const fs::path& pack) { fs::create_directories(pack); }, true},
      {"no folder", [](const fs::path&) {}, false},
      {"a gap", [](const fs::path& pack) { fs::create_directories(pack); write_text(pack / "2", "two"); }, false},
      {"a folder for a packfile", [](const fs::path& pack) { fs::create_directories(pack / "1"); write_text(pack / "2", "x"); }, false},
      {"a link for the folder", [](const fs::path& pack) {
         fs::create_directories(pack.parent_path() / "elsewhere");
         fs::create_directory_symlink(pack.parent_path() / "elsewhere", pack);
       }, false},
      {"a stray high name", [](const fs::path& pack) { fs::create_directories(pack); write_text(pack / "4000000000", "x"); }, false},
      {"a FIFO for a packfile", [](const fs::path& pack) { fs::create_directories(pack); ASSERT_EQ(::mkfifo((pack / "1").c_str(), 0600), 0); }, false},
      {"a zero-padded name", [](const fs::path& pack) { fs::create_directories(pack); write_text(pack / "01", "x"); }, false},
      {"a link for a packfile", [](const fs::path& pack) {
         fs::create_directories(pack);
         write_text(pack.parent_path() / "target", "x");
         write_text(pack / "1", "one");
         fs::create_symlink(pack.parent_path() / "target", pack / "2");
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path pack = folder.path() / "pack";
    c.arrange(pack);
    std::vector<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) before.push_back(entry.path().string());
    std::sort(before.begin(), before.end());
    auto listing = read_pack_folder_blocking(pack);
    EXPECT_EQ(listing.has_value(), c.listed);
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) after.push_back(entry.path().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);  // nothing made, nothing removed
  }
}

TEST(PackstoreReadAhead, AListingIsTakenAsTheLoadWouldTakeIt) {
  TempFolder folder;
  const fs::path pack = folder.path() / "pack";
  fs::create_directories(pack);
  write_text(pack / "1", "one");
  write_text(pack / "2", "three");
  auto counter = std::make_shared<MaintenanceTrigger>();
  auto store = Packstore::create(folder.path(), 1, counter);
  ASSERT_EQ(store->folder_to_warm(), pack);
  EXPECT_TRUE(store->wants_warming());
  auto listing = read_pack_folder_blocking(pack);
  ASSERT_TRUE(listing);
  run_coro(store->install_listing(std::move(*listing)));
  EXPECT_EQ(store->folder_to_warm(), std::nullopt);
  EXPECT_FALSE(store->wants_warming());
  EXPECT_EQ(counter->stored_bytes(), 8u);
  EXPECT_EQ(run_coro(store->packfile_count()), 2u);
  EXPECT_EQ(text_of(*run_coro(store->read_payload(2, 2, 3))), "ree");
  ASSERT_TRUE(run_coro(store->store_payload(bytes_of("x"))).has_value());
  // A second listing, read before a load that came first, is dropped: the loaded files stay in use.
  write_text(pack / "3", "late");
  auto late = read_pack_folder_blocking(pack);
  ASSERT_TRUE(late);
  run_coro(store->install_listing(std::move(*late)));
  EXPECT_EQ(run_coro(store->packfile_count()), 2u);
  EXPECT_EQ(counter->stored_bytes(), 9u);
}

TEST(PackstoreReadAhead, APackstoreWithItsOwnFileOperationsIsNeverReadAhead) {
  TempFolder folder;
  auto files = std::make_shared<FaultyIo>();
  auto store = Packstore::create(folder.path(), 1, nullptr, files);
  EXPECT_EQ(store->folder_to_warm(), std::nullopt);
  EXPECT_FALSE(store->wants_warming());
  EXPECT_EQ(Packstore::create(std::nullopt, 1, nullptr)->folder_to_warm(), std::nullopt);
  EXPECT_FALSE(Packstore::create(std::nullopt, 1, nullptr)->wants_warming());
}


// A packfile with a second name (a hard-linked backup of the store's folder, `cp -al`): each
// write in place goes into a copy of its own renamed over the store's name, never through the
// backup's. The model: the store's file reads as the write left it, the backup's as before.
int refuse_clone(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}
ssize_t refuse_copy_range(int, off_t*, int, off_t*, std::size_t, unsigned) {
  errno = EXDEV;
  return -1;
}
// The ways a packfile's own copy is made, each with the ones before it refused.
struct CopyWay {
  const char* name;
  io::psync::OwnCopyCalls calls;
};
std::vector<CopyWay> copy_ways() {
  const io::psync::OwnCopyCalls system = io::psync::default_own_copy_calls();
  return {{"system's own", system},
          {"no reflink", {refuse_clone, system.copy_range, system.room}},
          {"no reflink, no kernel copy", {refuse_clone, refuse_copy_range, system.room}}};
}
struct CopyWayInPlace {
  io::psync::OwnCopyCalls was;
  explicit CopyWayInPlace(const CopyWay& way) : was(io::psync::set_own_copy_calls(way.calls)) {}
  ~CopyWayInPlace() { io::psync::set_own_copy_calls(was); }
};

TEST(Packstore, AWriteIntoAPackfileLinkedElsewhereLeavesTheOtherNameAsItWas) {
  struct Write {
    const char* name;
    std::function<bool(Packstore&)> run;
    std::function<std::string(const std::string&)> model;
  };
  const std::vector<Write> writes{
      {"append", [](Packstore& store) { return run_coro(store.store_payload(bytes_of("more"))).has_value(); },
       [](const std::string& was) { return was + "more"; }},
      {"zero a payload", [](Packstore& store) { return run_coro(store.zero_packfile_payload(1, 4, 4)).has_value(); },
       [](const std::string& was) { return was.substr(0, 4) + std::string(4, '\0') + was.substr(8); }},
      {"truncate after compaction",
       [](Packstore& store) {
         return run_coro(store.prepare_packfile_compaction(1)).has_value() &&
                run_coro(store.truncate_packfile(1)).has_value();
       },
       [](const std::string&) { return std::string(); }},
  };
  for (const CopyWay& way : copy_ways())
  for (const Write& write : writes) {
    SCOPED_TRACE(::testing::Message() << write.name << ", " << way.name);
    CopyWayInPlace in_place(way);
    TempFolder folder;
    const fs::path pack = folder.path() / "pack" / "1";
    {
      auto store = Packstore::create(folder.path(), 1, nullptr);
      ASSERT_TRUE(run_coro(store->store_payload(bytes_of("keepgone"))).has_value());
      ASSERT_TRUE(run_coro(store->flush(true)).has_value());
    }
    const std::string was = read_text(pack);
    const fs::path linked = folder.path() / "backup-1";
    fs::create_hard_link(pack, linked);
    auto store = Packstore::create(folder.path(), 1, nullptr);
    ASSERT_TRUE(write.run(*store));
    EXPECT_EQ(read_text(linked), was) << "written through the other name";
    EXPECT_EQ(read_text(pack), write.model(was));
    struct stat info {};
    ASSERT_EQ(::stat(pack.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    for (const auto& entry : fs::directory_iterator(folder.path() / "pack")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name << " left beside the packfiles";
    }
    // Its own now: a second write goes into the same file, with no copy made again.
    const auto inode = info.st_ino;
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of("x"))).has_value());
    ASSERT_EQ(::stat(pack.c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);
    EXPECT_EQ(read_text(linked), was);
  }
}

// A packfile one of whose payloads was zeroed (its room given back as a hole) and that a backup
// then links: for every way of copying, the append that makes it the store's own keeps the hole
// a hole in the copy, every payload reads back as it was, and the backup keeps its bytes.
TEST(Packstore, APackfileMadeItsOwnKeepsTheHoleOfAZeroedPayload) {
  constexpr std::uint32_t kPayload = 256 << 10;
  const std::string zeroed(kPayload, 'z');
  const std::string kept(kPayload, 'k');
  std::printf("%-28s %s\n", "way", "hole of the zeroed payload in the copy");
  for (const CopyWay& way : copy_ways()) {
    SCOPED_TRACE(way.name);
    CopyWayInPlace in_place(way);
    TempFolder folder;
    const fs::path pack = folder.path() / "pack" / "1";
    {
      auto store = Packstore::create(folder.path(), 1, nullptr);
      ASSERT_TRUE(run_coro(store->store_payload(bytes_of(zeroed))).has_value());
      ASSERT_TRUE(run_coro(store->store_payload(bytes_of(kept))).has_value());
      ASSERT_TRUE(run_coro(store->zero_packfile_payload(1, 0, kPayload, true)).has_value());
    }
    // What the file system made of the zeroing: a hole over (most of) the payload, or zeros.
    const auto hole_at_start = [](const fs::path& file) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const off_t data = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_DATA);
      if (fd >= 0) ::close(fd);
      return data < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(data);
    };
    const std::uint64_t hole = hole_at_start(pack);
    const std::string was = read_text(pack);
    fs::create_hard_link(pack, folder.path() / "backup-1");
    auto store = Packstore::create(folder.path(), 1, nullptr);
    auto appended = run_coro(store->store_payload(bytes_of("more")));
    ASSERT_TRUE(appended.has_value());
    EXPECT_EQ(read_text(folder.path() / "backup-1"), was);
    EXPECT_EQ(read_text(pack), was + "more");
    EXPECT_EQ(fs::hard_link_count(pack), 1u);
    auto first = run_coro(store->read_payload(1, 0, kPayload));
    auto second = run_coro(store->read_payload(1, kPayload, kPayload));
    EXPECT_TRUE(first && text_of(*first) == std::string(kPayload, '\0'));
    EXPECT_TRUE(second && text_of(*second) == kept);
    const std::uint64_t copied_hole = hole_at_start(pack);
    EXPECT_GE(copied_hole, hole) << "the copy filled the hole";
    std::printf("%-28s %llu bytes, %llu before\n", way.name, static_cast<unsigned long long>(copied_hole),
                static_cast<unsigned long long>(hole));
  }
}

int one_block_free(int fd, struct statvfs* out) {
  if (::fstatvfs(fd, out) != 0) return -1;
  out->f_frsize = 4096;
  out->f_bavail = 1;
  return 0;
}

// A linked packfile whose data the free room cannot hold and that no reflink can share: the append
// and the zeroing that would make it the store's own fail, naming the packfile and the room it
// needs; nothing is written, the packfile keeps its name and bytes, the backup its bytes, and with
// room again the same write goes through.
TEST(Packstore, APackfileTooLargeForTheFreeRoomIsNotMadeItsOwnAndNothingIsWritten) {
  const std::string held(64 << 10, 'h');
  const io::psync::OwnCopyCalls system = io::psync::default_own_copy_calls();
  const std::vector<std::pair<const char*, std::function<bool(Packstore&)>>> writes{
      {"append", [](Packstore& store) { return run_coro(store.store_payload(bytes_of("more"))).has_value(); }},
      {"zero a payload", [](Packstore& store) { return run_coro(store.zero_packfile_payload(1, 0, 4096)).has_value(); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    TempFolder folder;
    const fs::path pack = folder.path() / "pack" / "1";
    {
      auto store = Packstore::create(folder.path(), 1, nullptr);
      ASSERT_TRUE(run_coro(store->store_payload(bytes_of(held))).has_value());
      ASSERT_TRUE(run_coro(store->flush(true)).has_value());
    }
    fs::create_hard_link(pack, folder.path() / "backup-1");
    struct stat before {};
    ASSERT_EQ(::stat(pack.c_str(), &before), 0);
    auto store = Packstore::create(folder.path(), 1, nullptr);
    {
      CopyWayInPlace little({"little room", {refuse_clone, system.copy_range, one_block_free}});
      const bool wrote = write(*store);
      EXPECT_FALSE(wrote) << "written with no room for its copy";
    }
    std::string text;
    {
      CopyWayInPlace little({"little room", {refuse_clone, system.copy_range, one_block_free}});
      auto appended = run_coro(store->store_payload(bytes_of("more")));
      ASSERT_FALSE(appended.has_value());
      text = error_text(appended.error());
    }
    EXPECT_NE(text.find(pack.string()), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(held.size()) + " bytes needed"), std::string::npos) << text;
    struct stat after {};
    ASSERT_EQ(::stat(pack.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_text(pack), held);
    EXPECT_EQ(read_text(folder.path() / "backup-1"), held);
    for (const auto& entry : fs::directory_iterator(folder.path() / "pack")) {
      EXPECT_EQ(entry.path().filename(), "1") << "left beside the packfile";
    }
    EXPECT_TRUE(write(*store)) << "with room again";
    EXPECT_EQ(read_text(folder.path() / "backup-1"), held);
    std::printf("%-16s with one block free: %s\n", name, text.c_str());
  }
}

// A packfile's own copy that a stop left between its naming and its rename, once the backup that
// linked the packfile is gone (so no copy of it is made again): the store's next load removes it,
// known by the inode its name carries, and nothing else named like it.
TEST(Packstore, TheLoadRemovesAnOwnCopyAStopLeftAndNothingNamedLikeIt) {
  TempFolder folder;
  {
    auto store = Packstore::create(folder.path(), 1, nullptr);
    ASSERT_TRUE(run_coro(store->store_payload(bytes_of("held"))).has_value());
    ASSERT_TRUE(run_coro(store->flush(true)).has_value());
  }
  const fs::path pack = folder.path() / "pack";
  const auto named_for_its_inode = [&](const std::string& text, const std::string& of) {
    const fs::path made = pack / "made";
    std::ofstream(made) << text;
    struct stat st {};
    EXPECT_EQ(::stat(made.c_str(), &st), 0);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(st.st_ino));
    const std::string name = of + ".own." + digits;
    fs::rename(made, pack / name);
    return name;
  };
  const std::string leftover = named_for_its_inode("a stopped copy", "1");
  const std::string shared = named_for_its_inode("two names", "1");
  fs::create_hard_link(pack / shared, folder.path() / "elsewhere");
  std::ofstream(pack / "1.own.00000000000000ff") << "another inode";
  std::ofstream(pack / "1.own.note") << "not a copy";
  auto store = Packstore::create(folder.path(), 1, nullptr);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(pack)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"1", shared, "1.own.00000000000000ff", "1.own.note"}));
  auto read = run_coro(store->read_payload(1, 0, 4));
  EXPECT_TRUE(read && text_of(*read) == "held");
}

constexpr const char* kKillFolder = "PACKSTORE_KILL_FOLDER";
constexpr const char* kKillStep = "PACKSTORE_KILL_STEP";
constexpr const char* kKillAt = "PACKSTORE_KILL_AT";
constexpr faults::FileStep kKillSteps[] = {faults::FileStep::Write, faults::FileStep::Sync, faults::FileStep::Rename};
constexpr const char* kKillStepNames[] = {"write", "sync", "rename"};

// Run only as the child of the walk below: appends to the store in the folder, killed before
// the nth step of one kind (none with an `at` of 0: the steps are counted into "steps").
TEST(PackstoreKillChild, Appends) {
  const char* dir = std::getenv(kKillFolder);
  if (dir == nullptr) GTEST_SKIP() << "run by AKillWhileAPackfileIsMadeItsOwnLeavesStoreAndBackupWhole";
  const std::size_t step = std::strtoul(std::getenv(kKillStep), nullptr, 10);
  const std::uint64_t at = std::strtoull(std::getenv(kKillAt), nullptr, 10);
  auto store = Packstore::create(fs::path(dir) / "store", 1, nullptr);
  ASSERT_TRUE(run_coro(store->load_packfiles()).has_value());
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) faults::kill_at_nth(kKillSteps[k], k == step ? at : 0);
  const bool stored = run_coro(store->store_payload(bytes_of("third"))).has_value() &&
                      run_coro(store->flush(true)).has_value();
  std::uint64_t seen[std::size(kKillSteps)];
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) seen[k] = faults::steps_seen(kKillSteps[k]);
  faults::reset();
  if (!stored) ::_exit(3);
  std::ofstream(fs::path(dir) / "steps") << seen[0] << " " << seen[1] << " " << seen[2];
  ::_exit(0);
}

// 0 when the child ran to its end, SIGKILL when it was killed, else what went wrong.
int run_kill_child(const fs::path& dir, std::size_t step, std::uint64_t at) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kKillFolder, dir.c_str(), 1);
    ::setenv(kKillStep, std::to_string(step).c_str(), 1);
    ::setenv(kKillAt, std::to_string(at).c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_storage_packstore_test", "--gtest_filter=PackstoreKillChild.Appends",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? SIGKILL : -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// The copy, its sync and its rename over the packfile's name are steps of one change: killed
// before each, the store still reads every payload it held, the backup's name holds what it
// held, and the store opened again appends (into a copy of its own).
TEST(Packstore, AKillWhileAPackfileIsMadeItsOwnLeavesStoreAndBackupWhole) {
  TempFolder temp;
  const auto prepare = [](const fs::path& dir) {
    auto store = Packstore::create(dir / "store", 1, nullptr);
    EXPECT_TRUE(run_coro(store->store_payload(bytes_of("first"))).has_value());
    EXPECT_TRUE(run_coro(store->store_payload(bytes_of("second"))).has_value());
    EXPECT_TRUE(run_coro(store->flush(true)).has_value());
    fs::create_directories(dir / "backup" / "pack");
    fs::create_hard_link(dir / "store" / "pack" / "1", dir / "backup" / "pack" / "1");
  };
  const fs::path plain = temp.path() / "plain";
  prepare(plain);
  ASSERT_EQ(run_kill_child(plain, 0, 0), 0);
  std::uint64_t steps[std::size(kKillSteps)] = {};
  std::ifstream(plain / "steps") >> steps[0] >> steps[1] >> steps[2];
  ASSERT_GT(steps[2], 0u) << "the append made no copy of its own";
  EXPECT_EQ(read_text(plain / "backup" / "pack" / "1"), "firstsecond");
  EXPECT_EQ(read_text(plain / "store" / "pack" / "1"), "firstsecondthird");
  std::printf("%-8s %-4s %s\n", "step", "n", "store reads / backup / next append");
  std::size_t runs = 0;
  for (std::size_t k = 0; k < std::size(kKillSteps); ++k) {
    for (std::uint64_t n = 1; n <= steps[k]; ++n) {
      SCOPED_TRACE(::testing::Message() << "killed before " << kKillStepNames[k] << " " << n);
      const fs::path dir = temp.path() / ("run-" + std::to_string(runs++));
      prepare(dir);
      EXPECT_EQ(run_kill_child(dir, k, n), SIGKILL) << "the step did not come again";
      EXPECT_EQ(read_text(dir / "backup" / "pack" / "1"), "firstsecond") << "the backup changed";
      auto store = Packstore::create(dir / "store", 1, nullptr);
      auto first = run_coro(store->read_payload(1, 0, 5));
      auto second = run_coro(store->read_payload(1, 5, 6));
      const bool whole = first && second && text_of(*first) == "first" && text_of(*second) == "second";
      EXPECT_TRUE(whole) << "the store lost what it held";
      auto next = run_coro(store->store_payload(bytes_of("fourth")));
      ASSERT_TRUE(next.has_value());
      auto read = run_coro(store->read_payload(next->pack_file, next->pack_offset, 6));
      EXPECT_TRUE(read && text_of(*read) == "fourth");
      ASSERT_TRUE(run_coro(store->flush(true)).has_value());
      EXPECT_EQ(read_text(dir / "backup" / "pack" / "1"), "firstsecond") << "the append after the kill changed the backup";
      // Nothing of the stopped copy stays beside the packfiles once the store has appended again.
      std::vector<std::string> strays;
      for (const auto& entry : fs::directory_iterator(dir / "store" / "pack")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) strays.push_back(name);
      }
      EXPECT_TRUE(strays.empty()) << "left beside the packfiles: " << strays.front();
      std::printf("%-8s %-4llu %s / %s / %s / %zu left beside\n", kKillStepNames[k], static_cast<unsigned long long>(n),
                  whole ? "whole" : "LOST", read_text(dir / "backup" / "pack" / "1") == "firstsecond" ? "kept" : "CHANGED",
                  read ? "ok" : "failed", strays.size());
      fs::remove_all(dir);
    }
  }
  std::printf("%zu kills\n", runs);
}

constexpr const char* kSyncKillFolder = "PACKSTORE_SYNC_KILL_FOLDER";
constexpr const char* kSyncKillBefore = "PACKSTORE_SYNC_KILL_BEFORE";
constexpr const char* kSyncKillEvict = "PACKSTORE_SYNC_KILL_EVICT";
constexpr int kSyncKillRounds = 4;
constexpr int kSyncKillFailing = 2;  // the flush whose sync fails

// Run only as the child of the walk below: rounds of two appends and a synced flush over a device
// (DeviceIo) whose second sync fails, each step written down in "log" before the next one begins;
// killed before step `before` (counted from 1; none with 0).
TEST(PackstoreKillChild, FlushesAfterAFailedSync) {
  const char* dir = std::getenv(kSyncKillFolder);
  if (dir == nullptr) GTEST_SKIP() << "run by AKillAfterAFailedSyncLosesNothingAcknowledged";
  const int before = std::atoi(std::getenv(kSyncKillBefore));
  auto files = std::make_shared<DeviceIo>(fs::path(dir) / "device" / "pack");
  files->failing = {kSyncKillFailing};
  files->evict = std::getenv(kSyncKillEvict)[0] == '1';
  auto store = Packstore::create(fs::path(dir) / "store", 1, nullptr, files);
  std::ofstream log(fs::path(dir) / "log");
  int step = 0;
  const auto next_step = [&] {
    if (++step == before) ::kill(::getpid(), SIGKILL);
  };
  for (int j = 1; j <= kSyncKillRounds; ++j) {
    next_step();
    for (int n = 0; n < 2; ++n) {
      auto stored = run_coro(store->store_payload(bytes_of(round_payload(j, n))));
      if (!stored) ::_exit(3);
      log << "written " << j << " " << n << " " << stored->pack_file << " " << stored->pack_offset << std::endl;
    }
    next_step();
    auto flushed = run_coro(store->flush(true));
    log << "flush " << j << " " << (flushed ? "ok" : "error") << std::endl;
  }
  ::_exit(0);
}

// 0 when the child ran to its end, SIGKILL when it was killed, else what went wrong.
int run_sync_kill_child(const fs::path& dir, int before, bool evict) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kSyncKillFolder, dir.c_str(), 1);
    ::setenv(kSyncKillBefore, std::to_string(before).c_str(), 1);
    ::setenv(kSyncKillEvict, evict ? "1" : "0", 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_storage_packstore_test",
            "--gtest_filter=PackstoreKillChild.FlushesAfterAFailedSync", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? SIGKILL : -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Killed before any step of the rounds around a failed sync, the process leaves its store folder,
// and a stop of the machine at the same point leaves what the device holds: opened over either,
// every payload a flush acknowledged reads back, and the store takes and syncs a payload again.
// No flush answered ok for payloads the failed sync did not bring to the device: the answers
// written down are the oracle's (ok before the failing flush, and after it where the cache kept
// what it lost), and each ok stands over payloads the device holds.
TEST(Packstore, AKillAfterAFailedSyncLosesNothingAcknowledged) {
  TempFolder temp;
  const auto expected_ok = [](int j, bool evicted) {
    return j < kSyncKillFailing || (j > kSyncKillFailing && !evicted);
  };
  std::printf("%-7s %-8s %-22s %s\n", "killed", "cache", "answers", "acknowledged read back: store folder / device");
  int runs = 0;
  for (const bool evicted : {false, true}) {
    for (int before = 0; before <= 2 * kSyncKillRounds; ++before) {
      SCOPED_TRACE(::testing::Message() << "killed before step " << before << (evicted ? ", evicted" : ", kept"));
      const fs::path dir = temp.path() / ("run-" + std::to_string(runs++));
      fs::create_directories(dir);
      EXPECT_EQ(run_sync_kill_child(dir, before, evicted), before == 0 ? 0 : SIGKILL);
      std::ifstream log(dir / "log");
      std::vector<StoredPayload> written, acknowledged;
      std::string answers, word;
      while (log >> word) {
        int j = 0;
        if (word == "written") {
          int n = 0;
          StoredPayload payload;
          log >> j >> n >> payload.at.pack_file >> payload.at.pack_offset;
          payload.text = round_payload(j, n);
          written.push_back(payload);
          continue;
        }
        std::string answer;
        log >> j >> answer;
        answers += answer == "ok" ? "ok " : "ERR ";
        EXPECT_EQ(answer == "ok", expected_ok(j, evicted)) << "flush " << j;
        if (answer == "ok") acknowledged = written;
      }
      std::string counts;
      for (const fs::path& base : {dir / "store", dir / "device"}) {
        auto store = Packstore::create(base, 1, nullptr);
        std::size_t whole = 0;
        for (const StoredPayload& payload : acknowledged) {
          auto read = run_coro(store->read_payload(payload.at.pack_file, payload.at.pack_offset,
                                                   static_cast<std::uint32_t>(payload.text.size())));
          if (read && text_of(*read) == payload.text) ++whole;
        }
        EXPECT_EQ(whole, acknowledged.size()) << "an acknowledged payload was lost in " << base.filename();
        auto next = run_coro(store->store_payload(bytes_of("after the stop")));
        ASSERT_TRUE(next.has_value()) << error_of(next);
        EXPECT_TRUE(run_coro(store->flush(true)).has_value()) << base.filename();
        auto read = run_coro(store->read_payload(next->pack_file, next->pack_offset, 14));
        EXPECT_TRUE(read && text_of(*read) == "after the stop") << base.filename();
        counts += (counts.empty() ? "" : " / ") + std::to_string(whole) + " of " + std::to_string(acknowledged.size());
      }
      std::printf("%-7s %-8s %-22s %s\n", before == 0 ? "never" : std::to_string(before).c_str(),
                  evicted ? "evicted" : "kept", answers.c_str(), counts.c_str());
      fs::remove_all(dir);
    }
  }
  std::printf("%d runs\n", runs);
}

}  // namespace
}  // namespace kestrine::storage
