/*
 * Locates the exchange folder under the checkout, reads the agents' JSON answers from it and
 * writes JSON into it. A request id has to pass is_request_id before scoped_request_path or
 * card_dir turns it into a path, which keeps separators and dots out of the names built from it.
 * read_agent_result checks size, UTF-8, JSON syntax and is_valid_result in that order, each step
 * relying on the one before. Writing goes through a temporary file, flush, close and rename, so a
 * reader polling the final name meets the old file or the complete new one. No state is kept
 * between calls.
 */
#include "commands/agents/agent_exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/build_kind.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"

namespace lumenarch::commands::agent_qv {

namespace {

AppError plain(std::string_view m) { return AppError::other(std::string(m)); }

std::string system_text(int err) { return IoError::from_errno(err).display(); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests only the 8-4-4-4-12 shape, with hex digits of either case; the version and variant digits
// are not looked at.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// stat follows links, so a link whose target is gone counts as absent, as does a path that cannot
// be examined for another reason.
bool exists_following_links(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A text member: absent is fine, any other type is not; present it must be
// non-blank and within `max_units` UTF-16 code units.
bool text_ok(const json::Value* v, std::size_t max_units) {
  if (!v) return true;
  if (!v->is_string()) return false;
  return !base::utf8::is_blank(v->as_string()) && base::utf8::utf16_length(v->as_string()) <= max_units;
}

bool image_name_ok(const std::string& name) {
  // The limit of 240 counts UTF-8 bytes, so a name of three-byte Chinese characters may have at
  // most 80 of them.
  if (name.empty() || name.size() > 240 || name == "." || name == "..") return false;
  for (const char32_t cp : base::utf8::to_u32(name)) {
    // The name has to remain a single path component, whichever separator style the agent uses.
    if (cp == U'/' || cp == U'\\' || cp == U':') return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

bool images_ok(const json::Value* v) {
  if (!v) return true;
  // An absent list passes but an empty one fails: an answer without pictures leaves the key out.
  if (!v->is_array() || v->as_array().empty()) return false;
  for (const json::Value& item : v->as_array()) {
    if (!item.is_string() || !image_name_ok(item.as_string())) return false;
  }
  return true;
}

bool schema2_phase_ok(const json::Value& result) {
  const json::Value* phase = result.find("phase");
  const json::Value* revision = result.find("revision");
  if (!phase || !phase->is_string() || !revision || !revision->is_unsigned()) return false;
  const std::uint64_t r = revision->as_unsigned();
  // Three revisions are the maximum that kSchema2Format announces to the agent, so the two limits
  // have to change together.
  if (r < 1 || r > 3) return false;
  if (phase->as_string() == "proposal") return true;
  if (phase->as_string() != "commit") return false;
  const json::Value* digest = result.find("digest");
  // A commit needs a digest of 64 hex digits. Only its shape is tested here; a proposal has
  // returned above without needing one.
  if (!digest || !digest->is_string() || digest->as_string().size() != 64) return false;
  for (char c : digest->as_string()) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::string lossy_text(const stdfs::path& p) { return base::utf8::from_lossy(p.native()); }

}  // namespace

Status agent_qv_dev_only() {
  if (!base::build_kind::is_development()) return fail(plain(kDevOnlyMessage));
  return {};
}

// For a back end in /w/apps/desktop/src this gives /w/apps/desktop/src/../../../.agent-z, which
// names /w/.agent-z.
stdfs::path agent_z_dir() { return backend_source_dir() / "../../.." / ".agent-z"; }

stdfs::path qv_inbox_dir() { return agent_z_dir() / "qv-inbox"; }

bool is_request_id(std::string_view id) {
  // 13 digits, one hyphen and a 36-byte UUID make 50. Testing the length first keeps the indexing
  // below in range and leaves substr(14) exactly the UUID.
  if (id.size() != 50 || id[13] != '-') return false;
  for (std::size_t i = 0; i < 13; ++i) {
    if (!is_digit(id[i])) return false;
  }
  return is_hyphenated_uuid(id.substr(14));
}

Result<stdfs::path> scoped_request_path(const stdfs::path& base, std::string_view request_id,
                                        std::string_view subfolder) {
  if (!is_request_id(request_id)) return fail(plain(kBadRequestIdMessage));
  // Only the id is checked; subfolder is joined as given, so callers should pass a fixed name such
  // as "results".
  return base / std::string(subfolder) / (std::string(request_id) + ".json");
}

Result<stdfs::path> card_dir(std::string_view request_id) {
  if (!is_request_id(request_id)) return fail(plain(kBadRequestIdMessage));
  return qv_inbox_dir() / "codex" / std::string(request_id);
}

Result<stdfs::path> result_dir(std::string_view request_id) {
  TRY_ASSIGN(stdfs::path card, card_dir(request_id));
  if (exists_following_links(card)) return card;
  return qv_inbox_dir();
}

bool card_has_request(const stdfs::path& folder) { return exists_following_links(folder / "request.json"); }

bool is_valid_result(const json::Value& result, std::string_view request_id) {
  if (!result.is_object()) return false;
  const json::Value* schema = result.find("schemaVersion");
  if (!schema || !schema->is_unsigned()) return false;
  const std::uint64_t version = schema->as_unsigned();
  if (version != 1 && version != 2) return false;
  const json::Value* id = result.find("requestId");
  // The id inside the file must equal the requested one byte for byte, so an answer copied from
  // another request is refused.
  if (!id || !id->is_string() || id->as_string() != request_id) return false;

  const json::Value* text = result.find("text");
  const json::Value* error = result.find("error");
  const json::Value* images = result.find("images");
  if (!text_ok(text, 16000) || !text_ok(error, 2000) || !images_ok(images)) return false;
  if (images && version != 1) return false;
  // With a text the error key must be absent; without one exactly one of an
  // error and an image list answers.
  if (text ? error != nullptr : (error != nullptr) == (images != nullptr)) return false;
  // A version 2 failure carries just its error, so phase, revision and digest are demanded only of
  // an answer with text.
  if (version == 2 && !error && !schema2_phase_ok(result)) return false;
  return true;
}

Result<std::optional<json::Value>> read_agent_result(const stdfs::path& base, std::string_view request_id) {
  TRY_ASSIGN(stdfs::path path, scoped_request_path(base, request_id, "results"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<json::Value>{};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno());
  // The size comes from stat, before anything is read, so a file already over the limit is not
  // loaded. Exactly 128000 bytes still pass.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResultBytes) return fail(plain(kResultTooLargeMessage));
  TRY_ASSIGN(std::string bytes, base::fs::read_file(path));
  if (!base::utf8::is_valid(bytes)) return fail(AppError::io_other("stream did not contain valid UTF-8"));
  auto value = json::parse(bytes);
  if (!value) return fail(json::app_error(value.error()));
  if (!is_valid_result(*value, request_id)) return fail(plain(kBadResultMessage));
  return std::optional<json::Value>(std::move(*value));
}

Status write_json_text(const stdfs::path& path, std::string_view text) {
  const stdfs::path parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent and is refused, since the temporary file
  // needs a stated folder.
  if (parent.empty()) return fail(plain("Agent QV 投递路径无父目录"));
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return fail(plain("创建 Agent QV 投递目录失败: " + system_text(ec.value())));
  // Agents write into these folders too: a fresh exclusive name, so a link
  // planted at a fixed temporary name cannot redirect the write.
  const std::string name = path.has_filename() ? lossy_text(path.filename()) : std::string("delivery.json");
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  const stdfs::path tmp = parent / ("." + name + "." + base::ids::new_secret_ulid_string() + ".tmp");
  base::fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(plain("写出 Agent QV 投递失败: " + system_text(errno)));
  auto written = base::fs::write_all(fd.get(), text);
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  if (written && ::fsync(fd.get()) != 0) written = fail(AppError::io_errno());
  // release() gives up ownership first, so the descriptor is not closed a second time. A close
  // error counts as a failed write and prevents the rename.
  if (written && ::close(fd.release()) != 0) written = fail(AppError::io_errno());
  if (!written) {
    ::unlink(tmp.c_str());
    const IoError* io = written.error().io_error();
    return fail(plain("写出 Agent QV 投递失败: " + (io ? io->display() : written.error().display())));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved because the unlink that follows may overwrite it.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(plain("提交 Agent QV 投递失败: " + system_text(err)));
  }
  return {};
}

std::string checkout_key_path(const stdfs::path& path) {
  std::error_code ec;
  // canonical needs an existing path. When it fails, the absolute form is used without resolving
  // links or "..", and as a last resort the path as given.
  stdfs::path resolved = stdfs::canonical(path, ec);
  if (ec) {
    ec.clear();
    resolved = stdfs::absolute(path, ec);
    if (ec) resolved = path;
  }
  const std::string raw = lossy_text(resolved);
  std::string text = raw;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//?/")) text.erase(0, 4);
  // The network test looks at raw, since text has already lost its backslashes. A resolved
  // "\\?\C:\Work\" becomes "//?/C:/Work/", then "C:/Work/", and ends as "c:/work". Other paths
  // keep their case, and the root "/" ends up empty.
  const bool drive_or_network = (text.size() > 1 && text[1] == ':') || raw.starts_with("\\\\");
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (drive_or_network) text = base::utf8::to_lower(text);
  return text;
}

std::string short_summary(std::string_view text) {
  const std::string_view trimmed = base::utf8::trim(text);
  if (trimmed.empty()) return "未知错误";
  // Counted in characters, not bytes: 180 are returned unchanged, while 181 become the first 180
  // plus the ellipsis.
  if (base::utf8::char_count(trimmed) <= 180) return std::string(trimmed);
  return std::string(base::utf8::take_chars(trimmed, 180)) + "…";
}

}  // namespace lumenarch::commands::agent_qv
