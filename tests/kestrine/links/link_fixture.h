// Working copies whose states hold links, built through the revision library
// (nothing else in the system makes links): repository A links B at
// "libs/core" (B's source path "src/core"), and B links C at
// "src/core/vendor" (C's source path "lib"). The three repositories share the
// working copy's local stores, each under its own identifier, as linked
// repositories of one open repository do. The fake remote is seeded with the
// branches the linked repositories track.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/remote_connection.h"
#include "tests/fakes/kestrine_remote/fake_kestrine_remote.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::links::testing {

using revision::testing::LocalWorkingCopy;
using revision::testing::ok;
using revision::testing::P;

using ContextHandle = std::shared_ptr<repository::RepositoryContext>;

// Building blocks over one state.
std::uint32_t add_dir(state::RevisionState& state, std::uint32_t parent, std::string_view name);
// A file whose content is stored in `context`'s store (empty content: no payload).
std::uint32_t add_file(const repository::RepositoryContext& context, state::RevisionState& state, std::uint32_t parent,
                       std::string_view name, std::string_view content);
// A link node named `name` below `parent` pinning `pinned` of repository
// `link` with `source` as its source node, and its registry entry.
std::uint32_t add_link(state::RevisionState& state, std::uint32_t parent, std::string_view name,
                       base::AddressContext link, base::Hash pinned, std::uint32_t source,
                       base::AddressContext branch = {}, std::uint32_t entry_flags = 0);
// The node at `path` of `state` (links not followed); NO_NODE when none.
std::uint32_t node_at(state::RevisionState& state, std::string_view path);
base::Hash store_state(const state::RevisionStateHandle& state);
state::RevisionStateHandle empty_state(const repository::RepositoryContext& context);
state::RevisionStateHandle read_state(const repository::RepositoryContext& context, const base::Hash& address);
ContextHandle linked_context(const ContextHandle& holding, base::AddressContext id);
base::AddressContext id_of(std::uint8_t fill);

// A remote that grants every repository it is asked for (recording them) and
// serves no storage (every read stays local); its service clients reach
// `service` when given.
class LinkRemote final : public storage::RemoteConnection {
 public:
  explicit LinkRemote(std::shared_ptr<transport::Connection> service = nullptr) : service_(std::move(service)) {}
  boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> start_session() override;
  boost::asio::awaitable<storage::TransportResult<void>> ensure_repository_access(base::AddressContext id) override;
  void reset_connection() override {}
  std::shared_ptr<transport::Connection> service_connection() const override { return service_; }
  std::vector<base::AddressContext> granted() const;

 private:
  std::shared_ptr<transport::Connection> service_;
  mutable std::mutex lock_;
  std::vector<base::AddressContext> granted_;
};

enum class RemoteKind { None, Failing, Reachable };
std::shared_ptr<repository::RemoteConnectionCell> remote_cell(RemoteKind kind,
                                                              std::shared_ptr<LinkRemote> remote = nullptr);

struct LinkWorld {
  LocalWorkingCopy wc;
  ContextHandle a;  // the working copy's own repository
  ContextHandle b;
  ContextHandle c;
  base::AddressContext b_branch;  // the branch A's link into B tracks
  base::AddressContext c_branch;

  // C: "lib/c.txt" = "c-content", "lib/more/m.txt" = "m".
  base::Hash c_state;
  std::uint32_t c_lib = 0;
  // B: "README.md", "src/core/x.txt" = "x-content", "src/core/vendor" -> C "lib".
  base::Hash b_state;
  std::uint32_t b_src_core = 0;
  std::uint32_t b_vendor = 0;
  // A: "a.txt", "libs/core" -> B "src/core".
  base::Hash a_state;
  std::uint32_t a_core = 0;

  LinkWorld();
  // Writes into the working tree the files the three states hold, at the
  // user's paths: "a.txt", "libs/core/x.txt", "libs/core/vendor/c.txt",
  // "libs/core/vendor/more/m.txt".
  void write_working_files() const;
  // A context of A over the same stores and working tree whose remote is
  // `cell`; contexts derived from it (B, C) share its connection's outcome.
  ContextHandle a_with_remote(std::shared_ptr<repository::RemoteConnectionCell> cell) const;
  // The branches of B and C on the fake, with the stored states as latest.
  void seed_remote(vellumo::tests::fakes::FakeKestrineRemote& fake) const;
};

}  // namespace kestrine::revision::links::testing
