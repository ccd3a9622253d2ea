#include "tests/src/core/plugins/support/plugin_fixtures.h"

#include <sodium.h>

#include <fstream>
#include <stdexcept>

#include "common/text/hex.h"
#include "src/core/plugins/install/plugin_signature.h"

namespace vellumo::tests::plugins {
namespace fs = std::filesystem;

TestPublisher::TestPublisher() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  public_key_hex = common::text::hex_encode(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  secret_key.assign(reinterpret_cast<char*>(sk), sizeof sk);
}

std::string TestPublisher::sign_hex(const std::string& bytes) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return common::text::hex_encode(std::string(reinterpret_cast<char*>(signature), sizeof signature));
}

std::string manifest_text(const std::string& id, const std::string& version, const std::string& extra) {
  std::string text = R"({"id":")" + id + R"(","name":"Test )" + id + R"(","version":")" + version +
                     R"(","description":"A test plugin","handler":"handler.py")";
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

void write_files(const fs::path& folder, const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  for (const auto& [name, content] : files) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << content;
  }
}

void sign_folder(const fs::path& folder, const TestPublisher& publisher, const std::vector<std::string>& names) {
  std::map<std::string, std::string> digests;
  for (const auto& name : names) {
    std::ifstream in(folder / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    digests[name] = core::plugins::sha256_hex(bytes);
  }
  std::string files;
  for (const auto& [name, digest] : digests) {
    if (!files.empty()) files += ",";
    files += "\"" + name + "\":\"" + digest + "\"";
  }
  const std::string signature = publisher.sign_hex(core::plugins::signed_file_list(digests));
  std::ofstream(folder / "plugin.sig.json", std::ios::binary)
      << R"({"files":{)" << files << R"(},"signature":")" << signature << R"("})";
}

void write_signed_plugin(const fs::path& folder, const TestPublisher& publisher, const std::string& id,
                         const std::string& version, const std::string& extra) {
  write_files(folder, {{"plugin.json", manifest_text(id, version, extra)}, {"handler.py", "def run(params):\n  return params\n"}});
  sign_folder(folder, publisher);
}

}  // namespace vellumo::tests::plugins
