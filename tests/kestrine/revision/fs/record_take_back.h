// The take-back of an operation's record of writes (at `outside/record`),
// onto the empty revision (nothing of the working tree is the revision's),
// by a provider of its own over the working folder.
#pragma once

#include <functional>
#include <string>

#include "kestrine/revision/fs/fs.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/repository_fixture.h"

namespace kestrine::revision::fs::testing {

struct TakenBack {
  bool ok = false;
  std::string error;
  TakeBackOutcome outcome;
};

// `place` names the working folder (`root`) and the folder beside it that
// holds the record and a repository (`outside`). `arm`, where given, runs
// once the provider stands, just before the take-back.
template <class Place>
TakenBack take_back(const Place& place, const std::function<void()>& arm = {}) {
  auto loaded = load_write_record_blocking(place.outside / "record");
  EXPECT_TRUE(loaded && *loaded);
  if (!loaded || !*loaded) return {};
  auto repo = revision::testing::FolderRepository::open(place.outside / "repo");
  auto context = repo->root_context(base::AddressContext{});
  auto empty = state::RevisionState::new_empty(state::state_storage(*context));
  ProviderHandle taking = FilesystemProvider::make_os(place.root);
  if (arm) arm();
  auto taken = run_coro(take_back_recorded_writes(*context, *taking, **loaded, empty));
  TakenBack out;
  out.ok = taken.has_value();
  if (taken) {
    out.outcome = *taken;
  } else {
    out.error = taken.error().debug();
  }
  return out;
}

}  // namespace kestrine::revision::fs::testing
