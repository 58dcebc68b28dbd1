#pragma once
// The caption texts of the sample project's pictures, built into the program
// from captions/preset-NN.json and stored as they are.
#include <string_view>

namespace lumenarch::commands::preset {

std::string_view preset_01_caption();
std::string_view preset_02_caption();

}  // namespace lumenarch::commands::preset
