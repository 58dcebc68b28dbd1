#pragma once
// The layer editor's file exports: the PSD it composes, the AI-format
// export this platform does not offer, the font data for exports (none is
// supplied) and the default font families.
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "json/value.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::layers {

inline constexpr std::string_view kAiExportMessage =
    "AI 导出目前需要 Windows 本机安装 Adobe Illustrator；也可导出 PSD 后在 Illustrator 中打开";
inline constexpr std::string_view kFontNamesMessage = "导出字体参数无效";

struct ExportPsdArgs {
  std::string path;
  std::string base64;
  static const ArgsInfo& args();
};

struct ExportAiArgs {
  std::string path;
  json::Value document;
  static const ArgsInfo& args();
};

struct ExportFontNamesArgs {
  std::vector<std::string> fonts;
  static const ArgsInfo& args();
};

void layer_export_psd(shell::CommandCall call);         // ExportPsdArgs
void layer_export_ai(shell::CommandCall call);          // ExportAiArgs
void layer_export_font_names(shell::CommandCall call);  // ExportFontNamesArgs
void layer_fonts(shell::CommandCall call);              // no arguments

}  // namespace lumenarch::commands::layers
