// Which addresses the collector downloads from, and how they are logged.
#include <string>

#include <gtest/gtest.h>

#include "collect/url_checks.hpp"

namespace ws = lumenarch::collect::ws_server;

namespace {

// A row holds one URL and the verdict expected of it. The name becomes the last part of the test's
// name, so it has to be unique in its table and made of letters, digits or underscores.
struct SafeCase {
  std::string name;
  std::string url;
  bool safe;
};
// GoogleTest finds this by argument-dependent lookup, so a failing row prints its name instead of
// a dump of the struct.
void PrintTo(const SafeCase& c, std::ostream* os) { *os << c.name; }

class DownloadUrl : public ::testing::TestWithParam<SafeCase> {};

// The same row goes through both functions, so the yes/no check and the one that returns an error
// cannot drift apart.
TEST_P(DownloadUrl, SafetyAndError) {
  const auto& c = GetParam();
  EXPECT_EQ(ws::is_safe_download_url(c.url), c.safe);
  auto checked = ws::check_download_url(c.url);
  if (c.safe) {
    EXPECT_TRUE(checked.has_value());
  } else {
    // This has to be an ASSERT: reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), "media: unsafe or invalid download url");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadUrl, ::testing::Values(
    SafeCase{"PublicHttps", "https://img.example.test/a.png", true},
    SafeCase{"PublicHttp", "http://93.184.216.34/a.png", true},
    SafeCase{"Ftp", "ftp://example.test/a.png", false},
    SafeCase{"File", "file:///etc/passwd", false},
    SafeCase{"Data", "data:image/png;base64,AA==", false},
    SafeCase{"NotAUrl", "not a url", false},
    SafeCase{"Localhost", "http://localhost/a", false},
    SafeCase{"LocalhostUpper", "http://LOCALHOST/a", false},
    SafeCase{"LocalhostDot", "http://localhost./a", false},
    SafeCase{"SubLocalhost", "http://foo.localhost/a", false},
    SafeCase{"NotQuiteLocalhost", "http://mylocalhost.test/a", true},
    SafeCase{"Loopback", "http://127.0.0.1/a", false},
    SafeCase{"LoopbackDecimal", "http://2130706433/a", false},
    SafeCase{"LoopbackHexShort", "http://0x7f.1/a", false},
    SafeCase{"LoopbackTwoParts", "http://127.1/a", false},
    SafeCase{"TenNet", "http://10.1.2.3/a", false},
    SafeCase{"OneSevenTwoSixteen", "http://172.16.0.1/a", false},
    SafeCase{"OneSevenTwoThirtyTwo", "http://172.32.0.1/a", true},
    SafeCase{"OneNineTwoOneSixEight", "http://192.168.1.1/a", false},
    SafeCase{"LinkLocal", "http://169.254.1.1/a", false},
    SafeCase{"SharedSpace", "http://100.64.0.1/a", false},
    SafeCase{"AboveSharedSpace", "http://100.128.0.1/a", true},
    SafeCase{"AllZero", "http://0.0.0.0/a", false},
    SafeCase{"Multicast", "http://224.0.0.1/a", false},
    SafeCase{"V6Loopback", "http://[::1]/a", false},
    SafeCase{"V6LoopbackLong", "http://[0:0:0:0:0:0:0:1]/a", false},
    SafeCase{"V6Unspecified", "http://[::]/a", false},
    SafeCase{"V6LinkLocal", "http://[fe80::1]/a", false},
    SafeCase{"V6UniqueLocal", "http://[fd00::1]/a", false},
    SafeCase{"V6Multicast", "http://[ff02::1]/a", false},
    SafeCase{"V6MappedLoopback", "http://[::ffff:127.0.0.1]/a", false},
    SafeCase{"V6MappedPublic", "http://[::ffff:93.184.216.34]/a", true},
    SafeCase{"V6MappedPrivateHex", "http://[::ffff:a00:1]/a", false},
    SafeCase{"V6CompatibleLoopback", "http://[::127.0.0.1]/a", false},
    SafeCase{"V6CompatiblePrivate", "http://[::192.168.0.1]/a", false},
    SafeCase{"V6CompatibleLoopbackHex", "http://[::7f00:1]/a", false},
    SafeCase{"V6CompatiblePublic", "http://[::93.184.216.34]/a", true},
    SafeCase{"V6Public", "http://[2001:db8::1]/a", true}),
    [](const auto& info) { return info.param.name; });

struct HttpCase {
  std::string name;
  std::string url;
  bool http;
};
void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class HttpUrl : public ::testing::TestWithParam<HttpCase> {};

// Only the scheme counts here: the loopback address passes, although the download check above
// refuses it.
TEST_P(HttpUrl, Scheme) { EXPECT_EQ(ws::is_http_url(GetParam().url), GetParam().http); }

INSTANTIATE_TEST_SUITE_P(Table, HttpUrl, ::testing::Values(
    HttpCase{"Https", "https://a.test/p", true},
    HttpCase{"HttpLoopback", "http://127.0.0.1/", true},
    HttpCase{"ExtensionPage", "chrome-extension://abc/popup.html", false},
    HttpCase{"Relative", "/page", false},
    HttpCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// The query of a signed link can carry its signature, which must not reach a log.
TEST(LogSafeUrl, DropsQueryAndFragment) {
  EXPECT_EQ(ws::log_safe_url("https://cdn.test/i.png?X-Amz-Signature=abc#top"), "https://cdn.test/i.png");
}

// The limit counts characters, not bytes: 250 characters are 750 bytes, and the expected 200 are
// 600 bytes. A cut at byte 200 would fall inside the 67th character and leave broken UTF-8.
TEST(LogSafeUrl, CutsWhatIsNotAUrlAtTwoHundredCharacters) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "\xE5\x9B\xBE";  // 图, three bytes each
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\xE5\x9B\xBE";
  EXPECT_EQ(ws::log_safe_url(text), want);
}

}  // namespace
