// The library's error kinds. Each kind is a distinct type with its fields, its
// display text, its debug form and its fixed signed code; a kind keeps its
// fields and its code whatever error set carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/error-set/traced.h"

namespace kestrine::error_set {

// The code that stands for "no error" in an error detail; never a kind's code.
inline constexpr std::int32_t SUCCESS_CODE = 0;
inline constexpr std::int32_t INTERNAL_CODE = -1;

namespace detail {
// `text` with its first "{}" replaced by `value`.
std::string fill(std::string_view text, std::string_view value);
// Name { field: "value" } with the value quoted and escaped.
std::string debug_struct_text(std::string_view name, std::string_view field, std::string_view value);
}  // namespace detail

#define KESTRINE_KIND_PLAIN(KIND, CODE, TEXT)                                  \
  struct KIND {                                                               \
    static constexpr std::string_view kind_name = #KIND;                      \
    static constexpr std::int32_t code = CODE;                                \
    std::string display() const { return std::string(TEXT); }                 \
    std::string debug() const { return std::string(kind_name); }              \
    friend bool operator==(const KIND&, const KIND&) = default;               \
  };

#define KESTRINE_KIND_TEXT(KIND, FIELD, CODE, TEXT)                            \
  struct KIND {                                                               \
    static constexpr std::string_view kind_name = #KIND;                      \
    static constexpr std::int32_t code = CODE;                                \
    std::string FIELD;                                                        \
    std::string display() const { return detail::fill(TEXT, FIELD); }         \
    std::string debug() const {                                               \
      return detail::debug_struct_text(kind_name, #FIELD, FIELD);             \
    }                                                                         \
    friend bool operator==(const KIND&, const KIND&) = default;               \
  };

KESTRINE_KIND_PLAIN(NodeNotFound, 83, "Node not found")
KESTRINE_KIND_PLAIN(LinkNotFound, 84, "Link not found")
KESTRINE_KIND_PLAIN(NotFound, 79, "Not found")
KESTRINE_KIND_TEXT(RevisionNotFound, revision, 88, "revision not found: {}")
KESTRINE_KIND_PLAIN(WriteRequired, 19, "Operation requires write access")
KESTRINE_KIND_TEXT(Oversized, context, 118, "Oversized: {}")
KESTRINE_KIND_TEXT(InvalidArguments, reason, 3, "invalid arguments: {}")
KESTRINE_KIND_TEXT(InvalidPath, path, 4, "invalid path: {}")

struct InvalidNodeHierarchy {
  static constexpr std::string_view kind_name = "InvalidNodeHierarchy";
  static constexpr std::int32_t code = 8;
  std::uint32_t node = 0;
  std::uint32_t expected_parent = 0;
  std::uint32_t actual_parent = 0;
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const InvalidNodeHierarchy&, const InvalidNodeHierarchy&) = default;
};

// An address no store holds. `file` is set where the local store could not read one of its own
// files on the way to it (the bucket file of its entry, its group's level marker, the packfile
// its copy lies in): that file's path from the store's parent folder on
// (".kestrine/immutable/index/3c/index_05" for a repository's own store), which the text names.
struct AddressNotFound {
  static constexpr std::string_view kind_name = "AddressNotFound";
  static constexpr std::int32_t code = 80;
  base::Address address;
  std::string file = {};
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const AddressNotFound&, const AddressNotFound&) = default;
};

KESTRINE_KIND_PLAIN(Disconnected, 28, "Disconnected from server")
KESTRINE_KIND_PLAIN(Maintenance, 30, "Server is in maintenance mode")
KESTRINE_KIND_PLAIN(NoRemote, 111, "No remote configured")
KESTRINE_KIND_PLAIN(NotAuthenticated, 16, "Not authenticated")
KESTRINE_KIND_PLAIN(NotAuthorized, 17, "Not authorized to access repository")
KESTRINE_KIND_TEXT(NotConnected, reason, 29, "Not connected to remote: {}")
KESTRINE_KIND_TEXT(NotSupported, operation, 9, "Operation not supported: {}")

struct PayloadNotFound {
  static constexpr std::string_view kind_name = "PayloadNotFound";
  static constexpr std::int32_t code = 81;
  base::Hash hash;
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const PayloadNotFound&, const PayloadNotFound&) = default;
};

KESTRINE_KIND_PLAIN(SlowDown, 31, "Store overloaded, slow down")
KESTRINE_KIND_PLAIN(AlreadyLinked, 56, "Target repository is already used in a layer")
KESTRINE_KIND_PLAIN(BranchAdvanced, 41,
                    "Branch has been advanced by another instance, sync and re-stage to commit")
KESTRINE_KIND_TEXT(BranchAlreadyExists, branch, 57, "Branch {} already exists, use switch instead")
KESTRINE_KIND_TEXT(BranchNotFound, branch, 87, "branch not found: {}")
KESTRINE_KIND_TEXT(Conflict, path, 43, "Unable to commit when {} is still in conflict")
KESTRINE_KIND_TEXT(DeleteCurrent, branch, 48, "Cannot delete the current branch: {}")
KESTRINE_KIND_TEXT(DeleteDefault, branch, 49, "Unable to delete default branch: {}")
KESTRINE_KIND_TEXT(DeleteProtected, branch, 47, "Unable to delete a protected branch: {}")
KESTRINE_KIND_PLAIN(Divergent, 42, "Branch history is divergent")
KESTRINE_KIND_TEXT(FileNotFound, resource, 82, "file not found: {}")
KESTRINE_KIND_PLAIN(IdenticalMetadata, 46, "New metadata was identical to original")
KESTRINE_KIND_PLAIN(LayerNotFound, 86, "Layer not found")
KESTRINE_KIND_TEXT(LinkPathNotFound, path, 85, "Link not found at path: {}")
KESTRINE_KIND_PLAIN(LocalModifications, 44, "Local modifications prevent synchronization")
KESTRINE_KIND_PLAIN(LockNotFound, 91, "lock does not exist")
KESTRINE_KIND_PLAIN(LockNotOwned, 45, "resource locked by somebody else")
KESTRINE_KIND_PLAIN(MaxHistorySearchDepth, 119, "Branch history has reached maximum search depth")
KESTRINE_KIND_TEXT(NotALayer, path, 7, "Path is not a layer: {}")
KESTRINE_KIND_TEXT(NotALink, path, 6, "Path is not a link: {}")
KESTRINE_KIND_PLAIN(NothingStaged, 40, "Nothing staged for commit")
KESTRINE_KIND_TEXT(RepositoryAlreadyExists, path, 58, "Repository already exist in path {}")
KESTRINE_KIND_TEXT(RepositoryNotFound, repository, 89, "Repository not found: {}")
KESTRINE_KIND_TEXT(SharedStoreNotFound, path, 90, "A shared store was supposed to exist at {}")
KESTRINE_KIND_PLAIN(TokenNotFound, 18, "No token stored")
KESTRINE_KIND_PLAIN(MissingIdentity, 110,
                    "No commit identity configured; pass --identity or set identity in "
                    ".kestrine/config.toml")

// A repository one of whose own small files cannot be read as it must be
// while its stores hold revisions: damaged, never missing, and never laid
// out again. `file` is the file's path; `loss` what it holds ("identity",
// "instance", "configuration"); `damage` what is wrong with it ("missing",
// "cut short", "not a file", "a symbolic link", "unreadable", "unparsable",
// "unknown to its stores"); `rebuildable`
// whether the library can make it again from what the stores hold (an
// instance id from its registration), which an open with write access does
// and reports in a `repositoryFileRebuilt` event instead of failing. With
// `record` the loss is a record of the keyed store whose folder is `file`
// ("current anchor": the revision the working copy stands on), not a file of
// its own.
struct RepositoryDamaged {
  static constexpr std::string_view kind_name = "RepositoryDamaged";
  static constexpr std::int32_t code = 92;
  std::string file;
  std::string loss;
  std::string damage;
  bool rebuildable = false;
  bool record = false;
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const RepositoryDamaged&, const RepositoryDamaged&) = default;
};
// The words of `RepositoryDamaged::loss` and `RepositoryDamaged::damage`.
inline constexpr std::string_view DAMAGED_IDENTITY = "identity";
inline constexpr std::string_view DAMAGED_INSTANCE = "instance";
inline constexpr std::string_view DAMAGED_CONFIGURATION = "configuration";
inline constexpr std::string_view DAMAGED_CURRENT_ANCHOR = "current anchor";
inline constexpr std::string_view DAMAGE_MISSING = "missing";
inline constexpr std::string_view DAMAGE_CUT_SHORT = "cut short";
inline constexpr std::string_view DAMAGE_NOT_A_FILE = "not a file";
// A link in the file's place: never read through.
inline constexpr std::string_view DAMAGE_LINK = "a symbolic link";
inline constexpr std::string_view DAMAGE_UNREADABLE = "unreadable";
inline constexpr std::string_view DAMAGE_UNPARSABLE = "unparsable";
// A whole file whose value the stores know nothing of, while they know another.
inline constexpr std::string_view DAMAGE_UNKNOWN = "unknown to its stores";
// A record of the keyed store that is not there while what it belongs to is.
inline constexpr std::string_view DAMAGE_RECORD_LOST = "not in the keyed store while its branch has revisions";

// The catch-all kind: its source is a shared dynamic error. Inside a traced
// error it displays the trace's newest context message, ": ", and the source's
// text (the source's text alone when no location carries a context).
struct Internal {
  static constexpr std::string_view kind_name = "Internal";
  static constexpr std::int32_t code = INTERNAL_CODE;
  SharedError source;
  // The source's text alone (the trace-aware form is on the traced value).
  std::string display() const { return source ? source->display() : std::string(); }
  std::string debug() const;
};

// Kinds admitted only by the file obliterate and file write sets.
struct InvalidAddress {
  static constexpr std::string_view kind_name = "InvalidAddress";
  static constexpr std::int32_t code = 5;
  std::string text;
  std::string display() const { return detail::fill("invalid address: {}", text); }
  std::string debug() const;
  friend bool operator==(const InvalidAddress&, const InvalidAddress&) = default;
};

// Admitted only by the set of the component that reaches the library's
// background service process. It has no code of its own: anywhere else it
// arrives as Internal.
struct ServiceUnavailable {
  static constexpr std::string_view kind_name = "ServiceUnavailable";
  static constexpr std::int32_t code = INTERNAL_CODE;
  std::string reason;
  std::string display() const { return detail::fill("Kestrine service unavailable: {}", reason); }
  std::string debug() const { return detail::debug_struct_text(kind_name, "reason", reason); }
  friend bool operator==(const ServiceUnavailable&, const ServiceUnavailable&) = default;
};

#undef KESTRINE_KIND_PLAIN
#undef KESTRINE_KIND_TEXT

// The 46 kinds in their canonical order (Internal last).
#define KESTRINE_ALL_ERROR_KINDS KESTRINE_LIBRARY_KINDS_BUT_INTERNAL, Internal
// The first 45 of them.
#define KESTRINE_LIBRARY_KINDS_BUT_INTERNAL                                                   \
  NodeNotFound, LinkNotFound, NotFound, RevisionNotFound, WriteRequired, Oversized,           \
      InvalidArguments, InvalidPath, InvalidNodeHierarchy, AddressNotFound, Disconnected,     \
      Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported,     \
      PayloadNotFound, SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists,          \
      BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent,     \
      FileNotFound, IdenticalMetadata, LayerNotFound, LinkPathNotFound, LocalModifications,   \
      LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged,  \
      RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound,        \
      MissingIdentity, RepositoryDamaged

// The lone Internal: a traced Internal standing without any set around it.
using LoneInternal = Traced<Internal>;

}  // namespace kestrine::error_set
