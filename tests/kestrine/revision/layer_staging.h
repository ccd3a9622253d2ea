// Staging a layer's folder in the layer repository's own state, as the file stage command does
// for a layer: the tests of layer commit and layer sync share it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "kestrine/config/records.h"
#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/layer/layer.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/stage/stage.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/local_working_copy.h"

namespace kestrine::revision::testing {

// Stages `work`/`target` into the layer's staged state (its current one when none is staged),
// stores it and records it as the layer's staged state in `context`'s layer file.
inline base::Hash stage_layer_folder(const repository::RepositoryContext& context,
                                     const std::shared_ptr<repository::RepositoryContext>& layer_context,
                                     const config::Layer& entry, const std::filesystem::path& work,
                                     std::string_view target) {
  const base::Hash current{entry.current};
  const base::Hash staged{entry.staged};
  auto state = ok(run_coro(state::read_state_data(*layer_context, staged == base::Hash{} ? current : staged)));
  auto provider = fs::FilesystemProvider::make_os(work);
  for (bool no_children : {true, false}) {
    stage::StagePathRequest r;
    r.context = layer_context;
    r.state = state;
    r.prefix = P(target);
    r.provider = provider;
    r.path = P("");
    r.counters = std::make_shared<stage::StageCounters>();
    r.changed = std::make_shared<stage::ChangedRepositories>();
    r.nested = std::make_shared<stage::NestedRepositories>();
    r.options.no_children = no_children;
    ok(run_coro(stage::stage_path(std::move(r))));
  }
  if (state->header().parent != current) {
    state->set_parent(current, 0);
    state->set_other_parent(base::Hash{});
    state->set_metadata_address(base::Hash{});
  }
  const base::Hash address = ok(run_coro(state::serialize_state(state)));
  const base::AddressContext layer_id{entry.repository};
  ok(run_coro(layer::set_layer_staged(context, layer_id, target, address)));
  return address;
}

}  // namespace kestrine::revision::testing
