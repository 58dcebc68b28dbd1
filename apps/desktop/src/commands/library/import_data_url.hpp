#pragma once
// Picture data sent by the interface as a data URL ("data:image/png;base64,…").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::commands::library {

// The bytes of the data URL's payload: the text after the first comma (the
// whole text when there is none; what precedes the comma is not looked at),
// read as strict standard base64 (padding required and canonical, no white
// space). A fault is AppError::Media "data URL base64 解码失败: {fault}".
Result<std::vector<std::uint8_t>> decode_data_url(std::string_view data_url);

// The declared media type: the text between "data:" and the first ";" (or
// the comma) of the part before the first comma; empty when the URL has no
// comma or does not begin with "data:".
std::string data_url_media_type(std::string_view data_url);

// Strict standard base64. On a fault, `fault` describes it and the answer
// is false.
bool decode_base64_strict(std::string_view text, std::vector<std::uint8_t>& out, std::string& fault);

}  // namespace lumenarch::commands::library
