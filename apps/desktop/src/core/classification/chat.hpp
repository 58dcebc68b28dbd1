#pragma once
// The local model's side of judging: the accelerator line of the server's
// device list, the chat request body for one image, the strict check of the
// model's reply, and the two label helpers the judgement uses. Plain
// functions; the request itself is sent by workers/classification/chat.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/row_readers.hpp"

namespace lumenarch::json {
class Value;
}

namespace lumenarch::core::classification {

// One accelerator of the server's device list.
struct GpuDevice {
  std::string name;         // passed to --device and --mmproj-device
  std::string description;  // for people
  friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
};

// The first "CUDA<digits>: description (…)" line of the listing, or none.
std::optional<GpuDevice> parse_cuda_device(std::string_view listing);

// "GPU · {description}（CUDA）", or "CPU" without a device.
std::string acceleration_label(const std::optional<GpuDevice>& device);

// An example image sent with a judgement.
struct ChatExample {
  std::string image_url;  // a JPEG data URL (image_data_url)
  bool positive = false;  // false: the user rejected the image for the label
};

// What the model answered, checked.
struct ChatJudgement {
  std::string description;            // discovery only
  std::vector<std::string> tags;      // discovery only: normalised, sorted, unique
  std::vector<std::string> matches;   // judgement only: label ids, sorted, unique
  friend bool operator==(const ChatJudgement&, const ChatJudgement&) = default;
};

// Appends the id of the first label whose name equals `name` with ASCII
// letters compared without case; whether one was found.
bool label_id_by_name(std::span<const records::LocalLabel> labels, std::string_view name,
                      std::vector<std::string>& out);

// SipHash-1-3 with a zero key over id, 0xFF, key, 0xFF: the same in every
// run, so a sample of labels is fixed per image.
std::uint64_t label_sample_key(const records::LocalLabel& label, std::string_view key);

// The compact JSON body of /v1/chat/completions for one target image: the
// prompt, the examples, the target last, and the schema of the mode. In a
// judgement each decision's properties come as name, evidence, match.
std::string chat_request_body(std::span<const records::LocalLabel> labels, std::span<const ChatExample> examples,
                              std::string_view target_url, bool discover);

// The server's parsed reply checked against the labels of the request.
// Failures are the plain texts the judgement shows.
Result<ChatJudgement> check_chat_reply(const json::Value& reply, std::span<const records::LocalLabel> labels,
                                       bool discover);

}  // namespace lumenarch::core::classification
