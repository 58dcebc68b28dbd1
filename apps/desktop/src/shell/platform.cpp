/*
 * Assembles the services behind Platform in two forms, one working on the real desktop and one
 * recording. system() asks for the desktop form's webviews first, because their presence also
 * decides how files and addresses are opened. recording() gives the fakes to a Platform and
 * returns it together with access to those same fakes, so what a caller sets or reads there is
 * what the Platform uses.
 */
#include "shell/platform.hpp"

#include "shell/desktop.hpp"
#include "shell/dialogs.hpp"
#include "shell/pasteboard.hpp"
#include "shell/shortcuts.hpp"

namespace lumenarch::shell {

Platform Platform::system(std::string identifier, const std::filesystem::path& data_dir,
                          std::unique_ptr<Windows> windows) {
  // A null argument means the caller has no windows of its own to supply.
  if (!windows) windows = std::make_unique<SystemWindows>();
  // The desktop form's views where it runs, else headless browsers.
  std::unique_ptr<Webviews> webviews = take_desktop_webviews();
  // Only the desktop form runs a main loop that can launch through GIO.
  const bool desktop_loop = webviews != nullptr;
  // The fallback must come after desktop_loop is computed. From here on webviews is not null, so
  // testing it later would choose GIO without a main loop, and each open would wait out
  // launch_limit and then be given up.
  if (!webviews) webviews = std::make_unique<SystemWebviews>();
  return Platform({
      .opener = std::make_unique<SystemOpener>(SystemOpenerOptions{.desktop_loop = desktop_loop}),
      .credentials = make_secret_service_store(std::move(identifier), data_dir.string()),
      .terminal = std::make_unique<SystemTerminal>(),
      .pasteboard = std::make_shared<SystemPasteboard>(),
      .dialogs = std::make_shared<ZenityDialogs>(),
      .shortcuts = std::make_shared<X11Shortcuts>(),
      .resources = std::make_unique<SystemResourceFolder>(),
      .documents = std::make_unique<SystemDocumentsFolder>(),
      .windows = std::move(windows),
      .screen_capture = std::make_unique<X11ScreenCapture>(),
      .webviews = std::move(webviews),
  });
}

RecordingPlatform Platform::recording() {
  auto opener = std::make_unique<RecordingOpener>();
  auto credentials = std::make_unique<RecordingCredentialStore>();
  auto terminal = std::make_unique<RecordingTerminal>();
  auto pasteboard = std::make_shared<RecordingPasteboard>();
  auto dialogs = std::make_shared<RecordingDialogs>();
  auto shortcuts = std::make_shared<RecordingShortcuts>();
  auto resources = std::make_unique<RecordingResourceFolder>();
  auto documents = std::make_unique<RecordingDocumentsFolder>();
  // The references are taken before the moves below, which leave these unique_ptrs null. Moving a
  // unique_ptr does not move the object it points to, so the references stay valid while the
  // Platform keeps it.
  RecordingOpener& opener_view = *opener;
  RecordingCredentialStore& credentials_view = *credentials;
  RecordingTerminal& terminal_view = *terminal;
  RecordingResourceFolder& resources_view = *resources;
  RecordingDocumentsFolder& documents_view = *documents;
  auto windows = std::make_unique<RecordingWindows>();
  auto capture = std::make_unique<RecordingScreenCapture>();
  RecordingWindows& windows_view = *windows;
  RecordingScreenCapture& capture_view = *capture;
  auto webviews = std::make_unique<RecordingWebviews>();
  RecordingWebviews& webviews_view = *webviews;
  // The pasteboard, dialogs and shortcuts are shared pointers copied into the Platform, so the
  // local ones can still be dereferenced afterwards. The other fakes are owned by the Platform
  // alone, and their views must not be used once it is gone.
  return RecordingPlatform{
      .platform = Platform({.opener = std::move(opener),
                            .credentials = std::move(credentials),
                            .terminal = std::move(terminal),
                            .pasteboard = pasteboard,
                            .dialogs = dialogs,
                            .shortcuts = shortcuts,
                            .resources = std::move(resources),
                            .documents = std::move(documents),
                            .windows = std::move(windows),
                            .screen_capture = std::move(capture),
                            .webviews = std::move(webviews)}),
      .opener = opener_view,
      .credentials = credentials_view,
      .terminal = terminal_view,
      .pasteboard = *pasteboard,
      .dialogs = *dialogs,
      .shortcuts = *shortcuts,
      .resources = resources_view,
      .documents = documents_view,
      .windows = windows_view,
      .screen_capture = capture_view,
      .webviews = webviews_view,
  };
}

}  // namespace lumenarch::shell
