/*
 * Builds stored revision states from the leaves up, so that a link can pin a state that already
 * exists. The node helpers run the library's coroutines to completion and unwrap the results,
 * handing back plain node ids that later calls use as parents or link sources. The LinkWorld
 * constructor chains them into three states, and its other methods reproduce the same content as
 * working files and as remote branches. The remote stub records access requests under a mutex and
 * refuses storage sessions.
 */
#include "tests/kestrine/links/link_fixture.h"

#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::links::testing {

// Neither the File nor the Link flag is set, which is what sets a directory record apart from
// those of add_file and add_link.
std::uint32_t add_dir(state::RevisionState& state, std::uint32_t parent, std::string_view name) {
  node::Node record;
  record.name_hash = storage::folded_name_hash(name);
  return ok(run_coro(state::add_child_node(state, parent, name, record)));
}

std::uint32_t add_file(const repository::RepositoryContext& context, state::RevisionState& state, std::uint32_t parent,
                       std::string_view name, std::string_view content) {
  node::Node record;
  record.flags = node::flags::File;
  record.name_hash = storage::folded_name_hash(name);
  record.size = content.size();
  // Empty content writes nothing to the store: the node keeps size 0 and a default address.
  if (!content.empty()) {
    io::SharedBytes bytes = io::SharedBytes::copy_of(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // The content goes in before the node is added, because the record must carry the address this
    // write returns.
    record.address = ok(run_coro(immutable::write_immutable_content(context.revision_store(),
                                                                    context.make_write_options(), std::move(bytes),
                                                                    context.id())));
  }
  return ok(run_coro(state::add_child_node(state, parent, name, record)));
}

std::uint32_t add_link(state::RevisionState& state, std::uint32_t parent, std::string_view name,
                       base::AddressContext link, base::Hash pinned, std::uint32_t source,
                       base::AddressContext branch, std::uint32_t entry_flags) {
  node::Node record;
  record.flags = node::flags::Link;
  record.name_hash = storage::folded_name_hash(name);
  // For a link, child holds a node id in the linked repository's pinned state, not one in this
  // state.
  record.child = source;
  record.address.hash = pinned;
  record.address.context = link;
  // The node comes first because the registry entry refers to it by the id returned here. Pinned
  // hash and repository id go into both records and must agree.
  const std::uint32_t id = ok(run_coro(state::add_child_node(state, parent, name, record)));
  state::LinkEntry entry;
  entry.id = link;
  entry.branch = branch;
  entry.signature = pinned;
  entry.local_node = id;
  entry.link_value = entry_flags;
  ok(run_coro(state::upsert_link_entry(state, entry)));
  return id;
}

std::uint32_t node_at(state::RevisionState& state, std::string_view path) {
  auto found = run_coro(state::lookup_node(state, 0, P(path)));
  // A failed lookup of any kind becomes NO_NODE, so callers can't tell an error from an absent
  // path.
  return found ? *found : node::NO_NODE;
}

base::Hash store_state(const state::RevisionStateHandle& state) { return ok(run_coro(state::serialize_state(state))); }

state::RevisionStateHandle empty_state(const repository::RepositoryContext& context) {
  return ok(run_coro(state::read_state_data(context, base::Hash{})));
}

state::RevisionStateHandle read_state(const repository::RepositoryContext& context, const base::Hash& address) {
  return ok(run_coro(state::read_state_data(context, address)));
}

ContextHandle linked_context(const ContextHandle& holding, base::AddressContext id) {
  return ok(run_coro(holding->repository()->context(id)));
}

base::AddressContext id_of(std::uint8_t fill) {
  base::AddressContext id;
  // Every byte gets the same value, so different fills give different ids: 0xB0 and 0xC0 for B and
  // C.
  id.bytes.fill(fill);
  return id;
}

boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> LinkRemote::start_session() {
  co_return std::unexpected(error_set::transport_error_internal("no storage on this remote"));
}

boost::asio::awaitable<storage::TransportResult<void>> LinkRemote::ensure_repository_access(base::AddressContext id) {
  std::lock_guard hold(lock_);
  // Repeated requests are kept, in the order they arrive.
  granted_.push_back(id);
  co_return storage::TransportResult<void>{};
}

std::vector<base::AddressContext> LinkRemote::granted() const {
  // Returns a copy made under the lock, so callers can inspect it while further requests arrive.
  std::lock_guard hold(lock_);
  return granted_;
}

std::shared_ptr<repository::RemoteConnectionCell> remote_cell(RemoteKind kind, std::shared_ptr<LinkRemote> remote) {
  // A supplied remote is used for Reachable only; None yields a null cell and Failing a cell
  // already in its failed state.
  switch (kind) {
    case RemoteKind::None:
      return nullptr;
    case RemoteKind::Failing:
      return std::make_shared<repository::RemoteConnectionCell>(
          repository::FailedState{error_set::transport_error_internal("remote refused the connection")});
    case RemoteKind::Reachable:
      break;
  }
  if (!remote) remote = std::make_shared<LinkRemote>();
  return std::make_shared<repository::RemoteConnectionCell>(repository::ConnectedState{std::move(remote)});
}

ContextHandle LinkWorld::a_with_remote(std::shared_ptr<repository::RemoteConnectionCell> cell) const {
  return wc.with_remote(std::move(cell));
}

void LinkWorld::write_working_files() const {
  // B's README.md has no entry here, since A's link exposes only what lies below src/core.
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "a-content"},
           {"libs/core/x.txt", "x-content"},
           {"libs/core/vendor/c.txt", "c-content"},
           {"libs/core/vendor/more/m.txt", "m"}}) {
    std::filesystem::create_directories((wc.work / path).parent_path());
    storage::testing::write_bytes(wc.work / path, content);
  }
}

LinkWorld::LinkWorld() {
  a = wc.context;
  b = linked_context(a, id_of(0xB0));
  c = linked_context(a, id_of(0xC0));
  b_branch = keys::name_hash_id("b-main");
  c_branch = keys::name_hash_id("c-main");

  // C, then B, then A: each link needs the hash and source node id of a finished state. Nodes
  // added after store_state would not be covered by the hash already taken.
  auto cs = empty_state(*c);
  c_lib = add_dir(*cs, 0, "lib");
  add_file(*c, *cs, c_lib, "c.txt", "c-content");
  const std::uint32_t more = add_dir(*cs, c_lib, "more");
  add_file(*c, *cs, more, "m.txt", "m");
  c_state = store_state(cs);

  auto bs = empty_state(*b);
  add_file(*b, *bs, 0, "README.md", "outside the source path");
  const std::uint32_t src = add_dir(*bs, 0, "src");
  b_src_core = add_dir(*bs, src, "core");
  add_file(*b, *bs, b_src_core, "x.txt", "x-content");
  b_vendor = add_link(*bs, b_src_core, "vendor", c->id(), c_state, c_lib, c_branch);
  b_state = store_state(bs);

  auto as = empty_state(*a);
  add_file(*a, *as, 0, "a.txt", "a-content");
  const std::uint32_t libs = add_dir(*as, 0, "libs");
  // With this link, libs/core/vendor/more/m.txt in A goes through src/core in B, then vendor, to
  // lib/more/m.txt in C.
  a_core = add_link(*as, libs, "core", b->id(), b_state, b_src_core, b_branch);
  a_state = store_state(as);
}

void LinkWorld::seed_remote(vellumo::tests::fakes::FakeKestrineRemote& fake) const {
  auto put = [&](base::AddressContext id, std::string_view name, const base::Hash& latest) {
    kestrine::revision::v1::Branch branch;
    branch.set_id(std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    branch.set_name(std::string(name));
    branch.set_latest(std::string(reinterpret_cast<const char*>(latest.bytes.data()), latest.bytes.size()));
    fake.put_branch(std::move(branch));
  };
  // These names must match the ones hashed into b_branch and c_branch in the constructor, or id
  // and name would disagree.
  put(b_branch, "b-main", b_state);
  put(c_branch, "c-main", c_state);
}

}  // namespace kestrine::revision::links::testing
