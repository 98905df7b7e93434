#include "common/whatwg_url.h"

#include <gtest/gtest.h>

namespace zanthore {
namespace {

// Expected serialisations as a conforming parser (Node's URL) gives them.
TEST(WhatwgUrl, SerialisesAsTheStandardSays) {
  struct Case {
    std::string input;
    std::string href;
    std::string without_query;
  };
  const Case cases[] = {
      {"mqtt://h", "mqtt://h", "mqtt://h"},
      {"SSL://h", "ssl://h", "ssl://h"},
      {"ws://h", "ws://h/", "ws://h/"},
      {"mqtt://[::1]", "mqtt://[::1]", "mqtt://[::1]"},
      {"mqtt://user:pw@h/x?y#z", "mqtt://user:pw@h/x?y#z", "mqtt://user:pw@h/x"},
      {"h:1883", "h:1883", "h:1883"},
      {"mqtt://h///", "mqtt://h///", "mqtt://h///"},
      {"http://h:80/", "http://h/", "http://h/"},
      {"https://H.Example.COM:443/a/../b/./c?q=1#f", "https://h.example.com/b/c?q=1#f", "https://h.example.com/b/c"},
      {"ftp://h:21/x", "ftp://h/x", "ftp://h/x"},
      {"  \tmqtt://h:1883 \n", "mqtt://h:1883", "mqtt://h:1883"},
      {"mqtt://H", "mqtt://H", "mqtt://H"},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://%30/", "http://0.0.0.0/", "http://0.0.0.0/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/p", "http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/", "http://[::102:304]/"},
      {"http://h:/x", "http://h/x", "http://h/x"},
      {"mqtt://h:/x", "mqtt://h/x", "mqtt://h/x"},
      {"mqtt://a%20b/", "mqtt://a%20b/", "mqtt://a%20b/"},
      {"non-special://%5B/", "non-special://%5B/", "non-special://%5B/"},
      {"http://ex%41mple.com/", "http://example.com/", "http://example.com/"},
      {"http://\xC3\x84\xC3\x96.de/x", "http://xn--4ca0b.de/x", "http://xn--4ca0b.de/x"},
      {"http://\xE2\x98\x83.com/", "http://xn--n3h.com/", "http://xn--n3h.com/"},
      {"http://xn--n3h.com/", "http://xn--n3h.com/", "http://xn--n3h.com/"},
      {"http://h.example.com./", "http://h.example.com./", "http://h.example.com./"},
      {"http://a..b/", "http://a..b/", "http://a..b/"},
      {"http://-x-.com/", "http://-x-.com/", "http://-x-.com/"},
      {"file:///C:/a/../..", "file:///C:/", "file:///C:/"},
      {"file://localhost/etc/x", "file:///etc/x", "file:///etc/x"},
      {"mailto:me@x?subject=a b", "mailto:me@x?subject=a%20b", "mailto:me@x"},
      {"javascript:alert(1)", "javascript:alert(1)", "javascript:alert(1)"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "http://h/a/b"},
      {"http:/h/p", "http://h/p", "http://h/p"},
      {"http:h/p", "http://h/p", "http://h/p"},
      {"foo:/a/./b/../c", "foo:/a/c", "foo:/a/c"},
      {"foo://h/a/%2e%2E/b", "foo://h/b", "foo://h/b"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", "http://h/a%20b"},
      {"http://h/?a'b", "http://h/?a%27b", "http://h/"},
      {"foo://h/?a'b", "foo://h/?a'b", "foo://h/"},
      {"http://h/a^b{c}`d", "http://h/a^b%7Bc%7D%60d", "http://h/a^b%7Bc%7D%60d"},
      {"http://h:0/", "http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/", "http://h:65535/"},
      {"http://h:00080/", "http://h/", "http://h/"},
      {"HTTPS://h:443", "https://h/", "https://h/"},
      {"wss://h:443/x?token=1", "wss://h/x?token=1", "wss://h/x"},
      {"mqtt://h#frag", "mqtt://h#frag", "mqtt://h"},
      {"https://bucket.s3.example.com/vrex/a.mp4?X-Amz-Signature=abc&X-Amz-Expires=60#frag",
       "https://bucket.s3.example.com/vrex/a.mp4?X-Amz-Signature=abc&X-Amz-Expires=60#frag",
       "https://bucket.s3.example.com/vrex/a.mp4"},
  };
  for (const auto& c : cases) {
    const Result<WhatwgUrl> url = parse_whatwg_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->href_without_query(), c.without_query) << c.input;
  }
}

TEST(WhatwgUrl, RefusesWhatTheStandardRefusesWithTheParsersMessage) {
  struct Case {
    std::string input;
    std::string_view message;
  };
  const Case cases[] = {
      {"", kUrlRelativeWithoutBase},
      {"rel/path", kUrlRelativeWithoutBase},
      {"//h/p", kUrlRelativeWithoutBase},
      {"1http://h/", kUrlRelativeWithoutBase},
      {"mqtt://h:99999", kUrlInvalidPort},
      {"http://h:65536/", kUrlInvalidPort},
      {"http://h:8a/", kUrlInvalidPort},
      {"http://[::1]:99999/", kUrlInvalidPort},
      {"http://h:99999999999999999999999/", kUrlInvalidPort},
      {"http://user@/", kUrlEmptyHost},
      {"http://", kUrlEmptyHost},
      {"http://[::1/", kUrlInvalidIpv6},
      {"http://[g::1]/", kUrlInvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", kUrlInvalidIpv6},
      {"http://[::1::2]/", kUrlInvalidIpv6},
      {"http://a b/", kUrlInvalidDomainCharacter},
      {"mqtt://a b/", kUrlInvalidDomainCharacter},
      {"http://exa%mple/", kUrlInvalidDomainCharacter},
      {std::string("sc://\0/", 7), kUrlInvalidDomainCharacter},
      {"http://256.0.0.1/", kUrlInvalidIpv4},
      {"http://1.2.3.4.5/", kUrlInvalidIpv4},
      {"http://1.2.3.09/", kUrlInvalidIpv4},
      {"http://foo.09/", kUrlInvalidIpv4},
      {"http://foo.0x/", kUrlInvalidIpv4},
      {"http://4294967296/", kUrlInvalidIpv4},
      {"http://\xC2\xAD/", kUrlInvalidDomain},  // a soft hyphen maps to nothing
      {"http://%FF/", kUrlInvalidDomain},
  };
  for (const auto& c : cases) {
    const Result<WhatwgUrl> url = parse_whatwg_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.message) << c.input;
  }
}

TEST(WhatwgUrl, KeepsTheComponentsApart) {
  const Result<WhatwgUrl> url = parse_whatwg_url("MQTTS://us%65r:p@ss@Broker.Example:8884/a/b?q=1#top");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "mqtts");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "Broker.Example");  // the host of a non-special scheme is opaque
  EXPECT_EQ(url->port, 8884);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "top");

  const Result<WhatwgUrl> no_host = parse_whatwg_url("h:1883");
  ASSERT_TRUE(no_host.ok());
  EXPECT_FALSE(no_host->host.has_value());
  EXPECT_TRUE(no_host->opaque_path);

  EXPECT_EQ(default_port_of_scheme("wss"), 443);
  EXPECT_EQ(default_port_of_scheme("ftp"), 21);
  EXPECT_FALSE(default_port_of_scheme("mqtt").has_value());
}

TEST(WhatwgUrl, InvalidUtf8AndControlBytesNeverBreakTheParser) {
  const std::string inputs[] = {"http://h/\xFF\xFE?\x80#\xC3",
                                "http://h/\x01\x7F",
                                "foo:\xE2\x98",
                                "http://[\xFF]/",
                                std::string(100000, '/'),
                                "http://" + std::string(100000, 'a') + "/"};
  for (const auto& input : inputs) {
    const Result<WhatwgUrl> url = parse_whatwg_url(input);
    if (url.ok()) {
      EXPECT_TRUE(parse_whatwg_url(url->href()).ok()) << url->href();
    }
  }
  const Result<WhatwgUrl> encoded = parse_whatwg_url("http://h/\xFF?\x01");
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded->href(), "http://h/%EF%BF%BD?");  // the trailing control byte is stripped
}

// A password in a server's address never reaches a log: the user information goes, the rest of
// the text stays as it was written.
TEST(WhatwgUrl, UserInformationIsRedactedForTheLog) {
  struct Case {
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"mqtt://user:hunter2@broker:1883", "mqtt://broker:1883"},
      {"mqtts://user:hunter2@broker", "mqtts://broker"},
      {"https://user:hun@ter2@api.example.com/base/", "https://api.example.com/base/"},  // the last '@' ends it
      {"http://:hunter2@h/path@x?q=a@b#f@g", "http://h/path@x?q=a@b#f@g"},
      {"mqtt://user:hun%2Fter2@h", "mqtt://h"},
      {"  mqtt://user:hunter2@h", "  mqtt://h"},
      {"mqtt://user:hun\\ter2@h", "mqtt://h"},  // no authority end for this scheme
      {"HTTP:user:hunter2@h/x", "HTTP:h/x"},       // a special scheme without slashes
      {"mq\ttt://user:hunter2@h", "mqtt://h"},     // the parser drops the tab: written anew
      // Text the parser refuses loses everything up to its last '@'.
      {"mqtt://user:hun/ter2@h:99999", "mqtt://h:99999"},
      {"user:hunter2@host", "user:host"},
      // Nothing to redact: unchanged, however it is written.
      {"mqtt://127.0.0.1:1883", "mqtt://127.0.0.1:1883"},
      {"https://store.example.com/bucket/a@b.mp4", "https://store.example.com/bucket/a@b.mp4"},
      {"HTTP://Example.COM", "HTTP://Example.COM"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_url_user_info(c.input), c.shown) << c.input;
    EXPECT_EQ(redact_url_user_info(c.input).find("hunter2"), std::string::npos) << c.input;
  }
}

}  // namespace
}  // namespace zanthore
