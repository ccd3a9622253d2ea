// Stored revisions made by hand for history tests: each revision lists its
// files (at the root, added in a fixed order so that a name keeps its node id
// from one revision to the next), the branch its metadata names, its parents
// and number, and per file the history fields and delta record the commit
// would have written.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/state/state.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::testing {

inline base::AddressContext branch_id(std::uint8_t fill) {
  base::AddressContext branch;
  branch.bytes.fill(fill);
  return branch;
}

struct FileSpec {
  FileSpec(std::string name, std::uint8_t content = 1, bool present = true, bool changed = false,
           base::Hash history = {}, base::Hash merged_from = {})
      : name(std::move(name)), content(content), present(present), changed(changed), history(history),
        merged_from(merged_from) {}
  std::string name;
  std::uint8_t content = 1;  // fills the content hash
  bool present = true;       // false: the slot is taken, then freed (the file was removed)
  bool changed = false;      // listed in the revision's delta block
  base::Hash history;        // the revision that last changed the file on this line
  base::Hash merged_from;    // the other parent a merge brought the change from
};

struct RevisionSpec {
  base::AddressContext branch;
  base::Hash parent;
  std::uint64_t number = 0;
  base::Hash other_parent;
  std::vector<FileSpec> files;
};

struct BuiltRevision {
  base::Hash address;
  std::map<std::string, std::uint32_t> nodes;
};

class RevisionBuilder {
 public:
  explicit RevisionBuilder(const WorkingCopy& copy) : copy_(copy) {}

  BuiltRevision build(const RevisionSpec& spec) const {
    auto state = state::RevisionState::new_empty(state::state_storage(*copy_.context));
    state->set_parent(spec.parent, spec.number);
    if (!base::is_zero_hash(spec.other_parent)) state->set_other_parent(spec.other_parent);
    auto blob = metadata::new_metadata();
    check(metadata::metadata_set_branch(blob, spec.branch).has_value(), "branch metadata");
    auto metadata_hash = run(state::write_metadata(*copy_.context, blob));
    check(metadata_hash.has_value(), "metadata write");
    state->set_metadata_address(*metadata_hash);

    BuiltRevision out;
    std::string delta;
    std::vector<std::uint32_t> removed;
    for (const FileSpec& file : spec.files) {
      node::Node record;
      record.flags = node::flags::File;
      record.name_hash = fsutil::folded_name_hash(file.name);
      record.size = 1;
      record.address.hash.bytes.fill(file.content);
      record.address.context.bytes.fill(file.content);
      auto id = run(state::add_child_node(*state, 0, file.name, record));
      check(id.has_value(), "add file");
      out.nodes[file.name] = *id;
      node::NodeFileMetadata entry{};
      std::memcpy(entry.data() + 48, file.history.bytes.data(), 32);
      std::memcpy(entry.data() + 80, file.merged_from.bytes.data(), 32);
      check(run(state::set_file_metadata(*state, *id, entry)).has_value(), "file metadata");
      if (file.changed) {
        std::string rec(12, '\0');
        std::memcpy(rec.data(), &*id, 4);
        delta += rec;
      }
      if (!file.present) removed.push_back(*id);
    }
    for (std::uint32_t id : removed) check(run(state::remove_node(*state, id)).has_value(), "remove file");
    auto address = run(state::serialize_state(state));
    check(address.has_value(), "serialize");
    out.address = delta.empty() ? *address : with_delta_block(*address, delta);
    return out;
  }

 private:
  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("building a revision failed: ") + what);
  }

  // Stores the delta block and a copy of the state whose tree names it;
  // returns the copy's address.
  base::Hash with_delta_block(const base::Hash& address, const std::string& delta) const {
    const auto& context = *copy_.context;
    auto state = run(state::read_state_data(context, address));
    check(state.has_value(), "reread");
    auto tree = run((*state)->read_tree());
    check(tree.has_value(), "tree");
    const auto options = immutable::state_write_options(context.make_write_options());
    auto delta_hash = run(immutable::write_immutable_block(
        context.revision_store(), {reinterpret_cast<const std::uint8_t*>(delta.data()), delta.size()}, options));
    check(delta_hash.has_value(), "delta block");
    state::StateTree stored = *tree;
    stored.delta_block = *delta_hash;
    auto tree_hash = run(immutable::write_immutable_block(context.revision_store(), state::record_bytes(stored),
                                                          options));
    check(tree_hash.has_value(), "tree write");
    state::StateHeader header = (*state)->header();
    header.tree = *tree_hash;
    auto header_hash = run(immutable::write_immutable_block(
        context.revision_store(), state::record_bytes(header),
        immutable::state_write_options(context.make_write_options(), true)));
    check(header_hash.has_value(), "header write");
    return *header_hash;
  }

  const WorkingCopy& copy_;
};

}  // namespace kestrine::revision::testing
