// What packfile bytes no entry lists read as: every sequence of up to three pieces (zeros, copies
// of listed content raw and zstd-compressed, payloads whose entries were lost, raw, zstd and
// beginning with zeros), with and without a put cut short behind them, against a model that
// says which of them may be given up (only where nothing of a lost payload is in them) and which
// must be named as lost.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrine/storage/compression_encode.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/unlisted_bytes.h"

namespace kestrine::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kGroup = 0x5a;

enum class Piece { zeros, copy, zstd_copy, lost, zstd_lost, lost_leading_zeros };
constexpr Piece kPieces[] = {Piece::zeros, Piece::copy, Piece::zstd_copy, Piece::lost, Piece::zstd_lost,
                             Piece::lost_leading_zeros};
const char* piece_name(Piece piece) {
  switch (piece) {
    case Piece::zeros: return "Z";
    case Piece::copy: return "C";
    case Piece::zstd_copy: return "Cz";
    case Piece::lost: return "L";
    case Piece::zstd_lost: return "Lz";
    case Piece::lost_leading_zeros: return "L0";
  }
  return "?";
}
bool is_lost(Piece piece) {
  return piece == Piece::lost || piece == Piece::zstd_lost || piece == Piece::lost_leading_zeros;
}

// Whether any prefix of `bytes` hashes into the group (the model's own look, byte by byte).
bool some_prefix_in_group(const Bytes& bytes) {
  for (std::size_t length = 1; length <= bytes.size(); ++length) {
    if (payload_hash(std::span(bytes.data(), length)).bytes[0] == kGroup) return true;
  }
  return false;
}

struct Stored {
  Bytes bytes;        // as the packfile holds them
  base::Hash hash;    // of the content
};

// Raw content of the group, its first byte not zero unless `leading_zeros` of them are asked for.
Stored raw_payload(std::mt19937_64& rng, std::size_t leading_zeros = 0) {
  for (;;) {
    Bytes bytes(40 + rng() % 120);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < leading_zeros; ++i) bytes[i] = 0;
    if (leading_zeros == 0 && bytes[0] == 0) continue;
    const base::Hash hash = payload_hash(bytes);
    if (hash.bytes[0] == kGroup) return Stored{std::move(bytes), hash};
  }
}

// Compressible content of the group, stored as a zstd frame.
Stored zstd_payload(std::mt19937_64& rng) {
  static const char* const words[] = {"mesh", "vertex", "uv", "modifier", "bevel", "subdivide"};
  for (;;) {
    std::string text;
    while (text.size() < 400) text += std::string(words[rng() % 6]) + " ";
    Bytes content(text.begin(), text.end());
    const base::Hash hash = payload_hash(content);
    if (hash.bytes[0] != kGroup) continue;
    const base::Fragment plain{0, static_cast<std::uint32_t>(content.size()), content.size()};
    auto compressed = compress_fragment(plain, content, ServerCompressionMode::Zstd);
    if (!compressed) continue;
    const auto span = compressed->payload.span();
    return Stored{Bytes(span.begin(), span.end()), hash};
  }
}

// The first bytes of a payload of the group, as a crash leaves a put cut short: no prefix of
// them reads as a payload of the group (the model's look), as no such prefix would be told
// from a payload whose entry was lost.
Bytes cut_short_put(std::mt19937_64& rng) {
  for (;;) {
    const Stored whole = raw_payload(rng);
    Bytes cut(whole.bytes.begin(), whole.bytes.begin() + 20 + rng() % 20);
    if (!some_prefix_in_group(cut)) return cut;
  }
}

struct Case {
  std::vector<Piece> pieces;
  bool tail = false;
};

std::vector<Case> every_case() {
  std::vector<Case> out;
  std::vector<std::vector<Piece>> sequences;
  for (Piece a : kPieces) {
    sequences.push_back({a});
    for (Piece b : kPieces) {
      sequences.push_back({a, b});
      for (Piece c : kPieces) sequences.push_back({a, b, c});
    }
  }
  for (const auto& sequence : sequences) {
    out.push_back(Case{sequence, false});
    out.push_back(Case{sequence, true});
  }
  return out;
}

std::string case_name(const Case& c) {
  std::string name;
  for (Piece piece : c.pieces) name += std::string(name.empty() ? "" : "+") + piece_name(piece);
  if (c.tail) name += "+cut";
  return name;
}

TEST(UnlistedBytes, OnlyBytesWithoutALostPayloadMayGo) {
  std::map<std::string, int> matrix;  // "what the model says -> kind read": count
  int failures = 0;
  std::uint64_t seed = 1;
  for (const Case& c : every_case()) {
    std::mt19937_64 rng(seed++);
    Bytes range;
    std::set<base::Hash> listed;
    std::vector<std::uint32_t> sizes = {7, 64, 1000};  // other entries' sizes
    for (Piece piece : c.pieces) {
      Stored stored;
      switch (piece) {
        case Piece::zeros: stored.bytes.assign(10 + rng() % 60, 0); break;
        case Piece::copy:
        case Piece::lost: stored = raw_payload(rng); break;
        case Piece::zstd_copy:
        case Piece::zstd_lost: stored = zstd_payload(rng); break;
        case Piece::lost_leading_zeros: stored = raw_payload(rng, 3); break;
      }
      if (piece == Piece::copy || piece == Piece::zstd_copy) {
        listed.insert(stored.hash);
        sizes.push_back(static_cast<std::uint32_t>(stored.bytes.size()));
      }
      range.insert(range.end(), stored.bytes.begin(), stored.bytes.end());
    }
    if (c.tail) {
      const Bytes cut = cut_short_put(rng);
      range.insert(range.end(), cut.begin(), cut.end());
    }
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

    const UnlistedReading read = read_unlisted_bytes(
        range, kGroup, [&](const base::Hash& hash) { return listed.contains(hash); }, sizes);

    // The model. A lost payload anywhere keeps the range, and is named as lost unless a cut
    // follows it (the rest then reads as payloads only in part) or it begins with zeros right
    // behind zeros (where it starts cannot be told). Without a lost payload the range goes:
    // released without a cut, cut short with one, unless the cut is right behind zeros (then
    // it is read from the zeros' start, where some prefix may read as a payload: kept).
    const bool any_lost = std::any_of(c.pieces.begin(), c.pieces.end(), is_lost);
    bool zeros_then_l0 = false;
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      zeros_then_l0 |= c.pieces[i - 1] == Piece::zeros && c.pieces[i] == Piece::lost_leading_zeros;
    }
    const bool cut_behind_zeros = c.tail && c.pieces.back() == Piece::zeros;
    std::string expected;
    bool right = false;
    if (any_lost && !c.tail && !zeros_then_l0) {
      expected = "lost";
      right = read.kind == UnlistedKind::lost;
    } else if (any_lost) {
      expected = "kept";
      right = !unlisted_may_go(read.kind);
    } else if (!c.tail) {
      expected = "released";
      right = read.kind == UnlistedKind::released;
    } else if (!cut_behind_zeros) {
      expected = "cut short";
      right = read.kind == UnlistedKind::cut_short;
    } else {
      expected = "not released";
      right = read.kind != UnlistedKind::released;
    }
    ++matrix[fmt::format("{} -> {}", expected, unlisted_kind_name(read.kind))];
    if (!right) {
      ++failures;
      ADD_FAILURE() << case_name(c) << ": read as " << unlisted_kind_name(read.kind) << ", the model says "
                    << expected;
    }
    if (read.kind == UnlistedKind::lost && read.lost) EXPECT_EQ(read.lost->bytes[0], kGroup) << case_name(c);
  }
  for (const auto& [cell, count] : matrix) std::cout << "  " << cell << ": " << count << "\n";
  EXPECT_EQ(failures, 0);
}

// What no reading can account for is kept: a range longer than any put writes that reads as
// nothing, and a reading that would cost more than it may.
TEST(UnlistedBytes, WhatCannotBeReadIsKept) {
  std::mt19937_64 rng(99);
  const auto nothing_listed = [](const base::Hash&) { return false; };
  struct Row {
    const char* name;
    Bytes bytes;
    std::uint64_t work_limit;
    UnlistedKind expected;
  };
  Bytes junk(base::FRAGMENT_SIZE_THRESHOLD + 10);
  for (auto& b : junk) b = static_cast<std::uint8_t>(rng() | 1);
  const Bytes zeros(3 * base::FRAGMENT_SIZE_THRESHOLD, 0);
  Bytes zeros_then_junk(5000, 0);
  zeros_then_junk.insert(zeros_then_junk.end(), junk.begin(), junk.begin() + 2000);
  std::vector<Row> rows;
  rows.push_back(Row{"long zeros", zeros, UNLISTED_WORK_LIMIT, UnlistedKind::released});
  rows.push_back(Row{"zeros then bytes, over the work limit", zeros_then_junk, 1, UnlistedKind::unaccounted});
  rows.push_back(Row{"empty", Bytes{}, UNLISTED_WORK_LIMIT, UnlistedKind::released});
  for (const Row& row : rows) {
    const UnlistedReading read = read_unlisted_bytes(row.bytes, kGroup, nothing_listed, {}, row.work_limit);
    EXPECT_EQ(read.kind, row.expected) << row.name << ": " << unlisted_kind_name(read.kind);
  }
  // Longer than one payload: kept, whatever it reads as.
  const UnlistedReading read = read_unlisted_bytes(junk, kGroup, nothing_listed, {}, 1ull << 40);
  EXPECT_FALSE(unlisted_may_go(read.kind)) << unlisted_kind_name(read.kind);
}

}  // namespace
}  // namespace kestrine::storage
