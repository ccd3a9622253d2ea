// Test plugins: a publisher key pair, plugin folders written and signed with it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vellumo::tests::plugins {

// An Ed25519 key pair made for the test run.
struct TestPublisher {
  TestPublisher();
  std::string public_key_hex;  // 64 hexadecimal digits
  std::string secret_key;      // libsodium's 64-byte secret key
  // The signature of `bytes` as 128 hexadecimal digits.
  std::string sign_hex(const std::string& bytes) const;
};

// A manifest text with the id and version (and the extra members given as JSON text).
std::string manifest_text(const std::string& id, const std::string& version = "1.0.0", const std::string& extra = "");

// Writes `files` (name → content) into `folder` (created).
void write_files(const std::filesystem::path& folder, const std::map<std::string, std::string>& files);

// Writes "plugin.sig.json" into `folder` for the listed files as they are now.
void sign_folder(const std::filesystem::path& folder, const TestPublisher& publisher,
                 const std::vector<std::string>& names = {"plugin.json", "handler.py"});

// A complete signed plugin: manifest, handler, signature.
void write_signed_plugin(const std::filesystem::path& folder, const TestPublisher& publisher, const std::string& id,
                         const std::string& version = "1.0.0", const std::string& extra = "");

}  // namespace vellumo::tests::plugins
