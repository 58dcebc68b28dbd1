// The network-free side of artifact downloads: render manifest entries, the
// content test, image types by signature and the names of local results.
#include "core/agent_runs/artifacts.hpp"

#include <gtest/gtest.h>

#include "core/agent_runs/run_fixture.hpp"
#include "support/images.hpp"

namespace lumenarch::core::agent_runs {
namespace {

namespace fx = lumenarch::testing::images;
using testing::json_of;

// Each row's outputs go in as renderManifest.outputs and are looked up for id "a"; the result is
// flattened to one string, so a missing entry and a wrong field fail the same comparison. The
// search stops at the first output with the id: one without a role gives "none" although a
// complete output follows it. 4294967296 is one more than 32 unsigned bits hold, so cutting it
// down would give 0. The height 2.0 is refused because it is written as a float, though its value
// is whole.
TEST(RenderManifestEntry, FirstOutputOfTheIdDecides) {
  struct Case {
    const char* name;
    std::string outputs;
    std::string expected;  // role:index:width x height, or "none"
  } cases[] = {
      {"role, index and size", R"([{"artifactId":"a","role":"viewport_screenshot","index":2,"clipDevicePx":{"width":1200,"height":800}}])",
       "viewport_screenshot:2:1200x800"},
      {"an index that is not a whole number is left out",
       R"([{"artifactId":"a","role":"r","index":-1,"clipDevicePx":{"width":1,"height":2}}])", "r:-:1x2"},
      {"a later output is not tried",
       R"([{"artifactId":"a","clipDevicePx":{"width":1,"height":2}},{"artifactId":"a","role":"r","clipDevicePx":{"width":1,"height":2}}])",
       "none"},
      {"a width of 2^32 is no size", R"([{"artifactId":"a","role":"r","clipDevicePx":{"width":4294967296,"height":2}}])",
       "none"},
      {"a float height is no size", R"([{"artifactId":"a","role":"r","clipDevicePx":{"width":1,"height":2.0}}])", "none"},
      {"another id", R"([{"artifactId":"b","role":"r","clipDevicePx":{"width":1,"height":2}}])", "none"},
  };
  for (const Case& c : cases) {
    auto e = render_manifest_entry(json_of(R"({"renderManifest":{"outputs":)" + c.outputs + "}}"), "a");
    // A missing index prints as "-", which keeps an entry with an unusable index (-1 gives
    // "r:-:1x2") apart from no entry at all.
    const std::string got = e ? e->role + ":" + (e->index ? std::to_string(*e->index) : "-") + ":" +
                                    std::to_string(e->width) + "x" + std::to_string(e->height)
                              : "none";
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The declared type, the leading bytes and, when given, the exact pixel size must all agree. The
// twelve-byte cut of the PNG keeps the eight signature bytes but ends before the width and height,
// so the signature alone must not be enough when a size is expected.
TEST(ImageMatchesType, SignatureAndPixelSize) {
  const std::string png = fx::png(fx::flat(12, 8, 1, 2, 3));
  const std::string jpeg = fx::jpeg(fx::flat(12, 8, 1, 2, 3), 80);
  const std::string webp = fx::webp(fx::flat(12, 8, 1, 2, 3));
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    // Without a value the image is held to its type only.
    std::optional<PixelSize> size;
    bool expected;
  } cases[] = {
      {"png", "image/png", png, std::nullopt, true},
      {"png of the expected size", "image/png", png, PixelSize{12, 8}, true},
      {"png one row taller than expected", "image/png", png, PixelSize{12, 7}, false},
      {"jpeg of the expected size", "image/jpeg", jpeg, PixelSize{12, 8}, true},
      {"webp of the expected size", "image/webp", webp, PixelSize{12, 8}, true},
      {"a png declared as jpeg", "image/jpeg", png, std::nullopt, false},
      {"a signature whose header does not decode", "image/png", png.substr(0, 12), PixelSize{12, 8}, false},
      {"RIFF without WEBP", "image/webp", "RIFF\x04\x00\x00\x00WAVEfmt ", std::nullopt, false},
      {"gif is never accepted", "image/gif", "GIF89a", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(image_matches_type(c.mime, c.bytes, c.size), c.expected) << c.name;
}

TEST(SniffImageMime, ByLeadingBytes) {
  EXPECT_EQ(sniff_image_mime(std::string_view("\xff\xd8\xff\xe0", 4)), "image/jpeg");
  EXPECT_EQ(sniff_image_mime(fx::png(fx::flat(2, 2, 0, 0, 0))), "image/png");
  // Bytes 4 to 7 are the RIFF length. The value here does not fit the data, so the test also fixes
  // that detection does not depend on it.
  EXPECT_EQ(sniff_image_mime("RIFF\x01\x02\x03\x04WEBP"), "image/webp");
  // Eleven bytes, one short of the twelve needed to reach the end of the WEBP tag.
  EXPECT_EQ(sniff_image_mime("RIFF\x01\x02\x03\x04WEB"), std::nullopt);
  EXPECT_EQ(sniff_image_mime("GIF89a"), std::nullopt);
}

// The extension follows the type, with image/jpeg becoming .jpg, and a type outside the three
// gives no path. A name must stay one plain file name inside agent-local-results: "." and ".."
// would point at a folder, and a slash or backslash could lead into another one.
TEST(LocalResultPath, OneFileNamePerTypedResult) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because the NUL row passes its length of 3; built
    // from a pointer, the name would end after "a" and be accepted.
    std::string file;
    const char* mime;
    std::optional<std::string> expected;
  } cases[] = {
      {"png", "call-1", "image/png", "/base/agent-local-results/call-1.png"},
      {"jpeg", "call-1", "image/jpeg", "/base/agent-local-results/call-1.jpg"},
      {"webp", "c", "image/webp", "/base/agent-local-results/c.webp"},
      {"another type", "call-1", "image/gif", std::nullopt},
      {"empty", "", "image/png", std::nullopt},
      {"dot", ".", "image/png", std::nullopt},
      {"dot dot", "..", "image/png", std::nullopt},
      {"separator", "a/b", "image/png", std::nullopt},
      {"backslash", "a\\b", "image/png", std::nullopt},
      {"NUL", std::string("a\0b", 3), "image/png", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = local_result_path("/base", c.file, c.mime);
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace lumenarch::core::agent_runs
