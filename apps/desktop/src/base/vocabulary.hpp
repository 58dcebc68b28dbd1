/*
 * Defines compile-time string constants in three groups: the program's own names, event names and
 * log target names. They are inline constexpr views over literals, so including the header in many
 * sources yields one definition of each, and a view can be kept for the whole run without copying.
 * There is no logic or state; the text itself is the contract, so a changed value has to change on
 * the receiving side as well.
 */
#pragma once
// Names the program shares with the outside: its identifier, the events the
// interface listens for, and the log targets the SPDLOG_LEVEL filter names.
// Each is spelled once, here.
#include <string_view>

namespace lumenarch {

// The application identifier: names the app data folder and the
// credential-store schema.
inline constexpr std::string_view kAppIdentifier = "app.lumenarch.desktop";
// Differs from kUrlScheme only by the capital L, so the two are not interchangeable where case
// matters.
inline constexpr std::string_view kProductName = "Lumenarch";
// The URL scheme the program owns.
inline constexpr std::string_view kUrlScheme = "lumenarch";

namespace events {
inline constexpr std::string_view kAssetsChanged = "library://assets-changed";
inline constexpr std::string_view kImportFailed = "library://import-failed";
inline constexpr std::string_view kMigrateProgress = "library://migrate-progress";
inline constexpr std::string_view kAnalysesChanged = "analyses://changed";
inline constexpr std::string_view kColorRebuildProgress = "color://rebuild-progress";
inline constexpr std::string_view kExternalFilesChanged = "external-files://changed";
inline constexpr std::string_view kPresetsChanged = "presets://changed";
inline constexpr std::string_view kProjectsChanged = "projects://changed";
inline constexpr std::string_view kProjectCanvasImported = "project-canvas://imported";
inline constexpr std::string_view kCreativeChanged = "creative://changed";
inline constexpr std::string_view kCodexChunk = "codex://chunk";
inline constexpr std::string_view kCodexSetupProgress = "codex://setup-progress";
inline constexpr std::string_view kCodexHealthChanged = "codex://health-changed";
// The area is codex although the constant's name does not say so; search for the string when
// tracing it in the interface.
inline constexpr std::string_view kJimengOrphans = "codex://jimeng-orphans";
inline constexpr std::string_view kCodexAutoActive = "codex://auto-active";
inline constexpr std::string_view kDreaminaSetupProgress = "dreamina://setup-progress";
inline constexpr std::string_view kDreaminaHealthChanged = "dreamina://health-changed";
// This text is also the beginning of kDreaminaLoginDone, so the two must be compared whole; a
// prefix test would take one for the other.
inline constexpr std::string_view kDreaminaLogin = "dreamina://login";
inline constexpr std::string_view kDreaminaLoginDone = "dreamina://login-done";
// The two auth constants carry the area cloud, not auth.
inline constexpr std::string_view kAuthChanged = "cloud://auth-changed";
inline constexpr std::string_view kAuthError = "cloud://auth-error";
inline constexpr std::string_view kLocalClassificationProgress = "local-classification://progress";
inline constexpr std::string_view kExtensionConnected = "collect://extension-connected";
inline constexpr std::string_view kExtensionDisconnected = "collect://extension-disconnected";
inline constexpr std::string_view kSourceBrowserNewWindow = "source-browser://new-window";
inline constexpr std::string_view kSourceBrowserTitle = "source-browser://title";
inline constexpr std::string_view kSourceBrowserStatus = "source-browser://status";
// Sent to one capture window only.
inline constexpr std::string_view kScreenshotSession = "screenshot-session";
}  // namespace events

namespace log_targets {
// The root of the group: every name below continues it with ::, and kShell is in turn the parent
// of kOpener.
inline constexpr std::string_view kApp = "lumenarch_desktop_lib";
inline constexpr std::string_view kShell = "lumenarch_desktop_lib::shell";
inline constexpr std::string_view kOpener = "lumenarch_desktop_lib::shell::opener";
inline constexpr std::string_view kMediaProbe = "lumenarch_desktop_lib::media::probe";
inline constexpr std::string_view kLibrary = "lumenarch_desktop_lib::core::library";
inline constexpr std::string_view kProjects = "lumenarch_desktop_lib::core::projects";
inline constexpr std::string_view kIngest = "lumenarch_desktop_lib::core::ingest";
inline constexpr std::string_view kSettings = "lumenarch_desktop_lib::core::settings";
inline constexpr std::string_view kRelocation = "lumenarch_desktop_lib::core::relocation";
// This text is also the beginning of kLibraryRootCommands, so a plain prefix comparison would
// cover both. kLibrary lies under core and is separate from them.
inline constexpr std::string_view kLibraryCommands = "lumenarch_desktop_lib::commands::library";
inline constexpr std::string_view kLibraryRootCommands = "lumenarch_desktop_lib::commands::library_root";
inline constexpr std::string_view kAgentQvCommands = "lumenarch_desktop_lib::commands::agent_qv";
// Lies under codex, while kCloudVisualProfile lies under cloud, so one area name does not cover
// both.
inline constexpr std::string_view kCloudGeneration = "lumenarch_desktop_lib::codex::lumenarch_cloud";
inline constexpr std::string_view kCloudVisualProfile = "lumenarch_desktop_lib::cloud::visual_profile";
inline constexpr std::string_view kCodexInstall = "lumenarch_desktop_lib::codex::install";
inline constexpr std::string_view kOpenAiApi = "lumenarch_desktop_lib::codex::openai_api";
inline constexpr std::string_view kGenerationWorker = "lumenarch_desktop_lib::core::generation_worker";
// Lies under commands and ends in codex, unlike kGenerationWorker, which lies under core.
inline constexpr std::string_view kGenerationCommands = "lumenarch_desktop_lib::commands::codex";
inline constexpr std::string_view kUnderstand = "lumenarch_desktop_lib::codex::understand";
inline constexpr std::string_view kAutoName = "lumenarch_desktop_lib::core::autoname";
inline constexpr std::string_view kCollect = "lumenarch_desktop_lib::collect::ws_server";
}  // namespace log_targets

}  // namespace lumenarch
