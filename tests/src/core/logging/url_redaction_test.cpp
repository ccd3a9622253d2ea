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
      {"http://user@host?x=1", "http://host/?x=" + hashed("1")},  // as read: the root path is there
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

// A URL is written as our reader reads it, whatever the slashes after its scheme; what the reader
// refuses keeps nothing before its last "@" and no value after its "?" or "#".
TEST(UrlRedaction, HidesTheSecretsOfEveryFormTheReaderTakesOrRefuses) {
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      // Read with any number of slashes (or backslashes) after a special scheme.
      {"http:alice:PW@host/m.bin?token=T", "http://host/m.bin?token=" + hashed("T")},
      {"https:/alice:PW@host/p", "https://host/p"},
      {"https:///alice:PW@host/p#access_token=F", "https://host/p#access_token=" + hashed("F")},
      {R"(HTTP:\\alice:PW@Host\p?x=1)", "http://host/p?x=" + hashed("1")},
      {"ftp:corp:PW@127.0.0.1:9", "ftp://127.0.0.1:9"},
      // JSON's escaped slashes.
      {R"(https:\/\/cdn.example\/f.bin?X-Amz-Signature=S)", "https://cdn.example//f.bin?X-Amz-Signature=" + hashed("S")},
      // A password holding "/", "#" or "?" ends the authority early: the reader refuses the rest.
      {"http://carol:pa/ss@host/", "http://host/"},
      // A "?" or "#" before the last "@" may as well open a query or fragment whose value holds
      // the "@": what follows the "@" is taken for values.
      {"http://carol:pa#ss@host/", "http://" + hashed("host/")},
      {"http://corp:PA/SS@10.0.0.5:3128", "http://10.0.0.5:3128"},
      {"http://carol:pa?ss@host/p?x=1", "http://host/p?x=" + hashed("1")},
      {"https://h:bad/p?email=a@b.c&sig=S", "https://" + hashed("b.c") + "&sig=" + hashed("S")},
      {"https://h:bad/p?sig=S#f", "https://h:bad/p?sig=" + hashed("S") + "#" + hashed("f")},
      // No scheme the reader knows: everything up to the last "@" goes too.
      {"corp:PW@10.0.0.5:3128", "10.0.0.5:3128"},
      {"kestrines:alice:PW@store/x", "store/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_log(c.url), c.expected) << c.url;
    EXPECT_EQ(url_for_log(url_for_log(c.url)), c.expected) << "twice: " << c.url;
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
      // A special scheme needs no slashes; another scheme's colon alone begins no URL.
      {"Downloading from original URL: http:alice:PW@host/m.bin?token=T",
       "Downloading from original URL: http://host/m.bin?token=" + hashed("T")},
      {"Using proxy http:corp:PW@127.0.0.1:9 for URL Https:/h/f?sig=s1",
       "Using proxy http://127.0.0.1:9 for URL https://h/f?sig=" + hashed("s1")},
      {"key:value, xhttp:u@h, mailto:a@b.example", "key:value, xhttp:u@h, mailto:a@b.example"},
      // An error page in JSON: escaped slashes, and an escaped quote that ends the URL.
      {R"({"retry":"https:\/\/cdn.example\/f?X-Amz-Signature=S1","note":"see \"http://h/?k=v\" now"})",
       R"({"retry":"https://cdn.example//f?X-Amz-Signature=)" + hashed("S1") + R"(","note":"see \"http://h/?k=)" +
           hashed("v") + R"(\" now"})"},
      {"Invalid proxy URL 'http://corp:PA/SS@10.0.0.5:3128': invalid port number",
       "Invalid proxy URL 'http://10.0.0.5:3128': invalid port number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_urls(c.text), c.expected) << c.text;
    // The log sink copies only the lines in which the cheap test finds a URL: it finds every one
    // that the redaction changes (each row here has something to hide or no URL at all).
    EXPECT_EQ(holds_url(c.text), redact_urls(c.text) != c.text) << c.text;
  }
}

// The log and report redaction runs the URL pass first: a password in a URL's user-info is gone
// whole, not half taken for an e-mail address.
TEST(UrlRedaction, IsPartOfTheLogAndReportRedaction) {
  EXPECT_EQ(redact_text("GET https://bob:pw@example.com/x?token=abc failed"),
            "GET https://example.com/x?token=" + hashed("abc") + " failed");
  EXPECT_EQ(redact_secrets("proxy socks5://u:secret@proxy.example.org"), "proxy socks5://proxy.example.org");
  // Without slashes the URL pass still takes the user-info whole, before the e-mail pattern sees it.
  EXPECT_EQ(redact_text("GET http:bob:pw@example.com/x failed"), "GET http://example.com/x failed");
}

}  // namespace
}  // namespace vellumo::core::logging
