// The notes of what replaced large files held (see fs.h): a short list under
// one lock, searched from the newest note.
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::fs {

namespace {

struct ReplacedContent {
  std::string root;
  std::string path;
  ContentStamp stamp;
  base::Address address;
};

struct ReplacedNotes {
  std::mutex lock;
  std::deque<ReplacedContent> notes;  // oldest first
};

ReplacedNotes& replaced_notes() {
  static ReplacedNotes notes;
  return notes;
}

}  // namespace

void note_replaced_content(const std::filesystem::path& root, std::string_view path, ContentStamp stamp,
                           const base::Address& address, std::uint64_t replaced_at) {
  if (stamp.modified == 0 || replaced_at <= stamp.modified || path.empty()) return;
  ReplacedContent note{root.native(), std::string(path), stamp, address};
  auto& shared = replaced_notes();
  std::lock_guard hold(shared.lock);
  std::erase_if(shared.notes, [&](const ReplacedContent& old) { return old.root == note.root && old.path == note.path; });
  if (shared.notes.size() >= MAX_REPLACED_CONTENT_NOTES) shared.notes.pop_front();
  shared.notes.push_back(std::move(note));
}

bool replaced_file_holds(const std::filesystem::path& root, std::string_view path, ContentStamp stamp,
                         const base::Address& address) {
  if (stamp.modified == 0) return false;
  const std::string& root_text = root.native();
  auto& shared = replaced_notes();
  std::lock_guard hold(shared.lock);
  return std::any_of(shared.notes.rbegin(), shared.notes.rend(), [&](const ReplacedContent& note) {
    return note.path == path && note.stamp == stamp && note.address == address && note.root == root_text;
  });
}

}  // namespace kestrine::revision::fs
