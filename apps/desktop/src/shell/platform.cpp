#include "shell/platform.hpp"

namespace lumenarch::shell {

Platform Platform::system(std::string identifier, const std::filesystem::path& data_dir) {
  return Platform({
      .opener = std::make_unique<SystemOpener>(),
      .credentials = make_secret_service_store(std::move(identifier), data_dir.string()),
  });
}

RecordingPlatform Platform::recording() {
  auto opener = std::make_unique<RecordingOpener>();
  auto credentials = std::make_unique<RecordingCredentialStore>();
  RecordingOpener& opener_view = *opener;
  RecordingCredentialStore& credentials_view = *credentials;
  return RecordingPlatform{
      .platform = Platform({.opener = std::move(opener), .credentials = std::move(credentials)}),
      .opener = opener_view,
      .credentials = credentials_view,
  };
}

}  // namespace lumenarch::shell
