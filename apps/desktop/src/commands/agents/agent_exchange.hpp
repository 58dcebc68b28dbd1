#pragma once
// The exchange folder through which the workflow-card bridge talks to agents
// on this machine: its place in the source checkout, the request-id rule,
// the result reader with its checks, the atomic JSON writer every writer of
// the bridge uses, and the development-build gate of the bridge commands.
//
// The folder lies in the checkout the program was built from, so in a
// release build there is nothing to talk to: every bridge command passes
// agent_qv_dev_only() right after decoding its arguments.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::agent_qv {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kDevOnlyMessage = "Agent QV 仅在开发构建中开放";
inline constexpr std::string_view kBadRequestIdMessage = "Agent QV 工作流请求标识无效";
inline constexpr std::string_view kResultTooLargeMessage = "Agent QV 返回文件过大";
inline constexpr std::string_view kBadResultMessage = "Agent QV 结果标识或文本格式无效";
inline constexpr std::size_t kMaxResultBytes = 128000;

// The development-build gate.
Status agent_qv_dev_only();

// The back end's source folder (apps/desktop/src of the checkout), fixed at
// build time; a test run may name another in LUMENARCH_BACKEND_SOURCE_DIR.
stdfs::path backend_source_dir();

// "<checkout>/.agent-z" and its card inbox "qv-inbox", joined textually
// (nothing resolved); neither is created here.
stdfs::path agent_z_dir();
stdfs::path qv_inbox_dir();

// 13 ASCII digits, "-", a hyphenated UUID: 50 bytes, safe as a file name.
bool is_request_id(std::string_view id);

// base/<subfolder>/<id>.json, or kBadRequestIdMessage.
Result<stdfs::path> scoped_request_path(const stdfs::path& base, std::string_view request_id,
                                        std::string_view subfolder);
// The folder of a card run through the Codex tool: <inbox>/codex/<id>.
Result<stdfs::path> card_dir(std::string_view request_id);
// Where the card's result lies: its card folder when one exists, else the inbox.
Result<stdfs::path> result_dir(std::string_view request_id);
// A card folder holding request.json is a Codex card.
bool card_has_request(const stdfs::path& folder);

// Whether `value` is a valid result of `request_id` (the reader's format).
bool is_valid_result(const json::Value& value, std::string_view request_id);
// results/<id>.json under `base`, checked; none while the agent has not
// written it.
Result<std::optional<json::Value>> read_agent_result(const stdfs::path& base, std::string_view request_id);

// Writes pretty JSON text (two-space indent) whole: a fresh temporary file
// beside `path`, then a rename over it. The parents are made as needed.
Status write_json_text(const stdfs::path& path, std::string_view text);
// The same for anything json::Writer writes (records keep their key order).
template <class T>
Status write_json_file(const stdfs::path& path, const T& value) {
  std::string text;
  json::Writer w(text, json::Style::Pretty);
  w.write(value);
  return write_json_text(path, text);
}

// The path as comparable text: canonical when it resolves, "/" separators,
// no trailing "/", drive and network paths in lower case.
std::string checkout_key_path(const stdfs::path& path);

// A short detail for error texts: trimmed, "未知错误" when blank, at most 180
// characters followed by "…".
std::string short_summary(std::string_view text);

}  // namespace lumenarch::commands::agent_qv
