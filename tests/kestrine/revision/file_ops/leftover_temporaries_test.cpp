// The writers that go through a temporary name without an operation's record
// of writes (every file of the dot directory the library lists as such, and
// a file write's output outside the working tree and inside it), killed
// before each of their file steps: the next operation that takes the
// repository's lock leaves none of their temporaries behind, removes nothing
// else (the user's files at the temporary name and at a name drawn beside it
// stay), and loses nothing (the file holds its old bytes or the new ones
// whole, and the repository opens as the same working copy). A write whose
// dot folder takes no record leaves, when stopped between the link of its
// nameless file and the rename, that file under a name carrying its inode:
// the next write into the folder removes it, and nothing of the user's.
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/task_context.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/anchor/instance.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/keys/store_keys.h"
#include "kestrine/base/time_ordered_id.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/revision/file_ops/writer_walks.h"
#include "tests/kestrine/revision/in_call.h"
#include "tests/kestrine/storage/deep_tree.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::file_ops {
namespace {

namespace stdfs = std::filesystem;
namespace faults = io::faults;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

class GlobalFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("KESTRINE_GLOBAL_PATH") == nullptr) ::setenv("KESTRINE_GLOBAL_PATH", folder_.path().c_str(), 1);
  }

 private:
  TempFolder folder_;
};
const auto* const global_folder = ::testing::AddGlobalTestEnvironment(new GlobalFolder);

constexpr const char* KILL_REPOSITORY = "KESTRINE_LEFTOVER_KILL_REPOSITORY";
constexpr const char* KILL_WRITER = "KESTRINE_LEFTOVER_KILL_WRITER";
constexpr const char* KILL_STEP = "KESTRINE_LEFTOVER_KILL_STEP";
constexpr const char* KILL_AT = "KESTRINE_LEFTOVER_KILL_AT";
constexpr const char* KILL_ADDRESS = "KESTRINE_LEFTOVER_KILL_ADDRESS";

// Every kind of step the fault seam counts, by name.
constexpr faults::FileStep EVERY_STEP[] = {
    faults::FileStep::Write,    faults::FileStep::Sync,     faults::FileStep::Rename,    faults::FileStep::Truncate,
    faults::FileStep::ListRead, faults::FileStep::MergedText, faults::FileStep::Identity, faults::FileStep::Remove,
    faults::FileStep::SetAside, faults::FileStep::Look,     faults::FileStep::PutBack,   faults::FileStep::FlaggedRename,
    faults::FileStep::Place,    faults::FileStep::NameList, faults::FileStep::Nameless};
constexpr const char* EVERY_STEP_NAME[] = {"write",  "sync",   "rename",   "truncate", "list read",
                                           "merged text", "identity", "remove", "set aside", "look",
                                           "put back", "flagged rename", "place", "name list", "nameless"};
static_assert(std::size(EVERY_STEP) == std::size(EVERY_STEP_NAME));

// The kinds the walk over the writers kills at: every kind for a write
// without a record (whatever its clean run counts), these for the others.
constexpr faults::FileStep STEPS[] = {faults::FileStep::Write, faults::FileStep::Sync, faults::FileStep::Rename,
                                      faults::FileStep::Place};
bool walked_kind(bool no_record, faults::FileStep step) {
  return no_record || std::find(std::begin(STEPS), std::end(STEPS), step) != std::end(STEPS);
}

const std::string OLD = "the output as it was, before the write";
const std::string USERS = "the user's own notes, at a name like the write's temporary\n";

template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) {
    if constexpr (std::is_same_v<E, io::IoError>) {
      throw std::runtime_error(result.error().to_string());
    } else {
      throw std::runtime_error(result.error().debug());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

using revision::testing::large_content;

// A writer: a file of the dot directory (named as the library lists it), or
// a file write of `content` to "out.blend" outside the working tree or inside
// it; with `no_record` its dot folder refuses the write's record (a full
// disk), so the write goes through a nameless temporary.
struct Writer {
  std::string name;
  std::string dot_file;  // empty: a file write
  std::string content;
  bool inside = false;
  bool no_record = false;
};

// Arms the faults of a row through `arm`: for a writer whose dot folder
// refuses its record, the record's first write (the write's first step of
// any kind the seam counts) fails with ENOSPC first, and `arm` runs at that
// moment, so that the row counts the steps after the refusal.
// `refusal` is the error the record's write fails with (a full disk unless
// told otherwise; EROFS or EACCES: a dot folder that takes no writes at all).
void arm_for(const Writer& writer, const std::function<void()>& arm, int refusal = ENOSPC) {
  if (!writer.no_record) {
    arm();
    return;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  faults::fail_nth(faults::FileStep::Write, 1, refusal);
  faults::on_step(faults::FileStep::Write, [once, arm](std::uint64_t n) {
    if (n == 1 && !once->exchange(true)) arm();
  });
}

// Every writer, the dot directory's from the library's own list.
std::vector<Writer> writers() {
  std::vector<Writer> out;
  for (std::string_view file : local_repository::unrecorded_dot_files()) {
    out.push_back({"dot file " + std::string(file), std::string(file), "", false});
  }
  out.push_back({"file write, empty", "", "", false});
  out.push_back({"file write, small", "", "the stored bytes of the scene\n", false});
  out.push_back({"file write, large", "", large_content(), false});
  out.push_back({"file write in tree", "", "the stored bytes of the scene\n", true});
  out.push_back({"no record, small", "", "the stored bytes of the scene\n", false, true});
  out.push_back({"no record, large", "", large_content(), false, true});
  return out;
}

struct Layout {
  stdfs::path top;
  stdfs::path tree() const { return top / "proj"; }
  stdfs::path dot() const { return tree() / ".kestrine"; }
  stdfs::path out_folder(const Writer& writer) const { return writer.inside ? tree() / "renders" : top / "out"; }
  stdfs::path target(const Writer& writer) const {
    return writer.dot_file.empty() ? out_folder(writer) / "out.blend" : dot() / writer.dot_file;
  }
};

// The settings own their strings: they are let go with the holder, after the call.
struct CallGlobals {
  explicit CallGlobals(const stdfs::path& tree) {
    args.repository_path = api::KestrineString::make(tree.string());
    args.identity = api::KestrineString::make("artist@example.test");
    args.offline = 1;
    args.force = 1;  // the output is there already
    args.no_gc = 1;  // no store upkeep writing beside the writer's counted steps
  }
  ~CallGlobals() { api::release_value(args); }
  CallGlobals(const CallGlobals&) = delete;
  CallGlobals& operator=(const CallGlobals&) = delete;
  operator const api::KestrineGlobalArgs&() const { return args; }

  api::KestrineGlobalArgs args{};
};

// Runs `use` on the repository opened for writing, then lets every part of
// it go (its locks too) before answering.
template <class F>
void with_repository(const stdfs::path& tree, F use) {
  std::weak_ptr<repository::RepositoryContext> gone;
  {
    auto token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(tree))));
    std::shared_ptr<repository::RepositoryContext> context = ok(testing::run_in_call(
        CallGlobals(tree), nullptr, nullptr,
        repository::open_repository(token, tree.string(), repository::RepositoryAccess::Write)));
    gone = context;
    use(context);
  }
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone.expired() && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!gone.expired()) throw std::runtime_error("a context outlived its last user");
}

std::string stored_address(const stdfs::path& tree, const std::string& content) {
  if (content.empty()) return base::fmt_address(base::Address{});
  std::string address;
  with_repository(tree, [&](const std::shared_ptr<repository::RepositoryContext>& context) {
    auto made = run_coro(immutable::write_immutable_content(context->revision_store(), context->make_write_options(),
                                                            io::SharedBytes::copy_of(content), context->id()));
    address = base::fmt_address(ok(std::move(made)));
    ok(run_coro(repository::flush_stores(*context)));
  });
  return address;
}

// Runs the writer once: an empty answer is a written file. A dot file is
// written with the bytes it holds (the repository stays the same one).
std::string run_writer(const Writer& writer, const Layout& layout, const std::string& address,
                       const std::shared_ptr<repository::RepositoryContext>& context) {
  if (writer.dot_file == local_repository::ID_FILE) {
    const std::string held = read_bytes(layout.dot() / writer.dot_file);
    base::AddressContext id;
    std::copy(held.begin(), held.begin() + 16, id.bytes.begin());
    auto sealed = run_coro(local_repository::seal_local_repository(layout.dot(), id));
    return sealed ? "" : sealed.error().debug();
  }
  if (writer.dot_file == anchor::INSTANCE_FILE) {
    const std::string held = read_bytes(layout.dot() / writer.dot_file);
    base::InstanceId id;
    std::copy(held.begin(), held.begin() + 16, id.data.begin());
    auto written = run_coro(anchor::write_instance_id_file(layout.dot() / writer.dot_file, id));
    return written ? "" : written.error().to_string();
  }
  if (!writer.dot_file.empty()) return "no way to run the writer of " + writer.dot_file + " in this test";
  FileWriteRequest request;
  request.address = address;
  request.output = layout.target(writer).string();
  request.write_access = writer.inside;
  auto written = testing::run_in_call(CallGlobals(layout.tree()), nullptr, nullptr, write_file(context, request));
  return written ? "" : written.error().debug();
}

std::string new_content(const Writer& writer, const Layout& layout) {
  if (!writer.dot_file.empty()) return read_bytes(layout.target(writer));  // the same bytes again
  return writer.content;
}

// The user's files beside a file write's output: one at its temporary name,
// one at a name of the form the write draws beside it.
void lay_out_users_files(const Writer& writer, const Layout& layout) {
  if (!writer.dot_file.empty()) return;
  const std::string temporary = storage::temporary_name_for("out.blend");
  write_bytes(layout.out_folder(writer) / temporary, USERS);
  write_bytes(layout.out_folder(writer) / (temporary + ".0123456789abcdef"), USERS);
}

// The names in the dot directory (its top level) and every entry below the
// output's folder (a file by its content, a folder as such).
std::map<std::string, std::string> snapshot(const Writer& writer, const Layout& layout) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(layout.dot())) {
    out[".kestrine/" + entry.path().filename().string()] = entry.is_regular_file() ? "file" : "other";
  }
  if (writer.dot_file.empty()) {
    for (const auto& entry : stdfs::directory_iterator(layout.out_folder(writer))) {
      out[entry.path().filename().string()] = entry.is_regular_file() ? "file:" + read_bytes(entry.path()) : "other";
    }
  }
  return out;
}

using revision::testing::differences;

// The test's own model of where a write without a record links its
// nameless file beside "out.blend": the output's temporary stem, then
// ".nameless-" and the inode in 16 lower-case hexadecimal digits, then the
// temporary suffix; or that name's placing name (".placing-" and the inode
// again before the suffix), where a rename of it stands between its two
// steps. The inode the name carries, or none.
std::optional<std::uint64_t> nameless_link_inode(const std::string& name, const std::string& output = "out.blend") {
  const std::string suffix = ".~kestrinetemp";
  std::string stem = storage::temporary_name_for(output);
  stem.resize(stem.size() - suffix.size());
  const std::string given = stem + ".nameless-";
  const auto hex = [](std::string_view text) {
    return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  if (!name.starts_with(given) || !name.ends_with(suffix) || name.size() < given.size() + 16 + suffix.size()) {
    return std::nullopt;
  }
  const std::string digits = name.substr(given.size(), 16);
  if (!hex(digits)) return std::nullopt;
  const std::string rest = name.substr(given.size() + 16, name.size() - given.size() - 16 - suffix.size());
  if (!rest.empty() && rest != ".placing-" + digits) return std::nullopt;
  return std::stoull(digits, nullptr, 16);
}

// Whether `at` is the file a stopped write without a record left: at a name
// of the form above whose inode it has, linked once.
bool is_nameless_leftover(const stdfs::path& at) {
  const auto inode = nameless_link_inode(at.filename().string());
  struct stat info {};
  return inode && ::lstat(at.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         static_cast<std::uint64_t>(info.st_ino) == *inode;
}

// Run only as the child of the walk below: the writer run with its kill armed.
TEST(LeftoverTemporariesKillChild, Writes) {
  const char* top = std::getenv(KILL_REPOSITORY);
  if (top == nullptr) GTEST_SKIP() << "run by TheNextOperationLeavesNoTemporaryOfAKilledWriterAndLosesNothing";
  const std::vector<Writer> all = writers();
  const Writer& writer = all[std::strtoul(std::getenv(KILL_WRITER), nullptr, 10)];
  const std::size_t step = std::strtoul(std::getenv(KILL_STEP), nullptr, 10);
  const std::uint64_t at = std::strtoull(std::getenv(KILL_AT), nullptr, 10);
  const Layout layout{top};
  std::string failure;
  std::uint64_t seen = 0;
  const auto run = [&](const std::shared_ptr<repository::RepositoryContext>& context) {
    arm_for(writer, [step, at] { faults::kill_at_nth(EVERY_STEP[step], at); });
    failure = run_writer(writer, layout, std::getenv(KILL_ADDRESS), context);
    seen = faults::steps_seen(EVERY_STEP[step]);
    faults::reset();
  };
  if (writer.dot_file.empty()) {
    with_repository(layout.tree(), run);
  } else {
    run(nullptr);
  }
  std::fprintf(stderr, "not killed: %s (%llu steps of the kind)\n", failure.empty() ? "written" : failure.c_str(),
               static_cast<unsigned long long>(seen));
  ::_exit(failure.empty() ? 0 : 3);
}

pid_t start_child(const Layout& layout, std::size_t writer, std::size_t step, std::uint64_t at,
                  const std::string& address) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(KILL_REPOSITORY, layout.top.c_str(), 1);
    ::setenv(KILL_WRITER, std::to_string(writer).c_str(), 1);
    ::setenv(KILL_STEP, std::to_string(step).c_str(), 1);
    ::setenv(KILL_AT, std::to_string(at).c_str(), 1);
    ::setenv(KILL_ADDRESS, address.c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    if (std::freopen((layout.top / "child-stderr").c_str(), "w", stderr) == nullptr) ::_exit(126);
    ::execl("/proc/self/exe", "kestrine_revision_leftover_temporaries_test",
            "--gtest_filter=LeftoverTemporariesKillChild.Writes", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  return child;
}

bool sampled(std::uint64_t n, std::uint64_t last) { return n <= 6 || n % 5 == 0 || n == last; }

// Each writer killed before each of its writes, flushes, renames and
// placings (as its clean run counts them; a write without a record before
// each step of every kind its run counts), then the repository opened for
// writing, as the next operation does, then the writer run again. The
// model: the dot directory holds the names it held before the write, the
// output's folder what it held with the output's old bytes or the new ones
// (so the user's files stand as they were and no temporary of the write is
// left; after the open, a write without a record may have left its linked
// file whole under the name carrying its inode), the repository opens as
// the same working copy (its identity and instance files as before), and
// the writer run again writes its file and leaves beside it only what
// stood there before.
TEST(LeftoverTemporaries, TheNextOperationLeavesNoTemporaryOfAKilledWriterAndLosesNothing) {
  TempFolder temp;
  const std::vector<Writer> all = writers();
  std::string matrix;
  std::size_t rows = 0, sound = 0;
  for (std::size_t w = 0; w < all.size(); ++w) {
    const Writer& writer = all[w];
    const Layout layout{temp.path() / ("writer-" + std::to_string(w))};
    ok(testing::run_in_call(CallGlobals(layout.tree()), nullptr, nullptr,
                            repository::create_repository(repository::CreateRepositoryArgs{})));
    const std::string address = writer.dot_file.empty() ? stored_address(layout.tree(), writer.content) : "";
    if (writer.dot_file.empty()) stdfs::create_directories(layout.out_folder(writer));
    const std::string id_before = read_bytes(layout.dot() / local_repository::ID_FILE);
    const std::string instance_before = read_bytes(layout.dot() / anchor::INSTANCE_FILE);
    lay_out_users_files(writer, layout);
    const std::string wanted = new_content(writer, layout);

    // The steps of each kind a clean run takes.
    std::vector<std::uint64_t> steps(std::size(EVERY_STEP));
    if (writer.dot_file.empty()) write_bytes(layout.target(writer), OLD);
    with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
      arm_for(writer, [] {
        for (const faults::FileStep step : EVERY_STEP) faults::fail_nth(step, 1000000);  // counts them, fails none
      });
      const std::string failure = run_writer(writer, layout, address, context);
      for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) steps[k] = faults::steps_seen(EVERY_STEP[k]);
      faults::reset();
      EXPECT_EQ(failure, "") << writer.name;
    });
    std::string counted;
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      if (steps[k] != 0 && walked_kind(writer.no_record, EVERY_STEP[k])) {
        counted += " " + std::to_string(steps[k]) + " " + EVERY_STEP_NAME[k];
      }
    }
    std::printf("%-20s steps of a clean run, killed at each:%s\n", writer.name.c_str(), counted.c_str());

    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      if (!walked_kind(writer.no_record, EVERY_STEP[k])) continue;
      for (std::uint64_t n = 1; n <= steps[k]; ++n) {
        if (!sampled(n, steps[k])) continue;
        // Beside a file write's output the user may also put a file of their
        // own at the name the stopped write left its temporary at.
        for (const bool taken_over : {false, true}) {
        if (taken_over && !writer.dot_file.empty()) continue;
        SCOPED_TRACE(writer.name + ", killed before " + EVERY_STEP_NAME[k] + " " + std::to_string(n) +
                     (taken_over ? ", the leftover's name then taken by the user" : ""));
        if (writer.dot_file.empty()) write_bytes(layout.target(writer), OLD);
        auto before = snapshot(writer, layout);
        const pid_t child = start_child(layout, w, k, n, address);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // The store readies its groups for reads beside the write, listing
        // their folders as its timing falls against the write's own reads:
        // a run may take fewer list reads than the counted one, and a kill
        // at one of its last then never comes. Such a run wrote its file
        // whole, which the model below checks as it checks a stopped one.
        const std::string child_said = read_bytes(layout.top / "child-stderr");
        std::uint64_t child_steps = n;
        if (const auto at = child_said.rfind(" ("); at != std::string::npos) {
          child_steps = std::strtoull(child_said.c_str() + at + 2, nullptr, 10);
        }
        const bool not_reached = !killed && EVERY_STEP[k] == faults::FileStep::ListRead && WIFEXITED(status) &&
                                 WEXITSTATUS(status) == 0 && child_steps < n;
        EXPECT_TRUE(killed || not_reached) << "the step did not come: " << child_said;
        const auto left = snapshot(writer, layout);
        const std::size_t leftovers = left.size() > before.size() ? left.size() - before.size() : 0;
        std::size_t users_own = 0;
        std::vector<stdfs::path> users_files;
        if (taken_over) {
          // Each new entry beside the output replaced by the user's file (a
          // file of another identity, saved beside it and renamed over it, as
          // editors save): it is the user's now.
          for (const auto& [key, value] : left) {
            if (before.count(key) || key.starts_with(".kestrine/") || key == "out.blend") continue;
            const stdfs::path at = layout.out_folder(writer) / key;
            write_bytes(layout.top / "saved-by-the-user", USERS);
            stdfs::rename(layout.top / "saved-by-the-user", at);
            before[key] = "file:" + USERS;
            users_files.push_back(at);
            ++users_own;
          }
        }

        // The next operation.
        with_repository(layout.tree(), [](const std::shared_ptr<repository::RepositoryContext>&) {});
        const auto after = snapshot(writer, layout);
        const std::string held = read_bytes(layout.target(writer));
        const bool whole = held == wanted || (writer.dot_file.empty() && held == OLD);
        EXPECT_TRUE(whole) << "the file holds " << held.substr(0, 60) << " (" << held.size() << " bytes)";
        auto want = before;
        if (writer.dot_file.empty()) want["out.blend"] = "file:" + held;
        // A write without a record has one moment where a stop leaves a
        // file: between the link of its nameless temporary beside the output
        // and the rename over it. The model counts that file there after the
        // open (which does not look beside the output), holding the new
        // content whole at the name that carries its inode, and nothing else.
        std::size_t linked_left = 0;
        if (writer.no_record) {
          for (const auto& [key, value] : after) {
            if (want.count(key) || value != "file:" + wanted) continue;
            if (!is_nameless_leftover(layout.out_folder(writer) / key)) continue;
            want[key] = value;
            ++linked_left;
          }
        }
        const std::string wrong = differences(after, want);
        EXPECT_EQ(wrong, "");
        const bool same_copy = read_bytes(layout.dot() / local_repository::ID_FILE) == id_before &&
                               read_bytes(layout.dot() / anchor::INSTANCE_FILE) == instance_before;
        EXPECT_TRUE(same_copy) << "the repository's identity or instance file changed";

        // The next write of the same kind into the folder (a write without a
        // record sweeps it): its output new, the stopped write's link gone,
        // whatever of the user's stands beside it kept. Where the user took
        // the link's name, the next write has a record: the inode that name
        // carries is free again, and a nameless file of the next write may
        // be given it and find its link name taken (a refusal, told).
        std::string again;
        with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
          if (!taken_over) arm_for(writer, [] {});
          again = run_writer(writer, layout, address, context);
          faults::reset();
        });
        EXPECT_EQ(again, "");
        auto want_again = before;
        if (writer.dot_file.empty()) want_again["out.blend"] = "file:" + wanted;
        const std::string wrong_again = differences(snapshot(writer, layout), want_again);
        EXPECT_EQ(wrong_again, "") << "after the next write";
        const bool row_sound =
            (killed || not_reached) && whole && wrong.empty() && same_copy && again.empty() && wrong_again.empty();
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[400];
        std::snprintf(line, sizeof line,
                      "%-20s killed before %-14s %3llu  %-6s left %zu, the user's since %zu  file %-4s  linked, whole %zu  after the next open: %-22s then the next write: %-18s %s\n",
                      writer.name.c_str(), EVERY_STEP_NAME[k], static_cast<unsigned long long>(n),
                      killed ? "killed" : not_reached ? "passed" : "BAD", leftovers, users_own, held == wanted ? "new" : held == OLD ? "old" : "BAD",
                      linked_left, wrong.empty() ? "nothing left, all kept" : "NOT AS BEFORE",
                      wrong_again.empty() ? "output new, alone" : "NOT AS BEFORE", row_sound ? "as the model says" : "WRONG");
        matrix += line;
        for (const stdfs::path& at : users_files) stdfs::remove(at);  // each row starts as the first
        }
      }
    }
  }
  std::printf("writers without a record killed before each step, then the next open (%zu rows, %zu sound)\n%s", rows,
              sound, matrix.c_str());
}


std::vector<Writer> file_writers() {
  std::vector<Writer> out;
  for (const Writer& writer : writers()) {
    if (writer.dot_file.empty()) out.push_back(writer);
  }
  return out;
}

// A laid-out repository for the file writes: the stored content, the
// output's folder with the user's files beside the output.
struct FileWriteBench {
  Layout layout;
  std::string address;
  FileWriteBench(const stdfs::path& top, const Writer& writer) : layout{top} {
    ok(testing::run_in_call(CallGlobals(layout.tree()), nullptr, nullptr,
                            repository::create_repository(repository::CreateRepositoryArgs{})));
    address = stored_address(layout.tree(), writer.content);
    stdfs::create_directories(layout.out_folder(writer));
    lay_out_users_files(writer, layout);
  }
};

// The steps of every kind a clean file write takes.
std::vector<std::uint64_t> every_step_of_a_clean_write(const Writer& writer, const FileWriteBench& bench) {
  std::vector<std::uint64_t> steps(std::size(EVERY_STEP));
  write_bytes(bench.layout.target(writer), OLD);
  with_repository(bench.layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
    arm_for(writer, [] {
      for (const faults::FileStep step : EVERY_STEP) faults::fail_nth(step, 1000000);  // counts them, fails none
    });
    const std::string failure = run_writer(writer, bench.layout, bench.address, context);
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) steps[k] = faults::steps_seen(EVERY_STEP[k]);
    faults::reset();
    EXPECT_EQ(failure, "") << writer.name;
  });
  return steps;
}

// Each file write with each step of every kind its clean run takes failed
// in turn (counted at run time), looked at as the write answers, before any
// later lock could sweep: the model is the folder as before the write with
// the output's old bytes or the new ones whole (the user's files beside it
// untouched, no temporary of the write left) and the dot directory as
// before (no record of the write left behind); a write told done holds the
// new bytes; a write refused because its record could not be started names
// its record.
TEST(LeftoverTemporaries, AFailedFileWriteLeavesNeitherItsTemporaryNorItsRecord) {
  TempFolder temp;
  const std::vector<Writer> all = file_writers();
  std::string matrix;
  std::size_t rows = 0, sound = 0;
  for (std::size_t w = 0; w < all.size(); ++w) {
    const Writer& writer = all[w];
    const FileWriteBench bench(temp.path() / ("failing-" + std::to_string(w)), writer);
    const Layout& layout = bench.layout;
    const std::vector<std::uint64_t> steps = every_step_of_a_clean_write(writer, bench);
    std::string counted;
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      if (steps[k] != 0) counted += " " + std::to_string(steps[k]) + " " + EVERY_STEP_NAME[k];
    }
    std::printf("%-20s steps of a clean run:%s\n", writer.name.c_str(), counted.c_str());
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      for (std::uint64_t n = 1; n <= steps[k]; ++n) {
        if (!sampled(n, steps[k])) continue;
        SCOPED_TRACE(writer.name + ", failing " + EVERY_STEP_NAME[k] + " " + std::to_string(n));
        write_bytes(layout.target(writer), OLD);
        const auto before = snapshot(writer, layout);
        std::string failure;
        std::map<std::string, std::string> after;
        with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
          arm_for(writer, [k, n] { faults::fail_nth(EVERY_STEP[k], n); });
          failure = run_writer(writer, layout, bench.address, context);
          faults::reset();
          after = snapshot(writer, layout);
        });
        const std::string held = read_bytes(layout.target(writer));
        const bool whole = held == writer.content || (!failure.empty() && held == OLD);
        EXPECT_TRUE(whole) << "the output holds " << held.substr(0, 60) << " (" << held.size() << " bytes), the write "
                           << (failure.empty() ? "told done" : failure);
        auto want = before;
        want["out.blend"] = "file:" + held;
        const std::string wrong = differences(after, want);
        EXPECT_EQ(wrong, "") << "the write answered " << (failure.empty() ? "done" : failure);
        const bool record_refused = failure.find("its record cannot be kept") != std::string::npos;
        const bool row_sound = whole && wrong.empty();
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[260];
        std::snprintf(line, sizeof line, "%-20s failing %-14s %3llu  %-22s output %-4s  %-26s %s\n",
                      writer.name.c_str(), EVERY_STEP_NAME[k], static_cast<unsigned long long>(n),
                      failure.empty() ? "written" : record_refused ? "refused: no record" : "failed",
                      held == writer.content ? "new" : held == OLD ? "old" : "BAD",
                      wrong.empty() ? "nothing left, all kept" : "NOT AS BEFORE", row_sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
  }
  std::printf("file writes with each step failed, as they answer (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

// A file write whose dot folder refuses its record (a full disk, or a
// folder that takes no writes at all: read-only, or not the user's to
// write), where no output stood and over an old output of the user's own
// permission bits, its nameless temporary made, or refused by the output's
// file system (EOPNOTSUPP), or failed (EIO). The model: made, the output
// holds the new content whole with the old output's bits (a new one: the
// default bits); refused where the dot folder is only full, the write is
// refused naming the dot folder and its error (no temporary is made under a
// name no record knows); refused where the dot folder takes no writes at
// all, the write goes through a named temporary as it did before there was
// a record, and the output is written the same; failed, the failure is
// told. Beside the output only what stood there (the user's files at the
// temporary name and at a name drawn beside it included), the output as
// before unless written, and the dot directory as before, in every row.
TEST(LeftoverTemporaries, AFileWriteWithoutARecordWritesItsOutputOrIsRefusedNamingWhy) {
  TempFolder temp;
  const std::vector<Writer> all = file_writers();
  // The process's umask, read without changing it.
  const mode_t mask = [] {
    const std::string status = read_bytes("/proc/self/status");
    const auto at = status.find("Umask:");
    return at == std::string::npos ? mode_t{022}
                                   : static_cast<mode_t>(std::strtoul(status.c_str() + at + 6, nullptr, 8));
  }();
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Writer& writer : all) {
    if (!writer.no_record) continue;
    for (const int refusal : {ENOSPC, EROFS, EACCES}) {
    const bool read_only = refusal != ENOSPC;
    const std::string refusal_name = refusal == ENOSPC ? "full" : refusal == EROFS ? "read-only" : "not writable";
    for (const bool over_old : {false, true}) {
      for (const int nameless : {0, EOPNOTSUPP, EIO}) {
        const std::string nameless_name = nameless == 0 ? "made" : nameless == EIO ? "failing (EIO)" : "refused";
        SCOPED_TRACE(writer.name + ", dot folder " + refusal_name + (over_old ? ", over an old output" : ", no output before") + ", nameless file " +
                     nameless_name);
        const FileWriteBench bench(temp.path() / ("without-" + std::to_string(run++)), writer);
        const Layout& layout = bench.layout;
        const stdfs::path target = layout.target(writer);
        if (over_old) {
          write_bytes(target, OLD);
          ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        }
        const auto before = snapshot(writer, layout);
        std::string failure;
        std::map<std::string, std::string> after;
        with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
          arm_for(writer, [nameless] {
            if (nameless != 0) faults::fail_nth(faults::FileStep::Nameless, 1, nameless);
          }, refusal);
          failure = run_writer(writer, layout, bench.address, context);
          faults::reset();
          after = snapshot(writer, layout);
        });
        // The model.
        const bool written = nameless == 0 || (nameless == EOPNOTSUPP && read_only);
        auto want = before;
        if (written) want["out.blend"] = "file:" + writer.content;
        const std::string wrong = differences(after, want);
        EXPECT_EQ(wrong, "");
        EXPECT_EQ(failure.empty(), written) << failure;
        bool told = true;
        if (nameless == EOPNOTSUPP && !read_only) {
          told = failure.find("its record cannot be kept in the repository folder " + layout.dot().string()) !=
                     std::string::npos &&
                 failure.find("No space left on device") != std::string::npos;
          EXPECT_TRUE(told) << "the refusal does not name the dot folder and its error: " << failure;
        }
        mode_t mode = 0;
        if (written) {
          struct stat info {};
          EXPECT_EQ(::stat(target.c_str(), &info), 0);
          mode = info.st_mode & 07777;
          EXPECT_EQ(mode, over_old ? 0640 : (0666 & ~mask));
        }
        const bool row_sound = failure.empty() == written && wrong.empty() && told &&
                               (!written || mode == (over_old ? 0640 : (0666 & ~mask)));
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[260];
        std::snprintf(line, sizeof line, "%-20s dot folder %-13s %-22s nameless %-14s %-22s mode %04o  %-24s %s\n",
                      writer.name.c_str(), refusal_name.c_str(),
                      over_old ? "over an old output" : "no output before", nameless_name.c_str(),
                      written ? (nameless == 0 ? "written" : "written, named temp")
                              : nameless == EOPNOTSUPP ? (told ? "refused, named" : "REFUSED BARE")
                                                       : "failed",
                      static_cast<unsigned>(mode), wrong.empty() ? "nothing beside, all kept" : "NOT AS BEFORE",
                      row_sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
    }
  }
  std::printf("file writes without a record (%zu rows, %zu sound)\n%s", rows, sound, matrix.c_str());
}

constexpr const char* TAKE_BACK_FAIL = "KESTRINE_LEFTOVER_TAKE_BACK_FAIL";  // "<kind> <n> <kind> <m>"

// Arms a failure of the nth step of kind `failed`; at that moment, through
// `then`, the faults of the take-back that follows.
void after_the_failure(std::size_t failed, std::uint64_t n, const std::function<void()>& then) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  faults::fail_nth(EVERY_STEP[failed], n);
  faults::on_step(EVERY_STEP[failed], [once, n, then](std::uint64_t number) {
    if (number == n && !once->exchange(true)) then();
  });
}

bool is_take_back_step(faults::FileStep step) {
  return step == faults::FileStep::Sync || step == faults::FileStep::Remove || step == faults::FileStep::SetAside ||
         step == faults::FileStep::Look || step == faults::FileStep::PutBack;
}

// Run only as the child of the walk below: the write failed at one step,
// then killed before one step of its take-back.
TEST(LeftoverTemporariesKillChild, FailsThenTakesBack) {
  const char* top = std::getenv(KILL_REPOSITORY);
  const char* plan = std::getenv(TAKE_BACK_FAIL);
  if (top == nullptr || plan == nullptr) GTEST_SKIP() << "run by AFailedFileWriteKilledWhileTakingBackLeavesWhatTheNextLockCleans";
  const std::vector<Writer> all = file_writers();
  const Writer& writer = all[std::strtoul(std::getenv(KILL_WRITER), nullptr, 10)];
  std::size_t failed = 0, killed = 0;
  unsigned long long n = 0, m = 0;
  if (std::sscanf(plan, "%zu %llu %zu %llu", &failed, &n, &killed, &m) != 4) ::_exit(125);
  const Layout layout{top};
  std::string failure;
  with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
    after_the_failure(failed, n, [killed, m] { faults::kill_at_nth(EVERY_STEP[killed], m); });
    failure = run_writer(writer, layout, std::getenv(KILL_ADDRESS), context);
    faults::reset();
  });
  std::fprintf(stderr, "not killed: %s\n", failure.empty() ? "written" : failure.c_str());
  ::_exit(failure.empty() ? 0 : 3);
}

// Each file write failed at each step (sampled) that fails it, and killed
// before each step of every kind its take-back then takes (its removals'
// steps and its flushes, counted at run time), then the repository opened for writing: the record a stopped
// take-back leaves is the next lock's to sweep. The model: the dot directory
// as before, the output's folder as before with the output's old bytes or
// the new ones whole (the user's files untouched, no temporary left).
TEST(LeftoverTemporaries, AFailedFileWriteKilledWhileTakingBackLeavesWhatTheNextLockCleans) {
  TempFolder temp;
  std::vector<Writer> all = file_writers();
  std::string matrix;
  std::size_t rows = 0, sound = 0;
  for (std::size_t w = 0; w < all.size(); ++w) {
    const Writer& writer = all[w];
    if (writer.no_record || writer.inside) continue;  // a take-back is the record's
    const FileWriteBench bench(temp.path() / ("taking-back-" + std::to_string(w)), writer);
    const Layout& layout = bench.layout;
    const std::vector<std::uint64_t> steps = every_step_of_a_clean_write(writer, bench);
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      for (std::uint64_t n = 1; n <= steps[k]; ++n) {
        if (!sampled(n, steps[k])) continue;
        // The steps the take-back after this failure takes, of every kind.
        write_bytes(layout.target(writer), OLD);
        std::string failure;
        std::vector<std::uint64_t> after_steps(std::size(EVERY_STEP));
        with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
          after_the_failure(k, n, [] {
            for (const faults::FileStep step : EVERY_STEP) faults::fail_nth(step, 1000000);  // counts, fails none
          });
          failure = run_writer(writer, layout, bench.address, context);
          for (std::size_t j = 0; j < std::size(EVERY_STEP); ++j) after_steps[j] = faults::steps_seen(EVERY_STEP[j]);
          faults::reset();
        });
        if (failure.empty()) continue;  // a failure the write goes on after: nothing to take back
        for (std::size_t j = 0; j < std::size(EVERY_STEP); ++j) {
          // The take-back's own kinds of step: the failed write's pieces
          // still in flight (its writes, its store's listings) come in
          // numbers the machine's load decides.
          if (!is_take_back_step(EVERY_STEP[j])) continue;
          for (std::uint64_t m = 1; m <= after_steps[j]; ++m) {
            SCOPED_TRACE(writer.name + ", failing " + EVERY_STEP_NAME[k] + " " + std::to_string(n) + ", killed before " +
                         EVERY_STEP_NAME[j] + " " + std::to_string(m) + " after it");
            write_bytes(layout.target(writer), OLD);
            const auto before = snapshot(writer, layout);
            std::fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
              ::setenv(KILL_REPOSITORY, layout.top.c_str(), 1);
              ::setenv(KILL_WRITER, std::to_string(w).c_str(), 1);
              ::setenv(KILL_ADDRESS, bench.address.c_str(), 1);
              const std::string plan = std::to_string(k) + " " + std::to_string(n) + " " + std::to_string(j) + " " +
                                       std::to_string(m);
              ::setenv(TAKE_BACK_FAIL, plan.c_str(), 1);
              if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
              if (std::freopen((layout.top / "child-stderr").c_str(), "w", stderr) == nullptr) ::_exit(126);
              ::execl("/proc/self/exe", "kestrine_revision_leftover_temporaries_test",
                      "--gtest_filter=LeftoverTemporariesKillChild.FailsThenTakesBack", static_cast<char*>(nullptr));
              ::_exit(127);
            }
            ASSERT_GT(child, 0);
            int status = 0;
            EXPECT_EQ(::waitpid(child, &status, 0), child);
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            EXPECT_TRUE(killed) << "the step did not come: " << read_bytes(layout.top / "child-stderr");
            const std::size_t records_left = [&] {
              std::size_t count = 0;
              for (const auto& entry : stdfs::directory_iterator(layout.dot())) {
                count += entry.path().filename().string().starts_with(fs::FILE_WRITE_RECORD_PREFIX) ? 1 : 0;
              }
              return count;
            }();
            with_repository(layout.tree(), [](const std::shared_ptr<repository::RepositoryContext>&) {});
            const auto after = snapshot(writer, layout);
            const std::string held = read_bytes(layout.target(writer));
            const bool whole = held == writer.content || held == OLD;
            EXPECT_TRUE(whole) << "the output holds " << held.substr(0, 60);
            auto want = before;
            want["out.blend"] = "file:" + held;
            const std::string wrong = differences(after, want);
            EXPECT_EQ(wrong, "");
            const bool row_sound = killed && whole && wrong.empty();
            ++rows;
            sound += row_sound ? 1 : 0;
            char line[260];
            std::snprintf(line, sizeof line,
                          "%-20s failing %-14s %3llu, killed before %-9s %2llu after it  %-6s records left %zu  output %-4s  after the next open: %-22s %s\n",
                          writer.name.c_str(), EVERY_STEP_NAME[k], static_cast<unsigned long long>(n), EVERY_STEP_NAME[j],
                          static_cast<unsigned long long>(m), killed ? "killed" : "BAD", records_left,
                          held == writer.content ? "new" : held == OLD ? "old" : "BAD",
                          wrong.empty() ? "nothing left, all kept" : "NOT AS BEFORE", row_sound ? "as the model says" : "WRONG");
            matrix += line;
          }
        }
      }
    }
  }
  std::printf("failed file writes killed while taking back, then the next open (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

// A file write's record planted in the dot directory, noting a temporary
// that is the very file made (its device and inode), at sizes around what
// such a record can hold: the largest a write makes (every note it can
// take, each naming the longest path), padded to the bound exactly, one byte
// past it, and 1 GiB (the bound of every other record; sparse). The model:
// a record within the bound is read and taken back (the temporary and the
// record go); one past it is damage, read no further than its size, and
// trusted in nothing (both stay).
TEST(LeftoverTemporaries, AFileWriteRecordLargerThanOneCanBeIsToldAsDamage) {
  TempFolder temp;
  const stdfs::path tree = temp.path() / "proj";
  const stdfs::path dot = tree / ".kestrine";
  ok(testing::run_in_call(CallGlobals(tree), nullptr, nullptr,
                          repository::create_repository(repository::CreateRepositoryArgs{})));
  const std::uint64_t bound = fs::max_file_write_record_bytes();
  struct Row {
    std::string name;
    bool largest_notes;
    std::uint64_t size;  // 0: as the notes make it
  };
  const std::vector<Row> table = {{"the largest a write makes", true, 0},
                                  {"padded to the bound", false, bound},
                                  {"one byte past the bound", false, bound + 1},
                                  {"1 GiB", false, std::uint64_t{1} << 30}};
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const stdfs::path out = temp.path() / ("out-" + std::to_string(run++));
    stdfs::create_directories(out);
    const stdfs::path temporary = out / storage::temporary_name_for("out.blend");
    write_bytes(temporary, "a temporary the record's write made");
    struct stat info {};
    ASSERT_EQ(::stat(temporary.c_str(), &info), 0);
    fs::WriteRecordHeader header;
    header.kind = fs::FILE_WRITES;
    std::vector<std::uint8_t> bytes = fs::encode_write_record_header(header);
    fs::RecordedWrite noted;
    noted.step = fs::WriteStep::Temporary;
    noted.path = temporary.string();
    noted.identity.device = static_cast<std::uint64_t>(info.st_dev);
    noted.identity.inode = static_cast<std::uint64_t>(info.st_ino);
    const std::vector<std::uint8_t> real = fs::encode_recorded_write(noted);
    bytes.insert(bytes.end(), real.begin(), real.end());
    if (row.largest_notes) {
      for (std::size_t i = 1; i < fs::MAX_FILE_WRITE_NOTES; ++i) {
        fs::RecordedWrite other = noted;
        other.identity.inode += i;  // no file's
        other.path = "/" + std::string(fs::MAX_FILE_WRITE_NOTE_PATH - 1, 'p');
        const std::vector<std::uint8_t> one = fs::encode_recorded_write(other);
        bytes.insert(bytes.end(), one.begin(), one.end());
      }
    }
    const stdfs::path record = fs::new_file_write_record_path(dot);
    fs::let_go_of_file_write_record(record);
    write_bytes(record, std::string(bytes.begin(), bytes.end()));
    if (row.size != 0) {
      ASSERT_LE(bytes.size(), row.size);
      stdfs::resize_file(record, row.size);  // zeros: a torn entry ends what is read
    }
    const std::uint64_t size = stdfs::file_size(record);
    const bool within = size <= bound;  // the model

    with_repository(tree, [](const std::shared_ptr<repository::RepositoryContext>&) {});  // the next lock's sweep
    const bool record_there = stdfs::exists(record);
    const bool temporary_there = stdfs::exists(temporary);
    const bool row_sound = record_there != within && temporary_there != within;
    EXPECT_EQ(record_there, !within);
    EXPECT_EQ(temporary_there, !within);
    ++rows;
    sound += row_sound ? 1 : 0;
    char line[220];
    std::snprintf(line, sizeof line, "%-28s %12llu bytes (bound %llu)  record %-6s temporary %-6s %s\n",
                  row.name.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(bound),
                  record_there ? "stays" : "gone", temporary_there ? "stays" : "gone",
                  row_sound ? "as the model says" : "WRONG");
    matrix += line;
    std::error_code ignored;
    stdfs::remove(record, ignored);
  }
  std::printf("file write records by size, then the next lock (%zu rows, %zu sound)\n%s", rows, sound, matrix.c_str());
}

// What stands in the dot directory at names near a writer's temporary
// names: for each file of the library's list, the forms its write gives a
// temporary (its temporary name, a name drawn beside it, the placing name of
// each, the removal mark of a take-back) as regular files, and beside them
// the same names as a folder or a link, near misses (a digit short, upper-case
// digits, another ending, another file's name) and a record of a file write
// that names a temporary now the user's (another file at its name). Opened
// when sealed (under the repository's lock) and created again when a create
// stopped before its seal (under the creation lock): the model removes
// exactly the regular files of the writers' forms and the record, and keeps
// the rest as it is.
TEST(LeftoverTemporaries, OnlyTheWritersOwnFormsGoWhateverElseStandsNearThem) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0;
  for (const bool sealed : {true, false}) {
    const stdfs::path tree = temp.path() / (sealed ? "sealed" : "stopped-create");
    const stdfs::path dot = tree / ".kestrine";
    if (sealed) {
      ok(testing::run_in_call(CallGlobals(tree), nullptr, nullptr,
                              repository::create_repository(repository::CreateRepositoryArgs{})));
    } else {
      // A create stopped before its seal: laid out, no identity file.
      local_repository::CreateLocalRepository request;
      request.path = tree;
      request.id = base::new_time_ordered_id();
      request.default_branch = keys::name_hash_id("main");
      request.write_token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(tree))));
      request.in_memory = false;
      request.seal = false;
      ok(run_coro(local_repository::create_local_repository(request)));
    }
    const std::string digits = "0123456789abcdef";
    // name -> (kind, whether the model removes it)
    std::vector<std::tuple<std::string, char, bool>> planted;
    for (std::string_view file_view : local_repository::unrecorded_dot_files()) {
      const std::string file(file_view);
      const std::string given = file + ".tmp";
      for (const std::string& temporary : {given, given + "." + digits}) {
        for (const std::string& form : {temporary, temporary + ".placing-" + digits + ".~kestrinetemp",
                                        temporary + ".removing.~kestrinetemp"}) {
          planted.emplace_back(form, 'f', true);
        }
        planted.emplace_back(temporary + ".placing-" + digits.substr(1) + ".~kestrinetemp", 'f', false);
      }
      planted.emplace_back(given + "." + digits.substr(1), 'f', false);
      planted.emplace_back(given + ".0123456789ABCDEF", 'f', false);
      planted.emplace_back(given + ".old", 'f', false);
      planted.emplace_back(file + ".tmpx", 'f', false);
      planted.emplace_back("my-" + given, 'f', false);
      planted.emplace_back(given + "." + digits.substr(0, 15) + "e", 'd', false);
      planted.emplace_back(given + "." + digits.substr(0, 15) + "d", 'l', false);
    }
    planted.emplace_back("notes.tmp", 'f', false);
    // A stopped file write's record naming a temporary whose name a file of the user's took since.
    const stdfs::path users_dir = temp.path() / (sealed ? "users-sealed" : "users-stopped");
    stdfs::create_directories(users_dir);
    const stdfs::path users_file = users_dir / (storage::temporary_name_for("out.blend") + "." + digits);
    write_bytes(users_file, USERS);
    {
      fs::WriteRecordHeader header;
      header.kind = fs::FILE_WRITES;
      auto record = ok(fs::WriteRecord::begin_blocking(fs::new_file_write_record_path(dot), header, true));
      struct stat info {};
      ASSERT_EQ(::stat(users_file.c_str(), &info), 0);
      fs::RecordedWrite noted;
      noted.step = fs::WriteStep::Temporary;
      noted.path = users_file.string();
      noted.identity.device = static_cast<std::uint64_t>(info.st_dev);
      noted.identity.inode = static_cast<std::uint64_t>(info.st_ino) + 1;  // another file's
      ok(record->note_blocking(noted));
      fs::let_go_of_file_write_record(record->file());
      planted.emplace_back(record->file().filename().string(), 'r', true);
    }
    for (const auto& [name, kind, removed] : planted) {
      if (kind == 'f') write_bytes(dot / name, "bytes at " + name);
      if (kind == 'd') write_bytes(dot / name / "inside", "a file in a folder");
      if (kind == 'l') stdfs::create_symlink(users_file, dot / name);
    }

    // The next operation.
    if (sealed) {
      with_repository(tree, [](const std::shared_ptr<repository::RepositoryContext>&) {});
    } else {
      local_repository::CreateLocalRepository request;
      request.path = tree;
      request.id = base::new_time_ordered_id();
      request.default_branch = keys::name_hash_id("main");
      request.write_token = ok(run_coro(repository::lock_write_token(repository::acquire_write_token(tree))));
      request.in_memory = false;
      ok(run_coro(local_repository::create_local_repository(request)));
    }
    for (const auto& [name, kind, removed] : planted) {
      std::error_code error;
      const bool there = stdfs::symlink_status(dot / name, error).type() != stdfs::file_type::not_found;
      const bool row_sound = there != removed;
      EXPECT_TRUE(row_sound) << name << (removed ? " is left" : " is gone");
      ++rows;
      sound += row_sound ? 1 : 0;
      char line[200];
      std::snprintf(line, sizeof line, "%-15s %-50s %-7s %-8s %s\n", sealed ? "sealed, open" : "stopped, create",
                    name.c_str(), kind == 'f' ? "file" : kind == 'd' ? "folder" : kind == 'l' ? "link" : "record",
                    there ? "stays" : "removed", row_sound ? "as the model says" : "WRONG");
      matrix += line;
    }
    EXPECT_EQ(read_bytes(users_file), USERS) << "the user's file at the name the record notes is gone";
  }
  std::printf("names near the writers' temporary names, then the next operation (%zu rows, %zu sound)\n%s", rows,
              sound, matrix.c_str());
}

// What a stopped write without a record can leave beside an output, and
// everything near it: at the link name of a nameless file, its placing name
// and the set-aside name of each (a removal stopped midway), for two
// outputs of the folder, a regular file linked once whose inode is the one
// its name carries, one whose name carries another inode, one linked twice
// (a link of the user's own beside it), a folder and a link whose inodes
// their names carry; and near misses of the name with the inode right (a
// digit short, upper-case digits, a stem a digit short, another mark, the
// placing name carrying another inode, no suffix). Then the next write into
// the folder, with a record and without one. The model (the test's own):
// a write with a record sweeps nothing (only a write without one leaves
// such entries); a write without one removes an entry only when its name
// (less a set-aside mark) has the form, it is a regular file linked once and
// its inode is the one the name carries; anything else at a set-aside name
// goes back to its name; the rest stays as it is, never moved (its change
// time is the one it had when planted).
TEST(LeftoverTemporaries, OnlyANamelessWritesOwnLinkGoesFromBesideTheOutput) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  const std::string suffix = ".~kestrinetemp", removing = ".removing.~kestrinetemp";
  const auto hex16 = [](std::uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return std::string(digits);
  };
  for (const Writer& writer : file_writers()) {
    if (writer.inside || writer.content.empty() || writer.content.size() > 1000) continue;
    const FileWriteBench bench(temp.path() / ("forms-" + std::to_string(run++)), writer);
    const stdfs::path folder = bench.layout.out_folder(writer);
    write_bytes(bench.layout.target(writer), OLD);
    // name -> what was planted there, and the name the model finds it at afterwards (empty: gone).
    struct Planted {
      std::string name, kind, content, expected_at;
      struct timespec changed {};
    };
    std::vector<Planted> planted;
    int serial = 0;
    // The inode of a new file outside the output's folder, kept to the end.
    const auto held_inode = [&] {
      const stdfs::path held = temp.path() / "held" / std::to_string(serial);
      write_bytes(held, "held");
      struct stat info {};
      EXPECT_EQ(::lstat(held.c_str(), &info), 0);
      return static_cast<std::uint64_t>(info.st_ino);
    };
    // `shape` 'f' a file, 'h' a file linked twice, 'd' a folder, 'l' a link;
    // `name_of` the name from the entry's inode.
    const auto plant = [&](char shape, const std::function<std::string(std::uint64_t)>& name_of) {
      const stdfs::path made = folder / ("planting-" + std::to_string(serial++));
      const std::string content = "planted " + std::to_string(serial);
      if (shape == 'd') {
        stdfs::create_directory(made);
      } else if (shape == 'l') {
        stdfs::create_symlink("out.blend", made);
      } else {
        write_bytes(made, content);
      }
      struct stat info {};
      EXPECT_EQ(::lstat(made.c_str(), &info), 0);
      if (shape == 'h') stdfs::create_hard_link(made, folder / ("users-link-" + std::to_string(serial)));
      const std::string name = name_of(static_cast<std::uint64_t>(info.st_ino));
      stdfs::rename(made, folder / name);
      // The model.
      std::string base = name;
      const bool aside = base.size() > removing.size() + suffix.size() && base.ends_with(removing);
      if (aside) base.resize(base.size() - removing.size());
      std::string stem_free = base;
      bool form = false;
      std::uint64_t carried = 0;
      for (const std::string& output : {std::string("out.blend"), std::string("other.blend")}) {
        if (auto inode = nameless_link_inode(base, output)) {
          form = true;
          carried = *inode;
        }
      }
      const bool swept = writer.no_record && form;
      const bool ours = swept && shape == 'f' && static_cast<std::uint64_t>(info.st_ino) == carried;
      const std::string kind = shape == 'f' ? "file" : shape == 'h' ? "file, 2 links" : shape == 'd' ? "folder" : "link";
      struct stat moved {};
      EXPECT_EQ(::lstat((folder / name).c_str(), &moved), 0);
      planted.push_back({name, kind, shape == 'd' || shape == 'l' ? "" : content,
                         ours ? "" : (swept && aside ? base : name), moved.st_ctim});
    };
    for (const std::string& output : {std::string("out.blend"), std::string("other.blend")}) {
      std::string stem = storage::temporary_name_for(output);
      stem.resize(stem.size() - suffix.size());
      const auto link = [stem, hex16, suffix](std::uint64_t inode) { return stem + ".nameless-" + hex16(inode) + suffix; };
      const auto placing = [stem, hex16, suffix](std::uint64_t inode) {
        return stem + ".nameless-" + hex16(inode) + ".placing-" + hex16(inode) + suffix;
      };
      for (const auto& form : std::vector<std::function<std::string(std::uint64_t)>>{
               link, placing, [&](std::uint64_t i) { return link(i) + removing; },
               [&](std::uint64_t i) { return placing(i) + removing; }}) {
        for (const char shape : {'f', 'h', 'd', 'l'}) plant(shape, form);
        // Another inode's name: a file's kept elsewhere for the whole run, so
        // that no file made meanwhile can be given it (a number merely near
        // the file's own may be given to the write's nameless file, whose
        // link name the planted file would then hold).
        plant('f', [&](std::uint64_t) { return form(held_inode()); });
      }
      // Near misses, each with the inode right.
      plant('f', [&](std::uint64_t i) { return stem + ".nameless-" + hex16(i).substr(1) + suffix; });
      plant('f', [&](std::uint64_t i) {
        std::string digits = hex16(i);
        for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return stem + ".nameless-" + digits + suffix;
      });
      plant('f', [&](std::uint64_t i) { return stem.substr(0, stem.size() - 1) + ".nameless-" + hex16(i) + suffix; });
      plant('f', [&](std::uint64_t i) { return stem + ".nameless_" + hex16(i) + suffix; });
      plant('f', [&](std::uint64_t i) { return stem + ".nameless-" + hex16(i) + ".placing-" + hex16(i + 1) + suffix; });
      plant('f', [&](std::uint64_t i) { return stem + ".nameless-" + hex16(i); });
    }
    // A rename of an entry (a set-aside and put-back) marks its change time
    // a clock tick or more after its planting.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string failure;
    with_repository(bench.layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
      arm_for(writer, [] {});
      failure = run_writer(writer, bench.layout, bench.address, context);
      faults::reset();
    });
    EXPECT_EQ(failure, "") << writer.name;
    EXPECT_EQ(read_bytes(bench.layout.target(writer)), writer.content);
    for (const Planted& entry : planted) {
      std::error_code error;
      const bool at_name = stdfs::symlink_status(folder / entry.name, error).type() != stdfs::file_type::not_found;
      const bool at_expected =
          !entry.expected_at.empty() &&
          stdfs::symlink_status(folder / entry.expected_at, error).type() != stdfs::file_type::not_found &&
          (entry.content.empty() || read_bytes(folder / entry.expected_at) == entry.content);
      struct stat now {};
      const bool unmoved = entry.expected_at != entry.name ||
                           (::lstat((folder / entry.name).c_str(), &now) == 0 &&
                            now.st_ctim.tv_sec == entry.changed.tv_sec && now.st_ctim.tv_nsec == entry.changed.tv_nsec);
      const bool row_sound =
          entry.expected_at.empty() ? !at_name : at_expected && unmoved && (entry.expected_at == entry.name || !at_name);
      EXPECT_TRUE(row_sound) << entry.kind << " at " << entry.name << ": the model says "
                             << (entry.expected_at.empty() ? "gone" : "at " + entry.expected_at)
                             << (unmoved ? "" : ", never moved, but it was");
      ++rows;
      sound += row_sound ? 1 : 0;
      char line[300];
      std::snprintf(line, sizeof line, "%-18s %-13s %-100s %-13s %s\n", writer.name.c_str(), entry.kind.c_str(),
                    entry.name.c_str(),
                    entry.expected_at.empty() ? "removed" : entry.expected_at == entry.name ? "stays unmoved" : "put back",
                    row_sound ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("entries beside an output, then the next write into its folder (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

// The entries of the open folder `folder` by name, a file by its content.
std::map<std::string, std::string> entries_at(int folder) {
  std::map<std::string, std::string> out;
  for (const auto& [name, type] : storage::testing::entries_of(folder)) {
    if (type != DT_REG) {
      out[name] = "other";
      continue;
    }
    storage::testing::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    out[name] = "file:" + storage::testing::read_all(file.get());
  }
  return out;
}

// A chain of folders of `depth` names of `width` bytes each below `root`,
// removed with what it holds when it goes (however long its path).
struct DeepChain {
  stdfs::path root;
  std::vector<std::string> names;
  DeepChain(stdfs::path top, std::size_t depth, std::size_t width) : root(std::move(top)) {
    stdfs::create_directories(root);
    for (std::size_t i = 0; i < depth; ++i) names.push_back(std::string(width - 4, 'd') + std::to_string(1000 + i));
  }
  stdfs::path path() const {
    stdfs::path out = root;
    for (const std::string& name : names) out /= name;
    return out;
  }
  storage::testing::UniqueFd open(bool make) const { return storage::testing::open_folders(root, names, make); }
  ~DeepChain() {
    for (std::size_t level = names.size(); level > 0; --level) {
      const std::vector<std::string> above(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(level) - 1);
      storage::testing::UniqueFd parent = storage::testing::open_folders(root, above, false);
      if (!parent.valid()) return;
      storage::testing::UniqueFd folder = storage::testing::open_folder_at(parent.get(), names[level - 1]);
      if (folder.valid()) {
        for (const auto& [name, type] : storage::testing::entries_of(folder.get())) {
          if (type != DT_DIR) ::unlinkat(folder.get(), name.c_str(), 0);
        }
      }
      ::unlinkat(parent.get(), names[level - 1].c_str(), AT_REMOVEDIR);
    }
  }
};

// A file write of every name length its folder takes (1 to the folder's
// NAME_MAX, counted from the folder itself), with a record and without one
// (its dot folder refusing the record: the nameless file, linked at the
// output or beside it), where no output stood and over an old one; then the
// same below a chain of folders whose path runs past PATH_MAX. The model:
// the write is told done, the output holds the new bytes, and its folder
// holds nothing else.
TEST(LeftoverTemporaries, EveryNameAFolderTakesIsWrittenWithARecordAndWithout) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Writer& writer : file_writers()) {
    if (writer.inside || writer.content.empty() || writer.content.size() > 1000) continue;
    for (const bool over_old : {false, true}) {
      const FileWriteBench bench(temp.path() / ("names-" + std::to_string(run++)), writer);
      const stdfs::path folder = temp.path() / ("long-" + std::to_string(run));
      stdfs::create_directories(folder);
      const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
      ASSERT_GT(name_max, 0);
      std::string wrong_lengths;
      std::size_t written = 0;
      with_repository(bench.layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
        for (long length = 1; length <= name_max; ++length) {
          const std::string name(static_cast<std::size_t>(length), 'n');
          const stdfs::path output = folder / name;
          if (over_old) write_bytes(output, OLD);
          FileWriteRequest request;
          request.address = bench.address;
          request.output = output.string();
          arm_for(writer, [] {});
          auto answer = testing::run_in_call(CallGlobals(bench.layout.tree()), nullptr, nullptr,
                                             write_file(context, request));
          faults::reset();
          storage::testing::UniqueFd at = storage::testing::open_folder(folder);
          const auto left = entries_at(at.get());
          const std::map<std::string, std::string> want{{name, "file:" + writer.content}};
          const std::string wrong = differences(left, want);
          if (answer && wrong.empty()) {
            ++written;
          } else {
            wrong_lengths += " " + std::to_string(length) + (answer ? "" : " (" + answer.error().debug().substr(0, 120) + ")");
            ADD_FAILURE() << writer.name << ", a name of " << length << " bytes: "
                          << (answer ? wrong : answer.error().debug());
          }
          for (const auto& [entry, value] : left) ::unlinkat(at.get(), entry.c_str(), 0);
        }
      });
      const bool row_sound = wrong_lengths.empty();
      ++rows;
      sound += row_sound ? 1 : 0;
      char line[400];
      std::snprintf(line, sizeof line, "%-18s %-20s names of 1 to %ld bytes: %zu written alone%s%s  %s\n",
                    writer.name.c_str(), over_old ? "over an old output" : "no output before", name_max, written,
                    wrong_lengths.empty() ? "" : ", WRONG at", wrong_lengths.c_str(),
                    row_sound ? "as the model says" : "WRONG");
      matrix += line;

      // Below a chain of folders past PATH_MAX, a name of 255 bytes at its end.
      const DeepChain chain(temp.path() / ("deep-" + std::to_string(run)), 36, 120);
      storage::testing::UniqueFd deep = chain.open(true);
      ASSERT_TRUE(deep.valid()) << std::strerror(errno);
      const std::string name(255, 'n');
      const stdfs::path output = chain.path() / name;
      if (over_old) {
        storage::testing::UniqueFd file(::openat(deep.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(file.get(), OLD.data(), OLD.size()), static_cast<ssize_t>(OLD.size()));
      }
      std::string failure;
      with_repository(bench.layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
        FileWriteRequest request;
        request.address = bench.address;
        request.output = output.string();
        arm_for(writer, [] {});
        auto answer =
            testing::run_in_call(CallGlobals(bench.layout.tree()), nullptr, nullptr, write_file(context, request));
        faults::reset();
        if (!answer) failure = answer.error().debug();
      });
      const std::string wrong =
          differences(entries_at(deep.get()), std::map<std::string, std::string>{{name, "file:" + writer.content}});
      EXPECT_EQ(failure, "") << "a path of " << output.native().size() << " bytes";
      EXPECT_EQ(wrong, "") << "a path of " << output.native().size() << " bytes";
      const bool deep_sound = failure.empty() && wrong.empty();
      ++rows;
      sound += deep_sound ? 1 : 0;
      std::snprintf(line, sizeof line, "%-18s %-20s a path of %zu bytes (PATH_MAX %d): %-22s %s\n", writer.name.c_str(),
                    over_old ? "over an old output" : "no output before", output.native().size(), PATH_MAX,
                    failure.empty() ? (wrong.empty() ? "written alone" : "NOT ALONE") : "FAILED",
                    deep_sound ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("file writes of every name length and past PATH_MAX (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

// A write without a record over an old output, and at each step of its
// run after its nameless file is linked in beside the output (each kind its
// clean run counts from then on, enumerated at run time) a sweep of the
// output's folder, as another write into that folder of this process makes,
// with a stopped write's leftover planted there just before. The model: the
// sweep takes the leftover and never the running write's own link, the
// write is told done with the new content, and beside the output only the
// user's files stay.
TEST(LeftoverTemporaries, ASweepDuringAWriteWithoutARecordTakesOnlyAStoppedWritesLink) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Writer& writer : file_writers()) {
    if (!writer.no_record || writer.content.size() > 1000) continue;
    const FileWriteBench bench(temp.path() / ("sweeping-" + std::to_string(run++)), writer);
    const Layout& layout = bench.layout;
    const stdfs::path folder = layout.out_folder(writer);
    // The steps of each kind from the link on: those after the flush of the
    // nameless file (the first flush after the record's refusal).
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      const faults::FileStep kind = EVERY_STEP[k];
      for (std::uint64_t n = 1; n <= 2; ++n) {
        write_bytes(layout.target(writer), OLD);
        const auto before = snapshot(writer, layout);
        struct Seen {
          std::atomic<bool> refused{false}, linked{false};
          std::atomic<std::uint64_t> counted{0};
          std::atomic<int> swept{-1};
        };
        auto seen = std::make_shared<Seen>();
        const auto sweep_now = [folder, seen] {
          // A stopped write's leftover beside it, then the sweep.
          write_bytes(folder / "planting", "a stopped write's whole copy");
          struct stat info {};
          if (::lstat((folder / "planting").c_str(), &info) != 0) return;
          char digits[17];
          std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(info.st_ino));
          std::string stem = storage::temporary_name_for("out.blend");
          stem.resize(stem.size() - std::string(".~kestrinetemp").size());
          stdfs::rename(folder / "planting", folder / (stem + ".nameless-" + digits + ".~kestrinetemp"));
          storage::testing::UniqueFd at = storage::testing::open_folder(folder);
          seen->swept.store(static_cast<int>(detail::sweep_nameless_leftovers_at(at.get(), folder)));
        };
        const auto hook = [kind, n, seen, sweep_now](faults::FileStep step) {
          return [step, kind, n, seen, sweep_now](std::uint64_t) {
            if (step == faults::FileStep::Write && !seen->refused.exchange(true)) return;  // the record's
            if (step == faults::FileStep::Sync && seen->refused && !seen->linked.exchange(true)) return;
            if (step == kind && seen->linked && ++seen->counted == n) sweep_now();
          };
        };
        std::string failure;
        with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
          faults::fail_nth(faults::FileStep::Write, 1, ENOSPC);
          for (const faults::FileStep step : {faults::FileStep::Write, faults::FileStep::Sync, kind}) {
            faults::on_step(step, hook(step));
          }
          failure = run_writer(writer, layout, bench.address, context);
          faults::reset();
        });
        const int swept = seen->swept.load();
        if (swept < 0) continue;  // no such step after the link
        const std::string held = read_bytes(layout.target(writer));
        auto want = before;
        want["out.blend"] = "file:" + writer.content;
        const std::string wrong = differences(snapshot(writer, layout), want);
        SCOPED_TRACE(writer.name + ", swept before " + EVERY_STEP_NAME[k] + " " + std::to_string(n));
        EXPECT_EQ(failure, "");
        EXPECT_EQ(swept, 1) << "the sweep took other than the stopped write's link";
        EXPECT_EQ(wrong, "");
        const bool row_sound = failure.empty() && swept == 1 && wrong.empty();
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[300];
        std::snprintf(line, sizeof line, "%-18s swept before %-14s %llu  the write %-8s swept %d  %-26s %s\n",
                      writer.name.c_str(), EVERY_STEP_NAME[k], static_cast<unsigned long long>(n),
                      failure.empty() ? "done" : "FAILED", swept,
                      wrong.empty() ? "output new, the user's kept" : "NOT AS THE MODEL", row_sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
  }
  EXPECT_GT(rows, 0u);
  std::printf("a sweep during a write without a record (%zu rows, %zu sound)\n%s", rows, sound, matrix.c_str());
}

// A file write without a record (the kind that sweeps) into a folder where
// a stopped write of that kind left its whole copy at its link name, killed before each step of every kind
// its sweep of that folder and its own run take (counted at run time: the
// set-aside, the look, the removal, the rename that keeps what stands at the
// new name, the put-back), then the next write. The model: after the kill
// the output holds its old bytes or the new ones whole and the leftover is
// at its name or its set-aside name or gone; after the next write the output
// holds the new bytes and beside it only the user's files stand.
TEST(LeftoverTemporaries, AWriteKilledWhileSweepingALeftoverLeavesItForTheNextWrite) {
  TempFolder temp;
  const std::vector<Writer> all = writers();
  std::string matrix;
  std::size_t rows = 0, sound = 0;
  for (std::size_t w = 0; w < all.size(); ++w) {
    const Writer& writer = all[w];
    if (!writer.no_record || writer.content.size() > 1000) continue;
    const FileWriteBench bench(temp.path() / ("sweep-killed-" + std::to_string(w)), writer);
    const Layout& layout = bench.layout;
    const stdfs::path folder = layout.out_folder(writer);
    const std::string copy = "a stopped write's whole copy";
    // The leftover, at the name that carries its inode.
    const auto plant = [&]() {
      write_bytes(folder / "planting", copy);
      struct stat info {};
      EXPECT_EQ(::lstat((folder / "planting").c_str(), &info), 0);
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(info.st_ino));
      std::string stem = storage::temporary_name_for("out.blend");
      stem.resize(stem.size() - std::string(".~kestrinetemp").size());
      const std::string name = stem + ".nameless-" + digits + ".~kestrinetemp";
      stdfs::rename(folder / "planting", folder / name);
      return name;
    };
    write_bytes(layout.target(writer), OLD);
    std::vector<std::uint64_t> steps(std::size(EVERY_STEP));
    {
      const std::string name = plant();
      steps = every_step_of_a_clean_write(writer, bench);
      EXPECT_FALSE(stdfs::exists(folder / name)) << "a clean write left the leftover";
    }
    write_bytes(layout.target(writer), OLD);
    const auto users = snapshot(writer, layout);  // the user's files, the old output, the dot directory
    const faults::FileStep sweeping[] = {faults::FileStep::SetAside, faults::FileStep::Look, faults::FileStep::Remove,
                                         faults::FileStep::FlaggedRename, faults::FileStep::PutBack};
    for (std::size_t k = 0; k < std::size(EVERY_STEP); ++k) {
      if (std::find(std::begin(sweeping), std::end(sweeping), EVERY_STEP[k]) == std::end(sweeping)) continue;
      for (std::uint64_t n = 1; n <= steps[k]; ++n) {
        SCOPED_TRACE(writer.name + ", killed before " + EVERY_STEP_NAME[k] + " " + std::to_string(n));
        write_bytes(layout.target(writer), OLD);
        const std::string name = plant();
        const pid_t child = start_child(layout, w, k, n, bench.address);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_TRUE(killed) << "the step did not come: " << read_bytes(layout.top / "child-stderr");
        const std::string held = read_bytes(layout.target(writer));
        const bool whole = held == OLD || held == writer.content;
        std::error_code error;
        const std::string aside = name + ".removing.~kestrinetemp";
        const std::string where = stdfs::exists(folder / name, error)    ? "at its name"
                                  : stdfs::exists(folder / aside, error) ? "set aside"
                                                                         : "gone";
        // The next write.
        std::string again;
        with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
          arm_for(writer, [] {});
          again = run_writer(writer, layout, bench.address, context);
          faults::reset();
        });
        auto want = users;
        want["out.blend"] = "file:" + writer.content;
        const std::string wrong = differences(snapshot(writer, layout), want);
        EXPECT_TRUE(whole);
        EXPECT_EQ(again, "");
        EXPECT_EQ(wrong, "");
        const bool row_sound = killed && whole && again.empty() && wrong.empty();
        ++rows;
        sound += row_sound ? 1 : 0;
        char line[300];
        std::snprintf(line, sizeof line,
                      "%-18s killed before %-14s %llu  output %-4s  the leftover %-11s  after the next write: %-26s %s\n",
                      writer.name.c_str(), EVERY_STEP_NAME[k], static_cast<unsigned long long>(n),
                      held == OLD ? "old" : held == writer.content ? "new" : "BAD", where.c_str(),
                      wrong.empty() && again.empty() ? "output new, the user's kept" : "NOT AS THE MODEL",
                      row_sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
  }
  EXPECT_GT(rows, 0u);
  std::printf("a file write killed while it sweeps a leftover, then the next write (%zu rows, %zu sound)\n%s", rows,
              sound, matrix.c_str());
}

// The name a nameless write links the file of `inode` at beside "out.blend"
// (`placing`: its placing name).
std::string link_name_of(std::uint64_t inode, bool placing) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(inode));
  std::string stem = storage::temporary_name_for("out.blend");
  stem.resize(stem.size() - std::string(".~kestrinetemp").size());
  return stem + ".nameless-" + digits + (placing ? ".placing-" + std::string(digits) : "") + ".~kestrinetemp";
}

// A whole copy planted at its link name in `folder` (the name made from its own inode).
std::string plant_leftover(const stdfs::path& folder, const std::string& content, bool placing) {
  write_bytes(folder / "planting", content);
  struct stat info {};
  EXPECT_EQ(::lstat((folder / "planting").c_str(), &info), 0);
  const std::string name = link_name_of(static_cast<std::uint64_t>(info.st_ino), placing);
  stdfs::rename(folder / "planting", folder / name);
  return name;
}

// Leftovers at their link and placing names, each held locked by another
// process (a forked child that opens it and takes the exclusive lock a
// write in flight holds) or by none, then a sweep of their folder: by the
// sweep itself and by a whole write without a record. The model: a locked
// one stays whole at its name, an unlocked one goes; once the child has let
// go, the next sweep takes the one it held.
TEST(LeftoverTemporaries, ASweepLeavesALeftoverAnotherProcessHoldsLocked) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  for (const Writer& writer : file_writers()) {
    if (!writer.no_record || writer.content.size() > 1000) continue;
    for (const bool by_write : {false, true}) {
      for (const bool placing : {false, true}) {
        for (const bool locked : {false, true}) {
          const FileWriteBench bench(temp.path() / ("locked-" + std::to_string(run++)), writer);
          const stdfs::path folder = bench.layout.out_folder(writer);
          write_bytes(bench.layout.target(writer), OLD);
          const std::string copy = "a write in flight's whole copy";
          const std::string name = plant_leftover(folder, copy, placing);
          // The child: locks the file, says so, and holds it until told to go.
          int ready[2], go[2];
          ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
          ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
          pid_t child = -1;
          if (locked) {
            std::fflush(nullptr);
            child = ::fork();
            if (child == 0) {
              const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
              char byte = 1;
              if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
              (void)::read(go[0], &byte, 1);
              ::_exit(0);
            }
            ASSERT_GT(child, 0);
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child took no lock";
          }
          int swept = -1;
          std::string failure;
          if (by_write) {
            with_repository(bench.layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
              arm_for(writer, [] {});
              failure = run_writer(writer, bench.layout, bench.address, context);
              faults::reset();
            });
          } else {
            storage::testing::UniqueFd at = storage::testing::open_folder(folder);
            swept = static_cast<int>(detail::sweep_nameless_leftovers_at(at.get(), folder));
          }
          const bool stayed = stdfs::exists(folder / name) && read_bytes(folder / name) == copy;
          bool taken_after = true;
          if (locked) {
            char byte = 1;
            EXPECT_EQ(::write(go[1], &byte, 1), 1);
            int status = 0;
            EXPECT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            storage::testing::UniqueFd at = storage::testing::open_folder(folder);
            detail::sweep_nameless_leftovers_at(at.get(), folder);
            taken_after = !stdfs::exists(folder / name);
          }
          for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
          const bool output_new = !by_write || read_bytes(bench.layout.target(writer)) == writer.content;
          const bool row_sound = failure.empty() && output_new && stayed == locked && taken_after &&
                                 (by_write || swept == (locked ? 0 : 1));
          SCOPED_TRACE(writer.name + (by_write ? ", a write" : ", a sweep") + (placing ? ", placing name" : ", link name") +
                       (locked ? ", locked" : ", unlocked"));
          EXPECT_EQ(failure, "");
          EXPECT_TRUE(output_new);
          EXPECT_EQ(stayed, locked) << "a locked leftover stays, an unlocked one goes";
          EXPECT_TRUE(taken_after) << "the leftover stayed once the child let it go";
          ++rows;
          sound += row_sound ? 1 : 0;
          char line[300];
          std::snprintf(line, sizeof line, "%-18s %-26s %-12s %-26s leftover %-7s then %-6s %s\n", writer.name.c_str(),
                        by_write ? "swept by a write" : "swept alone", placing ? "placing name" : "link name",
                        locked ? "locked by another process" : "locked by none", stayed ? "stays" : "goes",
                        locked ? (taken_after ? "goes" : "STAYS") : "-", row_sound ? "as the model says" : "WRONG");
          matrix += line;
        }
      }
    }
  }
  EXPECT_GT(rows, 0u);
  std::printf("a sweep beside a leftover another process holds locked (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

// A folder of many entries of the leftovers' form that are not leftovers
// (each name carrying another inode than its file's, each file linked
// twice, each a folder: more than one sweep removes at once) and a few real
// leftovers among them, then one sweep. The model: every real leftover
// goes, whatever the listing's order, and nothing else is moved.
TEST(LeftoverTemporaries, ManyLookAlikesHideNoLeftoverFromASweep) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  constexpr std::size_t LOOK_ALIKES = 1200, REAL = 4;
  for (const char shape : {'i', 'h', 'd'}) {
    const stdfs::path folder = temp.path() / ("many-" + std::to_string(run++));
    stdfs::create_directories(folder);
    std::set<std::string> look_alikes;
    // A file named for another inode is named for one that stays taken the
    // whole time (the folder's, then the look-alike made before it): a free
    // one may be given to a leftover planted below, whose name it then is.
    struct stat folder_info {};
    ASSERT_EQ(::lstat(folder.c_str(), &folder_info), 0);
    std::uint64_t taken_inode = static_cast<std::uint64_t>(folder_info.st_ino);
    for (std::size_t i = 0; i < LOOK_ALIKES; ++i) {
      const stdfs::path made = folder / "planting";
      if (shape == 'd') {
        stdfs::create_directory(made);
      } else {
        write_bytes(made, "the user's " + std::to_string(i));
      }
      struct stat info {};
      ASSERT_EQ(::lstat(made.c_str(), &info), 0);
      if (shape == 'h') stdfs::create_hard_link(made, folder / ("users-link-" + std::to_string(i)));
      const std::string name =
          link_name_of(shape == 'i' ? taken_inode : static_cast<std::uint64_t>(info.st_ino), i % 2 == 1);
      taken_inode = static_cast<std::uint64_t>(info.st_ino);
      stdfs::rename(made, folder / name);
      look_alikes.insert(name);
    }
    std::vector<std::string> real;
    for (std::size_t i = 0; i < REAL; ++i) real.push_back(plant_leftover(folder, "a stopped write's copy", i % 2 == 1));
    storage::testing::UniqueFd at = storage::testing::open_folder(folder);
    const std::size_t swept = detail::sweep_nameless_leftovers_at(at.get(), folder);
    std::size_t real_left = 0, look_alikes_left = 0;
    for (const std::string& name : real) real_left += stdfs::exists(folder / name) ? 1 : 0;
    for (const std::string& name : look_alikes) {
      std::error_code error;
      look_alikes_left += stdfs::symlink_status(folder / name, error).type() != stdfs::file_type::not_found ? 1 : 0;
    }
    const char* kind = shape == 'i' ? "files named for another inode" : shape == 'h' ? "files linked twice" : "folders";
    SCOPED_TRACE(kind);
    EXPECT_EQ(real_left, 0u) << "a leftover stayed behind the look-alikes";
    EXPECT_EQ(swept, REAL);
    EXPECT_EQ(look_alikes_left, LOOK_ALIKES);
    const bool row_sound = real_left == 0 && swept == REAL && look_alikes_left == LOOK_ALIKES;
    ++rows;
    sound += row_sound ? 1 : 0;
    char line[300];
    std::snprintf(line, sizeof line, "%zu %-30s and %zu leftovers: %zu swept, %zu leftovers and %zu look-alikes left  %s\n",
                  LOOK_ALIKES, kind, REAL, swept, real_left, look_alikes_left, row_sound ? "as the model says" : "WRONG");
    matrix += line;
  }
  std::printf("a sweep among many look-alikes (%zu rows, %zu sound)\n%s", rows, sound, matrix.c_str());
}

constexpr const char* UNPRIVILEGED_TOP = "KESTRINE_LEFTOVER_UNPRIVILEGED_TOP";
constexpr const char* UNPRIVILEGED_ADDRESS = "KESTRINE_LEFTOVER_UNPRIVILEGED_ADDRESS";

// Run only as the child of the test below: every capability given up (so a
// folder's mode binds even the superuser, and every thread started later
// inherits that), then a write without a record into the bench's output
// folder. Exit 0: written; 3: refused (on stderr); 4: the capabilities stay.
TEST(LeftoverTemporariesUnprivilegedChild, Writes) {
  const char* top = std::getenv(UNPRIVILEGED_TOP);
  if (top == nullptr) GTEST_SKIP() << "run by AFileWriteWithoutARecordIntoAFolderItMayNotListIsWritten";
  std::size_t threads = 0;
  for (const auto& each : stdfs::directory_iterator("/proc/self/task")) threads += each.is_directory() ? 1 : 0;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  if (threads != 1 || ::syscall(SYS_capset, &header, none) != 0) {
    std::fprintf(stderr, "capabilities kept (%zu threads)\n", threads);
    ::_exit(4);
  }
  const Layout layout{top};
  Writer writer;
  for (const Writer& each : file_writers()) {
    if (each.no_record && each.content.size() < 1000) writer = each;
  }
  std::string failure;
  with_repository(layout.tree(), [&](const std::shared_ptr<repository::RepositoryContext>& context) {
    arm_for(writer, [] {});
    failure = run_writer(writer, layout, std::getenv(UNPRIVILEGED_ADDRESS), context);
    faults::reset();
  });
  std::fprintf(stderr, "%s\n", failure.c_str());
  ::_exit(failure.empty() ? 0 : 3);
}

// A write without a record into an output folder of each mode (one anyone
// may list, one its owner may write in and search but not list, 0333), with
// no output before and over an old one, a stopped write's leftover beside
// it, run by a child that gave up every capability. The model: the write is
// done, the output holds the new bytes; the leftover goes where the folder
// can be listed and stays where it cannot (not swept).
TEST(LeftoverTemporaries, AFileWriteWithoutARecordIntoAFolderItMayNotListIsWritten) {
  TempFolder temp;
  std::string matrix;
  std::size_t rows = 0, sound = 0, run = 0;
  Writer writer;
  for (const Writer& each : file_writers()) {
    if (each.no_record && each.content.size() < 1000) writer = each;
  }
  ASSERT_TRUE(writer.no_record);
  for (const mode_t mode : {mode_t{0777}, mode_t{0333}}) {
    for (const bool over_old : {false, true}) {
      const FileWriteBench bench(temp.path() / ("unlisted-" + std::to_string(run++)), writer);
      const Layout& layout = bench.layout;
      const stdfs::path folder = layout.out_folder(writer);
      if (over_old) write_bytes(layout.target(writer), OLD);
      const std::string name = plant_leftover(folder, "a stopped write's copy", false);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) {
        ::setenv(UNPRIVILEGED_TOP, layout.top.c_str(), 1);
        ::setenv(UNPRIVILEGED_ADDRESS, bench.address.c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
        if (std::freopen((layout.top / "child-stderr").c_str(), "w", stderr) == nullptr) ::_exit(126);
        ::execl("/proc/self/exe", "kestrine_revision_leftover_temporaries_test",
                "--gtest_filter=LeftoverTemporariesUnprivilegedChild.Writes", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
      const std::string said = read_bytes(layout.top / "child-stderr");
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == 4) GTEST_SKIP() << "the child could not give up its capabilities: " << said;
      const bool written = code == 0 && read_bytes(layout.target(writer)) == writer.content;
      const bool listable = mode == 0777;
      const bool leftover_stays = stdfs::exists(folder / name);
      SCOPED_TRACE(std::string(listable ? "a folder anyone lists" : "a folder its owner may not list") +
                   (over_old ? ", over an old output" : ", no output before"));
      EXPECT_TRUE(written) << "exit " << code << ": " << said;
      EXPECT_EQ(leftover_stays, !listable);
      const bool row_sound = written && leftover_stays == !listable;
      ++rows;
      sound += row_sound ? 1 : 0;
      char line[300];
      std::snprintf(line, sizeof line, "mode %04o %-20s the write %-8s the leftover %-6s %s\n", static_cast<unsigned>(mode),
                    over_old ? "over an old output" : "no output before", written ? "done" : "REFUSED",
                    leftover_stays ? "stays" : "goes", row_sound ? "as the model says" : "WRONG");
      matrix += line;
    }
  }
  std::printf("writes without a record by the output folder's mode, unprivileged (%zu rows, %zu sound)\n%s", rows, sound,
              matrix.c_str());
}

}  // namespace
}  // namespace kestrine::revision::file_ops
