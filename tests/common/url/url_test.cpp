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

// A proxy is read as a proxy: a text without a scheme is "http://" and the text; the user-info
// runs to the last "@" whatever it holds (a `DOMAIN\user` name's backslash included), and is
// handed on encoded; a scheme written without "://" is refused, never taken for a user or a host.
TEST(Url, AProxyIsReadAsAProxy) {
  struct Case {
    std::string input, serialised, username, password;
  };
  const Case cases[] = {
      {"corp:PW@10.0.0.5:3128", "http://corp:PW@10.0.0.5:3128/", "corp", "PW"},
      {"localhost:3128", "http://localhost:3128/", "", ""},
      {"10.0.0.5:3128", "http://10.0.0.5:3128/", "", ""},
      {" proxy.local", "http://proxy.local/", "", ""},
      // A text that names its scheme keeps it, written with or without slashes.
      {"http:corp:PW@127.0.0.1:9", "http://corp:PW@127.0.0.1:9/", "corp", "PW"},
      {"HTTPS:\\p:1", "https://p:1/", "", ""},
      {"SOCKS5://p:1080", "socks5://p:1080/", "", ""},
      // DOMAIN\user, with or without a scheme: the backslash belongs to the user name.
      {"http://CORP\\alice:PW@127.0.0.1:9", "http://CORP%5Calice:PW@127.0.0.1:9/", "CORP%5Calice", "PW"},
      {"CORP\\alice:PW@127.0.0.1:9", "http://CORP%5Calice:PW@127.0.0.1:9/", "CORP%5Calice", "PW"},
      // Every reserved byte of a password, up to the last "@".
      {"http://corp:p/a?s#s@w:o[r]d@10.0.0.5:3128", "http://corp:p%2Fa%3Fs%23s%40w%3Ao%5Br%5Dd@10.0.0.5:3128/", "corp",
       "p%2Fa%3Fs%23s%40w%3Ao%5Br%5Dd"},
      {"corp:pa%40ss!$&'()*+,;=@[::1]:3128", "http://corp:pa%40ss!$&'()*+,%3B%3D@[::1]:3128/", "corp",
       "pa%40ss!$&'()*+,%3B%3D"},
      {"http://h:3128/", "http://h:3128/", "", ""},
      {"http://u:p@h:3128/path?q#f", "http://u:p@h:3128/", "u", "p"},  // no path is part of a proxy
  };
  for (const auto& c : cases) {
    auto read = parse_proxy_url(c.input);
    ASSERT_TRUE(read) << c.input << ": " << read.error();
    EXPECT_EQ(serialize_url(*read), c.serialised) << c.input;
    EXPECT_EQ(read->username, c.username) << c.input;
    EXPECT_EQ(read->password, c.password) << c.input;
  }
  struct Refused {
    std::string input, error;
  };
  const Refused refused[] = {
      {"http//corp:PW@127.0.0.1:9", "scheme not followed by \"://\""},
      {"https//corp:PW@127.0.0.1:9", "scheme not followed by \"://\""},
      {"socks5//corp:PW@127.0.0.1:9", "scheme not followed by \"://\""},
      {"http;//corp:PW@127.0.0.1:9", "scheme not followed by \"://\""},
      {"socks5:p:1080", "URL without a host"},
      {"http://", "empty host"},
      {"http://u:p@h:pw", "invalid port number"},
  };
  for (const auto& c : refused) {
    auto read = parse_proxy_url(c.input);
    ASSERT_FALSE(read) << c.input << " read as " << serialize_url(*read);
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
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
