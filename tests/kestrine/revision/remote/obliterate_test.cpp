// Obliterating an address on both sides: the local store, then the remote's
// administration service; an unreachable remote is skipped without a word,
// a remote that refuses fails the operation under its own context.
#include <gtest/gtest.h>

#include <string>

#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/history/cached_fragment.h"
#include "kestrine/revision/immutable/immutable.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::file_ops {
namespace {

using testing::FakeRemoteLink;
using testing::RemoteCase;
using testing::run;
using testing::WorkingCopy;

TEST(ObliterateAddress, LocalThenRemote) {
  struct Case {
    const char* name;
    RemoteCase remote;
    bool refuse;
    bool sent;        // the fake records the obliteration
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"no remote", RemoteCase::None, false, false, ""},
      {"connection failed", RemoteCase::Failing, false, false, ""},
      {"reachable", RemoteCase::Reachable, false, true, ""},
      {"refused", RemoteCase::Reachable, true, false, "Failed to obliterate a remote address: "},
  };
  const std::string payload = "content to obliterate";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  const base::Address address = immutable::payload_address(bytes);
  for (const Case& c : cases) {
    WorkingCopy copy;
    FakeRemoteLink link;
    link.attach(*copy.context, c.remote);
    const auto size = static_cast<std::uint32_t>(payload.size());
    ASSERT_TRUE(run(history::write_cached_fragment(copy.context, address, base::Fragment{0, size, size},
                                                   io::SharedBytes::copy_of(payload))));
    if (c.refuse) link.fake.fail_next(7, "not allowed", 10);
    auto done = run(obliterate_address(copy.context, address));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().debug();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_NE(done.error().debug().find(c.error + base::fmt_address(address)), std::string::npos)
          << done.error().debug();
    }
    const std::string wire = std::string(address.hash.bytes.begin(), address.hash.bytes.end()) +
                             std::string(address.context.bytes.begin(), address.context.bytes.end());
    EXPECT_EQ(link.fake.obliterated(), c.sent ? std::vector<std::string>{wire} : std::vector<std::string>{})
        << c.name;
    // The local copy is gone whatever the remote did.
    EXPECT_FALSE(run(copy.context->immutable_store()->get(copy.context->partition(), address))) << c.name;
  }
}

}  // namespace
}  // namespace kestrine::revision::file_ops
