#include "kestrine/revision/immutable/immutable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>

#include <boost/asio/io_context.hpp>

#include "common/clock/clock.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::immutable {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

class ImmutableWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::ImmutableStoreOptions options;
    options.clock = std::make_shared<vellumo::common::ManualClock>();
    handle_.store = run_coro(storage::LocalImmutableStore::open(std::nullopt, options)).value();
  }
  storage::testing::TempFolder folder_;
  StoreHandle handle_;
};

TEST_F(ImmutableWrappers, RecordsReadBackAtTheirSize) {
  const Bytes record(288, 7);
  const base::Hash hash = run_coro(write_immutable_block(handle_, record, state_write_options({}))).value();
  EXPECT_EQ(run_coro(read_immutable_block(handle_, base::Address{hash, {}}, {}, 288)).value(), record);
  auto wrong = run_coro(read_immutable_block(handle_, base::Address{hash, {}}, {}, 320));
  ASSERT_FALSE(wrong);
  EXPECT_NE(storage::describe(wrong.error()).find("unexpected size: slice 288 vs buffer 320"), std::string::npos);
  auto missing = run_coro(read_immutable_block(handle_, base::Address{base::Hash{{9}}, {}}, {}, 288));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::AddressNotFound>());
}

TEST_F(ImmutableWrappers, WholeReadsAreBoundedAndTheZeroHashIsEmpty) {
  EXPECT_TRUE(run_coro(read_immutable_defragmented(handle_, base::Address{}, {}, 0)).value().empty());
  const Bytes content(5000, 1);
  const base::Address address = run_coro(write_immutable_content(handle_, {}, io::SharedBytes::copy_of(content), {})).value();
  EXPECT_EQ(address, payload_address(content));
  EXPECT_EQ(run_coro(read_immutable_defragmented(handle_, address, {}, 5000)).value(), content);
  auto over = run_coro(read_immutable_defragmented(handle_, address, {}, 4999));
  ASSERT_FALSE(over);
  EXPECT_NE(storage::describe(over.error()).find("fragment size_content 5000 exceeds caller-supplied max 4999"),
            std::string::npos);
  WriteOptions dry;
  dry.dry_run = 1;
  const Bytes other(10, 2);
  EXPECT_EQ(run_coro(write_immutable_content(handle_, dry, io::SharedBytes::copy_of(other), {})).value(), payload_address(other));
  EXPECT_FALSE(run_coro(read_immutable_defragmented(handle_, payload_address(other), {}, std::nullopt)));
}

TEST_F(ImmutableWrappers, ContentToFileReplacesALinkInsteadOfWritingThroughIt) {
  const Bytes content = {'h', 'i'};
  const base::Address address = run_coro(write_immutable_content(handle_, {}, io::SharedBytes::copy_of(content), {})).value();
  const auto target = folder_.path() / "target";
  const auto outside = folder_.path() / "outside";
  storage::testing::write_bytes(outside, "keep");
  std::filesystem::create_symlink(outside, target);
  ASSERT_TRUE(run_coro(read_immutable_to_file(handle_, {}, address, target)));
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(storage::testing::read_bytes(target), "hi");
  EXPECT_EQ(storage::testing::read_bytes(outside), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 2);
}

// With direct writes the destination file itself takes the content (a second
// name of the same file sees it, and no temporary name is used); without, a
// new file is renamed over the destination. A link is replaced either way.
TEST_F(ImmutableWrappers, DirectWritesWriteTheDestinationItself) {
  for (const std::size_t size : {std::size_t{5}, std::size_t{700'000}}) {  // a leaf and a fragment tree
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << (direct ? " direct" : " through a temporary name"));
      const Bytes content = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
      const base::Address address =
          run_coro(write_immutable_content(handle_, {}, io::SharedBytes::copy_of(content), {})).value();
      const auto target = folder_.path() / "target";
      const auto alias = folder_.path() / "alias";
      std::filesystem::remove(target);
      std::filesystem::remove(alias);
      storage::testing::write_bytes(target, "old content");
      std::filesystem::create_hard_link(target, alias);
      ReadOptions options;
      options.direct_write = direct;
      ASSERT_TRUE(run_coro(read_immutable_to_file(handle_, options, address, target)));
      const std::string written(content.begin(), content.end());
      EXPECT_EQ(storage::testing::read_bytes(target), written);
      EXPECT_EQ(storage::testing::read_bytes(alias), direct ? written : std::string("old content"));
      EXPECT_FALSE(std::filesystem::exists(storage::temporary_path_for(target)));

      std::filesystem::remove(target);
      const auto outside = folder_.path() / "outside";
      storage::testing::write_bytes(outside, "keep");
      std::filesystem::create_symlink(outside, target);
      ASSERT_TRUE(run_coro(read_immutable_to_file(handle_, options, address, target)));
      EXPECT_FALSE(std::filesystem::is_symlink(target));
      EXPECT_EQ(storage::testing::read_bytes(target), written);
      EXPECT_EQ(storage::testing::read_bytes(outside), "keep");
    }
  }
}

// Content longer than one fragment is stored as a fragment tree and every
// reader gives it back whole; the sizes straddle the one-fragment limit and
// the state's fixed 0x40000-byte steps.
TEST_F(ImmutableWrappers, ContentOfAnySizeRoundTrips) {
  for (const std::size_t size : {std::size_t{0x40000}, std::size_t{0x40001}, std::size_t{3 * 0x40000 + 17},
                                 std::size_t{1'500'000}}) {
    for (const bool fixed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << (fixed ? " fixed" : " content-defined"));
      const Bytes content = random_bytes(size, static_cast<std::uint32_t>(size));
      const WriteOptions options = fixed ? state_write_options({}) : WriteOptions{};
      WriteOptions dry = options;
      dry.dry_run = 1;
      const base::Address planned =
          run_coro(write_immutable_content(handle_, dry, io::SharedBytes::copy_of(content), {})).value();
      const base::Address address =
          run_coro(write_immutable_content(handle_, options, io::SharedBytes::copy_of(content), {})).value();
      EXPECT_EQ(address, planned) << "a dry run gives the stored address";
      if (size > base::FRAGMENT_SIZE_THRESHOLD) {
        EXPECT_NE(address, payload_address(content)) << "a tree root, not a leaf";
      }
      EXPECT_EQ(run_coro(read_immutable_defragmented(handle_, address, {}, size)).value(), content);
      EXPECT_EQ(run_coro(read_immutable_block(handle_, address, {}, size)).value(), content);

      Bytes window(1000);
      ASSERT_TRUE(run_coro(read_immutable_into(handle_, std::make_pair(std::uint64_t{size - 1000}, std::uint64_t{size}),
                                               {}, window, address)));
      EXPECT_TRUE(std::equal(window.begin(), window.end(), content.end() - 1000));

      const auto file = folder_.path() / "content";
      ASSERT_TRUE(run_coro(read_immutable_to_file(handle_, {}, address, file)));
      const std::string on_disk = storage::testing::read_bytes(file);
      EXPECT_TRUE(on_disk.size() == size && std::memcmp(on_disk.data(), content.data(), size) == 0);
    }
  }
}

TEST_F(ImmutableWrappers, TreeReadsKeepTheSizeBoundAndTheExactSize) {
  const Bytes content = random_bytes(600'000, 5);
  const base::Address address =
      run_coro(write_immutable_content(handle_, state_write_options({}), io::SharedBytes::copy_of(content), {}))
          .value();
  auto over = run_coro(read_immutable_defragmented(handle_, address, {}, 599'999));
  ASSERT_FALSE(over);
  EXPECT_NE(storage::describe(over.error()).find("fragment size_content 600000 exceeds caller-supplied max 599999"),
            std::string::npos);
  auto shorter = run_coro(read_immutable_block(handle_, address, {}, 500'000));
  ASSERT_FALSE(shorter);
  EXPECT_NE(storage::describe(shorter.error()).find("unexpected size: slice 600000 vs buffer 500000"),
            std::string::npos);
}

// With a tracker the puts run in the background; once they are awaited the
// content is there, and every stored fragment was reported to the tracker.
TEST_F(ImmutableWrappers, TrackedWritesAreReportedAndReadable) {
  std::atomic<int> reported{0};
  std::atomic<int> deduplicated{0};
  StoreHandle tracked = handle_;
  tracked.tracker = std::make_shared<storage::WriteTracker>([&](const base::Fragment&, bool known) {
    ++reported;
    if (known) ++deduplicated;
  });
  const Bytes content = random_bytes(0x40000 * 2 + 10, 8);
  auto written = run_coro([&]() -> boost::asio::awaitable<ImmutableResult<base::Address>> {
    const auto write_options = state_write_options({});
    const base::AddressContext unset_context{};
    auto copied = io::SharedBytes::copy_of(content);
    auto write_immutable_content_awaitable = write_immutable_content(tracked, write_options, std::move(copied),
                                                                     unset_context);
    auto address =
        co_await std::move(write_immutable_content_awaitable);
    auto all = co_await tracked.tracker->await_all();
    if (!all) co_return std::unexpected(std::move(all.error()));
    co_return address;
  }());
  ASSERT_TRUE(written) << storage::describe(written.error());
  EXPECT_EQ(reported.load(), 4) << "three leaves and their list";
  EXPECT_EQ(deduplicated.load(), 0);
  EXPECT_EQ(run_coro(read_immutable_defragmented(handle_, *written, {}, std::nullopt)).value(), content);
}

// The tracker of a call reports each stored fragment as one `fragmentWrite`
// event on the call's relay, with whether the store already held it.
struct FragmentEvents {
  std::mutex mutex;
  std::vector<std::pair<base::Fragment, std::uint8_t>> writes;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<FragmentEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* data = api::event_payload<api::KestrineFragmentWriteEventData>(*event)) {
      self->writes.emplace_back(data->fragment, data->deduplicated);
    }
  }
};

TEST_F(ImmutableWrappers, CallTrackerReportsFragmentWriteEvents) {
  const Bytes content = random_bytes(0x40000 + 100, 9);
  boost::asio::io_context io;
  FragmentEvents events;
  {
    auto relay = api::EventRelay::create(&FragmentEvents::callback, &events, io.get_executor());
    auto context = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    base::TaskContextScope scope(context);
    for (int round = 0; round < 2; ++round) {
      StoreHandle tracked = handle_;
      tracked.tracker = new_write_tracker();
      auto written = run_coro([&]() -> boost::asio::awaitable<ImmutableResult<void>> {
        const auto write_options = state_write_options({});
        const base::AddressContext unset_context{};
        auto copied = io::SharedBytes::copy_of(content);
        auto write_immutable_content_awaitable = write_immutable_content(tracked, write_options, std::move(copied),
                                                                         unset_context);
        auto address =
            co_await std::move(write_immutable_content_awaitable);
        if (!address) co_return std::unexpected(std::move(address.error()));
        co_return co_await tracked.tracker->await_all();
      }());
      ASSERT_TRUE(written) << storage::describe(written.error());
    }
    relay->close();
  }
  io.run();
  // Two leaves and their list, written once and then found already stored.
  ASSERT_EQ(events.writes.size(), 6u);
  int fresh = 0;
  int lists = 0;
  for (const auto& [fragment, deduplicated] : events.writes) {
    if (deduplicated == 0) ++fresh;
    if ((fragment.flags & 1) != 0) ++lists;
    EXPECT_NE(fragment.flags & 0x10000, 0u) << "the state's low mark is on every fragment";
  }
  EXPECT_EQ(fresh, 3);
  EXPECT_EQ(lists, 2);
  // Outside a call the tracker reports nowhere and still collects the writes.
  EXPECT_NE(new_write_tracker(), nullptr);
}


// An operation of several contents through one handle (a commit's files and its blocks): three
// contents of one piece each, stored before and since damaged in place on content d with nothing
// on record, written again one after another, and at moment m (before content m; 3: after the
// last, before the operation's end check) one event: a read of d's piece (it goes on the record),
// an alert alone (the record of another store changed), or nothing. Oracle, a model of the gate:
// with the note set or damage on record before d's write, d goes through the put, which writes it
// again (acknowledged, reads back); an event after d's write leaves d taken as stored and the
// operation fails (at the end of the first write from m on, or at the end check), naming the
// piece, after which d is on record and written again reads back; with nothing met nothing is
// read back (damage nobody met is not looked for).
TEST(ImmutableOperationOfSeveralContents, DamageMetAfterAContentAnsweredFailsTheOperationOrIsMended) {
  using storage::testing::read_bytes;
  using storage::testing::write_bytes;
  constexpr std::size_t n = 3;
  std::vector<Bytes> contents;
  for (std::size_t i = 0; i < n; ++i) contents.push_back(random_bytes(3000, 40 + static_cast<std::uint32_t>(i)));
  storage::ImmutableStoreOptions store_options;
  store_options.clock = std::make_shared<vellumo::common::ManualClock>();
  const auto open = [&](const std::filesystem::path& root) {
    return run_coro(storage::LocalImmutableStore::open(root, store_options)).value();
  };
  const base::AddressContext partition{{7}};
  storage::testing::TempFolder stored;
  std::vector<base::Address> addresses;
  struct Place {
    std::filesystem::path packfile;  // relative to the store's folder
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  std::vector<Place> places;
  {
    StoreHandle first;
    first.store = open(stored.path());
    first.partition = partition;
    for (const Bytes& content : contents) {
      addresses.push_back(run_coro(write_immutable_content(first, {}, io::SharedBytes::copy_of(content), {})).value());
    }
    auto* local = static_cast<storage::LocalImmutableStore*>(first.store.get());
    ASSERT_TRUE(run_coro(local->flush(true)));
    for (const base::Address& address : addresses) {
      auto found = run_coro(local->index().lookup_entry(partition, address));
      ASSERT_TRUE(found);
      places.push_back(Place{std::filesystem::relative(storage::group_folder(stored.path() / "immutable",
                                                                             address.hash.bytes[0]) /
                                                           "pack" / std::to_string(found->entry.pack_file),
                                                       stored.path()),
                             found->entry.pack_offset, found->entry.size_payload});
    }
  }
  const auto reads_back = [&](const StoreHandle& handle, std::size_t i) {
    storage::ReadOptions options;
    options.remote = false;
    auto got = run_coro(storage::read_fragment(options, handle.store, partition, addresses[i], nullptr));
    return got && Bytes(got->payload.span().begin(), got->payload.span().end()) == contents[i];
  };
  enum class Event { read, alert, nothing };
  std::printf("an operation of %zu contents, damage on content d, event at moment m -> "
              "A (acknowledged) or F<k> (failed at the end of write k, E: at the end check), + reads back, - not\n",
              n);
  std::size_t rows = 0, wrong = 0;
  for (const Event event : {Event::read, Event::alert, Event::nothing}) {
    const char* name = event == Event::read ? "read of d" : event == Event::alert ? "alert alone" : "nothing";
    std::string line;
    for (std::size_t d = 0; d < n; ++d) {
      for (std::size_t m = 0; m <= n; ++m) {
        SCOPED_TRACE(fmt::format("{}, damage on content {}, at moment {}", name, d, m));
        storage::testing::TempFolder copy;
        std::filesystem::copy(stored.path(), copy.path(), std::filesystem::copy_options::recursive);
        {
          const std::filesystem::path file = copy.path() / places[d].packfile;
          std::string bytes = read_bytes(file);
          std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(places[d].offset), places[d].size, '\0');
          write_bytes(file, bytes);
        }
        StoreHandle handle;
        handle.store = open(copy.path());
        handle.partition = partition;
        handle.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
        std::optional<std::size_t> failed_at;  // n: the end check
        std::string failure;
        for (std::size_t at = 0; at <= n && !failed_at; ++at) {
          if (at == m) {
            if (event == Event::read) {
              EXPECT_FALSE(reads_back(handle, d));
            }
            if (event == Event::alert) storage::alert_writes_in_flight();
          }
          if (at == n) break;
          auto written = run_coro(write_immutable_content(handle, {}, io::SharedBytes::copy_of(contents[at]), {}));
          if (!written) {
            failed_at = at;
            failure = storage::describe(written.error());
          }
        }
        if (!failed_at) {
          auto confirmed = run_coro(confirm_taken_as_stored(handle));
          if (!confirmed) {
            failed_at = n;
            failure = storage::describe(confirmed.error());
          }
        }
        // The model: d taken as stored when nothing was met before its write; the operation then
        // fails at the first write's end from the event on, or at the end check.
        const bool met = event != Event::nothing;
        const bool model_fails = met && m > d;
        const std::optional<std::size_t> model_failed_at =
            model_fails ? std::optional<std::size_t>(m) : std::nullopt;
        bool whole = true;
        for (std::size_t i = 0; i < n; ++i) whole = reads_back(handle, i) && whole;
        ++rows;
        if (failed_at != model_failed_at) ++wrong;
        EXPECT_EQ(failed_at, model_failed_at);
        EXPECT_TRUE(failed_at || !met || whole) << "acknowledged after damage was met, a content does not read back";
        if (failed_at) {
          EXPECT_NE(failure.find("that this write took as stored does not read back"), std::string::npos) << failure;
          EXPECT_TRUE(run_coro(handle.store->damage_on_record())) << "the damaged piece read back is on record";
          StoreHandle again;
          again.store = handle.store;
          again.partition = partition;
          again.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
          EXPECT_TRUE(run_coro(write_immutable_content(again, {}, io::SharedBytes::copy_of(contents[d]), {})));
          EXPECT_TRUE(run_coro(confirm_taken_as_stored(again)));
          EXPECT_TRUE(reads_back(again, d)) << "failed, the content stored again does not read back";
        }
        line += failed_at ? (*failed_at == n ? std::string("FE") : "F" + std::to_string(*failed_at)) : std::string("A");
        line += whole ? "+ " : "- ";
      }
      line += d == n - 1 ? "" : "| ";
    }
    std::printf("  %-12s %s\n", name, line.c_str());
  }
  std::printf("(per damaged content d = 0..2: moments 0..3)\n%zu rows, %zu against the model\n", rows, wrong);
}

}  // namespace
}  // namespace kestrine::revision::immutable
