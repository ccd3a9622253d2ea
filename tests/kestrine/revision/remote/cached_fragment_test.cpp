// The cache fill's write of one fetched fragment: stored under the
// repository's partition, an entry already held is kept (no forcing), and a
// payload that disagrees with its descriptor writes nothing.
#include "kestrine/revision/history/cached_fragment.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/immutable_store.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::history {
namespace {

using testing::run;
using testing::WorkingCopy;

base::Address address_of(std::string_view payload) {
  return immutable::payload_address(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}
base::Fragment plain(std::uint32_t size) { return base::Fragment{0, size, size}; }

TEST(WriteCachedFragment, StoresOnceAndKeepsWhatIsHeld) {
  WorkingCopy copy;
  const auto partition = copy.context->partition();
  struct Case {
    const char* name;
    std::string payload;
    base::Fragment fragment;
    bool written;
    std::string held;  // what the store then holds ("" when nothing)
  };
  const Case cases[] = {
      {"new fragment", "first payload", plain(13), true, "first payload"},
      {"already held: kept", "other payloaX", plain(13), true, "first payload"},
  };
  const base::Address address = address_of("first payload");
  for (const Case& c : cases) {
    auto wrote = run(write_cached_fragment(copy.context, address, c.fragment,
                                           io::SharedBytes::copy_of(c.payload)));
    EXPECT_EQ(static_cast<bool>(wrote), c.written) << c.name;
    auto stored = run(copy.context->immutable_store()->get(partition, address));
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(std::string(stored->payload.begin(), stored->payload.end()), c.held) << c.name;
  }

  // A payload longer or shorter than its descriptor says: refused, nothing stored.
  for (std::uint32_t size : {4u, 6u}) {
    auto wrote = run(write_cached_fragment(copy.context, address_of("abcde"), plain(size),
                                           io::SharedBytes::copy_of(std::string("abcde"))));
    EXPECT_FALSE(wrote) << size;
    EXPECT_FALSE(run(copy.context->immutable_store()->get(partition, address_of("abcde")))) << size;
  }
}

}  // namespace
}  // namespace kestrine::revision::history
