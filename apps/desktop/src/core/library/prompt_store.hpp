#pragma once
// The prompt editor's reads and writes of prompts and their links to assets,
// and the prompt pack: the main prompts of a selection of images joined into
// one text, with the images' stored files as references.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumenarch::db {
class DbState;
}
namespace lumenarch::json {
class Writer;
}

namespace lumenarch::core::library {

// The separator between main prompts in a pack, and the text of a pack
// without any.
inline constexpr std::string_view kPackSeparator = "\n\n---\n\n";
inline constexpr std::string_view kEmptyPackPrompt =
    "（暂无主提示词 —— 在提示词编辑器中给所选图片绑定 role=main 的提示词）";

struct PromptRecord {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  std::optional<std::string> source_model;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  void to_json(json::Writer& w) const;
  bool operator==(const PromptRecord&) const = default;
};

struct AssetPromptLink {
  PromptRecord prompt;
  std::string role;

  void to_json(json::Writer& w) const;
  bool operator==(const AssetPromptLink&) const = default;
};

// One asset a prompt is linked to, in a listing of prompts.
struct PromptLinkRef {
  std::string asset_id;
  std::string role;

  void to_json(json::Writer& w) const;
  bool operator==(const PromptLinkRef&) const = default;
};

// A prompt with every asset it is linked to, oldest link first.
struct PromptListing {
  PromptRecord prompt;
  std::vector<PromptLinkRef> links;

  void to_json(json::Writer& w) const;
  bool operator==(const PromptListing&) const = default;
};

struct PromptPack {
  std::string prompt;
  std::vector<std::string> references;
  std::vector<std::string> asset_ids;

  void to_json(json::Writer& w) const;
  bool operator==(const PromptPack&) const = default;
};

// An absent title clears the stored one; an unknown id changes nothing.
Status update_prompt(db::DbState& db, std::string_view id, const std::optional<std::string>& title,
                     std::string_view body);
// The prompt's links go with it.
Status delete_prompt(db::DbState& db, std::string_view id);
Status unlink_prompt(db::DbState& db, std::string_view asset_id, std::string_view prompt_id);
// The asset's links, oldest first.
Result<std::vector<AssetPromptLink>> list_prompts_by_asset(db::DbState& db, std::string_view asset_id);
// Every prompt, the latest change first (undated ones last, then by id),
// each with its links: two reads, whatever the size of the library.
Result<std::vector<PromptListing>> list_prompts(db::DbState& db);
// Main prompts (role exactly "main") of the assets in order, each distinct
// text once; the stored path of each known asset, repeats kept.
Result<PromptPack> assemble_pack(db::DbState& db, std::span<const std::string> asset_ids);

}  // namespace lumenarch::core::library
