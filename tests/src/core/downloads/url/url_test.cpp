// The URL reader: what it makes of the usual and the odd forms, what it refuses, and that
// serialising and parsing again is stable.
#include "src/core/downloads/url/url.h"

#include <gtest/gtest.h>

namespace vellumo::core::downloads {
namespace {

TEST(Url, ParsesAndSerialisesTheUsualForms) {
  struct Case {
    std::string input, serialised, host;
  };
  // The second row shows several rules at once: the outer blanks and the newline go, port 80 is
  // dropped as the default for http, "." vanishes and ".." takes "b" with it, which leaves /a/c.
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
    // The assertion ends the test before *url is read, and the streamed url.error() is evaluated
    // only when parsing failed.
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

TEST(Url, ParseSerialiseParseIsStable) {
  const std::string inputs[] = {
      "http://u:@h/", "http://:p@h/", "https://a@b@h/p", "http://h/a%zz/../b?%%#%", "ftp://h:21/",
      "ws://H/./", "socks4://x:1/..", "http://h//a//", "http://h/\x7f\x80?\xff#\x01", "http://h:/",
  };
  for (const auto& input : inputs) {
    auto first = parse_url(input);
    // An input the parser refuses is passed over: these rows ask for stability of what was
    // accepted, not for acceptance itself.
    if (!first) continue;
    auto again = parse_url(serialize_url(*first));
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(*again, *first) << input << " -> " << serialize_url(*first);
  }
}

}  // namespace
}  // namespace vellumo::core::downloads
