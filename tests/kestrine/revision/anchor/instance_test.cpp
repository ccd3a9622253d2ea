// Instance identifiers and registrations over real local stores: the
// identifier found again by path, superseded and missing working copies,
// and what retiring clears.
#include "kestrine/revision/anchor/instance.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/keys/instance_keys.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/anchor/working_copy_fixture.h"

namespace kestrine::revision::anchor {
namespace {

using storage::testing::read_bytes;
using storage::testing::write_bytes;
using testing::LogRecords;
using testing::run;
using testing::WorkingCopy;

// Checks how a working copy gets, registers, recovers and loses its instance identifier, over
// stores on disk. Tests either register through set_instance_id or plant an entry with
// register_by_hand, which lets them choose the path, the creation time and even a malformed
// identifier. Anchors belong to whatever identifier context.instance holds, so a test changes that
// field to act as another working copy on the same stores. The instance file in the dot directory
// and the registration in the store are separate records, and several tests alter one to see what
// becomes of the other.
base::InstanceId instance_of(std::uint8_t fill) {
  base::InstanceId id;
  id.data.fill(fill);
  return id;
}
std::string bytes_of(const base::InstanceId& id) { return std::string(id.data.begin(), id.data.end()); }

// A registration written by hand: `id_bytes` as the identifier entry.
void register_by_hand(WorkingCopy& copy, base::InstanceId key_id, std::string id_bytes, std::string path,
                      std::uint64_t created) {
  // ASSERT_* returns only from the function it stands in, so a failure here ends this helper and
  // is recorded, but the calling test runs on.
  auto blob = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_bytes(blob, "instance-id", id_bytes));
  ASSERT_TRUE(metadata::metadata_set_bytes(blob, "path", path));
  ASSERT_TRUE(metadata::metadata_set_u64(blob, "created", created));
  // The mutable entry holds just the hash of the blob, so the blob has to be stored first to have
  // an address to point at.
  auto hash = run(branch::store_metadata(*copy.context, blob));
  ASSERT_TRUE(hash);
  // The key is built from `key_id` while the blob carries `id_bytes`; the two are independent,
  // which lets a test file a malformed identifier under a well-formed key.
  keys::StoreKey key = keys::instance_metadata_key("quorvil", key_id);
  storage::MutableValue value{};
  std::copy(hash->bytes.begin(), hash->bytes.end(), value.begin());
  ASSERT_TRUE(run(copy.context->mutable_store()->store(copy.context->id(), key.hash, value, key.kind)));
}

// set_instance_id records the path in normalized form, so expected paths take the same
// normalization before they are compared.
std::string normal_path(const std::filesystem::path& path) {
  std::string text = path.string();
  paths::normalize_os_path(text);
  return text;
}

TEST(InstanceIds, TimeOrderedVersionSeven) {
  std::set<base::InstanceId> seen;
  base::InstanceId previous = new_instance_id();
  for (int i = 0; i < 5000; ++i) {
    base::InstanceId id = new_instance_id();
    // The version is the high half of byte 6: 0x7a >> 4 is 7.
    EXPECT_EQ(id.data[6] >> 4, 7) << "version";
    // The variant is the top two bits of byte 8, binary 10: 0x9c >> 6 is 2, and so is anything
    // from 0x80 to 0xbf.
    EXPECT_EQ(id.data[8] >> 6, 2) << "variant";
    // Version 7 identifiers begin with a millisecond timestamp, and a tight loop can make many
    // within one millisecond, so strict order needs more than the clock.
    EXPECT_LT(previous, id) << "identifiers of one process come out in order";
    EXPECT_TRUE(seen.insert(id).second);
    previous = id;
  }
}

// A longer file is cut and a shorter one refused: of 20 bytes the first 16 count and "tail" is
// ignored, while 15 bytes give an error instead of a padded identifier.
TEST(InstanceFile, ReadsTheFirstSixteenBytes) {
  WorkingCopy copy;
  write_bytes(copy.dot() / "instance", std::string(16, '\x01') + "tail");
  auto id = run(read_instance_file(copy.dot() / "instance"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, instance_of(1));
  write_bytes(copy.dot() / "instance", std::string(15, '\x01'));
  EXPECT_FALSE(run(read_instance_file(copy.dot() / "instance")));
  // The write replaces what was there: the 15 old bytes are gone and exactly the 16 new ones
  // remain.
  ASSERT_TRUE(run(write_instance_id_file(copy.dot() / "instance", instance_of(2))));
  EXPECT_EQ(read_bytes(copy.dot() / "instance"), bytes_of(instance_of(2)));
}

TEST(Instances, FirstOpenGeneratesThenRecoversByPath) {
  WorkingCopy copy;
  auto& context = *copy.context;
  LogRecords logs;
  // There is neither an instance file nor a registration for this path yet, so the call has to
  // generate an identifier, and it also writes the file checked below.
  auto id = run(resolve_instance_id(context, context.work, true));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(logs.contains("No matching instance found, generating new instance ID"));
  EXPECT_EQ(read_bytes(copy.dot() / "instance"), bytes_of(*id));
  // The fixture's context still holds its own fill value here; without this assignment the anchor
  // below would be stored under that one and not under the new identifier.
  context.instance = *id;
  // This registration is what the later recovery matches by path. The instance file alone leaves
  // nothing in the store to find once it is deleted.
  ASSERT_TRUE(run(set_instance_id(context, *id, context.work)));
  ASSERT_TRUE(run(store_current_anchor_branch(context, base::AddressContext{{7}})));

  auto listed = run(list_instances(context));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *id);
  EXPECT_EQ((*listed)[0].path, normal_path(context.work));
  EXPECT_GT((*listed)[0].created, 0u);

  // The instance file is lost: the identifier, and with it the anchors, come back.
  std::filesystem::remove(copy.dot() / "instance");
  auto recovered = run(resolve_instance_id(context, context.work, true));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, *id);
  EXPECT_TRUE(logs.contains("Recovered instance ID " + base::fmt_hex(id->data) + " from path match"));
  EXPECT_EQ(read_bytes(copy.dot() / "instance"), bytes_of(*id));
  EXPECT_TRUE(run(load_current_anchor(context)));

  std::filesystem::remove(copy.dot() / "instance");
  // The registration for this path still exists, but with false as the last argument a missing
  // instance file ends in an error instead of a recovery from the store.
  auto without_disk = run(resolve_instance_id(context, context.work, false));
  ASSERT_FALSE(without_disk);
  EXPECT_NE(without_disk.error().display().find("Repository requires migration, open with disk access first"),
            std::string::npos);
}

// The newest registration for a path wins, and the identifier settles a tie: 0x31 and 0x32 were
// both created at 500, so 0x32 is taken. 0x30, created at 400, is out on age alone.
TEST(Instances, EqualCreationTimesPickTheGreaterIdentifier) {
  WorkingCopy copy;
  const std::string path = normal_path(copy.context->work);
  register_by_hand(copy, instance_of(0x31), bytes_of(instance_of(0x31)), path, 500);
  register_by_hand(copy, instance_of(0x32), bytes_of(instance_of(0x32)), path, 500);
  register_by_hand(copy, instance_of(0x30), bytes_of(instance_of(0x30)), path, 400);
  auto id = run(resolve_instance_id(*copy.context, copy.context->work, true));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, instance_of(0x32));
}

TEST(Instances, ASecondCheckoutAtThePathRetiresTheFirst) {
  WorkingCopy copy;
  auto& context = *copy.context;
  LogRecords logs;
  context.instance = instance_of(1);
  ASSERT_TRUE(run(set_instance_id(context, instance_of(1), context.work)));
  // Gives instance 1 an anchor, so that the end of the test can tell whether retiring cleared it
  // as well as the registration.
  ASSERT_TRUE(run(store_current_anchor_branch(context, base::AddressContext{{7}})));

  context.instance = instance_of(2);
  // Both identifiers register the same path. A path keeps one registration, so the newcomer
  // retires instance 1.
  ASSERT_TRUE(run(set_instance_id(context, instance_of(2), context.work)));
  EXPECT_TRUE(logs.contains("Retiring instance " + base::fmt_hex(instance_of(1).data) + " registered at " +
                            normal_path(context.work) + ", superseded by " + base::fmt_hex(instance_of(2).data)));
  auto listed = run(list_instances(context));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, instance_of(2));
  // Anchors are looked up by the context's identifier, so the test has to become instance 1 again
  // to see that its anchor is gone.
  context.instance = instance_of(1);
  EXPECT_FALSE(run(load_current_anchor(context))) << "the retired instance's anchors were cleared";
}

TEST(Instances, PruneStatusesAndWhatIsRetired) {
  WorkingCopy copy;
  auto& context = *copy.context;
  // The context's own registration is never counted as stale here: "gone-but-mine" has no folder
  // on disk and still ends up among the active ones.
  context.instance = instance_of(1);
  const auto root = copy.folder.path();
  std::filesystem::create_directories(root / "superseded" / ".kestrine");
  // The folder holds identifier 9 while its registration below says 3: another checkout has taken
  // the path, which makes 3 superseded.
  write_bytes(root / "superseded" / ".kestrine" / "instance", bytes_of(instance_of(9)));
  // The folder exists without a dot directory, which is reported apart from a folder that is
  // missing altogether.
  std::filesystem::create_directories(root / "no-checkout");
  std::filesystem::create_directories(root / "alive" / ".kestrine");
  // The trailing "more" must not matter, since the first 16 bytes still equal the registered
  // identifier 5.
  write_bytes(root / "alive" / ".kestrine" / "instance", bytes_of(instance_of(5)) + "more");

  register_by_hand(copy, instance_of(1), bytes_of(instance_of(1)), (root / "gone-but-mine").string(), 1);
  register_by_hand(copy, instance_of(2), bytes_of(instance_of(2)), (root / "gone").string(), 1);
  register_by_hand(copy, instance_of(3), bytes_of(instance_of(3)), (root / "superseded").string(), 1);
  register_by_hand(copy, instance_of(4), bytes_of(instance_of(4)), (root / "no-checkout").string(), 1);
  register_by_hand(copy, instance_of(5), bytes_of(instance_of(5)), (root / "alive").string(), 1);
  // 15 bytes are no identifier. Its path is missing too, yet the entry must be listed as active
  // and survive both runs.
  register_by_hand(copy, instance_of(6), std::string(15, '\x06'), (root / "gone-too").string(), 1);

  // With false as the second argument, entries whose folder or checkout is missing are reported
  // but kept; superseded ones are retired either way.
  auto first = run(prune_instances(context, false, true));
  ASSERT_TRUE(first) << first.error().display();
  std::map<std::string, InstanceStatus> stale;
  for (const auto& entry : first->stale) stale[entry.record.path] = entry.status;
  // The size is checked before the look-ups below, because operator[] on a map inserts an entry
  // for a path it does not find.
  EXPECT_EQ(stale.size(), 3u);
  EXPECT_EQ(stale[(root / "gone").string()], InstanceStatus::PathMissing);
  EXPECT_EQ(stale[(root / "superseded").string()], InstanceStatus::Superseded);
  EXPECT_EQ(stale[(root / "no-checkout").string()], InstanceStatus::CheckoutMissing);
  EXPECT_EQ(first->active.size(), 3u) << "own, alive and the one without an identifier";

  // Only the superseded one was retired.
  auto listed = run(list_instances(context));
  ASSERT_TRUE(listed);
  // Six registrations less number 3 leave five.
  EXPECT_EQ(listed->size(), 5u);

  // With true, the entries for "gone" and "no-checkout" are retired as well, which takes the five
  // down to three.
  auto second = run(prune_instances(context, true, true));
  ASSERT_TRUE(second);
  listed = run(list_instances(context));
  ASSERT_TRUE(listed);
  std::set<std::string> left;
  for (const auto& record : *listed) left.insert(record.path);
  EXPECT_EQ(left, (std::set<std::string>{(root / "gone-but-mine").string(), (root / "alive").string(),
                                         (root / "gone-too").string()}));
}

TEST(Instances, RetiringWithoutWriteAccessDoesNothing) {
  WorkingCopy copy;
  auto& context = *copy.context;
  context.instance = instance_of(1);
  ASSERT_TRUE(run(set_instance_id(context, instance_of(1), context.work)));
  ASSERT_TRUE(run(store_current_anchor_branch(context, base::AddressContext{{7}})));
  // Write access is dropped only after the setup, because registering needs it, as the last check
  // of this test shows.
  context.writable = false;
  EXPECT_FALSE(run(retire_instance(context, instance_of(1))));
  EXPECT_EQ(run(list_instances(context))->size(), 1u);
  EXPECT_TRUE(run(load_current_anchor(context)));
  // Retiring without write access leaves everything in place, while registering reports
  // WriteRequired.
  auto registered = run(set_instance_id(context, instance_of(3), context.work));
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().holds<error_set::WriteRequired>());
}

// Receives relay events through a C-style callback, with `user_data` pointing at this object, so
// it must outlive the relay. Identifiers and paths arrive as pointer and length and are copied
// into owned vectors, since the test reads them after the callback has returned.
struct MultipleInstanceEvents {
  std::mutex mutex;
  std::vector<std::pair<std::vector<base::InstanceId>, std::vector<std::string>>> events;
  static void callback(const api::KestrineEvent* event, void* user_data) {
    auto* self = static_cast<MultipleInstanceEvents*>(user_data);
    std::lock_guard lock(self->mutex);
    // The payload pointer is null for an event of another type, and such events are skipped.
    if (auto* data = api::event_payload<api::KestrineBranchMultipleInstanceEventData>(*event)) {
      std::vector<base::InstanceId> ids(data->instanceIds.pointer, data->instanceIds.pointer + data->instanceIds.length);
      std::vector<std::string> paths;
      for (std::size_t i = 0; i < data->instancePaths.length; ++i) {
        paths.emplace_back(data->instancePaths.pointer[i].pointer, data->instancePaths.pointer[i].length);
      }
      self->events.emplace_back(std::move(ids), std::move(paths));
    }
  }
};

TEST(Instances, OtherWorkingCopiesOnTheBranchAreReported) {
  WorkingCopy copy;
  auto& context = *copy.context;
  const auto root = copy.folder.path();
  const base::AddressContext branch{{7}};
  const base::AddressContext other_branch{{8}};
  // Three live checkouts: 1 and 2 stand on branch 7, 3 stands on branch 8. Each has an instance
  // file that agrees with its registration.
  for (std::uint8_t n : {1, 2, 3}) {
    const auto work = root / ("copy" + std::to_string(n));
    std::filesystem::create_directories(work / ".kestrine");
    write_bytes(work / ".kestrine" / "instance", bytes_of(instance_of(n)));
    register_by_hand(copy, instance_of(n), bytes_of(instance_of(n)), work.string(), n);
    context.instance = instance_of(n);
    ASSERT_TRUE(run(store_current_anchor_branch(context, n == 3 ? other_branch : branch)));
  }
  // Seen from copy 1, only copy 2 is to be reported: 1 is the caller itself and 3 is on another
  // branch.
  context.instance = instance_of(1);

  boost::asio::io_context io;
  MultipleInstanceEvents events;
  {
    auto relay = api::EventRelay::create(&MultipleInstanceEvents::callback, &events, io.get_executor());
    auto call = api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
    // The check takes no relay argument; the scope makes `call`, and with it the relay, current
    // for the coroutine run below.
    base::TaskContextScope scope(call);
    auto checked = run_coro(check_branch_instances(context, branch));
    ASSERT_TRUE(checked) << checked.error().display();
    relay->close();
  }
  io.run();
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, std::vector<base::InstanceId>{instance_of(2)});
  EXPECT_EQ(events.events[0].second, std::vector<std::string>{(root / "copy2").string()});
}

}  // namespace
}  // namespace kestrine::revision::anchor
