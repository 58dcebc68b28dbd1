#pragma once
// The user's preferences: the AppSettings record, its file settings.json in
// the app data folder, and SettingsState, the shared object through which
// the program reads a copy of the record or replaces it.
//
// The Vexo API key is a secret: it lives in the credential store (reached
// through SecretSlot), never in settings.json, whose vexo_api_key is always
// null. The one exception is a key found in an older file that could not be
// moved into the store: it stays in the file, untouched, until it can be.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::json {
class Value;
class Writer;
struct RecordInfo;
}

namespace lumenarch::core::settings {

enum class Theme { Light, Dark };

struct ScreenshotShortcuts {
  std::string capture = "F1";
  std::string paste = "F3";
  bool operator==(const ScreenshotShortcuts&) const = default;
  // An object with `capture` and `paste` (others skipped), or an array of
  // at most two texts; absent values keep their defaults.
  static const json::RecordInfo& json_record();
};

std::string_view default_auto_analyze_prompt();
std::string_view default_dreamina_model_version();

struct AppSettings {
  ScreenshotShortcuts screenshot_shortcuts;
  Theme theme = Theme::Light;
  bool auto_analyze_on_ingest = false;
  std::string auto_analyze_prompt{default_auto_analyze_prompt()};
  std::optional<std::string> library_root;
  bool cloud_auto_understand = false;
  bool board_shift_pick = false;
  bool hide_project_assets = false;
  bool canvas_show_asset_names = false;
  bool generation_completion_popup = true;
  bool generation_completion_sound = true;
  bool samples_seeded = false;
  std::string dreamina_model_version{default_dreamina_model_version()};
  bool vexo_image_classification_enabled = false;
  std::optional<std::string> vexo_api_key;
  bool agent_mode_enabled = true;
  bool agent_a_mode_enabled = false;
  bool agent_b_mode_enabled = false;
  bool agent_z_mode_enabled = false;
  bool agent_g_mode_enabled = false;
  bool agent_qv_mode_enabled = false;

  bool operator==(const AppSettings&) const = default;
  // An object (unknown keys skipped) or an array in declaration order of at
  // most 21 values; absent keys keep their defaults.
  static const json::RecordInfo& json_record();
};

inline constexpr size_t kKeyCount = 21;
// The 21 keys in declaration order (file order, answer order, array order).
extern const std::string_view kKeys[kKeyCount];
// The keys of older files that held the cloud configuration.
extern const std::string_view kLegacyKeys[5];
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kApiKeyAccount = "vexo_api_key";

// Reads a record from a parsed value (an object or an array in declaration
// order); unknown keys are skipped, absent ones take their defaults. The
// error is the reader's message; no partial record.
std::expected<AppSettings, std::string> from_value(const json::Value& value);
// The same from JSON text, where a repeated key is an error too.
std::expected<AppSettings, std::string> from_text(std::string_view text);

// The field of a key (exact, case-sensitive), in declaration order.
std::optional<size_t> field_index(std::string_view key);

// The file text: pretty JSON, two-space indentation, no final line break.
Result<std::string> write_pretty(const AppSettings& s);
// The compact form answered to the interface.
std::string write_compact(const AppSettings& s);
// The record as write_compact writes it, into `w`.
void write_record(json::Writer& w, const AppSettings& s);

// Where the secret key is kept.
class SecretSlot {
 public:
  virtual ~SecretSlot() = default;
  virtual Result<std::optional<std::string>> read() = 0;
  // Stores the key, or removes it for none.
  virtual Status write(const std::optional<std::string>& value) = 0;
};

// Start-up loading of settings.json in `app_data_dir`: missing file gives
// the defaults; an unreadable file is an error; a file that does not hold a
// valid record gives the defaults and is left alone; a valid file with
// legacy cloud keys or a stored API key is rewritten without them (the key
// moves into `slot` first). Rewrites go through the temporary file.
Result<AppSettings> load_settings(const std::filesystem::path& app_data_dir, SecretSlot* slot);

// Writes the file text through `settings.json.tmp` (owner-only) and a rename.
Status write_settings_file(const std::filesystem::path& path, const AppSettings& s);

class SettingsState {
 public:
  SettingsState(std::filesystem::path path, AppSettings current, std::shared_ptr<SecretSlot> slot);

  const std::filesystem::path& path() const { return path_; }

  // A copy of the current record. Its vexo_api_key is none (the key is in
  // the credential store) unless an older file's key could not be moved.
  AppSettings get() const;
  // The copy the interface sees: the API key read from the credential store.
  // A store that cannot be reached gives the record without the key.
  AppSettings get_with_secret() const;

  // Builds the new record from the current one and saves it, all under the
  // write lock. The key goes to the credential store, the rest to the file.
  // When only the key cannot be stored, the rest is saved and the error
  // says so. A failure inside the critical section ends the process rather
  // than leave a half-made record behind the lock (hence noexcept).
  template <class Build>
  Status update(Build&& build) noexcept {
    std::unique_lock lock(mutex_);
    AppSettings next = build(static_cast<const AppSettings&>(current_));
    return save_locked(std::move(next));
  }
  // Under the write lock: `change` edits a copy of the record, which is
  // written to the file and then held. The API key stays where it is.
  Status change(const std::function<void(AppSettings&)>& change);
  Status save(AppSettings next) noexcept {
    return update([&](const AppSettings&) { return std::move(next); });
  }

 private:
  Status save_locked(AppSettings next);

  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  AppSettings current_;
  std::shared_ptr<SecretSlot> slot_;
};

}  // namespace lumenarch::core::settings
