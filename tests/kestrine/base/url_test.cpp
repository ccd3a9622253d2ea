/*
 * Checks the URL reader at three levels: parse_url with its parts and serialised text,
 * url_host_or_text, which gives the host or else the whole text, and remote_domain, which turns a
 * failure into an empty string. Expected values are exact, because the reader normalises as it
 * parses. Much depends on the scheme: https gets the web's special rules, while kestrine,
 * kestrines and grpc keep the host's case, an explicit port and an empty path.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrine/base/url.h"

namespace kestrine::base {
namespace {

TEST(UrlHostOrText, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // For https the host is percent-decoded, then lowered: ex%41mple becomes exAmple, then example.
  // IPv4 parts may be hex or octal, and the last one fills the bytes left over, so 0x7f.1 and
  // 2130706433 (0x7F000001) are both 127.0.0.1. In IPv6 the longest run of zeros becomes the
  // double colon, and the first one on a tie. In host:1234/repo the word before the colon is read
  // as a scheme, so there is no host.
  const Case cases[] = {
      // A host when there is one.
      {"kestrines://example.com:4433/repo", "example.com"},
      {"grpcs://api.example.com/", "api.example.com"},
      {"https://Example.COM/path", "example.com"},
      {"HTTPS://example.com", "example.com"},
      {"https://user:pw@example.com:8443/", "example.com"},
      {"https://ex%41mple.com/", "example.com"},
      {"https:\\\\example.com\\a", "example.com"},
      {"https:example.com", "example.com"},
      {"  https://example.com/ \n", "example.com"},
      {"https://exa\tmple.com/", "example.com"},
      // Other schemes keep the host's case.
      {"kestrines://Example.com/repo", "Example.com"},
      // Addresses.
      {"https://127.0.0.1/", "127.0.0.1"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://0177.0.0.1/", "127.0.0.1"},
      {"https://[::1]:443/", "[::1]"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"kestrine://[1:0:0:2:0:0:0:3]/x", "[1:0:0:2::3]"},
      {"kestrine://[1:0:0:2:0:0:3:4]/x", "[1::2:0:0:3:4]"},
      {"kestrine://10.0.0.1:7000/x", "10.0.0.1"},
      // No host: the whole serialised URL.
      {"data:text/plain,hello", "data:text/plain,hello"},
      {"data:text/plain,hello world", "data:text/plain,hello%20world"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"host:1234/repo", "host:1234/repo"},
      {"foo:/a/./b/../c", "foo:/a/c"},
      {"kestrines:///repo", "kestrines:///repo"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"file://localhost/tmp", "file:///tmp"},
      {"DATA:x", "data:x"},
  };
  for (const auto& c : cases) {
    auto result = url_host_or_text(c.input);
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().to_string();
    EXPECT_EQ(*result, c.expected) << c.input;
  }
}

TEST(UrlHostOrText, ParserErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Text without a valid scheme counts as relative: 1host fails because a scheme cannot start with
  // a digit. A %20 in a host gives the same error as a plain space, since decoding comes before
  // the check. 65536 is the first port past the range, and the last row is over the limit by the 8
  // bytes of its scheme and slashes.
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"example.com/repo", "relative URL without a base"},
      {"1host:80/repo", "relative URL without a base"},
      {"https://", "empty host"},
      {"https:///", "empty host"},
      {"https://:443/", "empty host"},
      {"kestrines://:4433/repo", "empty host"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%20mple.com/", "invalid domain character"},
      {"kestrines://a<b/", "invalid domain character"},
      {"https://bücher.example/", "invalid international domain name"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://example.com:65536/", "invalid port number"},
      {"https://example.com:8o/", "invalid port number"},
      {"kestrines://example.com:-1/", "invalid port number"},
      {std::string("https://") + std::string(MAX_URL_BYTES, 'a'), "URL is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto result = url_host_or_text(c.input);
    ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
    EXPECT_EQ(result.error().to_string(), c.error) << c.input;
  }
}

TEST(RemoteDomain, HostOrEmptyOnError) {
  EXPECT_EQ(remote_domain("kestrines://example.com:4433/repo"), "example.com");
  EXPECT_EQ(remote_domain("not a url"), "");
  EXPECT_EQ(remote_domain(""), "");
  EXPECT_EQ(remote_domain("https://example.com:99999/"), "");
  // A result that is not empty need not be a host: a URL without one comes back whole.
  EXPECT_EQ(remote_domain("data:,x"), "data:,x");
}

TEST(ParseUrl, PartsOfARemote) {
  auto url = parse_url("KESTRINES://Store.example:4433/team/repo?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->as_string(), "kestrines://Store.example:4433/team/repo?x=1#top");
  EXPECT_EQ(url->scheme(), "kestrines");
  EXPECT_EQ(url->host(), "Store.example");
  EXPECT_EQ(url->port(), 4433);
  EXPECT_EQ(url->path(), "/team/repo");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_FALSE(url->is_special());
}

TEST(ParseUrl, SpecialSchemesDropTheirDefaultPortAndGiveAPath) {
  auto url = parse_url("https://example.com:443");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->as_string(), "https://example.com/");
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->port_or_known_default(), 443);
  EXPECT_EQ(url->path(), "/");
  EXPECT_EQ(url->query(), std::nullopt);

  // grpc is not special here: 080 loses its leading zero but port 80 stays in the text, and no
  // slash is added for the path.
  auto other = parse_url("grpc://h:080");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->as_string(), "grpc://h:80");
  EXPECT_EQ(other->port(), 80);
  EXPECT_EQ(other->path(), "");
}

TEST(ParseUrl, EncodesWhatAUrlCannotHold) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"https://h/a b/\"c\"?q=<'x'>#f g", "https://h/a%20b/%22c%22?q=%3C%27x%27%3E#f%20g"},
      {"kestrine://h/a%zz/%41?'", "kestrine://h/a%25zz/%41?'"},
      {"https://h/%2e/x/%2E%2e/y/.", "https://h/y/"},
      {"https://u%20v:p@ss@h/", "https://u%20v:p%40ss@h/"},
      {"foo:/.//x", "foo:/.//x"},
      {"https://h/\xC3\xA9", "https://h/%C3%A9"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().to_string();
    EXPECT_EQ(url->as_string(), c.expected) << c.input;
    // Reading the serialised text again gives the same text.
    auto again = parse_url(url->as_string());
    ASSERT_TRUE(again.has_value()) << c.expected;
    EXPECT_EQ(again->as_string(), url->as_string());
  }
}

}  // namespace
}  // namespace kestrine::base
