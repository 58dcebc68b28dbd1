#pragma once
// The optional image-and-text embedding model: an image and a label's text
// mapped into one vector space, and a label voted on by similarity to its
// own text and to its example images. The tokenizer and the inference
// session come in through interfaces; no build ships a runtime for them, so
// only what loads a model (tests, for now) provides them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::media {
struct Image;
}

namespace lumenarch::core::classification {

// The sum of a[i]*b[i] below the shorter length, in 32-bit floats, in index
// order from zero.
float dot(std::span<const float> a, std::span<const float> b);

}  // namespace lumenarch::core::classification

namespace lumenarch::core::classification::vector {

inline constexpr std::uint32_t kSide = 512;
inline constexpr std::size_t kMaxTextTokens = 256;
inline constexpr float kMatchThreshold = 0.27f;
inline constexpr std::string_view kExamplesMissing = "示例向量未预加载";

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual Result<std::vector<std::uint32_t>> encode(std::string_view text) = 0;
};

// One pass of the graph: "input_ids" [1, n] and "pixel_values" [1, 3, 512,
// 512] in, both unit-length embeddings out.
struct SessionInputs {
  std::vector<std::int64_t> input_ids;
  std::vector<float> pixel_values;
};
struct SessionOutputs {
  std::vector<float> text_embeddings;
  std::vector<float> image_embeddings;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Result<SessionOutputs> run(const SessionInputs& inputs) = 0;
};

// Owned by one run; the caches only grow while it lives.
struct VectorModel {
  std::unique_ptr<Tokenizer> tokenizer;
  std::unique_ptr<Session> session;
  std::unordered_map<std::string, std::vector<float>> text_vectors;   // by label id
  std::unordered_map<std::string, std::vector<float>> image_vectors;  // by the caller's key
};

// Where an image lands before the centre cut: the shorter side scaled to
// 512, halves rounded away from zero, at least 1.
struct Scaled {
  std::uint32_t width, height, left, top;
};
Scaled scaled_size(std::uint32_t width, std::uint32_t height);

// "pixel_values" of an RGB picture: scaled with Catmull-Rom, the centre
// 512 x 512 cut out, normalised per channel, channels first, zeros where
// the cut is smaller than 512.
std::vector<float> pixel_values(const media::Image& rgb);

// The text a label is embedded from: name, "；", trimmed description, or
// the name alone.
std::string label_text(const records::LocalLabel& label);

// The image's vector, computed once per key.
Result<std::vector<float>> image_embedding(VectorModel& model, const std::string& key,
                                           const std::filesystem::path& path);

// Whether `label` matches the image: the best of its text and positive
// examples reaches 0.27 and beats every negative (negatives below zero count
// as zero). The examples' vectors must be computed first.
Result<bool> text_embedding(VectorModel& model, std::span<const float> image, const records::LocalLabel& label,
                            std::span<const std::string> positives, std::span<const std::string> negatives);

}  // namespace lumenarch::core::classification::vector
