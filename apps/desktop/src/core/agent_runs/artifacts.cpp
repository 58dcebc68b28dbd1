/*
 * Decides which image of a cloud run may be fetched, proves a body is that image, and names the
 * place where its copy is kept. plan_artifact_download reads the run's snapshot once and puts the
 * declared size, digest, type, pixel size and cache path into a plan, or fails before any file is
 * touched. The later steps work from that plan: reuse_cached_artifact holds a file on disk to the
 * same checks as a fresh body, and store_cached_artifact writes what the caller has already
 * verified.
 */
#include "core/agent_runs/artifacts.hpp"

#include <algorithm>
#include <array>

#include "base/sha256.hpp"
#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "core/visual_profile/capsule.hpp"
#include "media/codec.hpp"
#include "media/codecs/codecs.hpp"
#include "records/cloud_run_records.hpp"

namespace lumenarch::core::agent_runs {

namespace stdfs = std::filesystem;

namespace {

// One past the largest 32-bit value, so u32_of can test with a plain comparison: 4294967295 passes
// and 4294967296 does not.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

struct ImageType {
  std::string_view mime;
  std::string_view ext;
};
// Being listed here is what makes a type acceptable: planning and local_result_path both refuse a
// type without an extension. Note that image/jpeg is stored as "jpg".
constexpr std::array<ImageType, 3> kImageTypes{{{"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}}};

constexpr std::array<std::string_view, 6> kDownloadRoles{"stage_result",       "final_result",
                                                          "control_reference",  "slice_screenshot",
                                                          "viewport_screenshot", "full_page_screenshot"};

std::optional<std::string_view> extension_of(std::string_view mime) {
  for (const ImageType& t : kImageTypes)
    if (t.mime == mime) return t.ext;
  return std::nullopt;
}

// A missing, negative or too large number gives none instead of being cut down to 32 bits.
std::optional<std::uint32_t> u32_of(const json::Value* v) {
  if (!v || !v->is_unsigned() || v->as_unsigned() >= kU32Limit) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_unsigned());
}

// The view borrows from the JSON value and must not outlive the snapshot it came from.
std::string_view text_or_empty(const json::Value* v) {
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// The id becomes part of the cache file name, so this narrow alphabet also keeps dots and
// separators out of the path.
bool valid_artifact_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxArtifactIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// With duplicate ids the first entry wins; entries without a text id are passed over. The pointer
// leads into the snapshot.
const json::Value* first_artifact(const json::Value& snapshot, std::string_view id) {
  const json::Value* artifacts = snapshot.find("artifacts");
  if (!artifacts || !artifacts->is_array()) return nullptr;
  for (const json::Value& a : artifacts->as_array()) {
    const json::Value* aid = a.find("id");
    if (aid && aid->is_string() && aid->as_string() == id) return &a;
  }
  return nullptr;
}

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegSignature("\xff\xd8\xff", 3);

// Bytes 4 to 7 hold the RIFF length and are skipped. RIFF alone is not enough, since WAV files
// start with it too. The length test must come first, because substr throws when its start lies
// past the end.
bool is_webp(std::string_view bytes) { return bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP"; }

AppError cloud_error(std::string_view m) { return AppError::cloud(std::string(m)); }

}  // namespace

std::optional<RenderManifestEntry> render_manifest_entry(const json::Value& snapshot, std::string_view artifact_id) {
  const json::Value* outputs = records::render_manifest_outputs_array(snapshot);
  if (!outputs) return std::nullopt;
  for (const json::Value& out : outputs->as_array()) {
    const json::Value* id = out.find("artifactId");
    if (!id || !id->is_string() || id->as_string() != artifact_id) continue;
    const json::Value* role = out.find("role");
    const json::Value* clip = out.find("clipDevicePx");
    // The first entry with this id decides. If its role or clip is unusable the answer is none,
    // and a later duplicate is not tried.
    if (!role || !role->is_string() || !clip || !clip->is_object()) return std::nullopt;
    auto width = u32_of(clip->find("width"));
    auto height = u32_of(clip->find("height"));
    if (!width || !height) return std::nullopt;
    // An index that is missing or out of range is left empty and does not cost the entry, unlike
    // width and height.
    return RenderManifestEntry{role->as_string(), u32_of(out.find("index")), *width, *height};
  }
  return std::nullopt;
}

bool image_matches_type(std::string_view mime, std::string_view bytes, std::optional<PixelSize> expected) {
  bool signature = false;
  if (mime == "image/png") signature = starts_with(bytes, kPngSignature);
  else if (mime == "image/jpeg") signature = starts_with(bytes, kJpegSignature);
  else if (mime == "image/webp") signature = is_webp(bytes);
  if (!signature) return false;
  // Without an expected size the signature is the whole test and the header is not decoded.
  if (!expected) return true;
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  media::codecs::Measured dims = std::unexpected(std::string());
  // The decoder follows the format found in the bytes, not the declared type. An unrecognised
  // format is mapped to Gif only to reach the default branch, which refuses it.
  switch (media::detect_format(data).value_or(media::ImageFormat::Gif)) {
    case media::ImageFormat::Png: dims = media::codecs::png_dimensions(data); break;
    case media::ImageFormat::Jpeg: dims = media::codecs::jpeg_dimensions(data); break;
    case media::ImageFormat::WebP: dims = media::codecs::webp_dimensions(data); break;
    default: return false;
  }
  return dims && dims->width == expected->width && dims->height == expected->height;
}

bool image_matches_type(std::string_view mime, std::span<const std::uint8_t> bytes, std::optional<PixelSize> expected) {
  return image_matches_type(mime, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            expected);
}

std::optional<std::string_view> sniff_image_mime(std::string_view bytes) {
  if (starts_with(bytes, kJpegSignature)) return "image/jpeg";
  if (starts_with(bytes, kPngSignature)) return "image/png";
  if (is_webp(bytes)) return "image/webp";
  return std::nullopt;
}

bool is_single_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; a view made from the plain literal would end
  // before it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos;
}

std::optional<stdfs::path> local_result_path(const stdfs::path& base, std::string_view name, std::string_view mime) {
  auto ext = extension_of(mime);
  if (!ext || !is_single_name(name)) return std::nullopt;
  // The extension is appended, never swapped in: name "a.b" with image/jpeg gives "a.b.jpg".
  return base / kLocalResultsFolder / (std::string(name) + "." + std::string(*ext));
}

std::optional<PixelSize> ArtifactDownloadPlan::expected_size() const {
  if (!entry) return std::nullopt;
  return PixelSize{entry->width, entry->height};
}

bool ArtifactDownloadPlan::size_and_digest_match(std::string_view body) const {
  // Comparing the length first spares hashing a body that cannot match.
  return body.size() == bytes && base::ascii::iequal(base::sha256_hex(body), sha256);
}

bool ArtifactDownloadPlan::verified(std::string_view body) const {
  // When the plan has no manifest entry, expected_size is empty and the type check rests on the
  // signature alone.
  return size_and_digest_match(body) && image_matches_type(mime, body, expected_size());
}

DownloadedArtifact ArtifactDownloadPlan::result(const records::CloudAgentRun& run) const {
  DownloadedArtifact d{run.run_id, artifact_id, cache_path.string(), mime, sha256, role, {}, {}, {}};
  // The manifest's role replaces the artifact's own. Without an entry the index, width and height
  // stay empty.
  if (entry) {
    d.role = entry->role;
    d.index = entry->index;
    d.width = entry->width;
    d.height = entry->height;
  }
  return d;
}

Result<ArtifactDownloadPlan> plan_artifact_download(const records::CloudAgentRun& run, std::string_view artifact_id,
                                                    const stdfs::path& library_root) {
  if (!valid_artifact_id(artifact_id)) return fail(cloud_error("Agent 图片产物 id 无效"));
  const json::Value* artifact = first_artifact(run.snapshot, artifact_id);
  const std::string_view role = artifact ? text_or_empty(artifact->find("role")) : std::string_view();
  const json::Value* visible = artifact ? artifact->find("user_visible") : nullptr;
  const json::Value* mime = artifact ? artifact->find("mime") : nullptr;
  // Only an explicit false hides an artifact; a missing or non-boolean user_visible counts as
  // visible. All these cases share one message, so the caller cannot tell them apart.
  if (!artifact || std::find(kDownloadRoles.begin(), kDownloadRoles.end(), role) == kDownloadRoles.end() ||
      (visible && visible->is_bool() && !visible->as_bool()) || !mime || !mime->is_string() ||
      !mime->as_string().starts_with("image/"))
    return fail(cloud_error("图片产物不存在、不可见或已被替换"));
  // The prefix test above lets every image type through; one outside the table, such as image/gif,
  // stops here.
  auto ext = extension_of(mime->as_string());
  if (!ext) return fail(cloud_error("Agent 图片产物格式无效"));

  ArtifactDownloadPlan plan;
  plan.artifact_id = std::string(artifact_id);
  plan.mime = mime->as_string();
  const json::Value* bytes = artifact->find("bytes");
  // A missing or unusable size becomes 0, which the range check below refuses.
  plan.bytes = bytes && bytes->is_unsigned() ? bytes->as_unsigned() : 0;
  plan.sha256 = std::string(text_or_empty(artifact->find("sha256")));
  plan.role = std::string(role);
  plan.entry = render_manifest_entry(run.snapshot, artifact_id);
  // Runs of this skill must have a pixel size to check against. Other runs go on without a
  // manifest entry.
  if (run.skill_id == records::HTML_LAYOUT_SKILL_ID && !plan.entry)
    return fail(cloud_error("HTML 截图缺少可验证的渲染清单"));
  // Only the digest's length is checked here. Text of 64 characters that is not hex passes, then
  // fails against every body in size_and_digest_match.
  if (plan.bytes < 1 || plan.bytes > kMaxArtifactBytes || plan.sha256.size() != 64)
    return fail(cloud_error("Agent 图片产物校验信息无效"));
  // The conversation id comes from the cloud and must name exactly one folder.
  if (!is_single_name(run.conversation_id)) return fail(cloud_error("Agent Run 会话 id 无法用作缓存目录名"));
  // For conversation "c1", artifact "a-1" and image/jpeg this is agent-runs/c1/a-1.jpg under the
  // library root.
  plan.cache_path = library_root / kArtifactCacheFolder / run.conversation_id /
                    (std::string(artifact_id) + "." + std::string(*ext));
  return plan;
}

std::optional<DownloadedArtifact> reuse_cached_artifact(const records::CloudAgentRun& run,
                                                        const ArtifactDownloadPlan& plan) {
  auto cached = base::fs::read_file(plan.cache_path);
  // An unreadable file and one that fails a check both give none. The bad file is left in place
  // for store_cached_artifact to replace.
  if (!cached || !plan.verified(*cached)) return std::nullopt;
  return plan.result(run);
}

Status store_cached_artifact(const ArtifactDownloadPlan& plan, std::string_view body) {
  // The body is not checked again here, so call verified first. The folder is made first because a
  // conversation's first download may find none.
  TRY(base::fs::create_dir_all(plan.cache_path.parent_path()));
  return base::fs::write_atomic(plan.cache_path, body);
}

}  // namespace lumenarch::core::agent_runs
