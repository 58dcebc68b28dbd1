// The inputs of a new unified run as pure functions: the HTML output check,
// the text rewrite and ratio checks, the goal's mention rewrite and the
// input manifest with its size limit.
#include "base/sha256.hpp"
#include "core/agent_runs/unified_inputs.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/utf8.hpp"
#include "core/visual_profile/capsule.hpp"

namespace lumenarch::core::agent_runs {
namespace {

using records::AgentTextRewrite;
using records::CloudAgentReferenceRequest;
using records::HtmlLayoutOptions;

// Folds a status into one string, so a table can expect "ok" or the exact message in the same
// column.
std::string outcome(const Status& s) { return s ? "ok" : s.error().display(); }

// Filled by position: viewport width and height, scale factor, capture mode, slice height,
// overlap, background. A new member in the middle would shift the values here.
HtmlLayoutOptions defaults() { return {900, 700, 1, "full_page", std::nullopt, std::nullopt, "opaque"}; }

// A multi-byte character is repeated whole, so n counts characters and not bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(UnifiedInputs, HtmlOptions) {
  const std::string viewport = "HTML 排版视口或背景参数无效";
  const std::string slices = "HTML 排版切片参数无效";
  const std::string no_slices = "非切片模式不能设置切片参数";
  const std::string need_height = "切片模式必须设置切片高度";
  const std::string mode = "HTML 排版截图模式无效";
  // Starts from valid defaults and applies one change, so a refusal can be traced to that change.
  auto with = [](auto change) {
    HtmlLayoutOptions o = defaults();
    change(o);
    return o;
  };
  // Both slice values are optional here, because leaving one out is a case in itself: the height
  // is required in this mode, the overlap is not.
  auto sliced = [](std::optional<std::uint32_t> h, std::optional<std::uint32_t> overlap) {
    HtmlLayoutOptions o = defaults();
    o.capture_mode = "full_page_and_slices";
    o.slice_height = h;
    o.overlap = overlap;
    return o;
  };
  // The cases sit on both sides of each limit: width 320 to 2400, height 240 to 4000, factor 1 or
  // 2, slice height 200 to 4000. Overlap may reach 200 but must stay below the slice height: 200
  // is refused with slices of 200 and accepted with slices of 4000. The viewport is checked before
  // the mode, so width 1 with mode "x" gives the viewport message.
  struct Case {
    const char* name;
    HtmlLayoutOptions options;
    std::string expected;
  } cases[] = {
      {"defaults", defaults(), "ok"},
      {"narrowest and widest", with([](auto& o) { o.viewport_width = 320; o.viewport_height = 4000; }), "ok"},
      {"widest and lowest", with([](auto& o) { o.viewport_width = 2400; o.viewport_height = 240; }), "ok"},
      {"width 319", with([](auto& o) { o.viewport_width = 319; }), viewport},
      {"width 2401", with([](auto& o) { o.viewport_width = 2401; }), viewport},
      {"height 239", with([](auto& o) { o.viewport_height = 239; }), viewport},
      {"height 4001", with([](auto& o) { o.viewport_height = 4001; }), viewport},
      {"factor 0", with([](auto& o) { o.device_scale_factor = 0; }), viewport},
      {"factor 2", with([](auto& o) { o.device_scale_factor = 2; }), "ok"},
      {"factor 3", with([](auto& o) { o.device_scale_factor = 3; }), viewport},
      {"transparent", with([](auto& o) { o.background = "transparent"; }), "ok"},
      {"capital background", with([](auto& o) { o.background = "Opaque"; }), viewport},
      {"colour background", with([](auto& o) { o.background = "white"; }), viewport},
      {"bad viewport before bad mode", with([](auto& o) { o.viewport_width = 1; o.capture_mode = "x"; }), viewport},
      {"capital mode", with([](auto& o) { o.capture_mode = "FULL_PAGE"; }), mode},
      {"viewport mode", with([](auto& o) { o.capture_mode = "viewport"; }), "ok"},
      {"viewport with overlap 0", with([](auto& o) { o.capture_mode = "viewport"; o.overlap = 0; }), no_slices},
      {"full page with slice height", with([](auto& o) { o.slice_height = 600; }), no_slices},
      {"slices with only overlap", sliced(std::nullopt, 10), need_height},
      {"slice 200 no overlap", sliced(200, std::nullopt), "ok"},
      {"slice 200 overlap 200", sliced(200, 200), slices},
      {"slice 4000 overlap 200", sliced(4000, 200), "ok"},
      {"slice 199", sliced(199, std::nullopt), slices},
      {"slice 4001", sliced(4001, std::nullopt), slices},
      {"overlap 201", sliced(1200, 201), slices},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(check_html_options(c.options)), c.expected) << c.name;
}

TEST(UnifiedInputs, TextRewrite) {
  const std::string refused = "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入";
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // Length is counted in UTF-16 units. 16000 Chinese characters fill the limit at one unit each,
  // while 8000 astral ones fill it at two; 8001 make 16002 and are refused. Blank text counts as
  // empty, including the ideographic space U+3000, and any reference or profile rules the rewrite
  // out.
  struct Case {
    const char* name;
    std::string source;
    std::size_t references;
    bool profile;
    std::string expected;
  } cases[] = {
      {"16000 Chinese", repeat("字", 16000), 0, false, "ok"},
      {"16001 Chinese", repeat("字", 16001), 0, false, refused},
      {"8000 astral", repeat(astral, 8000), 0, false, "ok"},
      {"8001 astral", repeat(astral, 8001), 0, false, refused},
      {"only white space", " \t\u3000 ", 0, false, refused},
      {"surrounded by white space", "  改写这段  ", 0, false, "ok"},
      {"with a reference", "改写这段", 1, false, refused},
      {"with a profile", "改写这段", 0, true, refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_text_rewrite(AgentTextRewrite{c.source}, c.references, c.profile)), c.expected) << c.name;
}

TEST(UnifiedInputs, Ratio) {
  // The value is trimmed before it is looked up in the list, and blank counts as absent. A
  // full-width colon is not converted, so such a ratio is refused.
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string expected;
  } cases[] = {
      {"absent", std::nullopt, "none"},
      {"blank", "   ", "none"},
      {"trimmed", " 16:9 ", "16:9"},
      {"portrait", "9:16", "9:16"},
      {"full-width colon", "16：9", "Agent 画面比例无效"},
      {"not in the list", "21:9", "Agent 画面比例无效"},
  };
  for (const Case& c : cases) {
    auto r = check_ratio(c.given);
    // Three results share one string: the error's message, the ratio, or "none" for a success
    // without a ratio.
    EXPECT_EQ(!r ? r.error().display() : r->value_or("none"), c.expected) << c.name;
  }
}

// Only the token matters to the goal, so node and asset stay fixed.
CloudAgentReferenceRequest tokened(std::optional<std::string> token) { return {std::nullopt, "a", std::move(token)}; }

TEST(UnifiedInputs, Goal) {
  const std::string length = "Agent 意图须为 1–4000 个字符";
  // Longer tokens are replaced first: were "@猫" replaced before "@猫咪", the text would read "@图1咪".
  // The replacements run one after another over the whole text, so a later one can hit an earlier
  // result: "@图1x" becomes "@图1", and then the token "图" turns its "@图" into "@图2", which gives
  // "@图21".
  struct Case {
    const char* name;
    std::string intent;
    // A reference's number is its position in this list, counted from 1. Entries without a usable
    // token still take up their number, so "c" in third place becomes "@图3".
    std::vector<CloudAgentReferenceRequest> refs;
    std::string expected;
  } cases[] = {
      {"longer mention first", "画@猫咪和@猫", {tokened("猫"), tokened("猫咪")}, "画@图2和@图1"},
      {"token with blanks and @", "放上@logo", {tokened(" @@logo ")}, "放上@图1"},
      {"lone @ gives no pair", "保留@", {tokened("@")}, "保留@"},
      {"unmatched mention stays", "画@狗", {tokened("猫")}, "画@狗"},
      {"later shorter mention meets a replacement", "@图1x", {tokened("图1x"), tokened("图")}, "@图21"},
      {"reference without token keeps its ordinal", "用@c", {tokened(std::nullopt), tokened(""), tokened("c")}, "用@图3"},
      {"trimmed", "  海报\n", {}, "海报"},
      {"only spaces", "   ", {}, length},
      {"4000 characters", repeat("猫", 4000), {}, repeat("猫", 4000)},
      {"4001 characters", repeat("猫", 4001), {}, length},
      {"4000 rewritten longer", repeat("@a", 2000), {tokened("a")}, repeat("@图1", 2000)},
  };
  for (const Case& c : cases) {
    // The length is checked before the rewrite: 2000 times "@a" is exactly 4000 characters and
    // passes, although the result has 6000.
    auto goal = normalize_intent(c.intent, c.refs);
    EXPECT_EQ(goal ? *goal : goal.error().display(), c.expected) << c.name;
  }
}

TEST(UnifiedInputs, ManifestEntries) {
  // Eight bytes each, the size expected below.
  const std::vector<std::string> images = {"jpeg-one", "jpeg-two"};
  const auto refs = manifest_references(images);
  ASSERT_EQ(refs.size(), 2u);
  // The form of a random UUID: version digit 4, and a variant digit from 8 to b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(refs[0].artifact_id, uuid)) << refs[0].artifact_id;
  EXPECT_NE(refs[0].artifact_id, refs[1].artifact_id);
  EXPECT_EQ(refs[1].token, "@图2");
  EXPECT_EQ(refs[1].ordinal, 2u);
  EXPECT_EQ(refs[1].bytes, 8u);
  // The digest is taken over the image bytes as they were passed in.
  EXPECT_EQ(refs[1].sha256, base::sha256_hex("jpeg-two"));
  EXPECT_EQ(refs[1].mime, "image/jpeg");

  records::VisualProfileCapsule capsule;
  // Only three members are set; the untouched ones must still appear in the text, as empty strings
  // and empty lists.
  capsule.profile_id = "vp";
  capsule.version = 3;
  capsule.hash = "h";
  // The rewrite source keeps its leading blanks in the manifest, as its text is not trimmed on the
  // way.
  UnifiedInputManifest full{.goal = "画@图1",
                            .text_rewrite = AgentTextRewrite{"  原文"},
                            .references = {{"A1", "@图1", 1, "image/jpeg", 8, "s1"}},
                            .ratio = "16:9",
                            .html_output = {1200, 800, 2, "full_page_and_slices", 1200, 80, "transparent"},
                            .visual_profile_capsule = capsule};
  // Leaves out all optional parts. Their keys must vanish from the text, while the empty reference
  // list stays as [].
  UnifiedInputManifest bare{.goal = "g", .html_output = defaults()};
  struct Case {
    const char* name;
    UnifiedInputManifest manifest;
    std::string expected;
  } cases[] = {
      {"every entry", full,
       R"({"schemaVersion":1,"goal":"画@图1","textRewrite":{"source":"  原文"},)"
       R"("references":[{"artifactId":"A1","token":"@图1","ordinal":1,"mime":"image/jpeg","bytes":8,"sha256":"s1"}],)"
       R"("ratio":"16:9","htmlOutput":{"viewport":{"widthCssPx":1200,"heightCssPx":800,"deviceScaleFactor":2},)"
       R"("capture":{"mode":"full_page_and_slices","sliceHeightCssPx":1200,"overlapCssPx":80},"background":"transparent"},)"
       R"("visualProfileCapsule":{"schemaVersion":1,"profileId":"vp","version":3,"sourceScopeHash":"","summary":"",)"
       R"("must":[],"prefer":[],"avoid":[],"contentThemes":[],"hash":"h"}})"},
      {"optional entries left out", bare,
       R"({"schemaVersion":1,"goal":"g","references":[],"htmlOutput":{"viewport":{"widthCssPx":900,"heightCssPx":700,)"
       R"("deviceScaleFactor":1},"capture":{"mode":"full_page"},"background":"opaque"}})"},
  };
  for (const Case& c : cases) {
    auto text = write_unified_manifest(c.manifest);
    ASSERT_TRUE(text) << c.name;
    // The whole text is compared, so the order of the members counts as well as their values.
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

TEST(UnifiedInputs, ManifestSizeLimit) {
  UnifiedInputManifest m{.goal = "", .html_output = defaults()};
  // The size of everything but the goal, measured with an empty goal.
  const std::size_t frame = write_unified_manifest(m)->size();
  for (auto [bytes, expected] : {std::pair{kMaxManifestBytes, "ok"}, std::pair{kMaxManifestBytes + 1, "统一 Agent 输入清单过大"}}) {
    // Each "g" is one byte and needs no escaping, so the manifest comes out at exactly `bytes`.
    // The limit itself is still allowed, and one byte more is refused.
    m.goal = std::string(bytes - frame, 'g');
    auto text = write_unified_manifest(m);
    // Guards the arithmetic above; with a wrong size the check below would not test the boundary.
    ASSERT_EQ(text->size(), bytes);
    EXPECT_EQ(outcome(check_manifest_size(*text)), expected) << bytes;
  }
}

TEST(UnifiedInputs, IdempotencyKey) {
  // With a launch id the key is fixed, so a repeated attempt for the same launch sends the same
  // key. Without one, each call makes up a new ending of 26 characters.
  EXPECT_EQ(unified_idempotency_key(std::string("01HLAUNCH")), "desktop-unified-agent-01HLAUNCH");
  const std::string fresh = unified_idempotency_key(std::nullopt);
  EXPECT_EQ(fresh.size(), kIdempotencyPrefix.size() + 26);
  EXPECT_NE(fresh, unified_idempotency_key(std::nullopt));
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
