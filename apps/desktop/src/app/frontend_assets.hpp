#pragma once
// The front-end folder as the build embedded it (generated source).
#include "shell/asset_table.hpp"

namespace lumenarch::app {

shell::AssetTable embedded_frontend();

}  // namespace lumenarch::app
