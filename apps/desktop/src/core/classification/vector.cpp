/*
 * Decides whether a label fits an image by comparing vectors from one embedding model. Pictures
 * are resized, cropped and normalised into the model's input, label text is tokenized, and both
 * kinds of vector are cached in the VectorModel. The order of calls matters: image_embedding has
 * to run for the target and for each example before text_embedding, which only looks example
 * vectors up and fails when one is absent.
 */
#include "core/classification/vector.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "media/codec.hpp"
#include "media/image.hpp"

namespace lumenarch::core::classification {

// For unit-length vectors this is the cosine similarity. Unequal lengths are not an error, and an
// empty input scores 0.
float dot(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace lumenarch::core::classification

namespace lumenarch::core::classification::vector {

namespace {

constexpr float kMean[3] = {0.48145467f, 0.4578275f, 0.40821072f};
constexpr float kStd[3] = {0.26862955f, 0.2613026f, 0.2757771f};

std::uint32_t scaled(std::uint32_t side, float s) {
  const float v = std::round(static_cast<float>(side) * s);
  return v < 1.0f ? 1u : static_cast<std::uint32_t>(v);
}

AppError text(std::string s) { return AppError::other(std::move(s)); }

// A NaN similarity never wins a maximum.
float keep_max(float best, float v) {
  if (std::isnan(v)) return best;
  // std::max would hold on to a NaN in `best`, because every ordered comparison with NaN is false;
  // this lets the first real number replace it.
  if (std::isnan(best)) return v;
  return std::max(best, v);
}

std::vector<float> zero_pixels() { return std::vector<float>(std::size_t{3} * kSide * kSide, 0.0f); }

}  // namespace

// Both sides must be non-zero, as the shorter one is the divisor. For 1024 x 768 the factor is
// 512/768, giving 683 x 512, left (683 - 512) / 2 = 85 and top 0.
Scaled scaled_size(std::uint32_t width, std::uint32_t height) {
  const float s = static_cast<float>(kSide) / static_cast<float>(std::min(width, height));
  Scaled out{scaled(width, s), scaled(height, s), 0, 0};
  // The inner min keeps the unsigned subtraction from wrapping when a side is below kSide.
  out.left = (out.width - std::min(out.width, kSide)) / 2;
  out.top = (out.height - std::min(out.height, kSide)) / 2;
  return out;
}

std::vector<float> pixel_values(const media::Image& rgb) {
  std::vector<float> out = zero_pixels();
  if (rgb.empty()) return out;
  const Scaled sz = scaled_size(rgb.width, rgb.height);
  const media::Image img = media::resize_catmull_rom(rgb, sz.width, sz.height);
  const std::uint32_t cw = std::min(sz.width, kSide), ch = std::min(sz.height, kSide);
  const std::size_t plane = std::size_t{kSide} * kSide;
  for (std::uint32_t y = 0; y < ch; ++y) {
    const std::uint8_t* row = img.row(sz.top + y);
    for (std::uint32_t x = 0; x < cw; ++x) {
      const std::uint8_t* p = row + std::size_t{sz.left + x} * 3;
      for (int c = 0; c < 3; ++c) {
        // Each channel fills its own plane: green at x = 2, y = 1 goes to 262144 + 512 + 2 =
        // 262658. A red byte of 255 becomes (1 - 0.4815) / 0.2686, about 1.93.
        out[c * plane + std::size_t{y} * kSide + x] = (static_cast<float>(p[c]) / 255.0f - kMean[c]) / kStd[c];
      }
    }
  }
  return out;
}

std::string label_text(const records::LocalLabel& label) {
  const std::string_view description = base::utf8::trim(label.description);
  if (description.empty()) return label.name;
  return fmt::format("{}；{}", label.name, description);
}

Result<std::vector<float>> image_embedding(VectorModel& model, const std::string& key,
                                           const std::filesystem::path& path) {
  // A hit ignores `path`, so a key must stand for the same picture throughout the run. Failures
  // are not cached and are tried again on the next call.
  if (auto it = model.image_vectors.find(key); it != model.image_vectors.end()) return it->second;
  auto decoded = media::decode_file(path);
  if (!decoded) return fail(text(fmt::format("示例图读取失败：{}", media::decoder_message(decoded.error()))));
  SessionInputs in;
  in.pixel_values = pixel_values(media::to_rgb8(std::move(*decoded)));
  // The session takes both inputs in one pass, so token ids are supplied although only the image
  // embedding is kept.
  auto ids = model.tokenizer->encode("");
  if (!ids) return fail(std::move(ids).error());
  in.input_ids.assign(ids->begin(), ids->end());
  auto out = model.session->run(in);
  if (!out) return fail(text(fmt::format("图像向量计算失败：{}", out.error().display())));
  model.image_vectors.insert_or_assign(key, out->image_embeddings);
  return std::move(out->image_embeddings);
}

Result<bool> text_embedding(VectorModel& model, std::span<const float> image, const records::LocalLabel& label,
                            std::span<const std::string> positives, std::span<const std::string> negatives) {
  // Cached by label id alone: a name or description changed while the model lives does not alter
  // the vector.
  auto it = model.text_vectors.find(label.id);
  if (it == model.text_vectors.end()) {
    auto ids = model.tokenizer->encode(label_text(label));
    if (!ids) return fail(std::move(ids).error());
    SessionInputs in;
    // Longer texts lose their tail: of 300 ids the first 256 are used.
    const std::size_t n = std::min(ids->size(), kMaxTextTokens);
    in.input_ids.assign(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(n));
    in.pixel_values = zero_pixels();
    auto out = model.session->run(in);
    if (!out) return fail(text(fmt::format("文本向量计算失败：{}", out.error().display())));
    it = model.text_vectors.insert_or_assign(label.id, std::move(out->text_embeddings)).first;
  }
  const std::vector<float>& label_vector = it->second;

  std::vector<const std::vector<float>*> pos, neg;
  for (auto [keys, into] : {std::pair{positives, &pos}, std::pair{negatives, &neg}}) {
    for (const std::string& k : keys) {
      // Pointers to the stored vectors avoid copies and stay valid because nothing is inserted
      // into image_vectors here.
      auto found = model.image_vectors.find(k);
      if (found == model.image_vectors.end()) return fail(text(std::string(kExamplesMissing)));
      into->push_back(&found->second);
    }
  }
  float positive = dot(image, label_vector);
  for (const auto* p : pos) positive = keep_max(positive, dot(image, *p));
  float negative = 0.0f;
  for (const auto* q : neg) negative = keep_max(negative, dot(image, *q));
  // With text 0.25, a positive example 0.40 and a negative 0.35 the label matches; a negative of
  // 0.40 ties and refuses it. If every positive score is NaN, the comparison is false and there is
  // no match.
  return positive >= kMatchThreshold && negative < positive;
}

}  // namespace lumenarch::core::classification::vector
