#pragma once
// The front-end folder and the window icon as the build embedded them
// (generated source).
#include "shell/app_identity.hpp"
#include "shell/asset_table.hpp"

namespace lumenarch::app {

shell::AssetTable embedded_frontend();
// The 32 x 32 packaging icon as raw RGBA pixels.
shell::WindowIcon default_window_icon();

}  // namespace lumenarch::app
