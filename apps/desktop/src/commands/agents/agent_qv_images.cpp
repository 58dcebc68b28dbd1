/*
 * Turns the image names in a card's result into library assets. ingest_result_images() reads the
 * result, resolves the card's artifacts folder and passes each name through check_image(), which
 * tests location, size, format and dimensions. The imports start only after the whole list has
 * passed, so one bad name means nothing is imported. The command runs this work in a closure
 * handed to its frame.
 */
#include "commands/agents/agent_qv_images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/utf8.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/agents/agent_qv_client.hpp"
#include "commands/frame.hpp"
#include "core/ingest/ingest.hpp"
#include "media/codec.hpp"

namespace lumenarch::commands::agent_qv {

namespace {

AppError plain(std::string_view m) { return AppError::other(std::string(m)); }

constexpr std::string_view kBadPathOrSize = "Agent QV 图片路径或大小无效（单张20 MiB、总计64 MiB）";

Result<stdfs::path> canonical_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  return out;
}

// Compares whole path components, so for /a/b the file /a/b/c is inside, while /a/bc and /a/b
// itself are not. Both paths must be canonical, or a .. component would pass.
bool inside(const stdfs::path& folder, const stdfs::path& file) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end() && p != file.end();
}

std::optional<media::ImageFormat> format_from_extension(const stdfs::path& name) {
  const std::string ext = base::utf8::to_lower(name.extension().string());
  if (ext == ".png") return media::ImageFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg") return media::ImageFormat::Jpeg;
  if (ext == ".gif") return media::ImageFormat::Gif;
  if (ext == ".webp") return media::ImageFormat::WebP;
  return std::nullopt;
}

// Looks at no more than the first 16 bytes; a shorter file passes on just the bytes it has. The e
// in the mode closes the descriptor on exec, so child processes do not inherit it.
Result<std::optional<media::ImageFormat>> sniff(const stdfs::path& file) {
  FILE* fp = std::fopen(file.c_str(), "rbe");
  if (!fp) return fail(AppError::io_errno());
  std::uint8_t head[16] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, fp);
  const bool bad = std::ferror(fp) != 0;
  std::fclose(fp);
  if (bad) return fail(AppError::io_other("read failed"));
  return media::detect_format(std::span<const std::uint8_t>(head, n));
}

// One named image, checked; its canonical path and size.
Result<stdfs::path> check_image(const stdfs::path& artifacts, const std::string& name, std::uint64_t& total) {
  // Resolving comes before the inside() test because a name may contain .. or be a link. An
  // absolute name replaces the artifacts prefix altogether and is caught by the same test.
  TRY_ASSIGN(const stdfs::path file, canonical_of(artifacts / name));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(AppError::io_errno());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The sum runs across all names of one call. With the limits given in the message, three images
  // of 20 MiB and one of 5 MiB fail at the fourth, since 65 exceeds 64.
  total += size;
  if (!inside(artifacts, file) || !S_ISREG(st.st_mode) || size > kMaxImageBytes || total > kMaxImagesTotal)
    return fail(plain(kBadPathOrSize));
  TRY_ASSIGN(std::optional<media::ImageFormat> format, sniff(file));
  // The extension counts only when the content is not recognised; a recognised but unsupported
  // format is refused even if the name ends in .png.
  if (!format) format = format_from_extension(name);
  using F = media::ImageFormat;
  if (!format || (*format != F::Png && *format != F::Jpeg && *format != F::Gif && *format != F::WebP))
    return fail(plain("Agent QV 图片只支持 PNG/JPEG/WebP/GIF"));
  if (auto dims = media::read_dimensions(file); !dims)
    return fail(AppError::other("Agent QV 图片无法解码：" + media::decoder_message(dims.error())));
  return file;
}

}  // namespace

Result<std::vector<records::AssetRecord>> ingest_result_images(const core::library::LibraryPaths& paths,
                                                               db::DbState& db, const std::string& request_id) {
  TRY_ASSIGN(const stdfs::path dir, result_dir(request_id));
  TRY_ASSIGN(const std::optional<json::Value> result, read_agent_result(dir, request_id));
  if (!result) return fail(plain("Agent QV 结果尚未就绪"));
  const json::Value* images = result->find("images");
  if (!images || !images->is_array()) return fail(plain("Agent QV 没有返回图片"));

  TRY_ASSIGN(const stdfs::path artifacts, canonical_of(dir / "artifacts" / request_id));
  TRY_ASSIGN(const stdfs::path folder, canonical_of(dir));
  // Both sides are resolved, so a link at artifacts or at the request's own folder makes them
  // differ, while a link above the result folder does no harm.
  if (artifacts != folder / "artifacts" / request_id) return fail(plain("Agent QV 图片目录越界"));

  std::vector<stdfs::path> files;
  std::uint64_t total = 0;
  for (const json::Value& name : images->as_array()) {
    TRY_ASSIGN(stdfs::path file, check_image(artifacts, name.as_string(), total));
    files.push_back(std::move(file));
  }
  std::vector<records::AssetRecord> out;
  for (const stdfs::path& file : files) {
    TRY_ASSIGN(records::AssetRecord asset, core::ingest::import_file(paths, db, file, false));
    out.push_back(std::move(asset));
  }
  return out;
}

void agent_qv_workflow_ingest_images(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto paths, f.state<core::library::LibraryPaths>("paths"));
  FRAME_TRY(f, auto a, f.args<CardIdArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  std::move(f).run([db, paths, id = std::move(a.request_id)]() { return ingest_result_images(*paths, *db, id); });
}

}  // namespace lumenarch::commands::agent_qv
