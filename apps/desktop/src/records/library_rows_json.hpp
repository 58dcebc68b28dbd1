#pragma once
// Library and project rows as plain records, their JSON forms for the
// interface and the cloud (snake_case keys for rows, camelCase for the run
// mirror and caption evidence), and two small records read from the cloud.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::records {

// The select list of every statement that reads whole assets; the order of
// the fields of AssetRecord and of its JSON keys.
inline constexpr std::string_view ASSET_COLUMNS =
    "id, name, ext, origin_path, store_path, thumb_path, size, width, height, duration, phash, "
    "colors, rating, source, source_url, folder_id, created_at, file_mtime, "
    "generation_session_id, reference_count, library_hidden";

// One asset row.
struct AssetRecord {
  std::string id;
  std::string name;
  std::optional<std::string> ext;
  std::optional<std::string> origin_path;
  std::optional<std::string> store_path;
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration;
  std::optional<std::string> phash;
  std::optional<std::string> colors;  // the stored colour list text, written as one string
  std::optional<std::int64_t> rating;
  std::optional<std::string> source;
  std::optional<std::string> source_url;
  std::optional<std::string> folder_id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::string> generation_session_id;
  std::int64_t reference_count = 0;
  bool library_hidden = false;

  void to_json(json::Writer& w) const;
  static void write_json_array(json::Writer& w, std::span<const AssetRecord> assets);

  bool operator==(const AssetRecord&) const = default;
};

// One section of a structured caption.
struct CaptionSection {
  std::string title;
  std::string body;
  std::optional<std::string> id;  // omitted from the JSON when absent

  bool operator==(const CaptionSection&) const = default;
};

// An asset row with the caption of its annotation analysis.
struct PromptedAssetRecord {
  AssetRecord asset;
  std::optional<std::string> caption;
  std::optional<std::vector<CaptionSection>> sections;
  std::optional<std::map<std::string, std::string>> dimensions;  // keys in byte order
  std::optional<std::string> parse_status;

  void to_json(json::Writer& w) const;
  static void write_json_array(json::Writer& w, std::span<const PromptedAssetRecord> records);
  // Entry `key` of an enclosing object: the array of records.
  static void write_entry(json::Writer& w, std::string_view key,
                          std::span<const PromptedAssetRecord> records);
};

// A caption section as visual-profile evidence.
struct EvidenceSection {
  std::string title;
  std::string body;
};

// One asset's caption as evidence for a cloud visual-profile extraction.
// Built as a JSON value, so its keys come out in byte order.
struct CaptionInputRecord {
  std::string asset_id;
  std::string caption_id;
  std::string caption_hash;
  std::vector<EvidenceSection> sections;
  std::map<std::string, std::string> dimensions;
  std::optional<std::string> text_fallback;  // key omitted when absent
  std::string parse_status;
  std::string source_class;

  // Builds the record's value and appends it to `out`.
  void to_json(std::vector<json::Value>& out) const;
  static json::Value write_json_array(std::span<const CaptionInputRecord> records);
};

// One project row with the count of its visible member assets.
struct Project {
  std::string id;
  std::string name;
  std::string workspace_path;
  std::int64_t created_at = 0;
  std::int64_t asset_count = 0;
  std::string kind;
  std::string title_source;
  std::int64_t updated_at = 0;
  std::int64_t last_opened_at = 0;
  std::optional<std::int64_t> archived_at;

  void write_json(json::Writer& w) const;
  static void write_json_array(json::Writer& w, std::span<const Project> projects);
};

// The asset that local classification names as the one in work.
struct ClassificationLabelItem {
  std::string id;
  std::string name;
  std::optional<std::string> thumb_path;
  std::uint64_t position = 0;

  void to_json(json::Writer& w) const;
};

// The local mirror of one cloud agent run as the interface receives it.
struct CloudAgentRunRecord {
  std::string run_id;
  std::string conversation_id;
  std::string skill_id;
  std::string status;
  std::string intent_prompt;
  std::vector<std::string> reference_asset_ids;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_launch_id;
  json::Value snapshot;
  std::optional<std::string> feedback_action;
  std::optional<std::string> final_asset_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  void to_json(json::Writer& w) const;
};

// The error object of a cloud job answer.
struct CloudJobError {
  std::string message;  // empty when the object has none

  // Reads an optional record from `text` (JSON null gives none); positions
  // in the error texts are those of the text.
  static json::ReadResult<std::optional<CloudJobError>> from_slice(std::string_view text);
  static const json::RecordInfo& json_record();
};

struct AuthUserMetadata {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_url;

  static const json::RecordInfo& json_record();
};

// The signed-in user of a token answer.
struct AuthUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<AuthUserMetadata> user_metadata;

  static const json::RecordInfo& json_record();
};

// The answer of the sign-in service's token exchange.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<AuthUser> user;

  static json::ReadResult<TokenResponse> from_slice(std::string_view text);
  static const json::RecordInfo& json_record();
};

}  // namespace lumenarch::records
