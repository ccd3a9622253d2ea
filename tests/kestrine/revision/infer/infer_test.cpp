#include "kestrine/revision/infer/infer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrine/base/runtime/runtime.h"

namespace kestrine::revision::infer {
namespace {

using namespace std::string_literals;

TEST(Infer, TextContent) {
  struct Case {
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {"", false},
      {"abc", true},
      {"caf\xC3\xA9\n", true},
      {"abc\xC3", true},                    // a two-byte character cut after its first byte
      {"abc\xE2\x82", true},                // a three-byte character cut after two
      {"abc\xC3" "def", false},            // broken inside the content
      {"abc\xFF\xFF\xFF", false},          // three bad bytes at the end are too many
      {"\x9E\x2A\x83\xC1rest"s, false},    // package tag
      {"\xC1\x83\x2A\x9Erest"s, false},    // package tag, other byte order
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, false},
      {"BLENDER-v300REND"s, false},
      {"\x28\xB5\x2F\xFDtext"s, false},    // zstd frame
      {"\x1F\x8Btext"s, false},            // gzip member
      {"%PDF-1.7\n", false},               // a document format, though its head is ASCII
      {"<!DOCTYPE html>\n<html><body>hi</body></html>\n", true},
      {"  <html lang=\"en\">\n", true},
      {"<?xml version=\"1.0\"?>\n<a/>\n", true},
      {"#!/bin/sh\necho hi\n", true},
      {"RIFFabcdWAVEfmt ", false},
      {"RIFF and more, plain words", true},
      {"a\0b"s, true},                     // NUL is UTF-8; no signature claims it
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_content(as_bytes(c.bytes)), c.text) << c.bytes;
}

// Text in full looks at every byte: each case is tested alone and behind
// plain ASCII of every length around the sniff window's end, where only its
// bytes count (valid UTF-8 to the last byte, no NUL), not a signature.
TEST(Infer, TextInFullLooksAtEveryByte) {
  struct Case {
    std::string bytes;
    bool alone;   // text in full on its own
    bool behind;  // text in full behind plain text
  };
  const Case cases[] = {
      {"", true, true},
      {"abc\n", true, true},
      {"caf\xC3\xA9 \xF0\x9F\x99\x82\n", true, true},
      {"abc\xC3", false, false},            // a character cut at the end is no text in full
      {"caf\xE9\n", false, false},          // Latin-1
      {"a\0b"s, false, false},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, false, false},
      {"\x9E\x2A\x83\xC1rest"s, false, false},
      {"%PDF-1.7\n", false, true},          // a signature counts at the start only
      {"#!/bin/sh\necho hi\n", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_text_in_full(as_bytes(c.bytes)), c.alone) << c.bytes;
    for (std::size_t lead = kSniffWindow - 16; lead <= kSniffWindow + 8; ++lead) {
      const std::string content = std::string(lead, 'a') + c.bytes;
      EXPECT_EQ(is_text_in_full(as_bytes(content)), c.behind) << lead << " then " << c.bytes;
    }
  }
}

TEST(Infer, PackageTagNeedsFourBytes) {
  EXPECT_FALSE(has_package_tag(as_bytes("\x9E\x2A\x83")));
  EXPECT_TRUE(has_package_tag(as_bytes("\x9E\x2A\x83\xC1")));
  EXPECT_TRUE(has_package_tag(as_bytes("\xC1\x83\x2A\x9E")));
  EXPECT_FALSE(has_package_tag(as_bytes("\xC1\x83\x2A\x9F")));
}

TEST(Infer, OnlyThreeTextTypes) {
  EXPECT_EQ(sniff_content_type(as_bytes("<html>")), "text/html");
  EXPECT_EQ(sniff_content_type(as_bytes("#!/usr/bin/env bash\n")), "text/x-shellscript");
  EXPECT_EQ(sniff_content_type(as_bytes("<?xml ")), "text/xml");
  EXPECT_EQ(sniff_content_type(as_bytes("BLENDER")), "application/x-blender");
  EXPECT_EQ(sniff_content_type(as_bytes("plain words\n")), std::nullopt);
}

TEST(Infer, TextFileLooksAtTheSniffWindowOnly) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/infer-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::filesystem::path root = folder;
  auto run = [](std::filesystem::path path) {
    return base::worker_runtime_handle().block_on(is_text_file(std::move(path)));
  };
  // Bad bytes past the window do not count.
  std::ofstream(root / "long.txt", std::ios::binary) << std::string(kSniffWindow, 'a') << "\xFF\xFF\xFF\xFF";
  std::ofstream(root / "scene.blend", std::ios::binary) << "BLENDER-v300";
  auto text = run(root / "long.txt");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(*text);
  auto scene = run(root / "scene.blend");
  ASSERT_TRUE(scene.has_value());
  EXPECT_FALSE(*scene);
  EXPECT_FALSE(run(root / "missing").has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestrine::revision::infer
