/*
 * Loads, saves and serializes the settings record, and keeps its secret key apart from the file.
 * At start-up load_settings parses the file, moves a key found there into the credential store and
 * rewrites the file if anything had to go. From then on SettingsState owns the record behind a
 * shared mutex: readers take copies, while writers build a new record, write it to disk and only
 * then replace the one in memory. Reading goes through the json_record tables and writing through
 * write_record, and both must agree with the order of kKeys.
 */
#include "core/settings/settings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace lumenarch::core::settings {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = log_targets::kSettings;
}

// write_record addresses these names by fixed index, and the table in AppSettings::json_record
// lists the same order. Inserting a key in the middle therefore means renumbering the later
// w.field calls: a new entry before "theme" would make theme index 2 and push "vexo_api_key" from
// 14 to 15.
const std::string_view kKeys[kKeyCount] = {
    "screenshot_shortcuts", "theme", "auto_analyze_on_ingest", "auto_analyze_prompt", "library_root",
    "cloud_auto_understand", "board_shift_pick", "hide_project_assets", "canvas_show_asset_names",
    "generation_completion_popup", "generation_completion_sound", "samples_seeded",
    "dreamina_model_version", "vexo_image_classification_enabled", "vexo_api_key", "agent_mode_enabled",
    "agent_a_mode_enabled", "agent_b_mode_enabled", "agent_z_mode_enabled", "agent_g_mode_enabled",
    "agent_qv_mode_enabled"};

const std::string_view kLegacyKeys[5] = {"cloud_enabled", "cloud_supabase_url",
                                         "cloud_supabase_publishable_key", "cloud_supabase_anon_key",
                                         "cloud_mock"};

std::string_view default_auto_analyze_prompt() {
  return "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；第二行起回复图片的描述。不需要输出分类标签。";
}

std::string_view default_dreamina_model_version() { return "5.0Pro"; }

Status write_settings_file(const fs::path& path, const AppSettings& s) {
  // The text is built before the disk is touched, so a failure here leaves both files as they
  // were.
  TRY_ASSIGN(std::string text, write_pretty(s));
  if (path.has_parent_path()) TRY(base::fs::create_dir_all(path.parent_path()));
  fs::path tmp = path;
  // "settings.json" becomes "settings.json.tmp" in the same folder, which keeps the later rename
  // within one file system, where it replaces the target in one step.
  tmp.replace_extension("json.tmp");
  {
    // Owner-only from the first byte; an older temporary file keeps its
    // mode on truncation, so set it again.
    base::fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return fail(base::fs::io_error());
    if (::fchmod(fd.get(), 0600) != 0) return fail(base::fs::io_error());
    TRY(base::fs::write_all(fd.get(), text));
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) return fail(base::fs::io_error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is taken before unlink, which may overwrite errno.
    AppError err = base::fs::io_error();
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  return {};
}

Result<AppSettings> load_settings(const fs::path& app_data_dir, SecretSlot* slot) {
  fs::path path = app_data_dir / kSettingsFile;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return AppSettings{};
  TRY_ASSIGN(std::string text, base::fs::read_file(path));

  // Text that is not JSON reads as null, which is not a record.
  auto parsed = json::parse(text);
  // The record reader ignores unknown keys, so legacy ones leave no trace in the record. They have
  // to be looked for in the parsed value, and writing the record back is what removes them.
  bool rewrite = false;
  if (parsed && parsed->is_object())
    for (std::string_view k : kLegacyKeys) rewrite = rewrite || parsed->find(k) != nullptr;
  auto record = from_text(text);
  if (!record) return AppSettings{};  // not valid settings: defaults, file left alone

  AppSettings s = std::move(*record);
  if (s.vexo_api_key) {
    // An older file kept the key in the clear: move it into the store, and
    // only then drop it from the file.
    Status moved = slot ? slot->write(s.vexo_api_key)
                        : Status(fail(AppError::other("no credential store is available")));
    if (moved) {
      s.vexo_api_key.reset();
      rewrite = true;
    } else {
      // The key stays in the record as well, so a rewrite caused by legacy keys alone still writes
      // it back and does not lose it.
      log::warn(kTarget, "the Vexo API key in settings.json stays there: {}", moved.error().display());
    }
  }
  // If this fails after the key was moved, loading fails but the old file still holds the key, and
  // the next start moves it again.
  if (rewrite) TRY(write_settings_file(path, s));
  return s;
}

SettingsState::SettingsState(fs::path path, AppSettings current, std::shared_ptr<SecretSlot> slot)
    : path_(std::move(path)), current_(std::move(current)), slot_(std::move(slot)) {}

AppSettings SettingsState::get() const {
  std::shared_lock lock(mutex_);
  return current_;
}

AppSettings SettingsState::get_with_secret() const {
  // get() releases the lock before the store is read, so a slow credential store does not hold up
  // writers.
  AppSettings copy = get();
  if (!slot_) return copy;
  auto key = slot_->read();
  if (!key) {
    log::warn(kTarget, "answering the settings without the Vexo API key: {}", key.error().display());
    return copy;
  }
  // An empty store entry leaves the copy's own key in place, which matters while an older file's
  // key has not been moved.
  if (*key) copy.vexo_api_key = std::move(*key);
  return copy;
}

// The callback runs under the exclusive lock and must not call back into this object, since the
// mutex is not recursive. It edits a copy, so a failed file write leaves current_ unchanged.
Status SettingsState::change(const std::function<void(AppSettings&)>& change) {
  std::unique_lock lock(mutex_);
  AppSettings next = current_;
  change(next);
  TRY(write_settings_file(path_, next));
  current_ = std::move(next);
  return {};
}

// The caller must hold mutex_ exclusively, as update() does. Two records are in play: `next` is
// what was asked for, and `file` is what gets written and then held, with a key only if the store
// did not take it.
Status SettingsState::save_locked(AppSettings next) {
  // The key goes first: a key that cannot be stored must not make the file
  // lose one it still holds, and the other settings are saved regardless.
  AppSettings file = next;
  file.vexo_api_key = current_.vexo_api_key;  // what the file holds now (normally none)
  std::optional<AppError> key_error;
  if (!slot_) {
    // Without a store the file keeps its present key, and sending that same key back is no error;
    // only a different one is reported.
    if (next.vexo_api_key != current_.vexo_api_key)
      key_error = AppError::other("no credential store is available");
  } else {
    // The store is written only when its entry differs.
    auto held = slot_->read();
    // An unreadable store counts as different, so the write is still attempted. A null key passed
    // on here removes the entry.
    Status stored = (held && *held == next.vexo_api_key) ? Status{} : slot_->write(next.vexo_api_key);
    if (stored) {
      // Once the store has the key, a copy left over from an older file leaves the file too.
      file.vexo_api_key.reset();
    } else {
      // Only a changed key is lost; sending back the key as it was is fine.
      std::optional<std::string> effective = (held && *held) ? *held : current_.vexo_api_key;
      // The comparison is with the key the store answered, or else the one in memory. If the store
      // holds "a" and refuses "b", that is an error; if it cannot be read, memory has no key and
      // none was sent, nothing is lost and nothing is reported.
      if (next.vexo_api_key != effective) key_error = stored.error();
    }
  }

  TRY(write_settings_file(path_, file));
  // Reached only after the file was written, so memory and file hold the same record even when a
  // key error is returned next.
  current_ = std::move(file);
  if (key_error)
    return fail(AppError::other("Vexo API key 未保存（其他设置已保存）：" + key_error->display()));
  return {};
}

}  // namespace lumenarch::core::settings

namespace lumenarch::core::settings {

inline const json::EnumInfo& json_enum(std::type_identity<Theme>) {
  static const json::EnumInfo info = json::make_enum<Theme>({{"light", Theme::Light}, {"dark", Theme::Dark}});
  return info;
}

// The order of the entries is also the order in which an array's values are assigned: the first
// text is `capture`, the second `paste`.
const json::RecordInfo& ScreenshotShortcuts::json_record() {
  using R = ScreenshotShortcuts;
  static const auto info = json::record<R>("ScreenshotShortcuts", json::Unknown::Ignore, {
      json::defaulted<&R::capture>("capture"),
      json::defaulted<&R::paste>("paste"),
  });
  return info;
}

// Entry order decides the meaning of array input, so it has to follow kKeys: the fifth value of an
// array is library_root, which is kKeys[4]. A new setting needs an entry here, a name in kKeys, a
// higher kKeyCount and a line in write_record.
const json::RecordInfo& AppSettings::json_record() {
  using R = AppSettings;
  static const auto info = json::record<R>("AppSettings", json::Unknown::Ignore, {
      json::defaulted<&R::screenshot_shortcuts>("screenshot_shortcuts"),
      json::defaulted<&R::theme>("theme"),
      json::defaulted<&R::auto_analyze_on_ingest>("auto_analyze_on_ingest"),
      json::defaulted<&R::auto_analyze_prompt>("auto_analyze_prompt"),
      json::defaulted_path<&R::library_root>("library_root"),
      json::defaulted<&R::cloud_auto_understand>("cloud_auto_understand"),
      json::defaulted<&R::board_shift_pick>("board_shift_pick"),
      json::defaulted<&R::hide_project_assets>("hide_project_assets"),
      json::defaulted<&R::canvas_show_asset_names>("canvas_show_asset_names"),
      json::defaulted<&R::generation_completion_popup>("generation_completion_popup"),
      json::defaulted<&R::generation_completion_sound>("generation_completion_sound"),
      json::defaulted<&R::samples_seeded>("samples_seeded"),
      json::defaulted<&R::dreamina_model_version>("dreamina_model_version"),
      json::defaulted<&R::vexo_image_classification_enabled>("vexo_image_classification_enabled"),
      json::defaulted<&R::vexo_api_key>("vexo_api_key"),
      json::defaulted<&R::agent_mode_enabled>("agent_mode_enabled"),
      json::defaulted<&R::agent_a_mode_enabled>("agent_a_mode_enabled"),
      json::defaulted<&R::agent_b_mode_enabled>("agent_b_mode_enabled"),
      json::defaulted<&R::agent_z_mode_enabled>("agent_z_mode_enabled"),
      json::defaulted<&R::agent_g_mode_enabled>("agent_g_mode_enabled"),
      json::defaulted<&R::agent_qv_mode_enabled>("agent_qv_mode_enabled"),
  });
  return info;
}

// The index can be used directly in kKeys: "theme" gives 1, while "Theme" gives nothing.
std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < kKeyCount; ++i)
    if (kKeys[i] == key) return i;
  return std::nullopt;
}

std::expected<AppSettings, std::string> from_value(const json::Value& value) {
  auto r = json::from_value<AppSettings>(value);
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

std::expected<AppSettings, std::string> from_text(std::string_view text) {
  auto r = json::from_text<AppSettings>(text);
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

// Serves both the file and the interface, so the two forms differ only in the style of the writer
// passed in.
void write_record(json::Writer& w, const AppSettings& s) {
  w.begin_object();
  w.key(kKeys[0]);
  w.begin_object();
  w.field("capture", s.screenshot_shortcuts.capture);
  w.field("paste", s.screenshot_shortcuts.paste);
  w.end_object();
  w.field(kKeys[1], s.theme);
  w.field(kKeys[2], s.auto_analyze_on_ingest);
  w.field(kKeys[3], s.auto_analyze_prompt);
  w.field(kKeys[4], s.library_root);
  w.field(kKeys[5], s.cloud_auto_understand);
  w.field(kKeys[6], s.board_shift_pick);
  w.field(kKeys[7], s.hide_project_assets);
  w.field(kKeys[8], s.canvas_show_asset_names);
  w.field(kKeys[9], s.generation_completion_popup);
  w.field(kKeys[10], s.generation_completion_sound);
  w.field(kKeys[11], s.samples_seeded);
  w.field(kKeys[12], s.dreamina_model_version);
  w.field(kKeys[13], s.vexo_image_classification_enabled);
  // Whatever key the record carries is written out in the clear. Code that saves to the file must
  // clear it first, as save_locked does once the store holds it.
  w.field(kKeys[14], s.vexo_api_key);
  w.field(kKeys[15], s.agent_mode_enabled);
  w.field(kKeys[16], s.agent_a_mode_enabled);
  w.field(kKeys[17], s.agent_b_mode_enabled);
  w.field(kKeys[18], s.agent_z_mode_enabled);
  w.field(kKeys[19], s.agent_g_mode_enabled);
  w.field(kKeys[20], s.agent_qv_mode_enabled);
  w.end_object();
}

Result<std::string> write_pretty(const AppSettings& s) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  write_record(w, s);
  return out;
}

std::string write_compact(const AppSettings& s) {
  std::string out;
  json::Writer w(out);
  write_record(w, s);
  return out;
}

}  // namespace lumenarch::core::settings
