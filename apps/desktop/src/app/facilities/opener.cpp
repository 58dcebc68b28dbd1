// The opener facility: an address handed to the desktop's handler.
#include <regex>

#include "app/facilities/facilities.hpp"
#include "commands/frame.hpp"

namespace lumenarch::app::facilities {
namespace {

using commands::ArgsInfo;
using commands::Frame;

struct OpenArgs {
  std::string path;
  static const ArgsInfo& args();
};
const ArgsInfo& OpenArgs::args() {
  static const ArgsInfo info = commands::args_info<OpenArgs>({commands::required_path<&OpenArgs::path>("path")});
  return info;
}

}  // namespace

bool opener_allows(const std::string& address) {
  // Compiled once. The trailing `.+` needs one more character after the word part, which `\w+` can
  // give back: "tel:12" matches, "tel:1" does not. Schemes match in lower case only.
  static const std::regex kAllowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(address, kAllowed);
}

void opener_open(CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<OpenArgs>());
  // Tested before the platform's opener is reached. The message needs `a.path`, which is moved
  // away just below.
  if (!opener_allows(a.path)) return f.fail("opening this address is not allowed: " + a.path);
  shell::App& app = f.app();
  std::move(f).run([&app, url = std::move(a.path)]() -> Status {
    if (auto r = app.platform().opener().open_url(url); !r) return fail(AppError::io(std::move(r).error()));
    return {};
  });
}

}  // namespace lumenarch::app::facilities
