#include "app/command_table.hpp"

#include <algorithm>
#include <array>

#include "commands/core/core.hpp"
#include "commands/library/annotations.hpp"
#include "commands/library/captions.hpp"
#include "commands/library/colors.hpp"
#include "commands/library/data_url.hpp"
#include "commands/library/external_files.hpp"
#include "commands/library/files.hpp"
#include "commands/library/folders.hpp"
#include "commands/library/import.hpp"
#include "commands/library/listing.hpp"
#include "commands/library/presets.hpp"
#include "commands/library/prompts.hpp"
#include "commands/library/root.hpp"
#include "commands/library/tags.hpp"
#include "commands/library/video_poster.hpp"
#include "commands/library/view.hpp"
#include "commands/settings/settings.hpp"

namespace lumenarch::app {
namespace {

constexpr auto Inline = CommandMode::Inline;
constexpr auto Task = CommandMode::Task;

// Every interface command, by owning area. A body is filled in when the
// command is built; until then the entry holds null and is not served.
constexpr std::array<CommandEntry, 230> kCommands = {{
    // Application core: core commands
    {"db_health", Task, &commands::app_core::db_health},
    {"ping", Task, &commands::app_core::ping},
    {"restart_app", Task, &commands::app_core::restart_app},
    // Application core: settings
    {"get_settings", Task, &commands::settings::get_settings},
    {"update_settings", Task, &commands::settings::update_settings},
    // Application core: library relocation
    {"library_root", Task, &commands::library::library_root},
    {"migrate_library_root", Task, &commands::library::migrate_library_root},
    // Asset library: external files
    {"external_files_copy", Task, &commands::library::external_files_copy},
    {"external_files_index", Task, &commands::library::external_files_index},
    {"external_files_references", Task, &commands::library::external_files_references},
    {"external_files_update", Task, &commands::library::external_files_update},
    // Asset library: external browsing and previews
    {"external_files_browse", Task, &commands::library::external_files_browse},
    {"external_files_preview", Task, &commands::library::external_files_preview},
    // Library commands
    {"add_asset_to_collection", Task, &commands::library::add_asset_to_collection},
    {"assemble_pack", Task, &commands::library::assemble_pack},
    {"count_assets", Task, &commands::library::count_assets},
    {"create_collection", Task, &commands::library::create_collection},
    {"create_folder", Task, &commands::library::create_folder},
    {"create_preset", Task, &commands::library::create_preset},
    {"create_prompt", Task, &commands::library::create_prompt},
    {"create_smart_folder", Task, &commands::library::create_smart_folder},
    {"delete_analysis", Task, &commands::library::delete_analysis},
    {"delete_asset", Task, nullptr},
    {"delete_asset_with_mode", Task, nullptr},
    {"delete_folder", Task, &commands::library::delete_folder},
    {"delete_preset", Task, &commands::library::delete_preset},
    {"delete_prompt", Task, &commands::library::delete_prompt},
    {"generation_history", Task, nullptr},
    {"get_assets_by_ids", Task, &commands::library::get_assets_by_ids},
    {"get_prompted_asset", Task, &commands::library::get_prompted_asset},
    {"import_files", Task, &commands::library::import_files},
    {"import_folder", Task, &commands::library::import_folder},
    {"import_image_bytes", Task, &commands::library::import_image_bytes},
    {"link_prompt", Task, &commands::library::link_prompt},
    {"list_analyses_by_asset", Task, &commands::library::list_analyses_by_asset},
    {"list_asset_collections", Task, &commands::library::list_asset_collections},
    {"list_asset_tags", Task, &commands::library::list_asset_tags},
    {"list_assets", Task, &commands::library::list_assets},
    {"list_assets_by_collection", Task, &commands::library::list_assets_by_collection},
    {"list_assets_by_color", Task, &commands::library::list_assets_by_color},
    {"list_assets_smart", Task, &commands::library::list_assets_smart},
    {"list_captioned_asset_ids", Task, &commands::library::list_captioned_asset_ids},
    {"list_collections", Task, &commands::library::list_collections},
    {"list_folders", Task, &commands::library::list_folders},
    {"list_generation_group", Task, nullptr},
    {"list_generation_groups", Task, nullptr},
    {"list_library_view", Task, &commands::library::list_library_view},
    {"list_presets", Task, &commands::library::list_presets},
    {"list_prompted_assets", Task, &commands::library::list_prompted_assets},
    {"list_prompts_by_asset", Task, &commands::library::list_prompts_by_asset},
    {"list_tags", Task, &commands::library::list_tags},
    {"move_assets_to_folder", Task, &commands::library::move_assets_to_folder},
    {"open_path_with_system", Task, &commands::library::open_path_with_system},
    {"palette_overview", Task, &commands::library::palette_overview},
    {"read_image_data_url", Task, &commands::library::read_image_data_url},
    {"reclassify_all", Task, nullptr},
    {"recompute_colors", Task, &commands::library::recompute_colors},
    {"remove_asset_from_collection", Task, &commands::library::remove_asset_from_collection},
    {"rename_asset", Task, &commands::library::rename_asset},
    {"rename_folder", Task, &commands::library::rename_folder},
    {"reveal_asset_folder", Task, &commands::library::reveal_asset_folder},
    {"reveal_path_in_explorer", Task, &commands::library::reveal_path_in_explorer},
    {"save_annotated_image", Task, &commands::library::save_annotated_image},
    {"save_annotation_temp", Task, &commands::library::save_annotation_temp},
    {"search_assets", Task, &commands::library::search_assets},
    {"set_asset_tags", Task, &commands::library::set_asset_tags},
    {"set_canvas_asset_library_visibility", Task, nullptr},
    {"unlink_prompt", Task, &commands::library::unlink_prompt},
    {"update_caption_sections", Task, &commands::library::update_caption_sections},
    {"update_preset", Task, &commands::library::update_preset},
    {"update_prompt", Task, &commands::library::update_prompt},
    {"video_poster", Task, &commands::library::video_poster},
    // Projects and canvas model
    {"add_assets_to_project", Task, nullptr},
    {"create_blank_project", Task, nullptr},
    {"create_project", Task, nullptr},
    {"delete_project", Task, nullptr},
    {"list_projects", Task, nullptr},
    {"project_delete_impact", Task, nullptr},
    {"refresh_project", Task, nullptr},
    {"remove_assets_from_project", Task, nullptr},
    {"set_active_project", Task, nullptr},
    // Canvas commands and workflows
    {"canvas_workflow_get", Task, nullptr},
    {"canvas_workflow_save", Task, nullptr},
    {"create_onboarding_project", Task, nullptr},
    {"project_canvas_edge_create", Task, nullptr},
    {"project_canvas_edge_delete", Task, nullptr},
    {"project_canvas_ensure", Task, nullptr},
    {"project_canvas_for_asset", Task, nullptr},
    {"project_canvas_for_node", Task, nullptr},
    {"project_canvas_get", Task, nullptr},
    {"project_canvas_group_create", Task, nullptr},
    {"project_canvas_group_delete", Task, nullptr},
    {"project_canvas_group_set_items", Task, nullptr},
    {"project_canvas_group_update", Task, nullptr},
    {"project_canvas_materialize", Task, nullptr},
    {"project_canvas_node_create", Task, nullptr},
    {"project_canvas_node_remove", Task, nullptr},
    {"project_canvas_node_restore", Task, nullptr},
    {"project_canvas_node_update", Task, nullptr},
    {"project_canvas_note_update", Task, nullptr},
    {"project_canvas_rename", Task, nullptr},
    {"project_canvas_title_from_first_prompt", Task, nullptr},
    {"project_canvas_touch", Task, nullptr},
    {"project_canvas_update_draft", Task, nullptr},
    {"project_canvas_view_flush", Task, nullptr},
    {"project_canvas_view_upsert", Task, nullptr},
    {"project_thread_archive", Task, nullptr},
    {"project_thread_create", Task, nullptr},
    {"project_thread_restore", Task, nullptr},
    {"release_preset_pack", Task, nullptr},
    {"workflow_template_delete", Inline, nullptr},
    {"workflow_template_export", Inline, nullptr},
    {"workflow_template_save", Inline, nullptr},
    {"workflow_templates_list", Inline, nullptr},
    // Generation jobs
    {"cancel_codex_create", Task, nullptr},
    {"codex_create_image", Task, nullptr},
    {"dismiss_gen_job", Task, nullptr},
    {"jimeng_retrieve_orphan", Task, nullptr},
    {"list_gen_jobs", Task, nullptr},
    {"open_codex_session", Task, nullptr},
    {"recent_gen_sessions", Task, nullptr},
    {"recover_cloud_video", Task, nullptr},
    // Generation tools
    {"cancel_codex_setup", Task, nullptr},
    {"cancel_dreamina_setup", Task, nullptr},
    {"codex_health", Task, nullptr},
    {"codex_install", Task, nullptr},
    {"codex_login", Task, nullptr},
    {"codex_logout", Task, nullptr},
    {"dreamina_check_login", Task, nullptr},
    {"dreamina_credit_balance", Task, nullptr},
    {"dreamina_health", Task, nullptr},
    {"dreamina_install", Task, nullptr},
    {"dreamina_login", Task, nullptr},
    {"dreamina_login_headless", Task, nullptr},
    {"dreamina_logout", Task, nullptr},
    {"dreamina_task_credit", Task, nullptr},
    {"dreamina_video_models", Task, nullptr},
    {"open_dreamina_login", Task, nullptr},
    {"openai_spike_generate_image", Task, nullptr},
    // Cloud account and services
    {"cloud_auth_snapshot", Task, nullptr},
    {"cloud_logout", Task, nullptr},
    {"cloud_restore_session", Task, nullptr},
    {"cloud_start_email_login", Task, nullptr},
    {"cloud_start_wechat_login", Task, nullptr},
    // Image understanding and naming
    {"cancel_codex_describe", Task, nullptr},
    {"codex_describe_asset", Task, nullptr},
    {"codex_generate_prompt_for_asset", Task, nullptr},
    // Cloud agent runs
    {"cloud_agent_answer_clarification", Task, nullptr},
    {"cloud_agent_cancel", Task, nullptr},
    {"cloud_agent_decide_approval", Task, nullptr},
    {"cloud_agent_execute_local_task", Task, nullptr},
    {"cloud_agent_feedback", Task, nullptr},
    {"cloud_agent_get", Task, nullptr},
    {"cloud_agent_ingest_artifacts", Task, nullptr},
    {"cloud_agent_ingest_final", Task, nullptr},
    {"cloud_agent_latest", Task, nullptr},
    {"cloud_agent_list", Task, nullptr},
    {"cloud_agent_preview_artifact", Task, nullptr},
    {"cloud_agent_preview_final", Task, nullptr},
    {"cloud_agent_start", Task, nullptr},
    // Local agent bridges
    {"agent_qv_chat", Task, nullptr},
    {"agent_qv_workflow_cancel", Task, nullptr},
    {"agent_qv_workflow_feedback", Inline, nullptr},
    {"agent_qv_workflow_generation_job", Inline, nullptr},
    {"agent_qv_workflow_generation_request", Inline, nullptr},
    {"agent_qv_workflow_generation_response", Inline, nullptr},
    {"agent_qv_workflow_ingest_images", Task, nullptr},
    {"agent_qv_workflow_result", Inline, nullptr},
    {"agent_qv_workflow_start", Task, nullptr},
    {"agent_z_health", Inline, nullptr},
    {"agent_z_send", Inline, nullptr},
    {"local_agent_compile_prompt", Task, nullptr},
    {"local_agent_find_asset_id", Task, nullptr},
    {"local_agent_health", Task, nullptr},
    {"local_agent_latest", Task, nullptr},
    {"local_agent_resume", Task, nullptr},
    {"local_agent_start", Task, nullptr},
    // Local classification
    {"local_classification_delete_labels", Task, nullptr},
    {"local_classification_enable", Task, nullptr},
    {"local_classification_example", Task, nullptr},
    {"local_classification_labels", Task, nullptr},
    {"local_classification_save_label", Task, nullptr},
    {"local_classification_start", Task, nullptr},
    {"local_classification_status", Task, nullptr},
    {"local_classification_stop", Task, nullptr},
    {"local_classification_vector_install", Task, nullptr},
    {"local_classification_vector_uninstall", Task, nullptr},
    // Visual profiles
    {"visual_profile_cloud_extract", Task, nullptr},
    {"visual_profile_confirm", Task, nullptr},
    {"visual_profile_confirm_validation", Task, nullptr},
    {"visual_profile_delete", Task, nullptr},
    {"visual_profile_discard_validation", Task, nullptr},
    {"visual_profile_extract", Task, nullptr},
    {"visual_profile_extract_inputs", Task, nullptr},
    {"visual_profile_generate_validation", Task, nullptr},
    {"visual_profile_get", Task, nullptr},
    {"visual_profile_input_preview", Task, nullptr},
    {"visual_profile_list", Task, nullptr},
    {"visual_profile_preview", Task, nullptr},
    {"visual_profile_update_draft", Task, nullptr},
    // Capture
    {"capture_source_browser_image", Task, nullptr},
    {"extension_folder_path", Task, nullptr},
    {"extension_status", Task, nullptr},
    {"hide_source_browser", Task, nullptr},
    {"navigate_source_browser", Task, nullptr},
    {"open_source_browser", Task, nullptr},
    {"reload_source_browser", Task, nullptr},
    {"resize_source_browser", Task, nullptr},
    {"screenshot_cancel", Task, nullptr},
    {"screenshot_image", Inline, nullptr},
    {"screenshot_output", Task, nullptr},
    {"screenshot_paste", Task, nullptr},
    {"screenshot_record_shortcut", Inline, nullptr},
    {"screenshot_session", Inline, nullptr},
    {"screenshot_set_shortcuts", Task, nullptr},
    {"screenshot_shortcut_status", Inline, nullptr},
    {"screenshot_show", Inline, nullptr},
    {"screenshot_start", Task, nullptr},
    {"source_browser_back", Task, nullptr},
    {"source_browser_forward", Task, nullptr},
    // Layers
    {"layer_cloud_request", Task, nullptr},
    {"layer_export", Task, nullptr},
    {"layer_export_ai", Task, nullptr},
    {"layer_export_font_names", Task, nullptr},
    {"layer_export_psd", Task, nullptr},
    {"layer_fonts", Task, nullptr},
    {"layer_text_request", Task, nullptr},
    {"layer_workspace_asset_ids", Task, nullptr},
    {"layer_workspace_load", Task, nullptr},
    {"layer_workspace_save", Task, nullptr},
}};

constexpr std::array<CommandEntry, kCommands.size()> sorted_by_name() {
  auto table = kCommands;
  std::ranges::sort(table, {}, &CommandEntry::name);
  return table;
}

constexpr auto kSorted = sorted_by_name();

constexpr bool names_unique_and_well_formed() {
  for (size_t i = 0; i < kSorted.size(); ++i) {
    if (i > 0 && kSorted[i - 1].name == kSorted[i].name) return false;
    for (char c : kSorted[i].name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

constexpr size_t inline_count() {
  return static_cast<size_t>(std::ranges::count(kCommands, Inline, &CommandEntry::mode));
}

static_assert(names_unique_and_well_formed());
static_assert(inline_count() == 16);

}  // namespace

std::span<const CommandEntry> command_table() { return kSorted; }

// Commands that write the library. A command that writes enters this list
// with its body.
constexpr std::array<std::string_view, 27> kLibraryWriters = {
    "add_asset_to_collection", "create_collection",   "create_folder",
    "create_preset",           "create_prompt",       "create_smart_folder",
    "delete_analysis",         "delete_folder",       "delete_preset",
    "delete_prompt",           "import_files",        "import_folder",
    "import_image_bytes",      "link_prompt",         "move_assets_to_folder",
    "recompute_colors",        "remove_asset_from_collection", "rename_asset",
    "rename_folder",           "save_annotated_image", "save_annotation_temp",
    "set_asset_tags",          "unlink_prompt",       "update_caption_sections",
    "update_preset",           "update_prompt",       "video_poster",
};

static_assert(std::ranges::all_of(kLibraryWriters, [](std::string_view w) {
  return std::ranges::find(kCommands, w, &CommandEntry::name) != kCommands.end();
}));

bool writes_library(std::string_view name) { return std::ranges::find(kLibraryWriters, name) != kLibraryWriters.end(); }

const CommandEntry* find_command(std::string_view name) {
  auto it = std::ranges::lower_bound(kSorted, name, {}, &CommandEntry::name);
  if (it == kSorted.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace lumenarch::app
