/*
 * Tries a visual profile out on one generated image. Generation turns the profile's rules and a
 * theme into a prompt, queues a cloud job, polls it and copies the first result into a folder
 * under the app's data directory. The caller receives that file's path and sends it back with a
 * second command, which either imports the image and links it to the profile or deletes it. As the
 * path then arrives as plain caller text, both of these commands first check that it lies inside
 * the folder.
 */
#include "commands/visual_profiles/validation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "cloud/auth.hpp"
#include "cloud/client.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "commands/frame_async.hpp"
#include "commands/visual_profiles/blocking_step.hpp"
#include "core/ingest/ingest.hpp"
#include "core/library/paths.hpp"
#include "core/visual_profile/store.hpp"
#include "core/visual_profile/validation.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::visual_profiles {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace vp = core::visual_profile;
namespace gen = codex::lumenarch_cloud;
using cloud::auth::AuthClient;
using cloud::client::CloudClient;

const ArgsInfo& GenerateValidationArgs::args() {
  using A = GenerateValidationArgs;
  static const ArgsInfo info = args_info<A>({required<&A::profile_id>("profileId"), required<&A::theme>("theme")});
  return info;
}

const ArgsInfo& ConfirmValidationArgs::args() {
  using A = ConfirmValidationArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::profile_id>("profileId"), required_path<&A::image_path>("imagePath")});
  return info;
}

const ArgsInfo& DiscardValidationArgs::args() {
  using A = DiscardValidationArgs;
  static const ArgsInfo info = args_info<A>({required_path<&A::image_path>("imagePath")});
  return info;
}

namespace {

// In characters. A longer theme is refused by the command but cut by the prompt builder.
constexpr std::size_t kMaxThemeChars = 120;
constexpr std::string_view kBadPathMessage = "验证图文件不存在或路径非法";
constexpr gen::ReplyWording kWording{"验证图生成请求失败", "解析验证图响应失败: ", "验证图生成失败（HTTP "};

using core::visual_profile::category_label;

// The statuses that let a new job go on to polling. A job with a cancel request still counts; a
// word not listed here is treated as not queued.
bool in_flight(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "uploading" || s == "cancel_requested";
}

AppError bare(std::string message) { return AppError::other(std::move(message)); }

// Removes the poll's result folder, whatever happens after it came back.
struct ResultFolder {
  stdfs::path folder;
  // The error_code form keeps a failed removal from throwing out of the destructor; the error is
  // dropped and the folder stays behind. An empty path means there is nothing to remove.
  ~ResultFolder() {
    std::error_code ec;
    if (!folder.empty()) stdfs::remove_all(folder, ec);
  }
};

// The app is a plain pointer used again after suspensions, so it has to outlive the coroutine.
struct Validation {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<CloudClient> cloud;
  std::shared_ptr<AuthClient> auth;
  shell::App* app;
};

asio::awaitable<Result<json::Value>> generate(Validation s, GenerateValidationArgs a) {
  // Trimming comes first: 120 characters with blanks around them are accepted, and a theme of
  // blanks alone is refused as empty.
  const std::string theme(base::utf8::trim(a.theme));
  if (theme.empty() || base::utf8::char_count(theme) > kMaxThemeChars)
    co_return fail(AppError::cloud("验证主题需在 1–120 字之间"));
  shell::Runtime& rt = s.app->runtime();
  auto loading = blocking_step(rt, "读取视觉设定失败",
                               [db = s.db, id = a.profile_id]() { return vp::load_profile_locked(*db, id); });
  Result<vp::VisualProfile> profile = co_await std::move(loading);
  // An unreadable profile ends the command here, before a cloud job is requested.
  if (!profile) co_return fail(std::move(profile).error());
  const std::string prompt = validation_prompt(profile->rules, theme);

  auto url = cloud::client::function_url(*s.cloud, gen::kFunction);
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Lumenarch Cloud"));
  // The fresh ULID makes two runs with the same profile and theme two separate jobs instead of one
  // repeated request. The reference list is empty, so the prompt text alone describes the image.
  json::Value body(json::Object{
      {"idempotency_key", json::Value("visual-validation-" + base::ids::new_ulid_string())},
      {"media", json::Value("image")},
      {"prompt", json::Value(prompt)},
      {"reference_images", json::Value::array()},
      {"service", json::Value(kValidationService)},
  });
  auto sending = gen::send_generate_request(*s.cloud, *s.auth, *url, std::move(body), kWording);
  Result<gen::GenerateResponse> reply = co_await std::move(sending);
  if (!reply) co_return fail(std::move(reply).error());
  // The image must come from a queued job, never from an immediate answer.
  if (reply->status == "succeeded") co_return fail(AppError::cloud("验证图不应同步返回，请重试"));
  if (!reply->remote_task_id) co_return fail(AppError::cloud("验证图任务缺少 job_id"));
  // The server's own message is preferred when the reply carries one.
  if (!in_flight(reply->status))
    co_return fail(AppError::cloud(reply->error ? reply->error->message : std::string("验证图任务未入队")));

  auto polling = gen::poll_generation_job(*s.cloud, *s.auth, *url, *reply->remote_task_id);
  Result<gen::Download> got = co_await std::move(polling);
  if (!got) co_return fail(std::move(got).error());
  // Declared before the paths are examined, so the folder goes away on the failing returns below
  // too. The copy has to be finished before this coroutine ends.
  const ResultFolder downloaded{got->folder};
  if (got->paths.empty()) co_return fail(AppError::cloud("验证图任务未返回图片"));
  const stdfs::path first = got->paths.front();

  Result<stdfs::path> dir = validation_dir(*s.app);
  if (!dir) co_return fail(std::move(dir).error());
  // The extension comes with its dot, so ".webp" becomes "webp". No extension, a lone dot or
  // invalid UTF-8 gives "png"; that affects the file name, not the image bytes.
  std::string ext = first.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !base::utf8::is_valid(ext)) ext = "png";
  const stdfs::path dest = *dir / fmt::format("{}.{}", base::ids::new_ulid_string(), ext);
  // A new ULID name together with NoReplace means an existing file is not overwritten. A returned
  // copy error gets the same opening words that the step puts before a thrown one.
  auto copying = blocking_step(rt, "保存验证图失败", [first, dest]() -> Status {
    Status copied = base::fs::copy_file(first, dest, base::fs::CopyMode::NoReplace);
    if (!copied) return fail(bare("保存验证图失败: " + copied.error().display()));
    return {};
  });
  Status copied = co_await std::move(copying);
  if (!copied) co_return fail(std::move(copied).error());
  // The caller needs this path to keep or discard the image; the generation itself leaves the file
  // in place.
  co_return json::Value(json::Object{{"imagePath", json::Value(base::utf8::from_lossy(dest.string()))},
                                     {"prompt", json::Value(prompt)},
                                     {"service", json::Value(kValidationService)}});
}

struct Keeping {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<core::library::LibraryPaths> paths;
  shell::App* app;
};

// The order is path check, profile check, import, link, removal. The validation file goes last, so
// a failure at an earlier step leaves it where it was.
asio::awaitable<Result<json::Value>> keep(Keeping s, ConfirmValidationArgs a) {
  Result<stdfs::path> file = check_validation_image(*s.app, a.image_path);
  if (!file) co_return fail(std::move(file).error());
  shell::Runtime& rt = s.app->runtime();
  // Profiles are only ever archived, so an unknown id stays unknown: refuse
  // it before importing an asset that could never be linked.
  auto checking = blocking_step(rt, "验证图入库失败",
                                [db = s.db, id = a.profile_id]() { return vp::require_profile(*db, id); });
  Status known = co_await std::move(checking);
  if (!known) co_return fail(std::move(known).error());

  // The path is copied into the step, because the original is needed again for the removal at the
  // end.
  auto ingesting = blocking_step(rt, "验证图入库失败", [s, path = *file]() {
    return core::ingest::ingest_generated_image(*s.paths, *s.db, path, std::nullopt, kValidationFolder);
  });
  Result<core::ingest::AssetRecord> asset = co_await std::move(ingesting);
  if (!asset) co_return fail(std::move(asset).error());

  auto linking = blocking_step(rt, "关联验证图失败", [db = s.db, id = a.profile_id, asset_id = asset->id]() {
    return vp::add_validation_asset(*db, id, asset_id);
  });
  Status linked = co_await std::move(linking);
  if (!linked) co_return fail(std::move(linked).error());
  // By now the asset is imported and linked, so a failed removal is ignored and the command still
  // succeeds.
  std::error_code ec;
  stdfs::remove(*file, ec);
  co_return json::Value(json::Object{{"assetId", json::Value(asset->id)}, {"name", json::Value(asset->name)}});
}

asio::awaitable<Result<std::nullptr_t>> discard(shell::App* app, DiscardValidationArgs a) {
  Result<stdfs::path> file = check_validation_image(*app, a.image_path);
  if (!file) co_return fail(std::move(file).error());
  auto removing = blocking_step(app->runtime(), "删除验证图失败", [path = *file]() -> Result<std::nullptr_t> {
    // The errno value belongs to the thread that made the call, so it is turned into an error
    // inside this same step.
    if (::unlink(path.c_str()) != 0) return fail(bare("删除验证图失败: " + AppError::io_errno().display()));
    return nullptr;
  });
  co_return co_await std::move(removing);
}

}  // namespace

// Sorts the rules by polarity and writes them in a fixed order. With a single must rule of value "
// v " under label L, the middle line reads "必须满足：L：v". Without rules, the opening sentence and the
// closing line that bans text in the picture are what remains.
std::string validation_prompt(std::span<const vp::VisualRule> rules, std::string_view theme) {
  std::vector<std::string> must, prefer, avoid;
  for (const vp::VisualRule& r : rules) {
    std::string line = fmt::format("{}：{}", category_label(r.category), base::utf8::trim(r.value));
    // A polarity other than must or avoid lands among the preferences, so an unknown word weakens
    // a rule but does not drop it.
    if (r.polarity == "must") must.push_back(std::move(line));
    else if (r.polarity == "avoid") avoid.push_back(std::move(line));
    else prefer.push_back(std::move(line));
  }
  // The generation has already trimmed and bounded the theme. For another caller a longer one is
  // cut here to 120 characters.
  std::string prompt = fmt::format("一张{}的图片。整体遵循以下品牌视觉风格规范：",
                                   base::utf8::take_chars(base::utf8::trim(theme), kMaxThemeChars));
  // The order of this table is the order in the prompt, and an empty list writes no heading.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"必须满足：", &must}, {"风格倾向：", &prefer}, {"避免出现：", &avoid}};
  for (auto [head, lines] : lists)
    if (!lines->empty()) prompt += fmt::format("\n{}{}", head, fmt::join(*lines, "；"));
  prompt += "\n画面内不要出现任何文字。";
  return prompt;
}

// Creates the folder when it is missing, so it exists on a successful return, even for a caller
// that merely wants to check a path.
Result<stdfs::path> validation_dir(const shell::App& app) {
  auto data = app.app_data_dir();
  if (!data) return fail(bare("读取应用数据目录失败: " + data.error().display()));
  stdfs::path dir = *data / kValidationFolder;
  // Private: another local user must not be able to leave a file here that
  // keeping would import.
  if (Status made = base::fs::create_dir_all(dir); !made)
    return fail(bare("创建验证图目录失败: " + made.error().display()));
  return dir;
}

// Accepts an existing regular file below the validation folder and returns its canonical path,
// which callers use in place of the given text. Both sides are resolved before they are compared:
// with the folder /d/v, the path /d/v/../x.png becomes /d/x.png and is refused.
Result<stdfs::path> check_validation_image(const shell::App& app, std::string_view path_text) {
  TRY_ASSIGN(stdfs::path dir, validation_dir(app));
  const stdfs::path given(path_text);
  struct stat st {};
  // stat follows symbolic links, so the target's type is what counts. A missing file or a
  // directory gets the same message as a path outside the folder.
  if (::stat(given.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(bare(std::string(kBadPathMessage)));
  std::error_code ec;
  stdfs::path canon = stdfs::canonical(given, ec);
  if (ec) canon = given;
  stdfs::path canon_dir = stdfs::canonical(dir, ec);
  if (ec) canon_dir = dir;
  if (!base::fs::is_inside(canon, canon_dir) || canon == canon_dir) return fail(bare(std::string(kBadPathMessage)));
  stdfs::path again = stdfs::canonical(given, ec);
  if (ec) return fail(bare("验证图文件不存在"));
  return again;
}

void visual_profile_generate_validation(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<GenerateValidationArgs>());
  FRAME_TRY(f, auto cloud, f.state<CloudClient>("cloud"));
  FRAME_TRY(f, auto auth, f.state<AuthClient>("auth"));
  Validation s{std::move(db), std::move(cloud), std::move(auth), &f.app()};
  std::move(f).run_async([s = std::move(s), a = std::move(a)]() { return generate(s, a); });
}

void visual_profile_confirm_validation(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto a, f.args<ConfirmValidationArgs>());
  Keeping s{std::move(db), std::move(paths), &f.app()};
  std::move(f).run_async([s = std::move(s), a = std::move(a)]() { return keep(s, a); });
}

// No database state is needed: an image that was not kept has no asset record to undo.
void visual_profile_discard_validation(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<DiscardValidationArgs>());
  shell::App* app = &f.app();
  std::move(f).run_async([app, a = std::move(a)]() { return discard(app, a); });
}

}  // namespace lumenarch::commands::visual_profiles
