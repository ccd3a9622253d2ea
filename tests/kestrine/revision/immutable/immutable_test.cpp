#include "kestrine/revision/immutable/immutable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/clock/clock.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::immutable {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
  const base::Address address = run_coro(write_immutable_content(handle_, {}, content, {})).value();
  EXPECT_EQ(address, payload_address(content));
  EXPECT_EQ(run_coro(read_immutable_defragmented(handle_, address, {}, 5000)).value(), content);
  auto over = run_coro(read_immutable_defragmented(handle_, address, {}, 4999));
  ASSERT_FALSE(over);
  EXPECT_NE(storage::describe(over.error()).find("fragment size_content 5000 exceeds caller-supplied max 4999"),
            std::string::npos);
  WriteOptions dry;
  dry.dry_run = 1;
  const Bytes other(10, 2);
  EXPECT_EQ(run_coro(write_immutable_content(handle_, dry, other, {})).value(), payload_address(other));
  EXPECT_FALSE(run_coro(read_immutable_defragmented(handle_, payload_address(other), {}, std::nullopt)));
}

TEST_F(ImmutableWrappers, ContentToFileReplacesALinkInsteadOfWritingThroughIt) {
  const Bytes content = {'h', 'i'};
  const base::Address address = run_coro(write_immutable_content(handle_, {}, content, {})).value();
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

}  // namespace
}  // namespace kestrine::revision::immutable
