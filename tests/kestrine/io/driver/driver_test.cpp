#include "kestrine/io/driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::io {
namespace {

namespace asio = boost::asio;

IoOpenOptions opts(std::string flags) {
  IoOpenOptions o;
  std::istringstream in(flags);
  for (std::string f; in >> f;) {
    if (f == "read") o.read = true;
    if (f == "write") o.write = true;
    if (f == "create") o.create = true;
    if (f == "create_new") o.create_new = true;
    if (f == "truncate") o.truncate = true;
  }
  return o;
}

class IoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kio-driver-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  IoFile open_rw(const fs::path& p) {
    auto f = run_coro(io::open(p, opts("read write create")));
    EXPECT_TRUE(f.has_value());
    return *f;
  }

  fs::path dir;
};

TEST_F(IoDriverTest, BackendIsTheOneAskedFor) {
  const char* asked = std::getenv("KESTRINE_IO_BACKEND");
  bool iocp = asked != nullptr && std::string(asked) == "iocp";
  auto driver = io_backend();
  if (iocp) {
    if (!driver->completion_port()) {
      GTEST_SKIP() << "io_uring is not usable here: " << io_backend_fallback_reason().value_or("(no reason)");
    }
    EXPECT_EQ(driver->completion_port()->reaper_count(), read_reaper_count(env_text("KESTRINE_IO_IOCP_REAPERS")).count);
  } else {
    EXPECT_FALSE(driver->completion_port());
  }
}

TEST_F(IoDriverTest, UnsupportedBackendValueIsRefused) {
  const char* before = std::getenv("KESTRINE_IO_BACKEND");
  std::string saved = before ? before : "";
  ::setenv("KESTRINE_IO_BACKEND", "Uring", 1);
  auto r = select_io_backend();
  if (before) {
    ::setenv("KESTRINE_IO_BACKEND", saved.c_str(), 1);
  } else {
    ::unsetenv("KESTRINE_IO_BACKEND");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "unsupported KESTRINE_IO_BACKEND \"uring\" (supported: auto, psync, iocp)");
  EXPECT_FALSE((*build_io_backend(IoBackendKind::Auto))->completion_port());
}

TEST_F(IoDriverTest, WholeFileWriteAndRead) {
  auto p = dir / "a.bin";
  auto info = run_coro(write_file(p, SharedBytes::copy_of("hello"), true));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->size, 5u);
  auto bytes = run_coro(read_file(p));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->text(), "hello");

  auto empty = run_coro(write_file(p, SharedBytes(), false));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(run_coro(read_file(p))->size(), 0u);
}

TEST_F(IoDriverTest, WholeFileLimit) {
  auto exact = SharedBytes(GrowableBuffer(kWholeFileLimit));
  ASSERT_TRUE(run_coro(write_file(dir / "exact", exact, false)));
  EXPECT_EQ(run_coro(read_file(dir / "exact"))->size(), kWholeFileLimit);

  auto over = SharedBytes(GrowableBuffer(kWholeFileLimit + 1));
  auto w = run_coro(write_file(dir / "over", over, false));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(w.error().to_string(),
            "8388609 bytes exceeds the 8388608 byte whole-file limit; open the file and use read_exact_at or "
            "write_all_at");
  EXPECT_FALSE(fs::exists(dir / "over"));

  fs::resize_file(dir / "exact", kWholeFileLimit + 1);
  auto r = run_coro(read_file(dir / "exact"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

TEST_F(IoDriverTest, ReadExactAtCases) {
  auto p = dir / "h";
  put(p, std::string(100, 'x'));
  auto f = open_rw(p);
  struct Case {
    std::uint64_t offset, length;
    bool ok;
  };
  for (auto c : {Case{0, 0, true}, Case{90, 10, true}, Case{95, 10, false}, Case{100, 10, false},
                 Case{5000, 1, false}}) {
    auto r = run_coro(read_exact_at(f, c.offset, c.length));
    EXPECT_EQ(r.has_value(), c.ok) << c.offset << "+" << c.length;
    if (r) {
      EXPECT_EQ(r->size(), c.length);
    } else {
      EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(r.error().to_string(), "file ended before the requested read length");
    }
  }
}

TEST_F(IoDriverTest, WriteAllAtHandsBackTheBufferAndExtends) {
  auto p = dir / "w";
  put(p, "abc");
  auto f = open_rw(p);
  auto data = SharedBytes::copy_of("XYZ");
  auto back = run_coro(write_all_at(f, 10, data));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_storage(data));
  EXPECT_EQ(fs::file_size(p), 13u);
  EXPECT_EQ(run_coro(read_exact_at(f, 10, 3))->text(), "XYZ");
}

TEST_F(IoDriverTest, ReadIntoChunkedSegments) {
  auto p = dir / "seg";
  std::string content;
  for (int i = 0; i < 2000; ++i) content.push_back(static_cast<char>(i * 7));
  put(p, content);
  auto f = open_rw(p);
  auto storage = std::make_shared<std::vector<std::uint8_t>>(1500);
  ChunkedBuffer buffer;
  buffer.chunks = {std::span(storage->data(), 640), std::span(storage->data() + 640, 640),
                   std::span(storage->data() + 1280, 220)};
  buffer.owner = storage;
  auto r = run_coro(read_exact_at_into(f, 100, std::move(buffer)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::string(storage->begin(), storage->end()), content.substr(100, 1500));

  auto head = run_coro(read_head(f, 16));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->text(), content.substr(0, 16));
  put(dir / "short", "0123456789");
  auto shortf = open_rw(dir / "short");
  auto bad = run_coro(read_head(shortf, 16));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "file ended before the requested read length");
}

TEST_F(IoDriverTest, ReadPrefix) {
  auto p = dir / "pre";
  put(p, std::string(100, 'p'));
  for (auto [max, want] : {std::pair<std::uint64_t, std::size_t>{4, 4}, {1000, 100}, {0, 0}}) {
    auto r = run_coro(read_prefix(p, opts("read"), max));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes.size(), want);
    EXPECT_EQ(r->info.size, 100u);
    // The handle stays open for the caller.
    EXPECT_EQ(run_coro(read_exact_at(r->file, 99, 1))->text(), "p");
  }
}

TEST_F(IoDriverTest, WriteSegmentsAndWriteThenRename) {
  auto p = dir / "seg.txt";
  put(p, "0123456789");
  auto data = chunked_from(SharedBytes::copy_of("ab"));
  ASSERT_TRUE(run_coro(write_segments(p, opts("write"), data, true)));
  EXPECT_EQ(get(p), "ab23456789");

  auto fin = dir / "final";
  put(fin, "old");
  ASSERT_TRUE(run_coro(write_then_rename(dir / "final.tmp", fin,
                                         opts("write create truncate"),
                                         chunked_from(SharedBytes::copy_of("new")))));
  EXPECT_EQ(get(fin), "new");
  EXPECT_FALSE(fs::exists(dir / "final.tmp"));

  fs::create_directories(dir / "busy" / "child");
  auto failed = run_coro(write_then_rename(dir / "busy.tmp", dir / "busy",
                                           opts("write create truncate"),
                                           chunked_from(SharedBytes::copy_of("x"))));
  EXPECT_FALSE(failed);
  EXPECT_EQ(get(dir / "busy.tmp"), "x");
}

TEST_F(IoDriverTest, OpenOptionRefusalsAndTruncation) {
  auto p = dir / "o";
  put(p, "keep");
  auto r = run_coro(io::open(p, opts("read truncate")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "creating or truncating a file requires write or append access");
  EXPECT_EQ(get(p), "keep");
  auto none = run_coro(io::open(p, opts("")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "must specify at least one of read, write, or append access");

  ASSERT_TRUE(run_coro(io::open(p, opts("write create truncate"))));
  EXPECT_EQ(fs::file_size(p), 0u);
  ASSERT_TRUE(run_coro(io::open(dir / "fresh", opts("write create truncate"))));
  EXPECT_TRUE(fs::exists(dir / "fresh"));

  fs::create_symlink(dir / "target", dir / "link");
  auto n = run_coro(io::open(dir / "link", opts("write create_new")));
  ASSERT_FALSE(n);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(IoDriverTest, NameMatches) {
  put(dir / "Readme.md", "r");
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / "Readme.md")), NameMatch::Exact);
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / "README.md")), NameMatch::Absent);
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / "Read?e.md")), NameMatch::Absent);
  EXPECT_EQ(run_coro(name_matches_on_disk(dir / std::string(600, 'a'))), NameMatch::Undetermined);
}

TEST_F(IoDriverTest, FolderAndFileOperations) {
  ASSERT_TRUE(run_coro(create_dir_all(dir / "a" / "b")));
  EXPECT_TRUE(run_coro(create_dir_all(dir / "a" / "b")));
  put(dir / "file", "f");
  EXPECT_FALSE(run_coro(create_dir_all(dir / "file")));

  put(dir / "ro", "r");
  ASSERT_TRUE(run_coro(set_permissions(dir / "ro", kAttributeReadOnly)));
  EXPECT_TRUE(run_coro(metadata(dir / "ro"))->read_only());
  ASSERT_TRUE(run_coro(remove_file(dir / "ro")));
  EXPECT_FALSE(fs::exists(dir / "ro"));

  put(dir / "x", "1");
  put(dir / "y", "2");
  ASSERT_TRUE(run_coro(io::rename(dir / "x", dir / "y")));
  EXPECT_EQ(get(dir / "y"), "1");

  put(dir / "a" / "b" / "c", "c");
  auto rd = run_coro(remove_dir(dir / "a"));
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().kind(), IoErrorKind::DirectoryNotEmpty);
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "c"));

  auto f = open_rw(dir / "len");
  ASSERT_TRUE(run_coro(set_len(f, 50)));
  EXPECT_EQ(run_coro(file_metadata(f))->size, 50u);
  ASSERT_TRUE(run_coro(set_len(f, 0)));
  EXPECT_EQ(fs::file_size(dir / "len"), 0u);
  EXPECT_TRUE(run_coro(io::sync(f, true)));

  put(dir / "src", "copy me");
  auto copied = run_coro(io::copy_file(dir / "src", dir / "dst"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 7u);
  EXPECT_EQ(get(dir / "dst"), "copy me");

  auto missing = run_coro(metadata(dir / "nope" / "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(IoDriverTest, RemoveDirAllDoesNotFollowLinks) {
  fs::create_directories(dir / "outside");
  put(dir / "outside" / "precious", "p");
  fs::create_directories(dir / "tree" / "sub");
  put(dir / "tree" / "sub" / "f", "f");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
  ASSERT_TRUE(run_coro(remove_dir_all(dir / "tree")));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(get(dir / "outside" / "precious"), "p");
}

boost::asio::awaitable<std::vector<DirItem>> list_all(fs::path p, IoError* open_error) {
  std::vector<DirItem> out;
  auto reader = co_await read_dir(p);
  if (!reader) {
    *open_error = reader.error();
    co_return out;
  }
  while (auto item = co_await reader->next_entry()) out.push_back(std::move(*item));
  EXPECT_FALSE(co_await reader->next_entry());
  co_return out;
}

TEST_F(IoDriverTest, FolderListingBatches) {
  IoError err;
  for (int count : {0, 256, 257}) {
    auto sub = dir / ("n" + std::to_string(count));
    fs::create_directories(sub);
    for (int i = 0; i < count; ++i) put(sub / ("f" + std::to_string(i)), "");
    auto items = run_coro(list_all(sub, &err));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    std::set<std::string> names;
    for (auto& i : items) {
      ASSERT_TRUE(i);
      names.insert(i->name);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_FALSE(names.count(".") || names.count(".."));
  }

  auto links = dir / "links";
  fs::create_directories(links / "real");
  fs::create_symlink(links / "missing", links / "dangling");
  fs::create_directory_symlink(links / "real", links / "to_dir");
  auto items = run_coro(list_all(links, &err));
  ASSERT_EQ(items.size(), 3u);
  for (auto& i : items) {
    ASSERT_TRUE(i);
    if (i->name == "dangling") {
      EXPECT_TRUE(i->is_link);
      EXPECT_FALSE(i->info);
    } else if (i->name == "to_dir") {
      EXPECT_TRUE(i->is_link);
      ASSERT_TRUE(i->info);
      EXPECT_TRUE(i->info->attributes & kAttributeDirectory);
    } else {
      EXPECT_FALSE(i->is_link);
      EXPECT_TRUE(i->info->is_dir());
    }
  }

  put(dir / "plain", "");
  EXPECT_TRUE(run_coro(list_all(dir / "plain", &err)).empty());
  EXPECT_EQ(err.kind(), IoErrorKind::NotFound);  // not a folder
  EXPECT_TRUE(run_coro(list_all(dir / "absent", &err)).empty());
  EXPECT_EQ(err.kind(), IoErrorKind::NotFound);
}

TEST_F(IoDriverTest, ManyConcurrentTransfers) {
  auto p = dir / "many";
  put(p, std::string(1 << 16, 'm'));
  auto f = open_rw(p);
  asio::io_context ctx;
  int ok = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto data = SharedBytes::copy_of(std::string(1024, static_cast<char>('a' + i % 26)));
          auto w = co_await write_all_at(f, i * 1024, data);
          EXPECT_TRUE(w);
          auto r = co_await read_exact_at(f, i * 1024, 1024);
          if (r && r->text() == data.text()) ++ok;
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(ok, 64);
}

}  // namespace
}  // namespace kestrine::io
