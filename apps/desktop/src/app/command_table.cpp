#include "app/command_table.hpp"

#include <algorithm>
#include <array>

#include "commands/agents/cloud_agent_ingest.hpp"
#include "commands/agents/cloud_agent_local_task.hpp"
#include "commands/agents/cloud_agent_runs.hpp"
#include "commands/agents/cloud_agent_steering.hpp"
#include "commands/capture/extension.hpp"
#include "commands/agents/cloud_agent_start.hpp"
#include "commands/agents/agent_qv_chat.hpp"
#include "commands/agents/agent_qv_codex.hpp"
#include "commands/agents/agent_qv_feedback.hpp"
#include "commands/agents/agent_qv_generation.hpp"
#include "commands/agents/agent_qv_images.hpp"
#include "commands/agents/agent_qv_workflow.hpp"
#include "commands/agents/agent_z.hpp"
#include "commands/agents/local_agent.hpp"
#include "commands/canvas_workflow/workflow.hpp"
#include "commands/capture/screenshot.hpp"
#include "commands/capture/screenshot_output.hpp"
#include "commands/capture/screenshot_shortcuts.hpp"
#include "commands/capture/source_browser.hpp"
#include "commands/capture/source_browser_capture.hpp"
#include "commands/classification/labels.hpp"
#include "commands/classification/pack.hpp"
#include "commands/classification/run.hpp"
#include "commands/cloud/account.hpp"
#include "commands/generation/dreamina_account.hpp"
#include "commands/generation/jimeng.hpp"
#include "commands/cloud/sign_in.hpp"
#include "commands/common_args.hpp"
#include "commands/core/core.hpp"
#include "commands/generation/codex_setup.hpp"
#include "commands/generation/create_image.hpp"
#include "commands/generation/describe.hpp"
#include "commands/generation/prompt_for_asset.hpp"
#include "commands/generation/jobs.hpp"
#include "commands/generation/openai_images.hpp"
#include "commands/generation/recent_sessions.hpp"
#include "commands/generation/recovery.hpp"
#include "commands/layers/cloud.hpp"
#include "commands/layers/exports.hpp"
#include "commands/layers/product.hpp"
#include "commands/layers/workspace.hpp"
#include "commands/library/annotations.hpp"
#include "commands/library/asset_deletion.hpp"
#include "commands/library/captions.hpp"
#include "commands/library/colors.hpp"
#include "commands/library/data_url.hpp"
#include "commands/library/external_files.hpp"
#include "commands/library/files.hpp"
#include "commands/library/folders.hpp"
#include "commands/library/generation_history.hpp"
#include "commands/library/import.hpp"
#include "commands/library/listing.hpp"
#include "commands/library/presets.hpp"
#include "commands/library/prompts.hpp"
#include "commands/library/root.hpp"
#include "commands/library/tags.hpp"
#include "commands/library/video_poster.hpp"
#include "commands/library/view.hpp"
#include "commands/preset/preset.hpp"
#include "commands/project_canvas/canvas.hpp"
#include "commands/project_canvas/canvas_args.hpp"
#include "commands/project_canvas/canvas_item_args.hpp"
#include "commands/project_canvas/edges.hpp"
#include "commands/project_canvas/groups.hpp"
#include "commands/project_canvas/nodes.hpp"
#include "commands/project_canvas/project_title.hpp"
#include "commands/project_canvas/threads.hpp"
#include "commands/project_canvas/views.hpp"
#include "commands/projects/delete_impact.hpp"
#include "commands/projects/delete_project.hpp"
#include "commands/projects/projects.hpp"
#include "commands/settings/settings.hpp"
#include "commands/visual_profiles/cloud_extract.hpp"
#include "commands/visual_profiles/confirm.hpp"
#include "commands/visual_profiles/extract.hpp"
#include "commands/visual_profiles/preview.hpp"
#include "commands/visual_profiles/profiles.hpp"
#include "commands/visual_profiles/validation.hpp"
#include "commands/workflow_templates/workflow_templates.hpp"

namespace lumenarch::app {
namespace {

using namespace commands;

constexpr auto Inline = CommandMode::Inline;
constexpr auto Task = CommandMode::Task;
// Whether dispatch turns the command away while a relocation holds the write gate.
constexpr bool Writes = true;
constexpr bool Reads = false;

// Every interface command, by owning area. A body and its argument struct
// are filled in when the command is built; until then the entry holds null
// and is not served.
constexpr std::array<CommandEntry, 230> kCommands = {{
    // Application core: core commands
    {"db_health", Task, &app_core::db_health, Reads},
    {"ping", Task, &app_core::ping, Reads, &NameArgs::args},
    {"restart_app", Task, &app_core::restart_app, Reads},
    // Application core: settings
    {"get_settings", Task, &settings::get_settings, Reads},
    {"update_settings", Task, &settings::update_settings, Reads, &settings::UpdateSettingsArgs::args},
    // Application core: library relocation (it closes the write gate itself)
    {"library_root", Task, &library::library_root, Reads},
    {"migrate_library_root", Task, &library::migrate_library_root, Reads, &library::MigrateLibraryRootArgs::args},
    // Asset library: external files (they take their write passes in core)
    {"external_files_copy", Task, &library::external_files_copy, Reads, &AssetIdArgs::args},
    {"external_files_index", Task, &library::external_files_index, Reads, &PathArgs::args},
    {"external_files_references", Task, &library::external_files_references, Reads,
     &library::ExternalReferencesArgs::args},
    {"external_files_update", Task, &library::external_files_update, Reads, &library::ExternalUpdateArgs::args},
    // Asset library: external browsing and previews
    {"external_files_browse", Task, &library::external_files_browse, Reads, &library::ExternalBrowseArgs::args},
    {"external_files_preview", Task, &library::external_files_preview, Reads, &PathArgs::args},
    // Library commands
    {"add_asset_to_collection", Task, &library::add_asset_to_collection, Writes, &library::CollectionMemberArgs::args},
    {"assemble_pack", Task, &library::assemble_pack, Reads, &AssetIdsArgs::args},
    {"count_assets", Task, &library::count_assets, Reads, &ProjectScopeArgs::args},
    {"create_collection", Task, &library::create_collection, Writes, &NameArgs::args},
    {"create_folder", Task, &library::create_folder, Writes, &library::CreateFolderArgs::args},
    {"create_preset", Task, &library::create_preset, Writes, &library::CreatePresetArgs::args},
    {"create_prompt", Task, &library::create_prompt, Writes, &library::CreatePromptArgs::args},
    {"create_smart_folder", Task, &library::create_smart_folder, Writes, &library::CreateSmartFolderArgs::args},
    {"delete_analysis", Task, &library::delete_analysis, Writes, &IdArgs::args},
    {"delete_asset", Task, &library::delete_asset, Writes, &IdArgs::args},
    {"delete_asset_with_mode", Task, &library::delete_asset_with_mode, Writes,
     &library::DeleteAssetWithModeArgs::args},
    {"delete_folder", Task, &library::delete_folder, Writes, &IdArgs::args},
    {"delete_preset", Task, &library::delete_preset, Writes, &IdArgs::args},
    {"delete_prompt", Task, &library::delete_prompt, Writes, &IdArgs::args},
    {"generation_history", Task, &library::generation_history, Reads, &library::AssetInProjectArgs::args},
    {"get_assets_by_ids", Task, &library::get_assets_by_ids, Reads, &AssetIdsArgs::args},
    {"get_prompted_asset", Task, &library::get_prompted_asset, Reads, &AssetIdArgs::args},
    {"import_files", Task, &library::import_files, Writes, &library::ImportFilesArgs::args},
    {"import_folder", Task, &library::import_folder, Writes, &library::ImportFolderArgs::args},
    {"import_image_bytes", Task, &library::import_image_bytes, Writes, &library::ImportImageBytesArgs::args},
    {"link_prompt", Task, &library::link_prompt, Writes, &library::LinkPromptArgs::args},
    {"list_analyses_by_asset", Task, &library::list_analyses_by_asset, Reads, &AssetIdArgs::args},
    {"list_asset_collections", Task, &library::list_asset_collections, Reads, &AssetIdArgs::args},
    {"list_asset_tags", Task, &library::list_asset_tags, Reads, &AssetIdArgs::args},
    {"list_assets", Task, &library::list_assets, Reads, &library::ListAssetsArgs::args},
    {"list_assets_by_collection", Task, &library::list_assets_by_collection, Reads, &library::CollectionPageArgs::args},
    {"list_assets_by_color", Task, &library::list_assets_by_color, Reads, &library::ColorPageArgs::args},
    {"list_assets_smart", Task, &library::list_assets_smart, Reads, &library::SmartListArgs::args},
    {"list_captioned_asset_ids", Task, &library::list_captioned_asset_ids, Reads, &ProjectScopeArgs::args},
    {"list_collections", Task, &library::list_collections, Reads},
    {"list_folders", Task, &library::list_folders, Reads},
    {"list_generation_group", Task, &library::list_generation_group, Reads, &library::AssetInProjectArgs::args},
    {"list_generation_groups", Task, &library::list_generation_groups, Reads,
     &library::AssetsInProjectArgs::args},
    {"list_library_view", Task, &library::list_library_view, Reads, &library::LibraryViewArgs::args},
    {"list_presets", Task, &library::list_presets, Reads},
    {"list_prompted_assets", Task, &library::list_prompted_assets, Reads, &ProjectScopeArgs::args},
    {"list_prompts_by_asset", Task, &library::list_prompts_by_asset, Reads, &AssetIdArgs::args},
    {"list_tags", Task, &library::list_tags, Reads, &library::ListTagsArgs::args},
    {"move_assets_to_folder", Task, &library::move_assets_to_folder, Writes, &library::MoveAssetsArgs::args},
    {"open_path_with_system", Task, &library::open_path_with_system, Reads, &PathArgs::args},
    {"palette_overview", Task, &library::palette_overview, Reads, &ProjectScopeArgs::args},
    {"read_image_data_url", Task, &library::read_image_data_url, Reads, &PathArgs::args},
    {"reclassify_all", Task, &library::reclassify_all, Reads},
    {"recompute_colors", Task, &library::recompute_colors, Writes},
    {"remove_asset_from_collection", Task, &library::remove_asset_from_collection, Writes,
     &library::CollectionMemberArgs::args},
    {"rename_asset", Task, &library::rename_asset, Writes, &library::RenameAssetArgs::args},
    {"rename_folder", Task, &library::rename_folder, Writes, &library::RenameFolderArgs::args},
    {"reveal_asset_folder", Task, &library::reveal_asset_folder, Reads, &IdArgs::args},
    {"reveal_path_in_explorer", Task, &library::reveal_path_in_explorer, Reads, &PathArgs::args},
    {"save_annotated_image", Task, &library::save_annotated_image, Writes, &library::SaveAnnotatedImageArgs::args},
    {"save_annotation_temp", Task, &library::save_annotation_temp, Writes, &library::SaveAnnotationTempArgs::args},
    {"search_assets", Task, &library::search_assets, Reads, &library::SearchAssetsArgs::args},
    {"set_asset_tags", Task, &library::set_asset_tags, Writes, &library::SetAssetTagsArgs::args},
    {"set_canvas_asset_library_visibility", Task, &library::set_canvas_asset_library_visibility, Writes,
     &library::CanvasVisibilityArgs::args},
    {"unlink_prompt", Task, &library::unlink_prompt, Writes, &library::UnlinkPromptArgs::args},
    {"update_caption_sections", Task, &library::update_caption_sections, Writes,
     &library::UpdateCaptionSectionsArgs::args},
    {"update_preset", Task, &library::update_preset, Writes, &library::UpdatePresetArgs::args},
    {"update_prompt", Task, &library::update_prompt, Writes, &library::UpdatePromptArgs::args},
    {"video_poster", Task, &library::video_poster, Writes, &library::VideoPosterArgs::args},
    // Projects and canvas model
    {"add_assets_to_project", Task, &projects::add_assets_to_project, Writes, &projects::ProjectAssetsArgs::args},
    {"create_blank_project", Task, &projects::create_blank_project, Writes, &NameArgs::args},
    {"create_project", Task, &projects::create_project, Writes, &projects::CreateProjectArgs::args},
    {"delete_project", Task, &projects::delete_project, Writes, &projects::DeleteProjectArgs::args},
    {"list_projects", Task, &projects::list_projects, Reads},
    {"project_delete_impact", Task, &projects::project_delete_impact, Reads, &projects::ProjectIdArgs::args},
    {"refresh_project", Task, &projects::refresh_project, Writes, &projects::ProjectIdArgs::args},
    {"remove_assets_from_project", Task, &projects::remove_assets_from_project, Writes,
     &projects::ProjectAssetsArgs::args},
    {"set_active_project", Task, &projects::set_active_project, Writes, &ProjectScopeArgs::args},
    // Canvas commands and workflows
    {"canvas_workflow_get", Task, &canvas_workflow::canvas_workflow_get, Reads,
     &canvas_workflow::WorkflowGetArgs::args},
    {"canvas_workflow_save", Task, &canvas_workflow::canvas_workflow_save, Writes,
     &canvas_workflow::WorkflowSaveArgs::args},
    {"create_onboarding_project", Task, &preset::create_onboarding_project, Writes, &projects::ProjectIdArgs::args},
    {"project_canvas_edge_create", Task, &project_canvas::project_canvas_edge_create, Writes,
     &project_canvas::ValueArgs<records::NewCanvasEdge>::args},
    {"project_canvas_edge_delete", Task, &project_canvas::project_canvas_edge_delete, Writes, &project_canvas::EdgeIdArgs::args},
    {"project_canvas_ensure", Task, &project_canvas::project_canvas_ensure, Writes,
     &project_canvas::CanvasProjectArgs::args},
    {"project_canvas_for_asset", Task, &project_canvas::project_canvas_for_asset, Reads, &AssetIdArgs::args},
    {"project_canvas_for_node", Task, &project_canvas::project_canvas_for_node, Reads,
     &project_canvas::NodeLocationArgs::args},
    {"project_canvas_get", Task, &project_canvas::project_canvas_get, Reads, &project_canvas::CanvasProjectArgs::args},
    {"project_canvas_group_create", Task, &project_canvas::project_canvas_group_create, Writes,
     &project_canvas::GroupCreateArgs::args},
    {"project_canvas_group_delete", Task, &project_canvas::project_canvas_group_delete, Writes,
     &project_canvas::GroupIdArgs::args},
    {"project_canvas_group_set_items", Task, &project_canvas::project_canvas_group_set_items, Writes,
     &project_canvas::GroupItemsArgs::args},
    {"project_canvas_group_update", Task, &project_canvas::project_canvas_group_update, Writes,
     &project_canvas::ValueArgs<records::CanvasGroup>::args},
    {"project_canvas_materialize", Task, &project_canvas::project_canvas_materialize, Writes,
     &project_canvas::MaterializeArgs::args},
    {"project_canvas_node_create", Task, &project_canvas::project_canvas_node_create, Writes,
     &project_canvas::ValueArgs<records::NewCanvasNode>::args},
    {"project_canvas_node_remove", Task, &project_canvas::project_canvas_node_remove, Writes,
     &project_canvas::NodeIdArgs::args},
    {"project_canvas_node_restore", Task, &project_canvas::project_canvas_node_restore, Writes,
     &project_canvas::NodeRestoreArgs::args},
    {"project_canvas_node_update", Task, &project_canvas::project_canvas_node_update, Writes,
     &project_canvas::NodeLayoutArgs::args},
    {"project_canvas_note_update", Task, &project_canvas::project_canvas_note_update, Writes,
     &project_canvas::NoteUpdateArgs::args},
    {"project_canvas_rename", Task, &project_canvas::project_canvas_rename, Writes,
     &project_canvas::ProjectTitleArgs::args},
    {"project_canvas_title_from_first_prompt", Task, &project_canvas::project_canvas_title_from_first_prompt, Writes,
     &project_canvas::ProjectTitleArgs::args},
    {"project_canvas_touch", Task, &project_canvas::project_canvas_touch, Writes,
     &project_canvas::CanvasProjectArgs::args},
    {"project_canvas_update_draft", Task, &project_canvas::project_canvas_update_draft, Writes,
     &project_canvas::DraftArgs::args},
    {"project_canvas_view_flush", Task, &project_canvas::project_canvas_view_flush, Writes,
     &project_canvas::ValueArgs<records::CanvasViewInput>::args},
    {"project_canvas_view_upsert", Task, &project_canvas::project_canvas_view_upsert, Writes,
     &project_canvas::ValueArgs<records::CanvasViewInput>::args},
    {"project_thread_archive", Task, &project_canvas::project_thread_archive, Writes,
     &project_canvas::ThreadIdArgs::args},
    {"project_thread_create", Task, &project_canvas::project_thread_create, Writes,
     &project_canvas::ValueArgs<records::NewCreativeThread>::args},
    {"project_thread_restore", Task, &project_canvas::project_thread_restore, Writes,
     &project_canvas::ThreadIdArgs::args},
    // Writes only the user's Documents folder, never the library.
    {"release_preset_pack", Task, &preset::release_preset_pack, Reads},
    {"workflow_template_delete", Inline, &workflow_templates::workflow_template_delete, Writes,
     &workflow_templates::DeleteTemplateArgs::args},
    {"workflow_template_export", Inline, &workflow_templates::workflow_template_export, Reads,
     &workflow_templates::ExportTemplateArgs::args},
    {"workflow_template_save", Inline, &workflow_templates::workflow_template_save, Writes,
     &workflow_templates::SaveTemplateArgs::args},
    {"workflow_templates_list", Inline, &workflow_templates::workflow_templates_list, Reads},
    // Generation jobs
    {"cancel_codex_create", Task, &generation::cancel_codex_create, Reads, &generation::JobIdArgs::args},
    {"codex_create_image", Task, &generation::codex_create_image, Writes, &generation::CreateImageArgs::args},
    {"dismiss_gen_job", Task, &generation::dismiss_gen_job, Writes, &generation::JobIdArgs::args},
    {"jimeng_retrieve_orphan", Task, &generation::jimeng_retrieve_orphan, Writes, &generation::RetrieveOrphanArgs::args},
    {"list_gen_jobs", Task, &generation::list_gen_jobs, Reads},
    {"open_codex_session", Task, &generation::open_codex_session, Reads, &generation::SessionIdArgs::args},
    {"recent_gen_sessions", Task, &generation::recent_gen_sessions, Reads, &generation::RecentGenSessionsArgs::args},
    {"recover_cloud_video", Task, &generation::recover_cloud_video, Writes, &generation::JobIdArgs::args},
    // Generation tools
    {"cancel_codex_setup", Task, &generation::cancel_codex_setup, Reads},
    {"codex_health", Task, &generation::codex_health, Reads},
    {"codex_install", Task, &generation::codex_install, Reads},
    {"codex_login", Task, &generation::codex_login, Reads},
    {"codex_logout", Task, &generation::codex_logout, Reads},
    {"openai_spike_generate_image", Task, &generation::openai_spike_generate_image, Writes,
     &generation::OpenAiImageArgs::args},
    {"cancel_dreamina_setup", Task, &jimeng::cancel_dreamina_setup},
    {"dreamina_check_login", Task, &jimeng::dreamina_check_login, Reads, &jimeng::CheckLoginArgs::args},
    {"dreamina_credit_balance", Task, &dreamina_account::dreamina_credit_balance},
    {"dreamina_health", Task, &dreamina_account::dreamina_health, Reads, &dreamina_account::HealthArgs::args},
    {"dreamina_install", Task, &jimeng::dreamina_install},
    {"dreamina_login", Task, &jimeng::dreamina_login},
    {"dreamina_login_headless", Task, &jimeng::dreamina_login_headless},
    {"dreamina_logout", Task, &jimeng::dreamina_logout},
    {"dreamina_task_credit", Task, &dreamina_account::dreamina_task_credit, Reads, &dreamina_account::TaskCreditArgs::args},
    {"dreamina_video_models", Task, &dreamina_account::dreamina_video_models, Reads, &dreamina_account::VideoModelsArgs::args},
    {"open_dreamina_login", Task, &jimeng::open_dreamina_login},
    // Cloud account and services
    {"cloud_auth_snapshot", Task, &cloud_commands::cloud_auth_snapshot, Reads},
    {"cloud_logout", Task, &cloud_commands::cloud_logout, Reads},
    {"cloud_restore_session", Task, &cloud_commands::cloud_restore_session, Reads},
    {"cloud_start_email_login", Task, &cloud_commands::cloud_start_email_login, Reads,
     &cloud_commands::EmailLoginArgs::args},
    {"cloud_start_wechat_login", Task, &cloud_commands::cloud_start_wechat_login, Reads},
    // Image understanding and naming
    {"cancel_codex_describe", Task, &generation::cancel_codex_describe, Reads, &generation::CancelDescribeArgs::args},
    {"codex_describe_asset", Task, &generation::codex_describe_asset, Writes, &generation::DescribeArgs::args},
    {"codex_generate_prompt_for_asset", Task, &generation::codex_generate_prompt_for_asset, Writes,
     &generation::PromptForAssetArgs::args},
    // Cloud agent runs
    {"cloud_agent_answer_clarification", Task, &cloud_agent::cloud_agent_answer_clarification, Reads,
     &cloud_agent::AnswerClarificationArgs::args},
    {"cloud_agent_cancel", Task, &cloud_agent::cloud_agent_cancel, Reads, &cloud_agent::RunIdArgs::args},
    {"cloud_agent_decide_approval", Task, &cloud_agent::cloud_agent_decide_approval, Reads,
     &cloud_agent::DecideApprovalArgs::args},
    {"cloud_agent_execute_local_task", Task, &cloud_agent::cloud_agent_execute_local_task, Writes,
     &cloud_agent::RunIdArgs::args},
    {"cloud_agent_feedback", Task, &cloud_agent::cloud_agent_feedback, Writes, &cloud_agent::FeedbackArgs::args},
    {"cloud_agent_get", Task, &cloud_agent::cloud_agent_get, Reads, &cloud_agent::RunIdArgs::args},
    {"cloud_agent_ingest_artifacts", Task, &cloud_agent::cloud_agent_ingest_artifacts, Writes,
     &cloud_agent::RunIdArgs::args},
    {"cloud_agent_ingest_final", Task, &cloud_agent::cloud_agent_ingest_final, Writes,
     &cloud_agent::RunArtifactArgs::args},
    {"cloud_agent_latest", Task, &cloud_agent::cloud_agent_latest, Reads},
    {"cloud_agent_list", Task, &cloud_agent::cloud_agent_list, Reads},
    {"cloud_agent_preview_artifact", Task, &cloud_agent::cloud_agent_preview_artifact, Reads,
     &cloud_agent::RunArtifactArgs::args},
    {"cloud_agent_preview_final", Task, &cloud_agent::cloud_agent_preview_final, Reads,
     &cloud_agent::RunArtifactArgs::args},
    {"cloud_agent_start", Task, &cloud_agent::cloud_agent_start, Writes, &cloud_agent::StartArgs::args},
    // Local agent bridges
    {"agent_qv_chat", Task, &agent_qv::agent_qv_chat, Reads, &agent_qv::ChatArgs::args},
    {"agent_qv_workflow_cancel", Task, &agent_qv::agent_qv_workflow_cancel, Reads, &agent_qv::CardIdArgs::args},
    {"agent_qv_workflow_feedback", Inline, &agent_qv::agent_qv_workflow_feedback, Reads, &agent_qv::FeedbackArgs::args},
    {"agent_qv_workflow_generation_job", Inline, &agent_qv::agent_qv_workflow_generation_job, Reads, &agent_qv::GenerationJobArgs::args},
    {"agent_qv_workflow_generation_request", Inline, &agent_qv::agent_qv_workflow_generation_request, Reads, &agent_qv::GenerationRequestArgs::args},
    {"agent_qv_workflow_generation_response", Inline, &agent_qv::agent_qv_workflow_generation_response, Reads, &agent_qv::GenerationResponseArgs::args},
    {"agent_qv_workflow_ingest_images", Task, &agent_qv::agent_qv_workflow_ingest_images, Writes, &agent_qv::CardIdArgs::args},
    {"agent_qv_workflow_result", Inline, &agent_qv::agent_qv_workflow_result, Reads, &agent_qv::CardIdArgs::args},
    {"agent_qv_workflow_start", Task, &agent_qv::agent_qv_workflow_start, Reads, &agent_qv::WorkflowStartArgs::args},
    {"agent_z_health", Inline, &agent_qv::agent_z_health, Reads},
    {"agent_z_send", Inline, &agent_qv::agent_z_send, Reads, &agent_qv::AgentZSendArgs::args},
    {"local_agent_compile_prompt", Task, &agent::local_agent_compile_prompt, Reads, &agent::CompilePromptArgs::args},
    {"local_agent_find_asset_id", Task, &agent::local_agent_find_asset_id, Reads, &agent::StorePathArgs::args},
    {"local_agent_health", Task, &agent::local_agent_health, Reads},
    {"local_agent_latest", Task, &agent::local_agent_latest, Reads, &AssetIdArgs::args},
    {"local_agent_resume", Task, &agent::local_agent_resume, Writes, &agent::ResumeArgs::args},
    {"local_agent_start", Task, &agent::local_agent_start, Writes, &agent::StartArgs::args},
    // Local classification
    {"local_classification_delete_labels", Task, &classification::local_classification_delete_labels, Writes,
     &classification::DeleteLabelsArgs::args},
    {"local_classification_enable", Task, &classification::local_classification_enable, Writes,
     &classification::EnableArgs::args},
    {"local_classification_example", Task, &classification::local_classification_example, Writes,
     &classification::ExampleArgs::args},
    {"local_classification_labels", Task, &classification::local_classification_labels, Reads},
    {"local_classification_save_label", Task, &classification::local_classification_save_label, Writes,
     &classification::SaveLabelArgs::args},
    {"local_classification_start", Task, &classification::local_classification_start, Reads,
     &classification::StartArgs::args},
    {"local_classification_status", Task, &classification::local_classification_status, Reads},
    // Unmarked, so a stop reaches a run during a relocation.
    {"local_classification_stop", Task, &classification::local_classification_stop, Reads},
    {"local_classification_vector_install", Task, &classification::local_classification_vector_install, Reads},
    {"local_classification_vector_uninstall", Task, &classification::local_classification_vector_uninstall, Reads},
    // Visual profiles
    {"visual_profile_cloud_extract", Task, &visual_profiles::visual_profile_cloud_extract, Writes,
     &visual_profiles::CloudExtractArgs::args},
    {"visual_profile_confirm", Task, &visual_profiles::visual_profile_confirm, Writes,
     &visual_profiles::ProfileIdArgs::args},
    {"visual_profile_confirm_validation", Task, &visual_profiles::visual_profile_confirm_validation, Writes,
     &visual_profiles::ConfirmValidationArgs::args},
    {"visual_profile_delete", Task, &visual_profiles::visual_profile_delete, Writes,
     &visual_profiles::ProfileIdArgs::args},
    {"visual_profile_discard_validation", Task, &visual_profiles::visual_profile_discard_validation, Reads,
     &visual_profiles::DiscardValidationArgs::args},
    {"visual_profile_extract", Task, &visual_profiles::visual_profile_extract, Writes,
     &visual_profiles::ExtractArgs::args},
    {"visual_profile_extract_inputs", Task, &visual_profiles::visual_profile_extract_inputs, Writes,
     &visual_profiles::ExtractInputsArgs::args},
    {"visual_profile_generate_validation", Task, &visual_profiles::visual_profile_generate_validation, Reads,
     &visual_profiles::GenerateValidationArgs::args},
    {"visual_profile_get", Task, &visual_profiles::visual_profile_get, Reads, &visual_profiles::GetProfileArgs::args},
    {"visual_profile_input_preview", Task, &visual_profiles::visual_profile_input_preview, Reads,
     &visual_profiles::InputPreviewArgs::args},
    {"visual_profile_list", Task, &visual_profiles::visual_profile_list, Reads,
     &visual_profiles::ListProfilesArgs::args},
    {"visual_profile_preview", Task, &visual_profiles::visual_profile_preview, Reads,
     &visual_profiles::PreviewArgs::args},
    {"visual_profile_update_draft", Task, &visual_profiles::visual_profile_update_draft, Writes,
     &visual_profiles::UpdateDraftArgs::args},
    // Capture
    {"capture_source_browser_image", Task, &source_browser_capture::capture_source_browser_image, Writes,
     &source_browser_capture::CaptureArgs::args},
    {"extension_folder_path", Task, &capture::extension_folder_path, Reads},
    {"extension_status", Task, &capture::extension_status, Reads},
    {"hide_source_browser", Task, &source_browser::hide_source_browser, Reads},
    {"navigate_source_browser", Task, &source_browser::navigate_source_browser, Reads,
     &source_browser::NavigateArgs::args},
    {"open_source_browser", Task, &source_browser::open_source_browser, Reads, &source_browser::OpenArgs::args},
    {"reload_source_browser", Task, &source_browser::reload_source_browser, Reads},
    {"resize_source_browser", Task, &source_browser::resize_source_browser, Reads,
     &source_browser::ResizeArgs::args},
    {"screenshot_cancel", Task, &screenshot::screenshot_cancel, Reads, &screenshot::CancelArgs::args},
    {"screenshot_image", Inline, &screenshot::screenshot_image, Reads, &screenshot::SessionArgs::args},
    {"screenshot_output", Task, &screenshot::screenshot_output, Reads, &screenshot::OutputArgs::args},
    {"screenshot_paste", Task, &screenshot::screenshot_paste, Reads},
    {"screenshot_record_shortcut", Inline, &screenshot::screenshot_record_shortcut, Reads,
     &screenshot::RecordShortcutArgs::args},
    {"screenshot_session", Inline, &screenshot::screenshot_session, Reads},
    {"screenshot_set_shortcuts", Task, &screenshot::screenshot_set_shortcuts, Reads,
     &screenshot::SetShortcutsArgs::args},
    {"screenshot_shortcut_status", Inline, &screenshot::screenshot_shortcut_status, Reads},
    {"screenshot_show", Inline, &screenshot::screenshot_show, Reads, &screenshot::SessionArgs::args},
    {"screenshot_start", Task, &screenshot::screenshot_start, Reads},
    {"source_browser_back", Task, &source_browser::source_browser_back, Reads},
    {"source_browser_forward", Task, &source_browser::source_browser_forward, Reads},
    // Layers
    {"layer_cloud_request", Task, &layers::layer_cloud_request, Reads, &layers::CloudRequestArgs::args},
    {"layer_export", Task, &layers::layer_export, Writes, &layers::ExportProductArgs::args},
    {"layer_export_ai", Task, &layers::layer_export_ai, Reads, &layers::ExportAiArgs::args},
    {"layer_export_font_names", Task, &layers::layer_export_font_names, Reads, &layers::ExportFontNamesArgs::args},
    {"layer_export_psd", Task, &layers::layer_export_psd, Reads, &layers::ExportPsdArgs::args},
    {"layer_fonts", Task, &layers::layer_fonts, Reads},
    {"layer_text_request", Task, &layers::layer_text_request, Reads, &layers::CloudRequestArgs::args},
    {"layer_workspace_asset_ids", Task, &layers::layer_workspace_asset_ids, Reads},
    {"layer_workspace_load", Task, &layers::layer_workspace_load, Reads, &AssetIdArgs::args},
    {"layer_workspace_save", Task, &layers::layer_workspace_save, Writes, &layers::SaveWorkspaceArgs::args},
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

const CommandEntry* find_command(std::string_view name) {
  auto it = std::ranges::lower_bound(kSorted, name, {}, &CommandEntry::name);
  if (it == kSorted.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace lumenarch::app
