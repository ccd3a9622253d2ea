// The branch metadata record: its keys, how a new one is filled, how a
// restored one is patched, and its name, category and stack. Records come
// from the store: every read here is bounded by the blob.
#include <algorithm>
#include <cstring>
#include <utility>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/branch/branch.h"

namespace kestrine::revision::branch {

namespace {

// Turns the facts of a branch into typed entries of a metadata blob and reads them back. The blob
// passed in is the only state: no function here touches a store, so a caller that fills or patches
// a record must store it afterwards. The ancestry is written twice, as a packed list and as a
// parent pair taken from its first entry, and the reader prefers the packed list.
constexpr std::size_t STACK_ENTRY_SIZE = 48;

bool is_zero_id(const base::AddressContext& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Stops at the first checked failure and hands it back; entries set before it stay in the blob, so
// a caller should drop the blob on error.
BranchResult<void> populate_branch_metadata(MetadataBlob& blob, base::AddressContext id, std::string_view name,
                                            std::string_view category, std::string_view creator,
                                            std::uint64_t created, const std::vector<BranchPoint>& stack) {
  using namespace metadata;
  // Moves a metadata error into a BranchError whose context names the entry that failed; success
  // passes through.
  auto step = [](MetadataResult<void> result, std::string_view context) -> BranchResult<void> {
    return error_set::with_context<BranchError>(std::move(result), context);
  };
  if (auto r = step(metadata_set_binary(blob, "id", id.bytes), "Failed to populate branch ID metadata"); !r) return r;
  if (auto r = step(metadata_set_bytes(blob, "name", name), "Failed to populate branch name metadata"); !r) return r;
  if (auto r = step(metadata_set_bytes(blob, "category", category), "Failed to populate branch category metadata");
      !r)
    return r;
  if (auto r = step(metadata_set_bytes(blob, "creator", creator), "Failed to populate branch creator metadata"); !r)
    return r;
  if (auto r = step(metadata_set_u64(blob, "created", created), "Failed to populate branch created metadata"); !r)
    return r;
  if (auto r = step(metadata_set_bool(blob, "protect", false), "Failed to populate branch protect metadata"); !r)
    return r;
  // With an empty stack none of the three ancestry entries is written, and branch_stack then gives
  // an empty list.
  if (!stack.empty()) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(stack.size() * STACK_ENTRY_SIZE);
    // Each entry is 32 revision bytes, then 16 branch id bytes, the reverse of the member order in
    // BranchPoint. Two points make 96 bytes with the second starting at 48; branch_stack relies on
    // these offsets.
    for (const BranchPoint& point : stack) {
      bytes.insert(bytes.end(), point.revision.bytes.begin(), point.revision.bytes.end());
      bytes.insert(bytes.end(), point.branch.bytes.begin(), point.branch.bytes.end());
    }
    if (auto r = step(metadata_set_binary(blob, "stack", bytes), "Failed to populate branch stack metadata"); !r)
      return r;
    (void)metadata_set_id(blob, "parent", stack[0].branch);
    (void)metadata_set_hash(blob, "branch-point", stack[0].revision);
  }
  return {};
}

// Values that can be read are kept as they are. A failed read counts as missing, whatever its
// cause.
BranchResult<bool> patch_branch_metadata(MetadataBlob& blob, std::string_view category, std::string_view creator,
                                         std::uint64_t created) {
  using namespace metadata;
  bool changed = false;
  if (!metadata_get_string(blob, "category")) {
    auto set = metadata_set_bytes(blob, "category", category);
    if (!set) return std::unexpected(
        error_set::with_context<BranchError>(std::move(set), "Failed to patch CATEGORY metadata").error());
    changed = true;
  }
  if (!metadata_get_string(blob, "creator")) {
    auto set = metadata_set_bytes(blob, "creator", creator);
    if (!set) return std::unexpected(
        error_set::with_context<BranchError>(std::move(set), "Failed to patch CREATOR metadata").error());
    changed = true;
  }
  auto typed = metadata_find_typed(blob, "created");
  // Presence is not enough here: an entry of another type, or one not 8 bytes long, is replaced
  // too.
  if (!typed || typed->type != MetadataValueType::Unsigned || typed->value.size() != 8) {
    auto set = metadata_set_u64(blob, "created", created);
    if (!set) return std::unexpected(
        error_set::with_context<BranchError>(std::move(set), "Failed to patch CREATED metadata").error());
    changed = true;
  }
  // False means the blob was left untouched, so its stored copy still matches.
  return changed;
}

BranchResult<std::string> branch_name(const MetadataBlob& blob) {
  return error_set::with_context<BranchError>(metadata::metadata_get_string(blob, "name"),
                                              "reading branch name from metadata");
}

BranchResult<std::string> branch_category(const MetadataBlob& blob) {
  return error_set::with_context<BranchError>(metadata::metadata_get_string(blob, "category"),
                                              "reading branch category from metadata");
}

std::vector<BranchPoint> branch_stack(const MetadataBlob& blob) {
  std::vector<BranchPoint> stack;
  if (auto bytes = metadata::metadata_find(blob, "stack")) {
    // Only whole entries are read: 100 bytes give entries at 0 and 48, and the last 4 are ignored
    // because 96 + 48 exceeds 100. Under 48 bytes the list is empty, and the parent pair is still
    // not consulted.
    for (std::size_t at = 0; at + STACK_ENTRY_SIZE <= bytes->size(); at += STACK_ENTRY_SIZE) {
      BranchPoint point;
      std::memcpy(point.revision.bytes.data(), bytes->data() + at, 32);
      std::memcpy(point.branch.bytes.data(), bytes->data() + at + 32, 16);
      stack.push_back(point);
    }
    return stack;
  }
  // Reached only when the blob has no packed list; a zero parent id counts as no parent.
  auto parent = metadata::metadata_get_id(blob, "parent");
  if (parent && !is_zero_id(*parent)) {
    BranchPoint point;
    point.branch = *parent;
    // An unreadable branch point does not drop the parent; the entry is returned without a
    // revision copied into it.
    if (auto revision = metadata::metadata_get_hash(blob, "branch-point")) point.revision = *revision;
    stack.push_back(point);
  }
  return stack;
}

}  // namespace kestrine::revision::branch
