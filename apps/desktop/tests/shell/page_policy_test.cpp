#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

namespace lumenarch::shell::page_policy {
namespace {

struct PageCase {
  std::string name;
  std::string uri;
  bool dev_server;
  bool own;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PageCase. A
// failure then names the case.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class OwnPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(OwnPageTest, Decides) { EXPECT_EQ(is_own_page(GetParam().uri, GetParam().dev_server), GetParam().own); }

// The near misses tie the match to the origin plus the slash after it: localhost.example,
// localhostx and port 14200 all begin with an accepted origin's text, yet count as foreign. The
// names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnPageTest,
    ::testing::Values(PageCase{"TheMainPage", "lumenarch-app://localhost/index.html", false, true},
                      PageCase{"ACapturePage", "lumenarch-app://localhost/screenshot.html?screenshot=capture", false, true},
                      PageCase{"AnotherHostOfTheScheme", "lumenarch-app://localhost.example/index.html", false, false},
                      PageCase{"AHostThatStartsAlike", "lumenarch-app://localhostx/index.html", false, false},
                      PageCase{"TheOriginWithoutAPath", "lumenarch-app://localhost", false, false},
                      PageCase{"AForeignPage", "https://example.com/", false, false},
                      PageCase{"TheDevServerWhenItServes", "http://localhost:1420/index.html", true, true},
                      PageCase{"TheDevServerWhenItDoesNot", "http://localhost:1420/index.html", false, false},
                      PageCase{"AnotherPortOfLocalhost", "http://localhost:14200/index.html", true, false},
                      PageCase{"TheAssetScheme", "lumenarch-asset://localhost/%2Fa.png", true, false}),
    [](const ::testing::TestParamInfo<PageCase>& i) { return i.param.name; });

TEST(AllowedOrigin, IsTheProgramsOwnForAnyOtherOrigin) {
  EXPECT_EQ(allowed_origin("lumenarch-app://localhost", false), "lumenarch-app://localhost");
  EXPECT_EQ(allowed_origin("https://example.com", true), "lumenarch-app://localhost");
  EXPECT_EQ(allowed_origin("null", true), "lumenarch-app://localhost");
  EXPECT_EQ(allowed_origin("", false), "lumenarch-app://localhost");
  EXPECT_EQ(allowed_origin("http://localhost:1420", true), "http://localhost:1420");
  EXPECT_EQ(allowed_origin("http://localhost:1420", false), "lumenarch-app://localhost");
}

TEST(ContentPolicy, AllowsNoInlineScriptAndTheDevServerOnlyInDevelopment) {
  for (bool development : {false, true}) {
    std::string p = content_policy(development);
    std::string script = p.substr(p.find("script-src"));
    // Cuts out one directive, so that an unsafe-inline in another one does not count. Without a
    // semicolon, substr keeps the text to its end.
    script = script.substr(0, script.find(';'));
    EXPECT_EQ(script.find("unsafe-inline"), std::string::npos) << p;
    EXPECT_EQ(script.find("unsafe-eval"), std::string::npos) << p;
    // Comparing with the flag checks both ways: present in development, absent otherwise.
    EXPECT_EQ(p.find("localhost:1420") != std::string::npos, development) << p;
  }
}

}  // namespace
}  // namespace lumenarch::shell::page_policy
