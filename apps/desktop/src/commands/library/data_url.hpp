#pragma once
// Image data URLs: the content of an image file for the interface, which
// names the file by path.
#include "shell/command.hpp"

namespace lumenarch::commands::library {

void read_image_data_url(shell::CommandCall call);  // PathArgs

}  // namespace lumenarch::commands::library
