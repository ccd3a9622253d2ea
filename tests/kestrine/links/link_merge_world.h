// The world of the merges inside linked repositories: the link fixture (A
// links B at "libs/core", B's source path "src/core") where B's branch and
// A's pin have both moved on from one revision of B, the working copy showing
// A's pin, and a call of a signed-in user with its events collected.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/links/resolve.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/merge/merge.h"
#include "tests/kestrine/links/link_fixture.h"
#include "tests/kestrine/revision/remote/remote_fixture.h"

namespace kestrine::revision::links::testing {

using revision::testing::FakeRemoteLink;
using revision::testing::RemoteCase;

using Files = std::map<std::string, std::string>;  // path below B's root -> content

struct Events {
  std::mutex mutex;
  std::vector<std::string> conflicts;
  std::vector<int> skips;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Events*>(user_data);
    std::lock_guard lock(self->mutex);
    if (auto* e = api::event_payload<api::KestrineBranchMergeConflictFileEventData>(*event)) {
      self->conflicts.emplace_back(e->path.view());
    }
    if (auto* e = api::event_payload<api::KestrineBranchMergeLinkSkippedEventData>(*event)) {
      self->skips.push_back(e->reason);
    }
  }
};

inline base::Address stored(const repository::RepositoryContext& context, std::string_view content) {
  io::SharedBytes bytes = io::SharedBytes::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  return ok(run_coro(immutable::write_immutable_content(context.revision_store(), context.make_write_options(),
                                                        std::move(bytes), context.id())));
}

// A revision of B made from `from`: each file set (its folders made), the
// folders above it given new content addresses as a commit records them
// (so that a diff enters them), numbered and parented as a commit would.
inline base::Hash b_revision(const repository::RepositoryContext& b, const base::Hash& from, const base::Hash& parent,
                      std::uint64_t number, const Files& files, std::uint8_t salt) {
  auto st = read_state(b, from);
  for (const auto& [path, content] : files) {
    std::uint32_t folder = 0;
    std::string walked;
    std::vector<std::uint32_t> folders{0};
    const std::filesystem::path split(path);
    for (auto it = split.begin(); std::next(it) != split.end(); ++it) {
      walked = walked.empty() ? it->string() : walked + "/" + it->string();
      std::uint32_t id = node_at(*st, walked);
      if (id == node::NO_NODE) id = add_dir(*st, folder, it->string());
      folder = id;
      folders.push_back(id);
    }
    const std::uint32_t existing = node_at(*st, path);
    if (existing == node::NO_NODE) {
      add_file(b, *st, folder, split.filename().string(), content);
    } else {
      ok(run_coro(state::update_node_content(*st, existing, content.size(), stored(b, content))));
    }
    for (const std::uint32_t id : folders) {
      base::Address changed;
      changed.hash.bytes.fill(static_cast<std::uint8_t>(salt + id % 13));
      ok(run_coro(state::update_node_content(*st, id, 0, changed)));
    }
  }
  st->set_parent(parent, number);
  return store_state(st);
}

struct InsideWorld : LinkWorld {
  FakeRemoteLink remote;
  std::shared_ptr<local_repository::LocalRepositoryContext> through;
  base::Hash common, mine, theirs;

  InsideWorld(const Files& before, const Files& local, const Files& incoming) {
    common = b_revision(*b, b_state, base::Hash{}, 1, before, 0x20);
    mine = b_revision(*b, common, common, 2, local, 0x40);
    theirs = b_revision(*b, common, common, 2, incoming, 0x60);
    // A pins B's local line; B's branch (here and on the fake) heads the other.
    auto as = read_state(*a, a_state);
    ok(run_coro(set_link_pin(*as, a_core, b->id(), mine, b_branch)));
    a_state = store_state(as);
    ok(run_coro(anchor::store_current_anchor(*a, a_state)));
    ok(run_coro(branch::set_branch_head(*b, b_branch, base::Hash{}, theirs, false)));
    kestrine::revision::v1::Branch known;
    known.set_id(std::string(reinterpret_cast<const char*>(b_branch.bytes.data()), 16));
    known.set_name("b-main");
    known.set_latest(std::string(reinterpret_cast<const char*>(theirs.bytes.data()), 32));
    remote.fake.put_branch(std::move(known));
    // The working copy shows A's pin of B under the link's folder.
    wc.write("a.txt", "a-content");
    Files shown{{"src/core/x.txt", "x-content"}};
    for (const Files* side : {&before, &local}) {
      for (const auto& [path, content] : *side) shown[path] = content;
    }
    for (const auto& [path, content] : shown) {
      if (path.rfind("src/core/", 0) == 0) wc.write("libs/core/" + path.substr(9), content);
    }
    wc.write("libs/core/vendor/c.txt", "c-content");
    wc.write("libs/core/vendor/more/m.txt", "m");
    through = wc.with_remote(remote.cell(RemoteCase::Reachable));
  }
  // Tests hold a NestedWorld through a pointer to this part of it.
  virtual ~InsideWorld() = default;
  InsideWorld(const InsideWorld&) = delete;
  InsideWorld& operator=(const InsideWorld&) = delete;

  merge::MergeResult<base::Hash> merge_link(Events& events, bool suppress_commit = false, bool dry_run = false) {
    merge::SyncMergeArguments arguments;
    arguments.link = "libs/core";
    arguments.suppress_commit = suppress_commit;
    return merge(events, std::move(arguments), dry_run);
  }
  merge::MergeResult<base::Hash> merge(Events& events, merge::SyncMergeArguments arguments, bool dry_run = false,
                                       bool offline = false) {
    auto task = merge::sync_merge(through, b_branch, std::move(arguments));
    api::KestrineGlobalArgs globals{};
    globals.dry_run = dry_run ? 1 : 0;
    globals.offline = offline ? 1 : 0;
    return in_call(globals, events, std::move(task));
  }

  // A crash: every store write not yet synced is lost, and the working copy
  // is opened again (its linked repositories derived anew).
  void crash_and_reopen(RemoteCase which = RemoteCase::Reachable) {
    through.reset();
    a.reset();
    b.reset();
    c.reset();
    wc.crash_and_reopen();
    a = wc.context;
    b = linked_context(a, id_of(0xB0));
    c = linked_context(a, id_of(0xC0));
    through = wc.with_remote(remote.cell(which));
  }

  // One library call of a signed-in user, its events drained before the result returns.
  template <class T>
  static T in_call(const api::KestrineGlobalArgs& globals, Events& events, boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    {
      auto relay = api::EventRelay::create(&Events::callback, &events, io.get_executor());
      auto call = api::make_call_context(globals, relay, "", false);
      call->set_user_identity("artist@example.test");
      base::TaskContextScope scope(call);
      result.emplace(run_coro(std::move(task)));
      relay->close();
    }
    io.run();
    return std::move(*result);
  }

  // Every regular file of the working copy below its root, the dot folder left out.
  std::map<std::string, std::string> files_on_disk() const {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(wc.work); it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string relative = std::filesystem::relative(it->path(), wc.work).generic_string();
      if (relative.rfind(".kestrine", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[relative] = wc.read_file(relative);
    }
    return out;
  }

  std::optional<base::Hash> staged_anchor() const { return ok(run_coro(anchor::load_staged_anchor(*a))); }
};

// The merge of a link a linked repository holds: over the merge world, B's
// link at "src/core/vendor" (shown in A's working copy at
// "libs/core/vendor", C's source path "lib") pins C's local line while C's
// branch heads the other, both moved on from one revision of C. Files are
// C's paths ("lib/..."); A pins a revision of B that pins C's local line, and
// B's branch heads that revision.
struct NestedWorld : InsideWorld {
  base::Hash c_common, c_mine, c_theirs;
  base::Hash b_pin;  // the revision of B that A pins

  NestedWorld(const Files& before, const Files& local, const Files& incoming) : InsideWorld({}, {}, {}) {
    c_common = b_revision(*c, c_state, base::Hash{}, 1, before, 0x20);
    c_mine = b_revision(*c, c_common, c_common, 2, local, 0x40);
    c_theirs = b_revision(*c, c_common, c_common, 2, incoming, 0x60);
    auto bs = read_state(*b, mine);
    ok(run_coro(set_link_pin(*bs, b_vendor, c->id(), c_mine, c_branch)));
    bs->set_parent(mine, 3);
    b_pin = store_state(bs);
    ok(run_coro(branch::set_branch_head(*b, b_branch, theirs, b_pin, false)));
    auto as = read_state(*a, a_state);
    ok(run_coro(set_link_pin(*as, a_core, b->id(), b_pin, b_branch)));
    a_state = store_state(as);
    ok(run_coro(anchor::store_current_anchor(*a, a_state)));
    ok(run_coro(branch::set_branch_head(*c, c_branch, base::Hash{}, c_theirs, false)));
    kestrine::revision::v1::Branch known;
    known.set_id(std::string(reinterpret_cast<const char*>(c_branch.bytes.data()), 16));
    known.set_name("c-main");
    known.set_latest(std::string(reinterpret_cast<const char*>(c_theirs.bytes.data()), 32));
    remote.fake.put_branch(std::move(known));
    // The working copy shows B's pin of C under the nested link's folder.
    for (const Files* side : {&before, &local}) {
      for (const auto& [path, content] : *side) {
        if (path.rfind("lib/", 0) == 0) wc.write("libs/core/vendor/" + path.substr(4), content);
      }
    }
  }

  merge::MergeResult<base::Hash> merge_nested(Events& events, bool suppress_commit = false, bool dry_run = false,
                                              merge::LinkMergeStepHook hook = {}) {
    merge::SyncMergeArguments arguments;
    arguments.link = "libs/core/vendor";
    arguments.suppress_commit = suppress_commit;
    arguments.after_link_step = std::move(hook);
    auto task = merge::sync_merge(through, c_branch, std::move(arguments));
    api::KestrineGlobalArgs globals{};
    globals.dry_run = dry_run ? 1 : 0;
    return in_call(globals, events, std::move(task));
  }

  // The pins a state of A holds: B's revision at "libs/core" and the
  // revision of C that one pins at "src/core/vendor".
  struct Pins {
    base::Hash b, c;
  };
  Pins pins_of(const base::Hash& a_address) const {
    auto as = read_state(*a, a_address);
    Pins pins;
    auto b_entry = ok(run_coro(state::find_link_entry(*as, b->id(), a_core)));
    EXPECT_TRUE(b_entry);
    if (!b_entry) return pins;
    pins.b = b_entry->signature;
    EXPECT_EQ(ok(run_coro(state::get_node(*as, a_core))).address.hash, pins.b);
    auto bs = read_state(*b, pins.b);
    auto c_entry = ok(run_coro(state::find_link_entry(*bs, c->id(), b_vendor)));
    EXPECT_TRUE(c_entry);
    if (!c_entry) return pins;
    pins.c = c_entry->signature;
    EXPECT_EQ(ok(run_coro(state::get_node(*bs, b_vendor))).address.hash, pins.c);
    return pins;
  }
};

// A revision of a repository made from `from` with `change` applied to the
// state, the folders above `touched` given new content addresses as a commit
// records them, numbered and parented as a commit would.
inline base::Hash revision_with(const repository::RepositoryContext& repository, const base::Hash& from,
                                const base::Hash& parent, std::uint64_t number, std::string_view touched,
                                std::uint8_t salt, const std::function<void(state::RevisionState&)>& change) {
  auto st = read_state(repository, from);
  change(*st);
  std::vector<std::uint32_t> folders{0};
  std::string walked;
  const std::filesystem::path split(touched);
  for (auto it = split.begin(); it != split.end() && std::next(it) != split.end(); ++it) {
    walked = walked.empty() ? it->string() : walked + "/" + it->string();
    const std::uint32_t id = node_at(*st, walked);
    if (id != node::NO_NODE) folders.push_back(id);
  }
  for (const std::uint32_t id : folders) {
    base::Address changed;
    changed.hash.bytes.fill(static_cast<std::uint8_t>(salt + id % 13));
    ok(run_coro(state::update_node_content(*st, id, 0, changed)));
  }
  st->set_parent(parent, number);
  return store_state(st);
}

// The node given a new content address, as a commit records a changed folder.
inline void give_new_address(state::RevisionState& st, std::uint32_t node, std::uint8_t salt) {
  base::Address changed;
  changed.hash.bytes.fill(salt);
  ok(run_coro(state::update_node_content(st, node, 0, changed)));
}

// A's revision `head` made the working copy's current revision and the head
// of its branch (the branch synchronised has B's branch's identifier: the
// fake keeps one table of branches for every repository).
inline void make_a_current(InsideWorld& world, const base::Hash& head) {
  world.a_state = head;
  ok(run_coro(anchor::store_current_anchor(*world.a, head)));
  ok(run_coro(anchor::store_current_anchor_branch(*world.a, world.b_branch)));
  ok(run_coro(branch::set_branch_head(*world.a, world.b_branch, base::Hash{}, head, false)));
  world.wc.sync();
}

// B's branch moved on from its head to `head`, here and on the fake.
inline void move_b_branch(InsideWorld& world, const base::Hash& from, const base::Hash& head) {
  ok(run_coro(branch::set_branch_head(*world.b, world.b_branch, from, head, false)));
  kestrine::revision::v1::Branch known;
  known.set_id(std::string(reinterpret_cast<const char*>(world.b_branch.bytes.data()), 16));
  known.set_name("b-main");
  known.set_latest(std::string(reinterpret_cast<const char*>(head.bytes.data()), 32));
  world.remote.fake.put_branch(std::move(known));
}

// A's working copy pinning `pin` of B at "libs/core" as its current state.
inline void pin_b(InsideWorld& world, const base::Hash& pin) {
  auto as = read_state(*world.a, world.a_state);
  ok(run_coro(set_link_pin(*as, world.a_core, world.b->id(), pin, world.b_branch)));
  world.a_state = store_state(as);
  ok(run_coro(anchor::store_current_anchor(*world.a, world.a_state)));
}

}  // namespace kestrine::revision::links::testing
