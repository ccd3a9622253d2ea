// The notes of what replaced large files held (see fs.h): a short list under
// one lock, searched from the newest note.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::fs {

namespace {

struct ReplacedContent {
  std::string root;
  std::string path;
  ContentStamp stamp;
  base::Address address;
  std::uint64_t inode = 0;
};

struct ReplacedNotes {
  std::mutex lock;
  std::deque<ReplacedContent> notes;  // oldest first
};

ReplacedNotes& replaced_notes() {
  // Never destroyed: the workers of the library's runtime write files on through the exit.
  static ReplacedNotes& notes = *new ReplacedNotes;
  return notes;
}

}  // namespace

void note_replaced_content(const std::filesystem::path& root, std::string_view path, ContentStamp stamp,
                           const base::Address& address, std::uint64_t replaced_at, std::uint64_t inode) {
  if (stamp.modified == 0 || replaced_at <= stamp.modified || path.empty() || inode == 0) return;
  ReplacedContent note{root.native(), std::string(path), stamp, address, inode};
  auto& shared = replaced_notes();
  std::lock_guard hold(shared.lock);
  std::erase_if(shared.notes, [&](const ReplacedContent& old) { return old.root == note.root && old.path == note.path; });
  if (shared.notes.size() >= MAX_REPLACED_CONTENT_NOTES) shared.notes.pop_front();
  shared.notes.push_back(std::move(note));
}

bool replaced_file_holds(const std::filesystem::path& root, std::string_view path, ContentStamp stamp,
                         const base::Address& address) {
  if (stamp.modified == 0 || path.empty()) return false;
  const std::string& root_text = root.native();
  {
    auto& shared = replaced_notes();
    std::lock_guard hold(shared.lock);
    const bool noted = std::any_of(shared.notes.rbegin(), shared.notes.rend(), [&](const ReplacedContent& note) {
      return note.path == path && note.stamp == stamp && note.address == address && note.root == root_text;
    });
    if (!noted) return false;
  }
  // The file standing there now must be the one noted.
  const std::filesystem::path at = root / std::filesystem::path(std::string(path));
  auto standing = io::psync::symlink_metadata(at);
  if (!standing || !standing->is_file() || !standing->file_index) return false;
  const std::uint64_t inode = *standing->file_index;
  auto& shared = replaced_notes();
  std::lock_guard hold(shared.lock);
  return std::any_of(shared.notes.rbegin(), shared.notes.rend(), [&](const ReplacedContent& note) {
    return note.path == path && note.stamp == stamp && note.address == address && note.root == root_text &&
           note.inode == inode;
  });
}

}  // namespace kestrine::revision::fs
