// The text merge benchmark's own side:
//   kestrine_text_merge_probe texts <dir> <bytes> <edits> <overlaps>
//       writes base.txt, ours.txt and theirs.txt: a base of about <bytes> bytes
//       and two sides with <edits> changed lines each, spread over the whole
//       text; <overlaps> of each side's edits land on a line the other side
//       changed too (every other one the same way, the rest differently)
//   kestrine_text_merge_probe merge <base> <ours> <theirs> <out>
//       the three-way line merge (diff3 form) of the three files into <out>;
//       exit status 1 when it leaves conflicts, as a merge tool's
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrine/text/text.h"

namespace {

namespace stdfs = std::filesystem;

std::string read_file(const stdfs::path& path) {
  // One sized read, as the library's whole-file read does.
  std::ifstream in(path, std::ios::binary);
  std::string bytes(in ? stdfs::file_size(path) : 0, '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// Changed lines keep two unchanged lines between any two slots, so that only
// the overlapping slots meet.
int write_texts(const stdfs::path& folder, std::uint64_t bytes, std::uint64_t edits, std::uint64_t overlaps) {
  std::mt19937_64 random(40110);
  std::vector<std::string> base;
  std::uint64_t size = 0;
  while (size < bytes) {
    std::string line = "line " + std::to_string(base.size()) + ":";
    const std::uint64_t words = 4 + random() % 10;
    for (std::uint64_t w = 0; w < words; ++w) line += " w" + std::to_string(random() % 100000);
    line += '\n';
    size += line.size();
    base.push_back(std::move(line));
  }
  overlaps = std::min(overlaps, edits);
  // Each overlap takes one slot for both sides; the others one slot per side.
  const std::uint64_t slots = 2 * edits - overlaps;
  const std::uint64_t spacing = base.size() / std::max<std::uint64_t>(slots, 1);
  if (spacing < 3) throw std::runtime_error("too many edits for the text");
  std::vector<std::string> ours = base;
  std::vector<std::string> theirs = base;
  const std::uint64_t every = overlaps == 0 ? 0 : slots / overlaps;
  std::uint64_t overlapped = 0, alone = 0;
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    const std::uint64_t at = slot * spacing + random() % (spacing - 2);
    if (every != 0 && slot % every == 0 && overlapped < overlaps) {
      ours[at] = "both edit " + std::to_string(slot) + "\n";
      theirs[at] = overlapped % 2 == 0 ? ours[at] : "theirs edit " + std::to_string(slot) + "\n";
      ++overlapped;
      continue;
    }
    const bool mine = alone++ % 2 == 0;
    std::vector<std::string>& side = mine ? ours : theirs;
    side[at] = (mine ? "ours edit " : "theirs edit ") + std::to_string(slot) + "\n";
  }
  stdfs::create_directories(folder);
  write_file(folder / "base.txt", join_lines(base));
  write_file(folder / "ours.txt", join_lines(ours));
  write_file(folder / "theirs.txt", join_lines(theirs));
  return 0;
}

int merge_texts(const stdfs::path& base, const stdfs::path& ours, const stdfs::path& theirs, const stdfs::path& out) {
  const std::string base_text = read_file(base);
  const std::string our_text = read_file(ours);
  const std::string their_text = read_file(theirs);
  const kestrine::text::MergeResult merged = kestrine::text::merge_with_labels(base_text, our_text, their_text);
  write_file(out, merged.text);
  return merged.conflicts ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "texts") {
    return write_texts(args[1], std::stoull(args[2]), std::stoull(args[3]), std::stoull(args[4]));
  }
  if (args.size() >= 5 && args[0] == "merge") return merge_texts(args[1], args[2], args[3], args[4]);
  std::fprintf(stderr,
               "usage: kestrine_text_merge_probe texts <dir> <bytes> <edits> <overlaps> | "
               "merge <base> <ours> <theirs> <out>\n");
  return 2;
} catch (const std::exception& error) {
  std::fprintf(stderr, "kestrine_text_merge_probe: %s\n", error.what());
  return 1;
}
