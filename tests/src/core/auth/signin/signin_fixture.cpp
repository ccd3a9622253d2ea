#include "tests/src/core/auth/signin/signin_fixture.h"

#include <openssl/evp.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vellumo::core::auth::signin::testing {

namespace fs = std::filesystem;

namespace {

std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::vector<std::string>* lines) : lines_(lines) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { lines_->emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::vector<std::string>* lines_;
};

}  // namespace

std::string make_jwt(const nlohmann::json& claims) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." + base64url("signature-bytes");
}

void SigninFixture::SetUp() {
  root_ = fs::temp_directory_path() / ("signin-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root_);
  std::vector<std::unique_ptr<platform::credential_store::CredentialBackend>> backends;
  backends.push_back(platform::credential_store::key_file_backend(root_ / "keys"));
  secret_store::SecretStoreOptions options;
  options.credentials = std::make_unique<platform::credential_store::CredentialStore>(
      std::move(backends), root_ / "data" / secret_store::kMarkerFileName, root_ / "data" / secret_store::kSnapshotFileName);
  options.identity_of_token = [](std::string_view token) -> std::optional<secret_store::SessionIdentity> {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // Test tokens carry their identity in a readable prefix "sub/session.".
    auto prefix = token.substr(0, dot);
    auto slash = prefix.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return secret_store::SessionIdentity{std::string(prefix.substr(0, slash)), std::string(prefix.substr(slash + 1))};
  };
  auto opened = secret_store::SecretStore::open(root_ / "data", std::move(options));
  ASSERT_TRUE(opened);
  store_ = std::shared_ptr<secret_store::SecretStore>(std::move(opened->first));
  state_ = std::make_shared<secret_store::SecretStoreState>(store_);
  service_.emplace(kTestApiKey);
  context_.client = utils::http_client::HttpClient::create(io_.get_executor());
  context_.settings.project_url = service_->base_url();
  context_.settings.api_key = kTestApiKey;
  context_.settings.reset_redirect_url = "https://app.example.test/auth/reset-password";
  context_.retry.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  context_.retry.jitter = [] { return std::chrono::milliseconds(0); };
  context_.listeners.session_changed = [this](const auto& previous, const auto& next) { changes_.emplace_back(previous, next); };
  context_.record_password_sign_in = [this](const std::string& email) { recorded_sign_ins_.push_back(email); };
  reports_.emplace();
  auto sink = std::make_shared<LineSink>(&log_lines_);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("signin-test", sink));
  spdlog::set_level(spdlog::level::info);
}

void SigninFixture::TearDown() {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("default"));
  reports_.reset();
  fs::remove_all(root_);
}

void SigninFixture::store_tokens(const std::string& session, const std::optional<std::string>& refresh) {
  std::vector<std::pair<std::string, std::string>> entries{{"session_token", session}};
  if (refresh) entries.emplace_back("refresh_token", *refresh);
  ASSERT_TRUE(store_->set_many(entries));
}

std::optional<std::string> SigninFixture::stored(std::string_view name) {
  auto value = store_->get_string(name);
  return value ? *value : std::nullopt;
}

void SigninFixture::expect_no_secret_in_logs(const std::vector<std::string>& secrets) {
  std::vector<std::string> texts = log_lines_;
  for (const auto& event : reports_->events()) {
    texts.push_back(event.message);
    for (const auto& [key, value] : event.extras) texts.push_back(value);
  }
  for (const auto& text : texts) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "secret in: " << text;
    }
  }
}

}  // namespace vellumo::core::auth::signin::testing
