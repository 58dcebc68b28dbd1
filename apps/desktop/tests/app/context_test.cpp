// The built-in configuration record and the embedded front end.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "app/context.hpp"
#include "app/frontend_assets.hpp"
#include "base/base64.hpp"
#include "json/write.hpp"
#include "support/test_support.hpp"

namespace lumenarch::app {
namespace {

using testing::read_file;

// What the build embeds: the front end as Vite built it.
std::filesystem::path frontend_dir() {
  // The folder comes from the source tree at compile time, so the comparisons against it hold
  // while its files are the ones this binary was built with. Rebuilding the front end without
  // rebuilding the tests makes the asset tests below fail.
  return std::filesystem::path(LUMENARCH_SOURCE_DIR) / "apps" / "desktop" / "frontend" / "dist";
}

TEST(Context, IdentityAndTheMainWindowAsBuilt) {
  Context c = generated_context(embedded_frontend());
  EXPECT_EQ(c.identity.product_name, "Lumenarch");
  EXPECT_EQ(c.identity.version, "26.10.1501");
  // Compared as a parsed version, while the line above pins the text. A new version number has to
  // be changed in both lines, and in the shell version the facility tests expect.
  EXPECT_EQ(c.identity.semver, *base::SemVer::parse("26.10.1501"));
  EXPECT_EQ(c.identity.identifier, "app.lumenarch.desktop");
  EXPECT_EQ(c.identity.description, "Lumenarch desktop app");
  EXPECT_EQ(c.identity.program_name, "lumenarch-desktop");
  EXPECT_EQ(c.package.product_name, "Lumenarch");
  EXPECT_EQ(c.package.version, c.identity.semver);

  // An ASSERT rather than an EXPECT, because the checks after it read the main window and mean
  // nothing if the window list has another size.
  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowConfig& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Lumenarch");
  EXPECT_EQ(w.inner_size, (shell::LogicalSize{1280, 800}));
  EXPECT_EQ(w.min_inner_size, (shell::LogicalSize{900, 600}));
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_FALSE(w.x || w.y || w.center);
  EXPECT_FALSE(w.drag_drop);  // dropped files reach the page
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.closable && w.decorations && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_EQ(w.theme, shell::WindowTheme::System);
}

TEST(Context, SecurityBuildPackagingAndPluginSettings) {
  // Both update variables are overridden before the context is generated, so a value set on the
  // machine running the tests can't reach the updater settings expected below.
  testing::ScopedEnv no_endpoint("LUMENARCH_UPDATE_ENDPOINT", nullptr);
  testing::ScopedEnv no_key("LUMENARCH_UPDATE_PUBKEY", nullptr);
  Context c = generated_context(embedded_frontend());
  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_TRUE(c.security.asset_protocol);
  EXPECT_EQ(c.security.asset_scope.allow, std::vector<std::string>{"$APPDATA/**"});
  EXPECT_TRUE(c.security.asset_scope.deny.empty());
  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.packaging.icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.packaging.icons.size(), 5u);
  EXPECT_EQ(c.packaging.minimum_system_version, "10.13");

  ASSERT_EQ(c.plugins.size(), 2u);
  // Plugin settings are compared as serialised text, which pins the order of the keys as well as
  // their values.
  EXPECT_EQ(json::to_string(c.plugins.at("deep-link")), R"({"desktop":{"schemes":["lumenarch"]}})");
  EXPECT_EQ(json::to_string(c.plugins.at("updater")),
            R"({"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}})");
  ASSERT_EQ(c.global_scopes.size(), 1u);
  EXPECT_TRUE(c.global_scopes.at("fs").allow.empty());
  EXPECT_TRUE(c.global_scopes.at("fs").deny.empty());
}

TEST(Context, TheUpdaterNeedsBothItsEndpointAndItsKey) {
  struct Case {
    const char* name;
    const char* endpoint;
    const char* key;
    const char* expect;
  };
  // The expected texts stop at the comma after the public key, so the installer settings that
  // follow are left to the test above. A lone endpoint or a lone key gives the same result as
  // having neither: an empty list and an empty key.
  const Case cases[] = {
      {"both", "https://u.example/{{target}}", "a2V5", R"({"endpoints":["https://u.example/{{target}}"],"pubkey":"a2V5",)"},
      {"endpoint only", "https://u.example/x", "", R"({"endpoints":[],"pubkey":"",)"},
      {"key only", "", "a2V5", R"({"endpoints":[],"pubkey":"",)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The variables have to be in place before the context is generated further down. They are
    // scoped to one turn of the loop, so each case sets its own pair.
    testing::ScopedEnv endpoint("LUMENARCH_UPDATE_ENDPOINT", k.endpoint);
    testing::ScopedEnv key("LUMENARCH_UPDATE_PUBKEY", k.key);
    // The temporary context lives to the end of this statement, and the text is an owned string,
    // so the prefix check that follows doesn't touch a destroyed context.
    std::string updater = json::to_string(generated_context(embedded_frontend()).plugins.at("updater"));
    EXPECT_TRUE(updater.starts_with(k.expect)) << updater;
  }
}

TEST(Context, TheLargestUpdatePackageIsABuildSettingATestRunMayChange) {
  struct Case {
    const char* name;
    const char* value;
    std::uint64_t expect;
  };
  // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB.
  constexpr std::uint64_t kBuilt = 512ull << 20;
  // A null, a zero and a number followed by a letter each fall back to the built-in bound. "12x"
  // must not be read as 12, which would shrink the limit to twelve bytes.
  const Case cases[] = {
      {"the build's", nullptr, kBuilt},
      {"a test run's", "1024", 1024},
      {"zero: the build's", "0", kBuilt},
      {"not a number", "12x", kBuilt},
  };
  // Stays set over the whole loop, so the differences between the cases come from the size
  // variable alone.
  testing::ScopedEnv test_run("LUMENARCH_TEST", "1");
  for (const Case& k : cases) {
    testing::ScopedEnv bound("LUMENARCH_UPDATE_MAX_BYTES", k.value);
    EXPECT_EQ(updater_build_config().max_package_bytes, k.expect) << k.name;
  }
}

TEST(Context, TheDefaultWindowIconIsTheSmallIconsPixels) {
  Context c = generated_context(embedded_frontend());
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  // 32 by 32 pixels at four bytes each make 4096 bytes. The test stops here on another size, since
  // the lookup below indexes the buffer without a bounds check.
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  // The icon: a rounded indigo square, clear in its corners, with the light
  // of the arch at its centre.
  auto pixel = [&](size_t x, size_t y) {
    // Pixels lie row by row, four bytes each, so pixel (16, 3) starts at byte (3 * 32 + 16) * 4 =
    // 448.
    const unsigned char* p = &c.default_window_icon.rgba[(y * 32 + x) * 4];
    // The bytes are widened to int so that a failed comparison prints numbers instead of
    // characters.
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(16, 3), (std::vector<int>{56, 49, 128, 255}));
  EXPECT_EQ(pixel(16, 16), (std::vector<int>{255, 251, 234, 255}));
}

// Capabilities and assets are compared by count, so this shows that the thread drops or adds none,
// not that their contents agree.
TEST(Context, BuiltOnItsOwnThreadTheSameAsDirectly) {
  Context direct = generated_context(embedded_frontend());
  Context threaded = build_context_on_config_thread(embedded_frontend());
  EXPECT_EQ(threaded.identity.version, direct.identity.version);
  EXPECT_EQ(threaded.capabilities.entries.size(), direct.capabilities.entries.size());
  EXPECT_EQ(threaded.assets.assets().size(), direct.assets.assets().size());
}

TEST(AssetTable, BothPagesDecompressToTheirFilesAndNothingElseIsFound) {
  shell::AssetTable t = embedded_frontend();
  struct Case {
    const char* path;
    const char* file;  // none: not in the table
  };
  const Case cases[] = {
      {"/index.html", "index.html"},
      {"/screenshot.html", "screenshot.html"},
      {"index.html", nullptr},       // the path is absolute from the root
      {"/index.htm", nullptr},       // exact, not a prefix
      {"/assets/none.js", nullptr},
      {"/", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto bytes = t.get(k.path);
    if (!k.file) {
      EXPECT_FALSE(bytes);
      // Both ways into the table must miss: get, which yields the page's bytes, and find, which
      // yields the stored entry.
      EXPECT_EQ(t.find(k.path), nullptr);
      continue;
    }
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, read_file(frontend_dir() / k.file));
    // The entry can be dereferenced because get has just succeeded for the same path. The strict
    // comparison fails if a page is stored without getting smaller.
    EXPECT_LT(t.find(k.path)->compressed.size(), bytes->size());
  }
}

// Builds a hash in the form a content security policy's script source uses: the raw digest in
// base64, with its algorithm in front and single quotes around it.
std::string script_hash(const std::string& script) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), d);
  return "'sha256-" + base::base64::encode(std::string(reinterpret_cast<char*>(d), sizeof d)) + "'";
}

TEST(AssetTable, HashesNameEachPagesInlineScript) {
  shell::AssetTable t = embedded_frontend();
  std::vector<std::string> hashes(t.script_hashes().begin(), t.script_hashes().end());
  std::size_t inline_scripts = 0;
  for (const char* page : {"index.html", "screenshot.html"}) {
    const std::string html = read_file(frontend_dir() / page);
    // Each search starts one character past the previous tag's opening, so the same tag isn't
    // found twice and a skipped tag still moves the loop on.
    for (std::size_t open = html.find("<script"); open != std::string::npos; open = html.find("<script", open + 1)) {
      const std::size_t tag_end = html.find('>', open);
      ASSERT_NE(tag_end, std::string::npos) << page;
      // The leading space keeps an attribute that merely ends in src, such as data-src, from
      // marking an inline script as external.
      if (html.substr(open, tag_end - open).find(" src=") != std::string::npos) continue;  // loaded from a file
      const std::size_t start = tag_end + 1;
      // Takes the text between the tags untrimmed, since a browser hashes those exact characters
      // and one changed space or newline gives another hash.
      const std::string body = html.substr(start, html.find("</script>", start) - start);
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), script_hash(body)), hashes.end()) << page;
      ++inline_scripts;
    }
  }
  // The loop shows that each inline script has its hash. Equal counts add the other direction,
  // catching a hash left over for a script that neither page holds.
  EXPECT_EQ(hashes.size(), inline_scripts);
  // Eight characters for the opening quote and "sha256-", 44 for 32 bytes in base64 and one for
  // the closing quote make 53.
  for (const std::string& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

}  // namespace
}  // namespace lumenarch::app
