#pragma once
// The desktop form's two URL schemes on a WebKit context: the embedded
// pages and the asset protocol. Only the desktop_*.cpp files include this.
#include <webkit2/webkit2.h>

#include "shell/desktop.hpp"

namespace lumenarch::shell {

// Registers both schemes on `context`; `host` is read at each request and
// outlives the context.
void register_desktop_schemes(WebKitWebContext* context, const DesktopConfig& config, const DesktopHost* host);

}  // namespace lumenarch::shell
