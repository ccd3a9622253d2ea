#include "src/core/logging/url_redaction.h"

#include <string>

#include <gtest/gtest.h>

#include "common/digest/sha256.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::logging {
namespace {

std::string hashed(std::string_view value) { return "[hash:" + common::digest::sha256_hex(value, 6) + "]"; }

TEST(UrlRedaction, LeavesOutUserInfoAndHashesEveryQueryAndFragmentValue) {
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://host/a/b", "https://host/a/b"},
      {"https://host", "https://host"},
      {"https://alice:hunter2@host:8443/p", "https://host:8443/p"},
      {"http://user@host?x=1", "http://host?x=" + hashed("1")},
      {"https://a@b:c@host/p", "https://host/p"},  // the last "@" ends the user-info
      {"https://s3.example/f.bin?X-Amz-Signature=abc123&X-Amz-Expires=60",
       "https://s3.example/f.bin?X-Amz-Signature=" + hashed("abc123") + "&X-Amz-Expires=" + hashed("60")},
      {"https://h/p?token=t1&empty=&bare", "https://h/p?token=" + hashed("t1") + "&empty=&" + hashed("bare")},
      {"https://h/cb#access_token=tok&state=s", "https://h/cb#access_token=" + hashed("tok") + "&state=" + hashed("s")},
      {"https://h/p?a=1#f", "https://h/p?a=" + hashed("1") + "#" + hashed("f")},
      {"https://h/p?", "https://h/p?"},
      {"no scheme here", "no scheme here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_log(c.url), c.expected) << c.url;
    EXPECT_EQ(url_for_log(url_for_log(c.url)), c.expected) << "twice: " << c.url;  // a log line may pass twice
  }
}

TEST(UrlRedaction, FindsUrlsInsideFreeTextAndLeavesTheRestAlone) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Using proxy http://u:pw@10.0.0.1:3128 for URL https://h/f?sig=s1 now",
       "Using proxy http://10.0.0.1:3128 for URL https://h/f?sig=" + hashed("s1") + " now"},
      {"'https://h/?k=v' and \"wss://x:y@h/?a=b\"", "'https://h/?k=" + hashed("v") + "' and \"wss://h/?a=" + hashed("b") + "\""},
      {"(see <https://h/p?q=1>)", "(see <https://h/p?q=" + hashed("1") + ">)"},
      {"kestrines://alice:hunter2@store.example:443/repo", "kestrines://store.example:443/repo"},
      {"a :// b and 9://h?x=1", "a :// b and 9://h?x=1"},  // no scheme that begins with a letter
      {"end https://u:p@h", "end https://h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.text), c.expected) << c.text;
}

// The log and report redaction runs the URL pass first: a password in a URL's user-info is gone
// whole, not half taken for an e-mail address.
TEST(UrlRedaction, IsPartOfTheLogAndReportRedaction) {
  EXPECT_EQ(redact_text("GET https://bob:pw@example.com/x?token=abc failed"),
            "GET https://example.com/x?token=" + hashed("abc") + " failed");
  EXPECT_EQ(redact_secrets("proxy socks5://u:secret@proxy.example.org"), "proxy socks5://proxy.example.org");
}

}  // namespace
}  // namespace vellumo::core::logging
