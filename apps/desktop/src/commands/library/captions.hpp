#pragma once
// Captions and analyses: the captioned and prompted asset views, the
// caption-section edit and the analysis list and delete.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "core/library/view.hpp"
#include "json/reader.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::library {

// A caption section as the interface sends it: title and body required,
// id optional, other keys ignored.
struct SectionArg {
  std::string title;
  std::string body;
  std::optional<std::string> id;
  static const json::RecordInfo& json_record();
};

struct UpdateCaptionSectionsArgs {
  std::string id;
  std::vector<SectionArg> sections;
  static const ArgsInfo& args();
};

// With offset or limit, one page of the grid's view of them and its count;
// without, the whole listing.
struct PromptedAssetsArgs {
  std::optional<std::string> project_id;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::optional<core::library::ViewSort> sort;
  static const ArgsInfo& args();
};

void list_captioned_asset_ids(shell::CommandCall call);  // ProjectScopeArgs
void get_prompted_asset(shell::CommandCall call);        // AssetIdArgs
void list_prompted_assets(shell::CommandCall call);      // PromptedAssetsArgs
void update_caption_sections(shell::CommandCall call);   // UpdateCaptionSectionsArgs
void delete_analysis(shell::CommandCall call);           // IdArgs
void list_analyses_by_asset(shell::CommandCall call);    // AssetIdArgs

}  // namespace lumenarch::commands::library
