// URL parsing as browsers do it: serialisation, hosts of every kind, origins
// and the inputs that are not URLs at all.
#include <string>

#include <gtest/gtest.h>

#include "net/url.hpp"

namespace url = lumenarch::net::url;

namespace {

struct Href {
  // Becomes the last part of the gtest name, so it must be unique within the suite and hold only
  // characters gtest accepts there, which rules out spaces and dashes.
  std::string name;
  std::string input;
  std::string href;  // empty: the input is not an absolute URL
};
void PrintTo(const Href& c, std::ostream* os) { *os << c.name; }

class UrlHref : public ::testing::TestWithParam<Href> {};

TEST_P(UrlHref, Serialises) {
  auto u = url::parse(GetParam().input);
  // One table serves both outcomes, so a row with an empty href asserts that parsing fails.
  if (GetParam().href.empty()) {
    // The message after << is evaluated only when the expectation fails, that is, when u does hold
    // a URL; reading it there is valid.
    EXPECT_FALSE(u.has_value()) << u->href();
  } else {
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), GetParam().href);
  }
}

// IPv4 hosts may be written as one number or with fewer parts: 2130706433 is 127 * 2^24 + 1, and
// in 0x7f.1 the last part fills the three remaining bytes. A last label that looks numeric commits
// the host to IPv4, so foo.09 fails instead of becoming a domain. For IPv6 the longest run of
// zeros is shortened, hence three zeros and not the earlier two. In the dot segments, .. removes b
// and its encoded form %2e%2E removes c, leaving /a/d.
INSTANTIATE_TEST_SUITE_P(Forms, UrlHref, ::testing::Values(
    Href{"PlainHttp", "http://example.com", "http://example.com/"},
    Href{"SchemeAndHostLowered", "HTTPS://Example.COM/A", "https://example.com/A"},
    Href{"DefaultPortDropped", "http://a.test:80/x", "http://a.test/x"},
    Href{"OtherPortKept", "https://a.test:8443/", "https://a.test:8443/"},
    Href{"PortTooLarge", "http://a.test:65536/", ""},
    Href{"PortNotDigits", "http://a.test:8x/", ""},
    Href{"DecimalIpv4", "http://2130706433/", "http://127.0.0.1/"},
    Href{"HexAndShortIpv4", "http://0x7f.1/", "http://127.0.0.1/"},
    Href{"ThreePartIpv4", "http://127.1/", "http://127.0.0.1/"},
    Href{"OctalIpv4", "http://0177.0.0.01/", "http://127.0.0.1/"},
    Href{"TrailingDotIpv4", "http://10.0.0.1./", "http://10.0.0.1/"},
    Href{"Ipv4PartTooLarge", "http://256.0.0.1/", ""},
    Href{"NumberLastNotIpv4", "http://foo.09/", ""},
    Href{"PercentEncodedHost", "http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
    Href{"Ipv6Compressed", "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
    Href{"Ipv6Mapped", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
    Href{"Ipv6LongestRun", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    Href{"Ipv6Bad", "http://[1::2::3]/", ""},
    Href{"BackslashesInSpecial", "http:\\\\a.test\\b\\c", "http://a.test/b/c"},
    Href{"ExtraSlashes", "https:///a.test//x", "https://a.test//x"},
    Href{"DotSegments", "http://a.test/a/./b/../c/%2e%2E/d", "http://a.test/a/d"},
    Href{"TrailingDotDot", "http://a.test/a/b/..", "http://a.test/a/"},
    Href{"PathEncoding", "http://a.test/a b\"{}", "http://a.test/a%20b%22%7B%7D"},
    Href{"QueryEncoding", "http://a.test/?q=a b'", "http://a.test/?q=a%20b%27"},
    Href{"FragmentKept", "http://a.test/p?q#f g", "http://a.test/p?q#f%20g"},
    Href{"Credentials", "http://u:p@a.test/", "http://u:p@a.test/"},
    Href{"AtInCredentials", "http://a@b@c.test/", "http://a%40b@c.test/"},
    Href{"TabsAndNewlinesDropped", " \thttp://a.\ntest/x\r\n ", "http://a.test/x"},
    Href{"IdnToPunycode", "http://B\xC3\xBC" "cher.test/", "http://xn--bcher-kva.test/"},
    Href{"ForbiddenHostChar", "http://a<b.test/", ""},
    Href{"EmptyHost", "http:///", ""},
    Href{"ExtensionOrigin", "chrome-extension://abcdef/popup.html", "chrome-extension://abcdef/popup.html"},
    Href{"OpaquePath", "data:image/png;base64,AA==", "data:image/png;base64,AA=="},
    Href{"MailtoOpaque", "mailto:a@b.test", "mailto:a@b.test"},
    Href{"FileUrl", "file:///tmp/x.png", "file:///tmp/x.png"},
    Href{"FileLocalhost", "file://localhost/tmp", "file:///tmp"},
    Href{"NoScheme", "//a.test/x", ""},
    Href{"RelativePath", "a/b", ""},
    Href{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

struct HostCase {
  std::string name;
  std::string input;
  url::HostKind kind;
  // The serialised host, which for IPv6 includes the square brackets.
  std::string text;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class UrlHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlHost, Kind) {
  auto u = url::parse(GetParam().input);
  // Both levels are checked before use, because a parsed URL holds its host as something that may
  // be absent.
  ASSERT_TRUE(u && u->host);
  EXPECT_EQ(u->host->kind, GetParam().kind);
  EXPECT_EQ(u->host->serialize(), GetParam().text);
}

// Domains are lowered while an opaque host, here under a scheme that is not special, keeps its
// case. A trailing dot stays part of a domain. The file URL does have a host, of kind empty, which
// is different from having none.
INSTANTIATE_TEST_SUITE_P(Kinds, UrlHost, ::testing::Values(
    HostCase{"Domain", "https://img.Example.test/a", url::HostKind::domain, "img.example.test"},
    HostCase{"LocalhostWithDot", "http://LOCALHOST./", url::HostKind::domain, "localhost."},
    HostCase{"Ipv4", "http://0x0a000001/", url::HostKind::ipv4, "10.0.0.1"},
    HostCase{"Ipv6", "http://[FE80::1]/", url::HostKind::ipv6, "[fe80::1]"},
    HostCase{"Opaque", "moz-extension://Some-Id/x", url::HostKind::opaque, "Some-Id"},
    HostCase{"FileEmpty", "file:///x", url::HostKind::empty, ""}),
    [](const auto& info) { return info.param.name; });

TEST(UrlHost, Ipv6BytesInNetworkOrder) {
  auto u = url::parse("http://[::ffff:192.168.0.1]/");
  ASSERT_TRUE(u && u->host);
  // The address is stored most significant byte first: ten zeros, the ffff group, then the four
  // IPv4 bytes in the order they are written.
  std::array<std::uint8_t, 16> want{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1};
  EXPECT_EQ(u->host->ipv6, want);
}

struct OriginCase {
  std::string name;
  std::string input;
  // The text "null" is the serialised form of an opaque origin, not a sign of failure.
  std::string origin;
};
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class UrlOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(UrlOrigin, Origin) {
  auto u = url::parse(GetParam().input);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin(), GetParam().origin);
}

// An origin is scheme, host and any port that is not the scheme's default, so 443 goes away for
// wss while 8443 stays for https. Path and query play no part. Extension and file URLs have opaque
// origins.
INSTANTIATE_TEST_SUITE_P(Origins, UrlOrigin, ::testing::Values(
    OriginCase{"Http", "http://a.test/x?y", "http://a.test"},
    OriginCase{"PortKept", "https://a.test:8443/", "https://a.test:8443"},
    OriginCase{"DefaultPortDropped", "wss://a.test:443/", "wss://a.test"},
    OriginCase{"NonSpecialOpaque", "chrome-extension://abc/x", "null"},
    OriginCase{"File", "file:///x", "null"}),
    [](const auto& info) { return info.param.name; });

// Both the query and the fragment must go, so the value of sig does not appear in the result,
// while scheme, host and path stay as they were.
TEST(Url, WithoutQueryDropsQueryAndFragment) {
  auto u = url::parse("https://cdn.test/i.png?sig=secret#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->without_query(), "https://cdn.test/i.png");
}

}  // namespace
