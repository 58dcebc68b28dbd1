#pragma once
// The Vexo judgement service's request and reply: a batch of at most four
// labels, each with its example images, asked about one target image as
// yes-or-no questions plus one "none of these" question; the probabilities
// that come back are checked against a threshold of 0.6. Sending is the
// worker's; nothing here waits or touches the database.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::core::classification::vexo {

inline constexpr double kThreshold = 0.6;
inline constexpr std::size_t kBatchSize = 4;
// The model the request asks for, and what a reply without one is shown as.
inline constexpr std::string_view kRequestModel = "vexo-latest";
inline constexpr std::string_view kEndpointPath = "/v1/systemone";
inline constexpr std::string_view kDangerHeader = "TypeSafe-Danger-Zone-Images";
inline constexpr std::string_view kNoMatchKey = "no_match";
inline constexpr std::string_view kNoMatchLabel = "无已有匹配标签";

inline constexpr std::string_view kNotConfigured = "当前构建未配置 Vexo 图片判断服务";
inline constexpr std::string_view kBatchTooLarge = "Vexo 标签批次超出限制";
// {} is the HTTP client's error text.
inline constexpr std::string_view kRequestFailed = "Vexo 图片判断请求失败：{}";
// {} is the status code and its reason phrase.
inline constexpr std::string_view kBadStatus = "Vexo 图片判断返回 {}，此图未写入标签";
// {} is the reader's error text.
inline constexpr std::string_view kBadBody = "Vexo 图片判断响应无效：{}";
inline constexpr std::string_view kNoAnswers = "Vexo 图片判断缺少结果";
inline constexpr std::string_view kNoLabelAnswer = "Vexo 图片判断缺少标签结果";
inline constexpr std::string_view kBadLabelAnswer = "Vexo 图片判断缺少标签结果或类型无效";
inline constexpr std::string_view kBadProbability = "Vexo 图片判断概率无效";
inline constexpr std::string_view kNoNoMatch = "Vexo 缺少有效的无已有匹配标签结果";
inline constexpr std::string_view kConflict = "Vexo 的标签判断与无已有匹配标签结果冲突，此图未写入结果";

struct ExampleImage {
  std::string jpeg;
  bool positive = false;  // a manual example; false: a rejection
};

struct BatchLabel {
  std::string name;
  std::string description;
  std::vector<ExampleImage> examples;
};

// The request of one batch: its JSON text and the images in part order
// (image0 is the target, then the examples in batch order).
struct VexoRequest {
  std::string json;
  std::vector<std::string> images;
};

// Adds an image under a fresh UUID: the member {"type":"image","part":"image<k>"}
// of `assets`, k being the number of images already in `parts`. Returns the id.
std::string add_image_asset(json::Object& assets, std::vector<std::string>& parts, std::string jpeg);

// kBatchTooLarge for more than four labels.
Result<VexoRequest> build_request(std::string target_jpeg, std::span<const BatchLabel> batch);

// The "noul" of answers[key] when that is an object of type "noul" holding a
// number from 0 to 1.
std::optional<double> answer_probability(const json::Value& reply, std::string_view key);

// The decision for each label of the batch, in order, or the first failure.
Result<std::vector<bool>> check_label_results(const json::Object& answers, std::size_t batch_size);
// The whole reply: the answers object, each label's answer, then "no_match",
// which must agree with the decisions.
Result<std::vector<bool>> check_reply(const json::Value& reply, std::size_t batch_size);

// The judgement endpoint: the build's https origin followed by
// kEndpointPath (a test run may replace the origin from the environment
// variable LUMENARCH_VEXO_BASE_URL); none when there is no https origin.
std::optional<std::string> endpoint_url();

// The reply's "model" when it is a text, else kRequestModel.
std::string reply_model(const json::Value& reply);

}  // namespace lumenarch::core::classification::vexo
