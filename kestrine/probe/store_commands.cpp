// The probe's store operations on a folder holding a local immutable store
// (<folder>/"immutable"): a file's content in, back out to a file, an entry
// obliterated, every payload checked. Each writing operation flushes the
// store to stable storage before it reports success.
#include <filesystem>
#include <memory>
#include <string>

#include "kestrine/keys/store_keys.h"
#include "kestrine/probe/probe_detail.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/store_cache.h"

namespace kestrine::probe::detail {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// The partition every payload the probe stores lives under.
base::AddressContext probe_partition() { return keys::name_hash_id("kestrine-probe"); }

std::shared_ptr<storage::ImmutableStore> open_store(const stdfs::path& folder) {
  return must(wait(storage::get_or_create_immutable_store(folder, storage::ImmutableStoreOptions{})),
              "opening the store in " + folder.string());
}

// Text that does not parse ends in fail with the parser's own message. The dereference below
// relies on fail not returning, since a failed result holds no address.
base::Address parse_address(const std::string& text) {
  auto address = base::parse_address(text);
  if (!address) fail("not an address: " + text + " (" + address.error().message() + ")", "InvalidArguments");
  return *address;
}

// The path is checked before the store is opened, so a bad path leaves the store alone. The
// reported address comes from the write itself, and is returned only once the flush has succeeded.
Json put(const stdfs::path& folder, const stdfs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file is refused too. A missing
  // path or a failed query also yields a type that is not regular, which is why ec needs no look
  // of its own.
  if (!stdfs::is_regular_file(stdfs::symlink_status(file, ec))) fail(file.string() + " is no regular file", "NotFound");
  auto store = open_store(folder);
  storage::StoreContext context;
  context.store = store;
  context.partition = probe_partition();
  const storage::StoredFragmentResult stored = must(
      wait(storage::write_file_content(context, storage::WriteOptions{}, file, base::AddressContext{})),
      "storing " + file.string());
  must(wait(store->flush(true)), "flushing the store");
  Json out = Json::object();
  out["address"] = base::fmt_address(stored.address);
  out["size"] = stored.size_content;
  out["already_known"] = stored.already_known;
  return out;
}

// The address is parsed first, so malformed text fails before the store is opened. The lookup uses
// the same partition as put.
Json get(const stdfs::path& folder, const std::string& address_text, const stdfs::path& out_file) {
  const base::Address address = parse_address(address_text);
  auto store = open_store(folder);
  revision::immutable::StoreHandle handle;
  handle.store = store;
  handle.partition = probe_partition();
  must(wait(revision::immutable::read_immutable_to_file(handle, revision::immutable::ReadOptions{}, address, out_file)),
       "reading " + address_text);
  std::error_code ec;
  const auto size = stdfs::file_size(out_file, ec);
  Json out = Json::object();
  out["address"] = address_text;
  // The size is measured on the written file, not taken from the store. When it cannot be read,
  // file_size returns the largest value of its type, so 0 is reported instead.
  out["size"] = ec ? 0 : size;
  return out;
}

Json obliterate(const stdfs::path& folder, const std::string& address_text) {
  const base::Address address = parse_address(address_text);
  auto store = open_store(folder);
  // The counters are shared with the store's operation, which fills them in; they are read below
  // only after the wait on it has ended.
  auto counters = std::make_shared<storage::ObliterateCounters>();
  must(wait(store->obliterate(probe_partition(), address, counters)), "obliterating " + address_text);
  must(wait(store->flush(true)), "flushing the store");
  Json out = Json::object();
  out["address"] = address_text;
  out["fragments"] = counters->fragments_obliterated.load();
  out["payloads"] = counters->payloads_removed.load();
  return out;
}

Json verify(const stdfs::path& folder) {
  auto store = open_store(folder);
  const storage::VerifyReport report = must(wait(store->verify(false)), "verifying the store");
  Json out = Json::object();
  out["entries_checked"] = report.entries_checked;
  // This count is a separate query made after the check, so it stands beside entries_checked for
  // comparison.
  out["entries"] = wait(store->entry_count());
  return out;
}

}  // namespace

// Relative paths are resolved against the current directory here, so the operations and their
// error messages work with absolute ones. The file is resolved only for the two verbs that use it;
// any verb outside the four is a dispatch mistake and fails.
ProbeOutcome run_store_command(const ProbeCommand& command) {
  ProbeOutcome outcome;
  const stdfs::path folder = stdfs::absolute(command.folder);
  switch (command.verb) {
    case Verb::StorePut:
      outcome.fields = put(folder, stdfs::absolute(command.file));
      break;
    case Verb::StoreGet:
      outcome.fields = get(folder, command.address, stdfs::absolute(command.file));
      break;
    case Verb::StoreObliterate:
      outcome.fields = obliterate(folder, command.address);
      break;
    case Verb::StoreVerify:
      outcome.fields = verify(folder);
      break;
    default:
      fail("not a store operation", "Internal");
  }
  return outcome;
}

}  // namespace kestrine::probe::detail
