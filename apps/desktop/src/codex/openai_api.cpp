/*
 * Sends one image request to the images endpoint, as JSON when there are no reference images and
 * as a multipart form otherwise, and turns the reply into library assets. generate drives the run:
 * it takes key and base URL from the environment, awaits the HTTP reply, decodes each item into a
 * temporary file and only then hands the whole list to ingest_results on the blocking pool. The
 * ids come back through a shared IngestOutcome, not through the awaited value. The TempImages
 * object lives in generate's frame, so the files outlast the import and go when that frame ends.
 */
#include "codex/openai_api.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "core/ingest/ingest.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "net/http_client.hpp"
#include "shell/asio_runtime.hpp"
#include "shell/http.hpp"

namespace lumenarch::codex::openai_api {

namespace asio = boost::asio;
namespace utf8 = base::utf8;

namespace {

AppError codex_error(std::string msg) { return AppError::codex(std::move(msg)); }

// Trims before cutting, so leading white space in a reply does not use up the allowance of
// characters.
std::string excerpt(std::string_view text, std::size_t chars) {
  return std::string(utf8::take_chars(utf8::trim(text), chars));
}

// Prefers the text of the wrapped I/O error where there is one; the callers put their own
// description of the failed step in front.
std::string plain_text(const AppError& e) { return e.io_error() ? e.io_error()->display() : e.display(); }

// The decoded images waiting for their import. They hold generated
// pictures, so they go again whatever ends the run.
struct TempImages {
  std::vector<stdfs::path> files;
  TempImages() = default;
  // A copy would list the same paths, and whichever object died first would delete files the other
  // still needs.
  TempImages(const TempImages&) = delete;
  TempImages& operator=(const TempImages&) = delete;
  ~TempImages() {
    for (const auto& f : files) {
      // The error_code overload does not throw on a file system error, which matters in a
      // destructor; ignoring the result lets the loop go on to the remaining files.
      std::error_code ec;
      stdfs::remove(f, ec);
    }
  }
};

Status write_temp_image(TempImages& temps, std::string_view bytes) {
  std::error_code ec;
  const stdfs::path dir = stdfs::temp_directory_path(ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  const stdfs::path file = dir / fmt::format("lm-oai-{}.png", base::ids::new_ulid_string());
  TRY_ASSIGN(base::fs::UniqueFd fd, base::fs::create_exclusive(file, 0600));
  // Recorded once the file exists but before anything is written, so a failed write or close still
  // leaves it to the destructor of temps.
  temps.files.push_back(file);
  TRY(base::fs::write_all(fd.get(), bytes));
  // Closed by hand because some write errors are reported only by close. release() gives up
  // ownership first, so UniqueFd does not close the same descriptor again.
  if (::close(fd.release()) != 0) return fail(AppError::io_errno());
  return {};
}

// The JSON body carries n as a number, while the multipart form in generate has to send it as
// text; a new request option must be added in both places.
std::string generation_body(const ImageRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("model", kModel);
  w.field("prompt", r.prompt);
  w.field("n", r.n);
  w.field("size", r.size);
  w.field("quality", r.quality);
  w.end_object();
  return out;
}

// Names the multipart part. A path ending in a slash has an empty file name and becomes "ref.png",
// as does a name that is not valid UTF-8; the content type is still taken from the real path.
std::string file_name_for(const stdfs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return "ref.png";
  return name;
}

// The import's outcome, filled on the pool; the completion itself carries
// nothing (non-trivial completion values have corrupted frames with g++ 12).
struct IngestOutcome {
  // Stays empty until the pool task has stored a value, so generate can tell an import that never
  // ran from one that failed.
  std::optional<Result<std::vector<std::string>>> result;
};

// paths, db and files are captured by reference and used on a pool thread, so the caller must keep
// them alive until the await completes. outcome is shared, so the task holds its own reference to
// it.
asio::awaitable<void> ingest_on_pool(shell::Runtime& rt, const core::library::LibraryPaths& paths, db::DbState& db,
                                     const std::vector<stdfs::path>& files, std::shared_ptr<IngestOutcome> outcome) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&rt, &paths, &db, &files, outcome](auto handler) mutable {
        asio::post(shell::blocking_pool(rt), [&paths, &db, &files, outcome, handler = std::move(handler)]() mutable {
          // An exception leaving the task would skip the posting of the handler below, and the
          // coroutine would never resume; it is stored as a failed outcome instead.
          try {
            outcome->result = ingest_results(paths, db, files);
          } catch (const std::exception& e) {
            outcome->result = fail(codex_error(e.what()));
          }
          // The executor is fetched before handler is moved into the next lambda. Posting there
          // resumes the coroutine on its own executor rather than on the pool thread, and after
          // the outcome has been written.
          auto back = asio::get_associated_executor(handler);
          asio::post(back, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

std::string base_url() {
  const char* v = std::getenv("OPENAI_BASE_URL");
  // Callers append paths that begin with a slash, so trailing ones are removed: a value ending in
  // "/v1//" ends in "/v1" afterwards.
  std::string_view base = v ? utf8::trim(v) : std::string_view();
  while (base.ends_with('/')) base.remove_suffix(1);
  // Reached for an unset variable and also for a value of nothing but blanks or slashes.
  if (base.empty()) return std::string(kDefaultBaseUrl);
  return std::string(base);
}

Result<json::Array> data_array(const json::Value& reply, std::string_view body) {
  const json::Value* data = reply.is_object() ? reply.find("data") : nullptr;
  if (!data || !data->is_array())
    return fail(codex_error(fmt::format("OpenAI 响应无 data 数组 | body: {}", excerpt(body, 300))));
  return data->as_array();
}

std::string_view content_type_for(const stdfs::path& file) {
  std::string ext = file.extension().string();
  // extension() includes the dot, so ".JPG" becomes "JPG" and then matches without regard to case.
  if (!ext.empty()) ext.erase(0, 1);
  if (base::ascii::iequal(ext, "jpg") || base::ascii::iequal(ext, "jpeg")) return "image/jpeg";
  if (base::ascii::iequal(ext, "webp")) return "image/webp";
  // Also the answer for a file without an extension.
  return "image/png";
}

Result<std::vector<std::string>> ingest_results(const core::library::LibraryPaths& paths, db::DbState& db,
                                                const std::vector<stdfs::path>& files) {
  // The first failing file ends the loop and its error replaces the ids collected so far; assets
  // already filed for earlier files are not undone here.
  std::vector<std::string> ids;
  for (const auto& file : files) {
    TRY_ASSIGN(auto asset, core::ingest::ingest_generated_image(paths, db, file, std::nullopt, "openai"));
    ids.push_back(std::move(asset.id));
  }
  return ids;
}

// request is taken by value and belongs to the coroutine, but rt, paths and db are references that
// must stay valid until it finishes.
asio::awaitable<Result<std::vector<std::string>>> generate(shell::Runtime& rt, ImageRequest request,
                                                           const core::library::LibraryPaths& paths, db::DbState& db) {
  const char* key_env = std::getenv("OPENAI_API_KEY");
  // Trimmed, so a key of only white space counts as unset and stray blanks or a line break do not
  // end up in the header.
  const std::string key(key_env ? utf8::trim(key_env) : std::string_view());
  if (key.empty()) co_return fail(codex_error("未设置 OPENAI_API_KEY 环境变量"));
  const std::string base = base_url();

  auto client = net::HttpClient::create(net::ClientOptions{.timeout = kRequestLimit});
  if (!client) co_return fail(codex_error(fmt::format("构建 HTTP client 失败: {}", client.error().message)));

  net::HttpRequest req;
  req.method = "POST";
  req.headers.emplace_back("Authorization", "Bearer " + key);
  // The branch taken below sets this to a literal with one placeholder. As it is chosen at run
  // time, the later format call needs fmt::runtime.
  std::string_view send_failed;
  if (request.reference_images.empty()) {
    req.url = base + "/images/generations";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = generation_body(request);
    send_failed = "OpenAI generations 请求失败: {}";
  } else {
    // With 20 references the first 16 are kept in their order; the warning comes before the resize
    // so that it reports 20.
    if (request.reference_images.size() > kMaxReferences) {
      log::warn(log_targets::kOpenAiApi, "OpenAI edits 参考图 {} 张超过上限 {}，已截断", request.reference_images.size(),
                kMaxReferences);
      request.reference_images.resize(kMaxReferences);
    }
    req.url = base + "/images/edits";
    req.multipart.push_back({.name = "model", .value = std::string(kModel)});
    req.multipart.push_back({.name = "prompt", .value = request.prompt});
    req.multipart.push_back({.name = "n", .value = std::to_string(request.n)});
    req.multipart.push_back({.name = "size", .value = request.size});
    req.multipart.push_back({.name = "quality", .value = request.quality});
    for (const std::string& ref : request.reference_images) {
      const stdfs::path file(ref);
      auto bytes = base::fs::read_file(file);
      if (!bytes) co_return fail(codex_error(fmt::format("读取参考图 {} 失败: {}", ref, plain_text(bytes.error()))));
      // Each reference becomes a part of its own under the same name, in the order of the request.
      req.multipart.push_back({.name = "image",
                               .value = std::move(*bytes),
                               .file_name = file_name_for(file),
                               .content_type = std::string(content_type_for(file))});
    }
    send_failed = "OpenAI edits 请求失败: {}";
  }

  auto sending = shell::http::send(*client, std::move(req));
  net::HttpResult reply = co_await std::move(sending);
  if (!reply) co_return fail(codex_error(fmt::format(fmt::runtime(send_failed), reply.error().message)));
  // The body is made valid UTF-8 once, so that both the parser and the excerpts in the error
  // messages work on the same text.
  const std::string body = utf8::from_lossy(reply->body);
  if (reply->status < 200 || reply->status > 299)
    co_return fail(codex_error(fmt::format("OpenAI 返回 HTTP {} | {}", reply->status, excerpt(body, 500))));
  auto parsed = json::parse(body);
  if (!parsed)
    co_return fail(codex_error(
        fmt::format("解析 OpenAI 响应 JSON 失败: {} | body: {}", parsed.error().display(), excerpt(body, 300))));
  auto data = data_array(*parsed, body);
  if (!data) co_return fail(std::move(data).error());

  // Must outlive the import, which reads temps.files by reference; its destructor then removes the
  // files on each co_return below.
  TempImages temps;
  // Every item is decoded and written before the import starts: if the third of three is
  // malformed, the first two files are deleted and nothing is filed. An empty array writes no file
  // and ends in an empty list of ids, not in an error.
  for (const json::Value& item : *data) {
    const json::Value* b64 = item.is_object() ? item.find("b64_json") : nullptr;
    if (!b64 || !b64->is_string())
      co_return fail(codex_error("OpenAI 响应 data 项无 b64_json（gpt-image-1 应返回 base64）"));
    auto bytes = base::base64::decode(b64->as_string());
    if (!bytes) co_return fail(codex_error(fmt::format("base64 解码失败: {}", bytes.error())));
    if (auto w = write_temp_image(temps, *bytes); !w)
      co_return fail(codex_error(fmt::format("写入临时图失败: {}", plain_text(w.error()))));
  }

  auto outcome = std::make_shared<IngestOutcome>();
  auto importing = ingest_on_pool(rt, paths, db, temps.files, outcome);
  co_await std::move(importing);
  if (!outcome->result) co_return fail(codex_error("import did not run"));
  // Moves the import's own Result out, so its failure reaches the caller unchanged.
  co_return std::move(*outcome->result);
}

}  // namespace lumenarch::codex::openai_api
