#include "commands/layers/exports.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "commands/frame.hpp"
#include "core/layers/psd_export.hpp"

namespace lumenarch::commands::layers {

namespace {

// As many names as a document has layers, each as long as a font family may be.
constexpr std::size_t kMaxFontNames = 17;
constexpr std::size_t kMaxFontNameBytes = 256;

}  // namespace

const ArgsInfo& ExportPsdArgs::args() {
  using A = ExportPsdArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::path>("path"), required<&A::base64>("base64")});
  return info;
}

const ArgsInfo& ExportAiArgs::args() {
  using A = ExportAiArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::path>("path"), required<&A::document>("document")});
  return info;
}

const ArgsInfo& ExportFontNamesArgs::args() {
  using A = ExportFontNamesArgs;
  static const ArgsInfo info = args_info<A>({required<&A::fonts>("fonts")});
  return info;
}

void layer_export_psd(shell::CommandCall call) {
  // The document's text (up to a few hundred megabytes) is taken out of the
  // call rather than copied; the arguments are read as always, with an empty
  // text in its place, so every answer stays what it is.
  std::optional<std::string> document;
  if (!call.bytes && call.args.is_object()) {
    json::Value* text = call.args.as_object().find("base64");
    if (text != nullptr && text->is_string()) document = std::exchange(text->as_string(), std::string());
  }
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<ExportPsdArgs>());
  if (document) a.base64 = std::move(*document);
  std::move(f).run([a = std::move(a)] { return core::layers::write_psd(a.path, a.base64); });
}

void layer_export_ai(shell::CommandCall call) {
  Frame f(std::move(call));
  // The arguments are still read, so a malformed call is told so.
  FRAME_TRY(f, [[maybe_unused]] auto a, f.args<ExportAiArgs>());
  std::move(f).run([]() -> Status { return fail(AppError::other(std::string(kAiExportMessage))); });
}

void layer_export_font_names(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<ExportFontNamesArgs>());
  std::move(f).run([a = std::move(a)]() -> Result<json::Value> {
    if (a.fonts.size() > kMaxFontNames) return fail(AppError::other(std::string(kFontNamesMessage)));
    for (const std::string& name : a.fonts) {
      if (name.size() > kMaxFontNameBytes) return fail(AppError::other(std::string(kFontNamesMessage)));
    }
    // No font data is supplied for exports on this platform.
    return json::Value::object();
  });
}

void layer_fonts(shell::CommandCall call) {
  Frame f(std::move(call));
  std::move(f).run([]() -> Result<std::vector<std::string>> { return core::layers::default_fonts(); });
}

}  // namespace lumenarch::commands::layers
