// The embedding model with a fake tokenizer and session: how an image is
// scaled, cut and normalised, how a label's text is made and cut, the vote
// against text and examples, and the caches.
#include "core/classification/vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/images.hpp"
#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::classification::vector {
namespace {

namespace fx = lumenarch::testing::images;
using lumenarch::testing::error_text;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// Comparisons of NaN with any number are false, so the outcome of a vote can hang on which way
// round a test or a maximum is written.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One id per byte of the text, and every text it was given.
struct FakeTokenizer : Tokenizer {
  // Borrowed from the Rig, which has to outlive the tokenizer.
  std::vector<std::string>* texts;
  explicit FakeTokenizer(std::vector<std::string>* t) : texts(t) {}
  Result<std::vector<std::uint32_t>> encode(std::string_view text) override {
    texts->emplace_back(text);
    // The text is recorded before this check, so a refused text still appears in the list.
    if (text == "boom") return fail(AppError::other("tokenizer: bad text"));
    // Where char is signed, bytes from 0x80 up turn into very large ids. The tests compare ids
    // only for ASCII "x", so this does not affect them.
    return std::vector<std::uint32_t>(text.begin(), text.end());
  }
};

// Answers every run with the same vectors, and keeps what it was fed.
struct FakeSession : Session {
  std::vector<SessionInputs>* runs;
  std::vector<float> text, image;
  // While unset, runs succeed and return the two vectors above, which are empty until a test fills
  // them.
  std::optional<std::string> error;
  explicit FakeSession(std::vector<SessionInputs>* r) : runs(r) {}
  Result<SessionOutputs> run(const SessionInputs& in) override {
    // Recorded before the error is looked at, so a failed run counts as a run too.
    runs->push_back(in);
    if (error) return fail(AppError::other(*error));
    return SessionOutputs{text, image};
  }
};

// The fakes hold pointers to texts and runs, so these are declared before the model and destroyed
// after it. For the same reason a Rig must stay where it was built: a copied or moved one would
// have fakes writing to the old lists.
struct Rig {
  std::vector<std::string> texts;
  std::vector<SessionInputs> runs;
  VectorModel model;
  FakeSession* session;
  TempDir dir;
  Rig() {
    model.tokenizer = std::make_unique<FakeTokenizer>(&texts);
    auto s = std::make_unique<FakeSession>(&runs);
    // Taken before the move, which leaves s empty. The model owns the session; this pointer only
    // lets a test set answers and errors later.
    session = s.get();
    model.session = std::move(s);
  }
};

records::LocalLabel label(std::string id, std::string name, std::string description) {
  records::LocalLabel l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.description = std::move(description);
  return l;
}

// The expected value is worked out in float, step by step, because the tests compare with exact
// equality; another order of operations could differ in the last bit. For 255 in channel 0 it is
// (1 - 0.48145467) / 0.26862955, about 1.93.
float normalised(std::uint8_t v, int c) {
  constexpr float mean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
  constexpr float sd[3] = {0.26862955f, 0.2613026f, 0.2757771f};
  return (static_cast<float>(v) / 255.0f - mean[c]) / sd[c];
}
// The planes follow one another, rows within a plane and columns within a row: with a side of 512,
// channel 1 starts at index 262144.
float at(const std::vector<float>& px, int c, std::uint32_t y, std::uint32_t x) {
  return px[static_cast<std::size_t>(c) * kSide * kSide + static_cast<std::size_t>(y) * kSide + x];
}

TEST(VectorImage, TheShorterSideBecomes512AndTheCentreIsCut) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    Scaled want;
  };
  // The scale is 512 over the shorter side, and half of what is left over on the longer side goes
  // before the cut. For 100 x 300 it is 5.12, giving 512 x 1536 and a top of (1536 - 512) / 2 =
  // 512. For 2000 x 1 the width becomes 1024000 and the left edge 511744.
  const std::vector<Case> cases = {
      {"wide, shorter side already 512", 1024, 512, {1024, 512, 256, 0}},
      {"tall and small", 100, 300, {512, 1536, 0, 512}},
      {"square", 40, 40, {512, 512, 0, 0}},
      {"halves round away from zero", 3, 2, {768, 512, 128, 0}},
      {"a sliver keeps at least one pixel", 2000, 1, {1024000, 512, 511744, 0}},
  };
  for (const auto& c : cases) {
    const Scaled s = scaled_size(c.w, c.h);
    EXPECT_EQ(std::tie(s.width, s.height, s.left, s.top), std::tie(c.want.width, c.want.height, c.want.left, c.want.top))
        << c.what;
  }
}

TEST(VectorImage, PixelsAreNormalisedChannelsFirstFromTheCentreCut) {
  // Left half red, right half blue: the cut starts at column 256.
  media::Image wide = fx::flat(1024, 512, 200, 0, 0);
  for (std::uint32_t y = 0; y < 512; ++y)
    for (std::uint32_t x = 512; x < 1024; ++x) {
      std::uint8_t* p = wide.row(y) + x * 3;
      p[0] = 0, p[1] = 10, p[2] = 250;
    }
  const std::vector<float> px = pixel_values(wide);
  ASSERT_EQ(px.size(), 3u * 512 * 512);
  // The channels of the blue half all differ, so swapped planes would be noticed.
  const std::uint8_t red[3] = {200, 0, 0}, blue[3] = {0, 10, 250};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(at(px, c, 0, 0), normalised(red[c], c)) << c;
    // Column 255 of the cut is source column 511, the last red one, and column 256 is the first
    // blue one. An offset wrong by a single pixel would fail one of the two checks.
    EXPECT_EQ(at(px, c, 511, 255), normalised(red[c], c)) << c;
    EXPECT_EQ(at(px, c, 0, 256), normalised(blue[c], c)) << c;
    EXPECT_EQ(at(px, c, 300, 511), normalised(blue[c], c)) << c;
  }

  // 100 x 300 with a white middle third: scaled to 512 x 1536 and cut from
  // row 512, the centre of the cut is white (from row 0 it would be black).
  media::Image tall = fx::flat(100, 300, 0, 0, 0);
  for (std::uint32_t y = 100; y < 200; ++y) std::fill(tall.row(y), tall.row(y) + tall.stride(), 255);
  const std::vector<float> t = pixel_values(tall);
  // Row 256 of the cut is row 768 of the scaled image, which comes from about source row 150. That
  // is the middle of the white band, far from any blending at its edges.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(at(t, c, 256, 200), normalised(255, c)) << c;
}

TEST(VectorImage, AnImageIsEmbeddedOncePerKeyWithTheEmptyText) {
  Rig r;
  r.session->image = {0.6f, 0.8f};
  write_file(r.dir / "a.png", fx::png(fx::flat(8, 4, 1, 2, 3)));
  EXPECT_EQ(lumenarch::testing::ok(image_embedding(r.model, "a", r.dir / "a.png")), (std::vector<float>{0.6f, 0.8f}));
  // The file does not exist, yet the call succeeds: a known key is answered from the cache before
  // the path matters.
  EXPECT_EQ(lumenarch::testing::ok(image_embedding(r.model, "a", r.dir / "gone.png")),
            (std::vector<float>{0.6f, 0.8f}));
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_TRUE(r.runs[0].input_ids.empty());
  EXPECT_EQ(r.texts, (std::vector<std::string>{""}));
  EXPECT_EQ(r.runs[0].pixel_values.size(), 3u * 512 * 512);

  write_file(r.dir / "bad.png", "not a picture");
  const std::string unreadable = error_text(image_embedding(r.model, "b", r.dir / "bad.png"));
  EXPECT_TRUE(unreadable.starts_with("示例图读取失败：")) << unreadable;
  // The next call uses a new key, since "a" would come from the cache and never reach the failing
  // session.
  r.session->error = "graph broke";
  EXPECT_EQ(error_text(image_embedding(r.model, "c", r.dir / "a.png")), "图像向量计算失败：graph broke");
  // Only "a" is kept. Neither the unreadable file nor the failed run left an entry, so both keys
  // can be tried again.
  EXPECT_EQ(r.model.image_vectors.size(), 1u);
}

TEST(VectorText, TheLabelTextIsNameAndTrimmedDescriptionCutTo256Tokens) {
  struct Case {
    const char* what;
    std::string name, description, text;
  };
  const std::vector<Case> cases = {
      {"with description", "猫", "  四条腿的动物 \n", "猫；四条腿的动物"},
      {"empty description", "猫", "", "猫"},
      {"white-space description", "猫", " \u3000\t", "猫"},
  };
  // The full-width semicolon is added only if something remains of the description after trimming,
  // and the ideographic space counts as white space there.
  for (const auto& c : cases) EXPECT_EQ(label_text(label("t", c.name, c.description)), c.text) << c.what;

  Rig r;
  r.session->text = {1.0f};
  const std::vector<float> image = {1.0f};
  EXPECT_EQ(error_text(text_embedding(r.model, image, label("long", std::string(300, 'x'), ""), {}, {})), "<ok>");
  ASSERT_EQ(r.runs.size(), 1u);
  // The fake gives 300 ids for 300 letters; the first 256 reach the session.
  EXPECT_EQ(r.runs[0].input_ids, std::vector<std::int64_t>(256, 'x'));
  // A text run still needs an image input of full size, so it is fed zeros.
  EXPECT_EQ(r.runs[0].pixel_values, std::vector<float>(3u * 512 * 512, 0.0f));
  // Kept by the label's id: a second vote runs nothing.
  EXPECT_EQ(error_text(text_embedding(r.model, image, label("long", "renamed", ""), {}, {})), "<ok>");
  // The name changed but the id did not, and the old vector was used. Whoever changes a label's
  // text under the same id has to drop its entry in text_vectors to get a new one.
  EXPECT_EQ(r.runs.size(), 1u);

  // Fresh ids again, so that the cache does not hide the errors. The tokenizer's message comes
  // through as it is, while the session's gets a prefix.
  EXPECT_EQ(error_text(text_embedding(r.model, image, label("x", "boom", ""), {}, {})), "tokenizer: bad text");
  r.session->error = "graph broke";
  EXPECT_EQ(error_text(text_embedding(r.model, image, label("y", "猫", ""), {}, {})), "文本向量计算失败：graph broke");
}

TEST(VectorVote, MatchesAtThresholdWhenAboveEveryNegative) {
  struct Case {
    const char* what;
    float text;                    // similarity of the image to the label's text
    std::vector<float> positives;  // ... to each positive example
    std::vector<float> negatives;  // ... to each negative example
    bool match;
  };
  // The cases fit one rule: the best of text and positives must reach 0.27 and be strictly above
  // the best negative, which starts from zero. Text 0.1 with a positive of 0.5 scores 0.5 and
  // matches; 0.3 against a negative of 0.3 does not. NaN values drop out on either side.
  const std::vector<Case> cases = {
      {"text alone at exactly 0.27", 0.27f, {}, {}, true},
      {"text alone just below", 0.2699f, {}, {}, false},
      {"a positive example lifts it", 0.1f, {0.5f}, {}, true},
      {"a closer negative wins", 0.3f, {}, {0.4f}, false},
      {"an equal negative wins", 0.3f, {}, {0.3f}, false},
      {"negatives below zero count as zero", 0.3f, {}, {-0.9f}, true},
      {"a NaN text similarity keeps the example's", kNaN, {0.5f}, {}, true},
      {"a NaN negative is ignored", 0.3f, {}, {kNaN}, true},
      {"all NaN never matches", kNaN, {kNaN}, {}, false},
  };
  for (const auto& c : cases) {
    // A new Rig for each case, so that no vectors are left over from the one before.
    Rig r;
    // The image is (1, 0), so each vector's x component is its similarity.
    const auto example = [&](float sim) { return std::vector<float>{sim, 0.0f}; };
    std::vector<std::string> pos, neg;
    for (std::size_t i = 0; i < c.positives.size(); ++i) {
      pos.push_back("p" + std::to_string(i));
      r.model.image_vectors[pos.back()] = example(c.positives[i]);
    }
    for (std::size_t i = 0; i < c.negatives.size(); ++i) {
      neg.push_back("n" + std::to_string(i));
      r.model.image_vectors[neg.back()] = example(c.negatives[i]);
    }
    // With the text and example vectors all put in place by hand, the vote needs no run of the
    // session.
    r.model.text_vectors["t"] = example(c.text);
    const std::vector<float> image = {1.0f, 0.0f};
    EXPECT_EQ(lumenarch::testing::ok(text_embedding(r.model, image, label("t", "猫", ""), pos, neg)), c.match)
        << c.what;
  }
}

TEST(VectorVote, ExampleVectorsMustBeComputedFirstAndTheTextVectorStays) {
  Rig r;
  r.session->text = {1.0f};
  const std::vector<float> image = {1.0f};
  const std::vector<std::string> pos = {"never-computed"};
  // The vote does not load example images itself: image_embedding has to be called for their keys
  // beforehand.
  EXPECT_EQ(error_text(text_embedding(r.model, image, label("t", "猫", ""), pos, {})), "示例向量未预加载");
  // The text vector is stored before the examples are looked up, so a retry after loading them
  // need not compute it again.
  EXPECT_EQ(r.model.text_vectors.count("t"), 1u);
}

TEST(VectorDot, SumsInFloatInIndexOrderOverTheShorterLength) {
  // The last value has no partner in b. If it were counted, the sum would be off by 5.
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 5.0f};
  const std::vector<float> b = {1.0f, 1.0f, 1.0f};
  // In order and in floats, 1e8 + 1 is 1e8 again; a wider sum would give 1.
  EXPECT_EQ(dot(a, b), 0.0f);
  EXPECT_EQ(dot(std::vector<float>{0.5f, 0.25f}, std::vector<float>{2.0f, 4.0f}), 2.0f);
  EXPECT_EQ(dot({}, a), 0.0f);
}

}  // namespace
}  // namespace lumenarch::core::classification::vector
