#pragma once
// The layer editor's workspace and document as the back end accepts them.
// The check only refuses: a workspace that passes is stored exactly as the
// interface sent it, unknown keys and all. Every refusal is the same error,
// so the interface never learns which rule a large document broke.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace lumenarch::core::layers {

inline constexpr std::string_view kInvalidLayerDataMessage = "分层工程数据无效或超出大小限制";
// The one refusal of every layer check (shown without an area prefix).
AppError invalid_layer_data();

// The current document (data URLs included), the undo history, and the
// unfinished splitting or text-recognition request. A workspace that is not
// an object passes.
Status check_workspace_json(const json::Value& workspace);

// "data:image/png;base64," or "data:image/jpeg;base64," and strict Base64 of
// a PNG or JPEG file (either prefix for either format) of at most 36,000,000
// pixels by its header; the decoded file bytes. Pixels are never decoded.
Result<std::string> decode_image_data_url(std::string_view data_url);

}  // namespace lumenarch::core::layers
