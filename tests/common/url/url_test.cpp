// The URL reader: what it makes of the usual and the odd forms, what it refuses, and that
// serialising and parsing again is stable.
#include "common/url/url.h"

#include <gtest/gtest.h>

namespace vellumo::common::url {
namespace {

TEST(Url, ParsesAndSerialisesTheUsualForms) {
  struct Case {
    std::string input, serialised, host;
  };
  const Case cases[] = {
      {"https://Example.COM/models/m.gguf?x=1#top", "https://example.com/models/m.gguf?x=1#top", "example.com"},
      {"  http://h:80/a/./b/../c \n", "http://h/a/c", "h"},
      {"HTTP:\\\\h\\a\\b", "http://h/a/b", "h"},
      {"http://user:p%40ss@h:8080", "http://user:p%40ss@h:8080/", "h"},
      {"socks5://proxy.local:1080", "socks5://proxy.local:1080/", "proxy.local"},
      {"http://[::1]:8000/x y", "http://[::1]:8000/x%20y", "[::1]"},
      {"https://h/a/..", "https://h/", "h"},
      {"https://h/%2e%2E/b/", "https://h/b/", "h"},
      {"http://h/p?q=\"'", "http://h/p?q=%22%27", "h"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(serialize_url(*url), c.serialised) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrlWithAHost) {
  struct Case {
    std::string input, error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/models/m.gguf", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"socks5:proxy", "URL without a host"},
      {"http://h/" + std::string(kMaxUrlBytes, 'a'), "URL too long"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(Url, AProxyWithoutASchemeIsReadAsHttp) {
  struct Case {
    std::string input, read_as;
  };
  const Case cases[] = {
      {"corp:PW@10.0.0.5:3128", "http://corp:PW@10.0.0.5:3128"},
      {"localhost:3128", "http://localhost:3128"},
      {"10.0.0.5:3128", "http://10.0.0.5:3128"},
      {" proxy.local", "http://proxy.local"},
      // A text that names its scheme keeps it, written with or without slashes.
      {"http:corp:PW@127.0.0.1:9", "http:corp:PW@127.0.0.1:9"},
      {"HTTPS:\\p:1", "HTTPS:\\p:1"},
      {"SOCKS5://p:1080", "SOCKS5://p:1080"},
      {"socks5:p:1080", "socks5:p:1080"},
      {"kestrines://h:1", "kestrines://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_url_text(c.input), c.read_as) << c.input;
  auto read = parse_proxy_url("corp:PW@10.0.0.5:3128");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->password, "PW");
  EXPECT_EQ(read->host, "10.0.0.5");
  EXPECT_EQ(parse_proxy_url("socks5:p:1080").error(), "URL without a host");
}

TEST(Url, ParseSerialiseParseIsStable) {
  const std::string inputs[] = {
      "http://u:@h/", "http://:p@h/", "https://a@b@h/p", "http://h/a%zz/../b?%%#%", "ftp://h:21/",
      "ws://H/./", "socks4://x:1/..", "http://h//a//", "http://h/\x7f\x80?\xff#\x01", "http://h:/",
  };
  for (const auto& input : inputs) {
    auto first = parse_url(input);
    if (!first) continue;
    auto again = parse_url(serialize_url(*first));
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(*again, *first) << input << " -> " << serialize_url(*first);
  }
}

}  // namespace
}  // namespace vellumo::common::url
