#pragma once
// The desktop services the program reaches outside itself, behind one
// handle. Each service is an interface with its system form (Linux) and a
// recording form for tests; a platform is made whole as one or the other,
// so a test never reaches the real desktop by a service it forgot to fake.
// A new service is one more member, set by both factories.
#include <filesystem>
#include <memory>
#include <string>

#include "shell/credential_store.hpp"
#include "shell/folders.hpp"
#include "shell/opener.hpp"
#include "shell/screen_capture.hpp"
#include "shell/terminal.hpp"
#include "shell/webviews.hpp"
#include "shell/windows.hpp"

namespace lumenarch::shell {

// Their headers hold coroutine interfaces; only their users include them.
class Pasteboard;
class RecordingPasteboard;
class Dialogs;
class RecordingDialogs;
class GlobalShortcuts;
class RecordingShortcuts;

struct RecordingPlatform;

class Platform {
 public:
  // The services of the desktop session. Secrets are kept per `identifier`
  // and app data folder, so two profiles never see each other's.
  // `windows` replaces the headless registry (the desktop form's).
  static Platform system(std::string identifier, const std::filesystem::path& data_dir,
                         std::unique_ptr<Windows> windows = nullptr);
  // The recording form of every service, with a view that reads them.
  static RecordingPlatform recording();

  Opener& opener() const { return *services_.opener; }
  CredentialStore& credentials() const { return *services_.credentials; }
  Terminal& terminal() const { return *services_.terminal; }
  Pasteboard& pasteboard() const { return *services_.pasteboard; }
  Dialogs& dialogs() const { return *services_.dialogs; }
  GlobalShortcuts& shortcuts() const { return *services_.shortcuts; }
  ResourceFolder& resources() const { return *services_.resources; }
  DocumentsFolder& documents() const { return *services_.documents; }
  Windows& windows() const { return *services_.windows; }
  ScreenCapture& screen_capture() const { return *services_.screen_capture; }
  Webviews& webviews() const { return *services_.webviews; }

 private:
  struct Services {
    std::unique_ptr<Opener> opener;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<Terminal> terminal;
    // Shared, so that the platform is destroyed where these are incomplete.
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<GlobalShortcuts> shortcuts;
    std::unique_ptr<ResourceFolder> resources;
    std::unique_ptr<DocumentsFolder> documents;
    std::unique_ptr<Windows> windows;
    std::unique_ptr<ScreenCapture> screen_capture;
    std::unique_ptr<Webviews> webviews;
  };
  explicit Platform(Services services) : services_(std::move(services)) {}

  Services services_;
};

// The references name the services the platform owns: they stay valid
// while the platform lives, wherever it is moved.
struct RecordingPlatform {
  Platform platform;
  RecordingOpener& opener;
  RecordingCredentialStore& credentials;
  RecordingTerminal& terminal;
  RecordingPasteboard& pasteboard;
  RecordingDialogs& dialogs;
  RecordingShortcuts& shortcuts;
  RecordingResourceFolder& resources;
  RecordingDocumentsFolder& documents;
  RecordingWindows& windows;
  RecordingScreenCapture& screen_capture;
  RecordingWebviews& webviews;
};

}  // namespace lumenarch::shell
