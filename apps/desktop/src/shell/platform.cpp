#include "shell/platform.hpp"

namespace lumenarch::shell {

Platform Platform::system(std::string identifier, const std::filesystem::path& data_dir) {
  return Platform({
      .opener = std::make_unique<SystemOpener>(),
      .credentials = make_secret_service_store(std::move(identifier), data_dir.string()),
      .terminal = std::make_unique<SystemTerminal>(),
  });
}

RecordingPlatform Platform::recording() {
  auto opener = std::make_unique<RecordingOpener>();
  auto credentials = std::make_unique<RecordingCredentialStore>();
  RecordingOpener& opener_view = *opener;
  auto terminal = std::make_unique<RecordingTerminal>();
  RecordingCredentialStore& credentials_view = *credentials;
  RecordingTerminal& terminal_view = *terminal;
  return RecordingPlatform{
      .platform = Platform(
          {.opener = std::move(opener), .credentials = std::move(credentials), .terminal = std::move(terminal)}),
      .opener = opener_view,
      .credentials = credentials_view,
      .terminal = terminal_view,
  };
}

}  // namespace lumenarch::shell
