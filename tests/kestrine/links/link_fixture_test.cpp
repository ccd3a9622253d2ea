// The link fixture's world as the state code reads it: a path of A runs
// through A's link into B and through B's link into C.
#include <gtest/gtest.h>

#include "tests/kestrine/links/link_fixture.h"

namespace kestrine::revision::links::testing {
namespace {

TEST(LinkFixture, APathOfTheRootRunsThroughBothLinks) {
  LinkWorld world;
  auto a_state = read_state(*world.a, world.a_state);
  struct Case {
    std::string_view path;
    base::AddressContext repository;
  };
  for (const Case& c : {Case{"libs/core/x.txt", world.b->id()}, Case{"libs/core/vendor/c.txt", world.c->id()},
                        Case{"libs/core/vendor/more/m.txt", world.c->id()}}) {
    auto resolved = ok(run_coro(state::resolve_path(a_state, world.a, 0, P(c.path))));
    EXPECT_TRUE(node::is_real_node(resolved.node)) << c.path;
    EXPECT_EQ(resolved.repository, c.repository) << c.path;
  }
  auto entries = ok(run_coro(a_state->link_list(false)));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, world.b->id());
  EXPECT_EQ(entries[0].signature, world.b_state);
  EXPECT_EQ(entries[0].local_node, world.a_core);
}

}  // namespace
}  // namespace kestrine::revision::links::testing
