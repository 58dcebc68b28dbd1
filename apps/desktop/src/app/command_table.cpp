/*
 * Holds the fixed table of commands the interface can call and looks commands up by name. The rows
 * are written by owning area in one constexpr array, each joining a name and mode to a body, a
 * write mark, an argument struct where there is one, and a description with the answer's type and
 * any events. At compile time the array is copied, sorted by name and checked, so a binary search
 * can work on it and no start-up step fills it. The small functions before the table build answer
 * descriptions that no single C++ type gives; rows hold their addresses, and each builds its
 * description on its first call.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/vocabulary.hpp"
#include "cloud/auth.hpp"
#include "commands/agents/agent_qv_delivery.hpp"
#include "commands/generation/dreamina_account.hpp"
#include "commands/generation/jimeng.hpp"
#include "core/canvas_library/assets.hpp"
#include "core/canvas_workflow/store.hpp"
#include "core/external/assets.hpp"
#include "core/external/browse.hpp"
#include "core/generation/task_queue.hpp"
#include "core/library/analyses.hpp"
#include "core/library/colors.hpp"
#include "core/library/folders.hpp"
#include "core/library/generation_history.hpp"
#include "core/library/presets.hpp"
#include "core/library/prompt_store.hpp"
#include "core/library/recent_sessions.hpp"
#include "core/library/tags.hpp"
#include "core/library/view.hpp"
#include "core/local_agent/runs.hpp"
#include "core/projects/asset_deletion.hpp"
#include "core/projects/project_delete.hpp"
#include "core/settings/settings.hpp"
#include "core/visual_profile/preview.hpp"
#include "core/visual_profile/records.hpp"
#include "records/canvas_rows_json.hpp"
#include "records/cloud_agent_run.hpp"
#include "records/library_rows_json.hpp"
#include "records/row_readers.hpp"
#include "records/setup_status.hpp"
#include "workers/classification/status.hpp"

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
#include "commands/preset/onboarding_result.hpp"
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

// Where a visible node shows an asset, or null.
const AnswerInfo& node_location_or_null() {
  // Built by a lambda because the description needs three edits after it is fetched, while the
  // finished object is to be const. The function-local static makes the lambda run once, on the
  // first call, and the language makes that safe when two threads arrive together. The row for
  // `project_canvas_for_asset` stores this function's address, which is a constant the constexpr
  // table can hold, whereas the edited description is made at run time.
  static const AnswerInfo info = [] {
    // Starts from the description that `project_canvas_for_node` uses unchanged, with the same
    // writer, so both commands report a location in one shape. `i` is a local copy: the edits
    // below touch it alone. Binding a reference and editing through it would be wrong here,
    // because the other command's description must not gain the null case; that command checks the
    // node exists and has no null answer.
    AnswerInfo i = answer_by<records::CanvasNodeRef, &project_canvas::write_node_location>();
    // Assigned, not appended, so whatever wording the copied description held in this field is
    // replaced. The text starts with a space because it is meant to follow other words directly.
    // Keep it in step with the TypeScript text on the next line: the two state the same null case,
    // once in prose and once as a type, and nothing here derives one from the other.
    i.after = " or null";
    // Appended, so the type of the location stays in front. If the copied text were `T`, the
    // result would be `T | null`. A TypeScript caller then has to handle null before it reads the
    // project, thread or node, which matches a command that answers null when no visible node
    // shows the asset.
    i.ts += " | null";
    // The closing call runs the lambda at once, and its result initializes the static. Without the
    // parentheses the initializer would be the lambda object itself, not a description, and the
    // line would not compile.
    return i;
  }();
  // Returns a reference to the static, not to the lambda's local, so it stays valid after the call
  // and until static objects are destroyed at program exit. Repeated calls give the same object;
  // callers may keep the address but cannot change it through this const reference.
  return info;
}

// Answers a command builds as a JSON value, declared by their TypeScript type.
template <const char* Ts>
const AnswerInfo& declared() {
  // Each distinct `Ts` makes its own instantiation with its own static, so the description for
  // `kShortcutStatus` and the one for `kNoFonts` are separate objects. Rows that name the same
  // array share one: `workflow_template_save` and `layer_workspace_load` both point at
  // `declared<kJson>`. A string literal cannot be a template argument of this kind, which is why
  // the texts below are named arrays at namespace scope; a new shape needs its own array.
  static const AnswerInfo info = [] {
    // The generic JSON answer supplies the fields other than the type text, so these commands are
    // described as handing back a JSON value like any other. Being a copy, it leaves the
    // description of a plain `json::Value` answer untouched when its type text is replaced.
    AnswerInfo i = answer<json::Value>();
    // Replaces the generic type text completely. Only this field changes: `ts_records` stays as
    // the JSON answer gave it, so a record type named in `Ts` would not be added there. The object
    // shapes below are therefore spelled out inline. The text is also not compared here with what
    // the command's body builds, so a change to a key in the body has to be made by hand in the
    // matching array too.
    i.ts = Ts;
    // Returns the edited copy by value, which becomes the static without a second description
    // being kept. After this point nothing in the function can alter it, so the type text a caller
    // reads first is the one later callers read.
    return i;
  }();
  // The same object comes back on each call to one instantiation, so a caller that walks the table
  // repeatedly does not rebuild the text. The reference must not be used after static objects are
  // destroyed at exit.
  return info;
}
// Answer of `visual_profile_confirm_validation`, which stores the image as a new asset. Neither
// key is optional and neither may be null, so a body that cannot supply both has to fail instead
// of answering a partial object. The row's own description repeats the two key names, so renaming
// a key means changing this text, that sentence and the body together.
constexpr char kValidationKept[] = "{ assetId: string; name: string }";
// Answer of `visual_profile_generate_validation`. It carries a path where the type above carries
// an asset id, because at this stage the image is kept outside the library and no asset exists
// yet. The user's choice then leads to one of two other commands: confirming stores the image as
// an asset, discarding deletes it. The three keys are required strings.
constexpr char kValidationImage[] = "{ imagePath: string; prompt: string; service: string }";
// Answer of `agent_qv_workflow_generation_job`. Two different nulls appear: the outer one means
// the card has no generation job, while a null `error` sits inside a job that does exist. `error`
// has no question mark, so the key must be present even when there is nothing to report, for
// example as `error: null`. The null case is part of this text because `declared` adds none,
// unlike `node_location_or_null`. `status` is a plain string, so the type does not list its
// values.
constexpr char kGenerationJob[] = "{ status: string; images: Array<string>; error: string | null } | null";
// The worker's own output; the interface reads its prompt.
constexpr char kCompiledPrompt[] = "{ prompt?: string; [key: string]: unknown }";
// Answer of `screenshot_shortcut_status`. Having no error is expressed as an object whose `error`
// is null, not as a null answer, so the page can read the property without first testing the
// object. The key is required, and an empty object would not fit the type.
constexpr char kShortcutStatus[] = "{ error: string | null }";
// Answer of `agent_qv_workflow_generation_request`. The outer null means the card waits for no
// generation, so a page can ask repeatedly and act on the first answer that is an object. `ratio`
// may be null but must be present. `images` has no null form, so a request without images needs an
// empty array to fit. The page's reply goes back through `agent_qv_workflow_generation_response`,
// a separate command.
constexpr char kGenerationRequest[] = "{ id: string; prompt: string; images: Array<string>; ratio: string | null } | null";
// Answer of `layer_export_font_names`. In TypeScript this says an object in which no key may hold
// a value, which is stricter than `{}`, a type that accepts nearly any value other than null and
// undefined. A page that tried to read a font from the answer would get the type `never`, so the
// mistake shows while type checking.
constexpr char kNoFonts[] = "Record<string, never>";
// Free JSON: a document handed back as it was stored, or a reply as it came.
constexpr char kJson[] = "JsonValue";
// Answer of `workflow_templates_list`. The outer list is promised but its elements are not
// described, because each document is handed back as it was saved. The page has to check an
// element's shape itself before relying on it. The text has no null case, so having no templates
// must be answered as an empty list.
constexpr char kJsonList[] = "Array<JsonValue>";

// The whole view, or with paging one page of it with the view's count.
const AnswerInfo& library_view_answer() {
  // Needs its own builder because the two result types have to be told apart by the page:
  // `list_library_view` answers one of them when no paging argument is given and the other when
  // one is. The union is joined once, on the first call, and kept for the life of the program.
  // `whole_or_page_answer` does similar work for lists but adds no marker fields.
  static const AnswerInfo info = [] {
    // The whole view is the base, so the fields that are not edited below, `after` among them,
    // stay those of `LibraryViewResult`. A change to the prose of the page result's description
    // would therefore not show up in this answer; only its type text and its records are taken
    // over.
    AnswerInfo i = answer<core::library::LibraryViewResult>();
    // A reference is enough here, because the page's description is read and not edited. The whole
    // view above is copied instead, since it receives the joined text and the added records.
    const AnswerInfo& page = answer<core::library::LibraryViewPageResult>();
    // With page text `P` and whole text `V` this gives `P | (V & { count?: undefined; ids?:
    // undefined })`. The doubled braces are how fmt writes one literal brace. Marking both
    // properties as absent on the whole view lets TypeScript read `count` or `ids` on the union
    // and use the result to narrow it: a defined `count` means a page. Without the marker, reading
    // a property that one side does not declare is a type error. Both texts are formatted before
    // the assignment, so `i.ts` may be source and target.
    i.ts = fmt::format("{} | ({} & {{ count?: undefined; ids?: undefined }})", page.ts, i.ts);
    // The joined text now names the types of both results, so the record list has to cover both as
    // well. A record already present is skipped, since the two results can share some, and a
    // duplicate would list it twice. With whole records A, B and page records B, C the list
    // becomes A, B, C. The linear search on each step is acceptable because the lists are short
    // and the loop runs once per program run.
    for (const auto& r : page.ts_records)
      if (std::ranges::find(i.ts_records, r) == i.ts_records.end()) i.ts_records.push_back(r);
    // By now the text and the record list describe the same union. Returning earlier, for example
    // between the two steps, would fix a description in the static whose text names page records
    // that the list lacks, and no later call would repair it.
    return i;
  }();
  // Safe to call while the interface is being served from several threads: after the first call
  // this is a read of a const object. The table row stores the function and not this reference, so
  // the description is built when somebody asks for it, not while the table is set up.
  return info;
}

// A listing's answer: the whole list, or with paging one page of it.
template <class Whole, class Page>
const AnswerInfo& whole_or_page_answer() {
  // One static exists for each pair of types, so the references answer and the prompted-assets
  // answer do not share or overwrite a description. Adding another paged listing needs just a new
  // pair of template arguments, in the order whole, then page. Swapping them would still compile,
  // but the unedited fields would then come from the page type.
  static const AnswerInfo info = [] {
    // The whole list comes first as a copy and acts as the base. What the lines below do not
    // touch, such as `after`, therefore describes the list and not the page. The copy also matters
    // because other rows can use the same `answer<Whole>` description for an unpaged answer, and
    // theirs must not turn into a union.
    AnswerInfo i = answer<Whole>();
    // Read but not edited, so no copy is made. `Page` needs an answer description of its own for
    // this to compile; a type that `answer` cannot describe fails here during the build and not
    // when the command is called.
    const AnswerInfo& page = answer<Page>();
    // Page text first, then the list: with `P` and `Array<R>` the result is `P | Array<R>`. No
    // marker fields are added as in `library_view_answer`, because a list and a page object can be
    // told apart by checking for an array. If a future `Whole` were an object and not a vector,
    // that test would no longer work and the union would need markers like the ones there.
    i.ts = fmt::format("{} | {}", page.ts, i.ts);
    // A page usually holds the same element type as the whole list, so a plain append would list
    // that element's record twice. Searching first keeps one entry for it and adds just what the
    // page brings of its own, after the records of the list. For a list with record R and a page
    // with records R and Q the outcome is R, Q. The order in which the page gives its records is
    // kept.
    for (const auto& r : page.ts_records)
      if (std::ranges::find(i.ts_records, r) == i.ts_records.end()) i.ts_records.push_back(r);
    // Hands the finished union to the static. The lambda takes nothing from outside, so its result
    // depends only on the two template types, which is what makes it valid to compute it once and
    // reuse it for every later call.
    return i;
  }();
  // A const reference to the static that belongs to this pair of types. The wrappers below pass it
  // on unchanged, so calling one twice gives the same address both times.
  return info;
}

// Answer of `external_files_references`. A call without paging gets the plain vector of entries; a
// call with offset or limit gets one `ReferencesPage`. The page asked for by the interface decides
// the form, so a caller that adds a paging argument must also change how it reads the result.
const AnswerInfo& references_answer() {
  // The first type must be the vector, the second the page, as `whole_or_page_answer` takes its
  // base from the first. Both types have to be the ones the command's body really answers: nothing
  // here ties them to `library::external_files_references`, so a change of its result needs a
  // matching change on this line.
  return whole_or_page_answer<std::vector<core::external::ReferenceEntry>, core::external::ReferencesPage>();
}

// Answer of `list_prompted_assets`, where offset, limit or sort selects the paged form. So a call
// that gives a sort and no offset still gets a page object and not the list. The two forms can
// also hold different assets: the row's description says a page covers those the library grid
// shows, while the whole list covers the assets with a caption or an annotation.
const AnswerInfo& prompted_assets_answer() {
  // The wrapper gives this pair of types a plain name, and the table row stores the wrapper's
  // address like that of an ordinary `answer<T>`. Nothing is built when the table is: the union
  // comes into being on the first call made through the row.
  return whole_or_page_answer<std::vector<records::PromptedAssetRecord>, core::library::PromptedAssetsPage>();
}

// A short name for use in the rows. `inline_count` counts the rows carrying this value and a
// static_assert fixes the result, so giving a row this mode, or taking it away, stops the build
// until the expected number is changed as well. Inside this unnamed namespace the alias cannot
// clash with a name in another source file.
constexpr auto Inline = CommandMode::Inline;
// The mode of most rows, and the one a new row can take without touching the count checked at the
// end of the table. Moving a row from here to `Inline` raises that count by one.
constexpr auto Task = CommandMode::Task;
// Whether dispatch turns the command away while a relocation holds the write gate.
constexpr bool Writes = true;
// Says that dispatch does not turn the command away during a relocation, not that the command
// changes nothing. `migrate_library_root` carries it because it closes the gate itself, the
// external-file commands because they take their write passes in core, and
// `local_classification_stop` so that a stop still gets through. `release_preset_pack` writes too,
// but outside the library. Before choosing this mark for a command that writes to the library,
// make sure something else keeps it out of a running relocation.
constexpr bool Reads = false;

// Every interface command, by owning area. A body and its argument struct
// are filled in when the command is built; until then the entry holds null
// and is not served.
constexpr std::array<CommandEntry, 234> kCommands = {{
    // Application core: core commands
    {"db_health", Task, &app_core::db_health, Reads,
     {"Reports the number of tables, whether full-text search is available and the number of queued "
      "tasks, as one line of text.", &answer<std::string>}},
    {"ping", Task, &app_core::ping, Reads, &NameArgs::args,
     {"Answers \"pong, \" and the given name, to show the back end is serving.", &answer<std::string>}},
    {"restart_app", Task, &app_core::restart_app, Reads,
     {"Restarts the program with the arguments of this launch; the call is never answered.", &answer_never}},
    // Application core: settings
    {"get_settings", Task, &settings::get_settings, Reads,
     {"Reads the settings, with the stored key filled in from the credential store.",
      &answer_by<core::settings::AppSettings, &core::settings::write_record>}},
    {"update_settings", Task, &settings::update_settings, Reads, &settings::UpdateSettingsArgs::args,
     {"Replaces the settings with the given ones (the capture shortcuts are kept), after checking a "
      "new library folder can be used.", &answer<std::nullptr_t>}},
    // Application core: library relocation (it closes the write gate itself)
    {"library_root", Task, &library::library_root, Reads,
     {"Answers the library folder in use.", &answer<std::string>}},
    {"migrate_library_root", Task, &library::migrate_library_root, Reads, &library::MigrateLibraryRootArgs::args,
     {"Moves the whole library to a new folder with writes held back, then records the new folder in "
      "the settings.", &answer<std::nullptr_t>, {events::kMigrateProgress}}},
    // Asset library: external files (they take their write passes in core)
    {"external_files_copy", Task, &library::external_files_copy, Reads, &AssetIdArgs::args,
     {"Copies an externally indexed file into the library, so the asset no longer depends on the "
      "outside file.", &answer<records::AssetRecord>, {events::kAssetsChanged, events::kExternalFilesChanged}}},
    {"external_files_index", Task, &library::external_files_index, Reads, &PathArgs::args,
     {"Adds a file outside the library as an asset that refers to it in place.", &answer<records::AssetRecord>}},
    {"external_files_references", Task, &library::external_files_references, Reads,
     &library::ExternalReferencesArgs::args,
     {"Lists the external files the assets of a project refer to, with whether each is still there and"
      " unchanged; with offset or limit, one page of them, the missing and the changed first, then by name, "
      "with how many there are of each.", &references_answer}},
    {"external_files_update", Task, &library::external_files_update, Reads, &library::ExternalUpdateArgs::args,
     {"Points an external asset at a file again (a moved or changed one), accepting its changed "
      "content when asked.",
      &answer<records::AssetRecord>,
      {events::kAssetsChanged, events::kExternalFilesChanged, events::kAnalysesChanged}}},
    // Asset library: external browsing and previews
    {"external_files_browse", Task, &library::external_files_browse, Reads, &library::ExternalBrowseArgs::args,
     {"Lists a page of a folder outside the library (by default the user's home), with the folders and"
      " media files in it.", &answer<core::external::BrowseResult>}},
    {"external_files_preview", Task, &library::external_files_preview, Reads, &PathArgs::args,
     {"Makes a preview image of an outside image under the library (once per file) and answers its "
      "path.", &answer<std::string>}},
    // Library commands
    {"add_asset_to_collection", Task, &library::add_asset_to_collection, Writes, &library::CollectionMemberArgs::args,
     {"Adds an asset to a collection.", &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"assemble_pack", Task, &library::assemble_pack, Reads, &AssetIdsArgs::args,
     {"Gathers the prompts linked to the given assets into one prompt pack.", &answer<core::library::PromptPack>}},
    {"count_assets", Task, &library::count_assets, Reads, &ProjectScopeArgs::args,
     {"Counts the library's assets, or a project's, as the listings show them.", &answer<std::int64_t>}},
    {"create_collection", Task, &library::create_collection, Writes, &NameArgs::args,
     {"Creates a collection and answers its id.", &answer<std::string>, {events::kAssetsChanged}}},
    {"create_folder", Task, &library::create_folder, Writes, &library::CreateFolderArgs::args,
     {"Creates a folder, under a parent folder when one is given, and answers its id.", &answer<std::string>}},
    {"create_preset", Task, &library::create_preset, Writes, &library::CreatePresetArgs::args,
     {"Creates a prompt preset and answers its id.", &answer<std::string>, {events::kPresetsChanged}}},
    {"create_prompt", Task, &library::create_prompt, Writes, &library::CreatePromptArgs::args,
     {"Creates a prompt and answers its id.", &answer<std::string>}},
    {"create_smart_folder", Task, &library::create_smart_folder, Writes, &library::CreateSmartFolderArgs::args,
     {"Creates a smart folder that lists the assets its query matches, and answers its id.", &answer<std::string>}},
    {"delete_analysis", Task, &library::delete_analysis, Writes, &IdArgs::args,
     {"Deletes one analysis of an asset.", &answer<std::nullptr_t>}},
    {"delete_asset", Task, &library::delete_asset, Writes, &IdArgs::args,
     {"Deletes an asset after hiding its canvas nodes, then its stored file and thumbnail unless it is"
      " external or another asset names the file.",
      &answer<std::nullptr_t>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"delete_asset_with_mode", Task, &library::delete_asset_with_mode, Writes,
     &library::DeleteAssetWithModeArgs::args,
     {"Deletes an asset from the library, or only removes it from one project, as the mode says, and "
      "answers what was done.",
      &answer<core::projects::AssetDeleteOutcome>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"delete_folder", Task, &library::delete_folder, Writes, &IdArgs::args,
     {"Deletes a folder with its sub-folders; the assets in them move to the top level.", &answer<std::nullptr_t>}},
    {"delete_preset", Task, &library::delete_preset, Writes, &IdArgs::args,
     {"Deletes a prompt preset.", &answer<std::nullptr_t>, {events::kPresetsChanged}}},
    {"delete_prompt", Task, &library::delete_prompt, Writes, &IdArgs::args,
     {"Deletes a prompt and its links to assets.", &answer<std::nullptr_t>}},
    {"generation_history", Task, &library::generation_history, Reads, &library::AssetInProjectArgs::args,
     {"Answers the generation session an asset came from: its prompt, references and the other "
      "results.", &answer<core::library::GenerationSession>}},
    {"get_assets_by_ids", Task, &library::get_assets_by_ids, Reads, &AssetIdsArgs::args,
     {"Reads the given assets, in the order of the ids; unknown ids are left out.",
      &answer<std::vector<records::AssetRecord>>}},
    {"get_prompted_asset", Task, &library::get_prompted_asset, Reads, &AssetIdArgs::args,
     {"Reads an asset with its newest caption, its newest annotation joined as one more section, or null "
      "when no asset has the id.",
      &answer<std::optional<records::PromptedAssetRecord>>}},
    {"import_files", Task, &library::import_files, Writes, &library::ImportFilesArgs::args,
     {"Imports the given files into the library (and into a project when one is given); the answer "
      "holds the assets stored, and the call fails only when none was.",
      &answer<std::vector<records::AssetRecord>>, {events::kAssetsChanged}}},
    {"import_folder", Task, &library::import_folder, Writes, &library::ImportFolderArgs::args,
     {"Imports the media files of a folder (a sample pack's folder is installed into the given project"
      " as a whole) and answers how many assets were stored.",
      &answer<std::int64_t>, {events::kImportFailed, events::kAssetsChanged, events::kProjectCanvasImported}}},
    {"import_image_bytes", Task, &library::import_image_bytes, Writes, &library::ImportImageBytesArgs::args,
     {"Stores an image sent as a data URL (a paste or a drop), linked to a project when one is given.",
      &answer<records::AssetRecord>, {events::kAssetsChanged}}},
    {"link_prompt", Task, &library::link_prompt, Writes, &library::LinkPromptArgs::args,
     {"Links a prompt to an asset in a role.", &answer<std::nullptr_t>}},
    {"list_analyses_by_asset", Task, &library::list_analyses_by_asset, Reads, &AssetIdArgs::args,
     {"Lists the analyses of an asset, newest first.", &answer<std::vector<core::library::AnalysisRecord>>}},
    {"list_asset_collections", Task, &library::list_asset_collections, Reads, &AssetIdArgs::args,
     {"Lists the collections an asset is in.", &answer<std::vector<core::library::FolderRecord>>}},
    {"list_asset_tags", Task, &library::list_asset_tags, Reads, &AssetIdArgs::args,
     {"Lists the tags of an asset with where each came from.", &answer<std::vector<core::library::AssetTagEntry>>}},
    {"list_assets", Task, &library::list_assets, Reads, &library::ListAssetsArgs::args,
     {"Lists a page of assets, newest first and one per generation session, in a folder or project "
      "when one is given.", &answer<std::vector<records::AssetRecord>>}},
    {"list_assets_by_collection", Task, &library::list_assets_by_collection, Reads, &library::CollectionPageArgs::args,
     {"Lists a page of the assets of a collection.", &answer<std::vector<records::AssetRecord>>}},
    {"list_assets_by_color", Task, &library::list_assets_by_color, Reads, &library::ColorPageArgs::args,
     {"Lists a page of the assets whose main colour falls in the given colour bucket.",
      &answer<std::vector<records::AssetRecord>>}},
    {"list_assets_smart", Task, &library::list_assets_smart, Reads, &library::SmartListArgs::args,
     {"Lists a page of the assets a smart-folder query matches.", &answer<std::vector<records::AssetRecord>>}},
    {"list_canvas_assets", Task, &library::list_canvas_assets, Reads, &library::CanvasAssetsArgs::args,
     {"Lists the pictures on a project's canvas (each asset of a visible card once, those kept out of the "
      "library too), one page in the order chosen (newest card first by default), with their count.",
      &answer<core::canvas_library::CanvasAssetsPage>}},
    {"list_captioned_asset_ids", Task, &library::list_captioned_asset_ids, Reads, &ProjectScopeArgs::args,
     {"Lists the ids of the assets that have a caption, in a project when one is given.",
      &answer<std::vector<std::string>>}},
    {"list_collections", Task, &library::list_collections, Reads,
     {"Lists the collections.", &answer<std::vector<core::library::FolderRecord>>}},
    {"list_folders", Task, &library::list_folders, Reads,
     {"Lists the folders.", &answer<std::vector<core::library::FolderRecord>>}},
    {"list_generation_group", Task, &library::list_generation_group, Reads, &library::AssetInProjectArgs::args,
     {"Lists the assets made in the same generation session as the given one.",
      &answer<std::vector<records::AssetRecord>>}},
    {"list_generation_groups", Task, &library::list_generation_groups, Reads,
     &library::AssetsInProjectArgs::args,
     {"Answers, for each given asset that has one, the assets of its generation session, keyed by the "
      "asset id.", &answer<std::map<std::string, std::vector<records::AssetRecord>>>}},
    {"list_library_view", Task, &library::list_library_view, Reads, &library::LibraryViewArgs::args,
     {"Lists the assets a library filter (search, smart query, folder, collection, colour) selects, "
      "with their project memberships and the total; with offset, limit, sort or idsOnly, one page of them "
      "in that order (or its ids), the memberships of the page and the view's count.",
      &library_view_answer}},
    {"list_presets", Task, &library::list_presets, Reads,
     {"Lists the prompt presets.", &answer<std::vector<core::library::PresetRecord>>}},
    {"list_prompted_assets", Task, &library::list_prompted_assets, Reads, &library::PromptedAssetsArgs::args,
     {"Lists the assets that have a caption or an annotation, each with its newest caption and annotation, "
      "in a project when one is given; with offset, limit or sort, one page of those the library grid shows, "
      "in that order (by default the same), and their count.",
      &prompted_assets_answer}},
    {"list_prompts", Task, &library::list_prompts, Reads,
     {"Lists every prompt, the latest change first, with the assets it is linked to and their roles.",
      &answer<std::vector<core::library::PromptListing>>}},
    {"list_prompts_by_asset", Task, &library::list_prompts_by_asset, Reads, &AssetIdArgs::args,
     {"Lists the prompts linked to an asset, with their roles.", &answer<std::vector<core::library::AssetPromptLink>>}},
    {"list_tags", Task, &library::list_tags, Reads, &library::ListTagsArgs::args,
     {"Lists the tags with how many assets carry each, from one source (by default the automatic "
      "ones), in a project when one is given.", &answer<std::vector<core::library::TagCount>>}},
    {"move_assets_to_folder", Task, &library::move_assets_to_folder, Writes, &library::MoveAssetsArgs::args,
     {"Moves assets into a folder.", &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"open_path_with_system", Task, &library::open_path_with_system, Reads, &PathArgs::args,
     {"Opens a file or folder with the desktop's default program.", &answer<std::nullptr_t>}},
    {"palette_overview", Task, &library::palette_overview, Reads, &ProjectScopeArgs::args,
     {"Answers the most common colours of the library, or of a project, with how many assets have each"
      " (at most 12).", &answer<std::vector<core::library::PaletteEntry>>}},
    {"read_image_data_url", Task, &library::read_image_data_url, Reads, &PathArgs::args,
     {"Reads an image of the library as a data URL.", &answer<std::string>}},
    {"reclassify_all", Task, &library::reclassify_all, Reads,
     {"Starts a local classification run over the assets not classified yet, for every label, and "
      "answers null once it is started; the run reports as events.",
      &answer<std::nullptr_t>, {events::kLocalClassificationProgress}}},
    {"recompute_colors", Task, &library::recompute_colors, Writes,
     {"Starts rebuilding the colour index of every asset and answers null at once; the rebuild reports"
      " its progress as events.", &answer<std::nullptr_t>, {events::kColorRebuildProgress}}},
    {"remove_asset_from_collection", Task, &library::remove_asset_from_collection, Writes,
     &library::CollectionMemberArgs::args,
     {"Removes an asset from a collection.", &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"rename_asset", Task, &library::rename_asset, Writes, &library::RenameAssetArgs::args,
     {"Renames an asset.", &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"rename_folder", Task, &library::rename_folder, Writes, &library::RenameFolderArgs::args,
     {"Renames a folder.", &answer<std::nullptr_t>}},
    {"reveal_asset_folder", Task, &library::reveal_asset_folder, Reads, &IdArgs::args,
     {"Shows an asset's file (its original, else the stored copy) in the file manager.", &answer<std::nullptr_t>}},
    {"reveal_path_in_explorer", Task, &library::reveal_path_in_explorer, Reads, &PathArgs::args,
     {"Shows a file or folder in the file manager.", &answer<std::nullptr_t>}},
    {"save_annotated_image", Task, &library::save_annotated_image, Writes, &library::SaveAnnotatedImageArgs::args,
     {"Stores an annotated picture sent as a data URL as a new asset with its annotation document, "
      "linked to a project when one is given.",
      &answer<records::AssetRecord>, {events::kAssetsChanged, events::kAnalysesChanged}}},
    {"save_annotation_temp", Task, &library::save_annotation_temp, Writes, &library::SaveAnnotationTempArgs::args,
     {"Writes an annotated picture and its document into the annotations folder without storing an "
      "asset, and answers an asset record describing the file.", &answer<records::AssetRecord>}},
    {"search_assets", Task, &library::search_assets, Reads, &library::SearchAssetsArgs::args,
     {"Searches the assets, newest first and one per generation session: each term matches the name, "
      "source address, tags, linked prompts, captions, folder or project name, and `-term` excludes.",
      &answer<std::vector<records::AssetRecord>>}},
    {"set_asset_tags", Task, &library::set_asset_tags, Writes, &library::SetAssetTagsArgs::args,
     {"Replaces the tags of an asset from one source.", &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"set_canvas_asset_library_visibility", Task, &library::set_canvas_asset_library_visibility, Writes,
     &library::CanvasVisibilityArgs::args,
     {"Shows or hides a project canvas's asset in the library.",
      &answer<std::nullptr_t>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"unlink_prompt", Task, &library::unlink_prompt, Writes, &library::UnlinkPromptArgs::args,
     {"Removes the link between a prompt and an asset.", &answer<std::nullptr_t>}},
    {"update_caption_sections", Task, &library::update_caption_sections, Writes,
     &library::UpdateCaptionSectionsArgs::args,
     {"Replaces the sections of a caption analysis.", &answer<std::nullptr_t>, {events::kAnalysesChanged}}},
    {"update_preset", Task, &library::update_preset, Writes, &library::UpdatePresetArgs::args,
     {"Renames a prompt preset and replaces its text.", &answer<std::nullptr_t>, {events::kPresetsChanged}}},
    {"update_prompt", Task, &library::update_prompt, Writes, &library::UpdatePromptArgs::args,
     {"Replaces a prompt's title and text.", &answer<std::nullptr_t>}},
    {"video_poster", Task, &library::video_poster, Writes, &library::VideoPosterArgs::args,
     {"Answers the poster frame of the video asset stored at the given path, extracting it and "
      "recording it as the thumbnail when missing; null for a path that is no stored video.", &answer<std::optional<std::string>>}},
    // Projects and canvas model
    {"add_assets_to_project", Task, &projects::add_assets_to_project, Writes, &projects::ProjectAssetsArgs::args,
     {"Adds assets to a project and answers how many memberships were added.",
      &answer<std::int64_t>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"create_blank_project", Task, &projects::create_blank_project, Writes, &NameArgs::args,
     {"Creates an empty project with its canvas (a blank name takes the default one) and answers the "
      "project with its import counts, both 0.", &answer<preset::CreatedProject>, {events::kProjectsChanged}}},
    {"create_project", Task, &projects::create_project, Writes, &projects::CreateProjectArgs::args,
     {"Creates a project from a folder: imports its images, makes them its members, starts naming "
      "them, and answers the project with the counts.", &answer<preset::CreatedProject>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"delete_project", Task, &projects::delete_project, Writes, &projects::DeleteProjectArgs::args,
     {"Deletes a project, keeping its assets (mode `keep`) or deleting the ones only it holds (mode "
      "`delete_exclusive`, with the confirmation the impact gave), and answers what was removed and "
      "moved.",
      &answer<core::projects::ProjectDeleteResult>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"list_projects", Task, &projects::list_projects, Reads,
     {"Lists the projects.", &answer<std::vector<records::Project>>}},
    {"project_delete_impact", Task, &projects::project_delete_impact, Reads, &projects::ProjectIdArgs::args,
     {"Answers what deleting a project would remove: its assets, threads and nodes, the files only it "
      "holds, and the confirmation text a deletion of those needs.", &answer_by<core::project_deletion::DeleteImpact, &projects::write_impact>}},
    {"refresh_project", Task, &projects::refresh_project, Writes, &projects::ProjectIdArgs::args,
     {"Imports the images added to a project's folder since it was made and answers how many "
      "memberships were added.", &answer<projects::ProjectRefresh>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"remove_assets_from_project", Task, &projects::remove_assets_from_project, Writes,
     &projects::ProjectAssetsArgs::args,
     {"Removes assets from a project (they stay in the library) and answers how many memberships were "
      "removed.", &answer<std::int64_t>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"set_active_project", Task, &projects::set_active_project, Writes, &ProjectScopeArgs::args,
     {"Makes a project the active one (its canvas is made when missing and it is marked opened), or "
      "clears the active project.", &answer<std::nullptr_t>}},
    // Canvas commands and workflows
    {"canvas_workflow_get", Task, &canvas_workflow::canvas_workflow_get, Reads,
     &canvas_workflow::WorkflowGetArgs::args,
     {"Reads a project's workflow document with its revision (revision 0 and an empty graph when none "
      "is stored).", &answer<core::canvas_workflow::Workflow>}},
    {"canvas_workflow_save", Task, &canvas_workflow::canvas_workflow_save, Writes,
     &canvas_workflow::WorkflowSaveArgs::args,
     {"Stores a project's workflow document when the given revision is the stored one, and answers the"
      " new revision.", &answer<std::int64_t>}},
    {"create_onboarding_project", Task, &preset::create_onboarding_project, Writes, &projects::ProjectIdArgs::args,
     {"Fills a project with the sample pack (images, captions and a canvas) and answers the project "
      "with the counts.", &answer<preset::CreatedProject>, {events::kProjectsChanged, events::kAssetsChanged}}},
    {"project_canvas_edge_create", Task, &project_canvas::project_canvas_edge_create, Writes,
     &project_canvas::ValueArgs<records::NewCanvasEdge>::args,
     {"Adds an edge between two nodes of a canvas.", &answer<records::CanvasEdge>}},
    {"project_canvas_edge_delete", Task, &project_canvas::project_canvas_edge_delete, Writes, &project_canvas::EdgeIdArgs::args,
     {"Deletes an edge of a canvas and answers whether one was deleted.", &answer<bool>}},
    {"project_canvas_ensure", Task, &project_canvas::project_canvas_ensure, Writes,
     &project_canvas::CanvasProjectArgs::args,
     {"Answers a project's canvas, making it when missing.", &answer<records::ProjectCanvas>}},
    {"project_canvas_for_asset", Task, &project_canvas::project_canvas_for_asset, Reads, &AssetIdArgs::args,
     {"Answers where a visible canvas node shows the asset (project, thread, node), or null when none "
      "does.", &node_location_or_null}},
    {"project_canvas_for_node", Task, &project_canvas::project_canvas_for_node, Reads,
     &project_canvas::NodeLocationArgs::args,
     {"Answers where a canvas node is (project, thread, node), after checking it exists.",
      &answer_by<records::CanvasNodeRef, &project_canvas::write_node_location>}},
    {"project_canvas_get", Task, &project_canvas::project_canvas_get, Reads, &project_canvas::CanvasProjectArgs::args,
     {"Reads a project's whole canvas in one transaction: the canvas, its threads, nodes, edges, "
      "groups and views.", &answer<records::CanvasSnapshot>}},
    {"project_canvas_group_create", Task, &project_canvas::project_canvas_group_create, Writes,
     &project_canvas::GroupCreateArgs::args,
     {"Creates a group of canvas nodes.", &answer<records::CanvasGroup>}},
    {"project_canvas_group_delete", Task, &project_canvas::project_canvas_group_delete, Writes,
     &project_canvas::GroupIdArgs::args,
     {"Deletes a canvas group (its nodes stay) and answers whether one was deleted.", &answer<bool>}},
    {"project_canvas_group_set_items", Task, &project_canvas::project_canvas_group_set_items, Writes,
     &project_canvas::GroupItemsArgs::args,
     {"Replaces the nodes of a canvas group and answers its items.", &answer<std::vector<records::CanvasGroupItem>>}},
    {"project_canvas_group_update", Task, &project_canvas::project_canvas_group_update, Writes,
     &project_canvas::ValueArgs<records::CanvasGroup>::args,
     {"Changes a canvas group's geometry and name (its members stay) and answers whether one was "
      "changed.", &answer<bool>}},
    {"project_canvas_materialize", Task, &project_canvas::project_canvas_materialize, Writes,
     &project_canvas::MaterializeArgs::args,
     {"Makes what is missing of a canvas from the page's layout (the canvas, its first threads and "
      "nodes, and the view when given), accepts what is already stored alike, refuses content that "
      "contradicts it, and answers the canvas.", &answer<records::ProjectCanvas>}},
    {"project_canvas_node_create", Task, &project_canvas::project_canvas_node_create, Writes,
     &project_canvas::ValueArgs<records::NewCanvasNode>::args,
     {"Adds a node to a canvas.", &answer<records::CanvasNode>}},
    {"project_canvas_node_remove", Task, &project_canvas::project_canvas_node_remove, Writes,
     &project_canvas::NodeIdArgs::args,
     {"Removes a canvas node: an asset's node is hidden, any other deleted; answers \"hidden\" or "
      "\"deleted\", or null when no node has that id.", &answer<std::optional<std::string>>}},
    {"project_canvas_node_restore", Task, &project_canvas::project_canvas_node_restore, Writes,
     &project_canvas::NodeRestoreArgs::args,
     {"Shows a hidden canvas node again and answers it, or null when no node has that id.",
      &answer<std::optional<records::CanvasNode>>}},
    {"project_canvas_node_update", Task, &project_canvas::project_canvas_node_update, Writes,
     &project_canvas::NodeLayoutArgs::args,
     {"Moves or resizes a canvas node (position, size, stacking, lock) and answers it, or null when no"
      " node has that id.", &answer<std::optional<records::CanvasNode>>}},
    {"project_canvas_note_update", Task, &project_canvas::project_canvas_note_update, Writes,
     &project_canvas::NoteUpdateArgs::args,
     {"Replaces the text payload of a note node and answers the node.", &answer<records::CanvasNode>}},
    {"project_canvas_rename", Task, &project_canvas::project_canvas_rename, Writes,
     &project_canvas::ProjectTitleArgs::args,
     {"Renames a project from its canvas and answers whether the title changed.", &answer<bool>}},
    {"project_canvas_title_from_first_prompt", Task, &project_canvas::project_canvas_title_from_first_prompt, Writes,
     &project_canvas::ProjectTitleArgs::args,
     {"Titles a project from its first prompt unless the user already named it, and answers whether "
      "the title changed.", &answer<bool>}},
    {"project_canvas_touch", Task, &project_canvas::project_canvas_touch, Writes,
     &project_canvas::CanvasProjectArgs::args,
     {"Marks a project opened now; answers false for an unknown project.", &answer<bool>}},
    {"project_canvas_update_draft", Task, &project_canvas::project_canvas_update_draft, Writes,
     &project_canvas::DraftArgs::args,
     {"Stores the canvas's unsent prompt draft (a JSON text); answers false when the project has no "
      "canvas.",
      &answer<bool>}},
    {"project_canvas_view_flush", Task, &project_canvas::project_canvas_view_flush, Writes,
     &project_canvas::ValueArgs<records::CanvasViewInput>::args,
     {"Stores a project's canvas view exactly as `project_canvas_view_upsert` does.",
      &answer<records::CanvasView>}},
    {"project_canvas_view_upsert", Task, &project_canvas::project_canvas_view_upsert, Writes,
     &project_canvas::ValueArgs<records::CanvasViewInput>::args,
     {"Stores a project's canvas view: pan, zoom, panel widths, active node and thread, view mode.", &answer<records::CanvasView>}},
    {"project_thread_archive", Task, &project_canvas::project_thread_archive, Writes,
     &project_canvas::ThreadIdArgs::args,
     {"Archives a creative thread and answers whether this call archived it.", &answer<bool>}},
    {"project_thread_create", Task, &project_canvas::project_thread_create, Writes,
     &project_canvas::ValueArgs<records::NewCreativeThread>::args,
     {"Creates a creative thread in a project.", &answer<records::CreativeThread>}},
    {"project_thread_restore", Task, &project_canvas::project_thread_restore, Writes,
     &project_canvas::ThreadIdArgs::args,
     {"Makes an archived creative thread active again and answers whether this call did.", &answer<bool>}},
    // Writes only the user's Documents folder, never the library.
    {"release_preset_pack", Task, &preset::release_preset_pack, Reads,
     {"Copies the bundled preset pack into the user's Documents folder and answers the folder it went "
      "into.", &answer<std::string>}},
    {"workflow_template_delete", Inline, &workflow_templates::workflow_template_delete, Writes,
     &workflow_templates::DeleteTemplateArgs::args,
     {"Deletes a workflow template when its revision is the given one.", &answer<std::nullptr_t>}},
    {"workflow_template_export", Inline, &workflow_templates::workflow_template_export, Reads,
     &workflow_templates::ExportTemplateArgs::args,
     {"Writes a workflow template (a stored one, or the given document) to a file.", &answer<std::nullptr_t>}},
    {"workflow_template_save", Inline, &workflow_templates::workflow_template_save, Writes,
     &workflow_templates::SaveTemplateArgs::args,
     {"Stores a workflow template document when its revision is the given one, and answers the "
      "document as the page sent it with its new revision (free JSON).", &declared<kJson>}},
    {"workflow_templates_list", Inline, &workflow_templates::workflow_templates_list, Reads,
     {"Lists the stored workflow template documents, each as it was saved (free JSON).", &declared<kJsonList>}},
    // Generation jobs
    {"cancel_codex_create", Task, &generation::cancel_codex_create, Reads, &generation::JobIdArgs::args,
     {"Stops a running generation job and marks its canvas card cancelled; a job not running is left "
      "as it is.", &answer<std::nullptr_t>, {events::kCreativeChanged}}},
    {"codex_create_image", Task, &generation::codex_create_image, Writes, &generation::CreateImageArgs::args,
     {"Runs an image or video generation with the chosen provider (on a canvas turn when one is "
      "given), reporting its progress as events, and answers the job id once the results are filed.",
      &answer<std::string>, {events::kCreativeChanged, events::kCodexChunk, events::kAssetsChanged}}},
    {"dismiss_gen_job", Task, &generation::dismiss_gen_job, Writes, &generation::JobIdArgs::args,
     {"Removes a finished generation job from the list.", &answer<std::nullptr_t>}},
    {"jimeng_retrieve_orphan", Task, &generation::jimeng_retrieve_orphan, Writes, &generation::RetrieveOrphanArgs::args,
     {"Starts fetching the results of a generation task the image tool ran that no job holds (or "
      "reopens the given job for it); answers null when the fetch has started.",
      &answer<std::nullptr_t>, {events::kCodexChunk, events::kCreativeChanged, events::kAssetsChanged}}},
    {"list_gen_jobs", Task, &generation::list_gen_jobs, Reads,
     {"Lists the generation jobs that are queued or running, oldest first.",
      &answer<std::vector<core::task_queue::GenJobListEntry>>}},
    {"open_codex_session", Task, &generation::open_codex_session, Reads, &generation::SessionIdArgs::args,
     {"Opens a terminal that resumes a Codex session.", &answer<std::nullptr_t>}},
    {"recent_gen_sessions", Task, &generation::recent_gen_sessions, Reads, &generation::RecentGenSessionsArgs::args,
     {"Lists the most recent generation sessions with their prompts and results.",
      &answer<std::vector<core::library::RecentGenSession>>}},
    {"recover_cloud_video", Task, &generation::recover_cloud_video, Writes, &generation::JobIdArgs::args,
     {"Reopens a stopped cloud video job and starts fetching its result again, answering null once the"
      " fetch has started (or when there is nothing to reopen); the fetch files the video in the "
      "library.",
      &answer<std::nullptr_t>, {events::kCodexChunk, events::kCreativeChanged, events::kAssetsChanged}}},
    // Generation tools
    {"cancel_codex_setup", Task, &generation::cancel_codex_setup, Reads,
     {"Cancels a running Codex installation or sign-in.", &answer<std::nullptr_t>}},
    {"codex_health", Task, &generation::codex_health, Reads,
     {"Checks whether the Codex tool is installed and signed in.", &answer<records::SetupStatus>}},
    {"codex_install", Task, &generation::codex_install, Reads,
     {"Downloads and installs the Codex tool (its digest checked), reporting progress, and answers the"
      " tool's status.", &answer<records::SetupStatus>, {events::kCodexSetupProgress, events::kCodexHealthChanged}}},
    {"codex_login", Task, &generation::codex_login, Reads,
     {"Runs the Codex sign-in, reporting its output, and answers the tool's status.",
      &answer<records::SetupStatus>, {events::kCodexSetupProgress, events::kCodexHealthChanged}}},
    {"codex_logout", Task, &generation::codex_logout, Reads,
     {"Signs Codex out by removing its stored sign-in, unless an installation or sign-in is running, "
      "and answers the tool's status.", &answer<records::SetupStatus>, {events::kCodexHealthChanged}}},
    {"openai_spike_generate_image", Task, &generation::openai_spike_generate_image, Writes,
     &generation::OpenAiImageArgs::args,
     {"Generates images through the images interface with the key in the environment variable "
      "OPENAI_API_KEY, files them in the library, and answers their ids.", &answer<std::vector<std::string>>, {events::kAssetsChanged}}},
    {"cancel_dreamina_setup", Task, &jimeng::cancel_dreamina_setup, Reads,
     {"Cancels a running image-tool installation or sign-in.", &answer<std::nullptr_t>}},
    {"dreamina_check_login", Task, &jimeng::dreamina_check_login, Reads, &jimeng::CheckLoginArgs::args,
     {"Checks whether the image tool's device sign-in with the given code has finished.",
      &answer<records::SetupStatus>}},
    {"dreamina_credit_balance", Task, &dreamina_account::dreamina_credit_balance, Reads,
     {"Answers the image tool account's remaining credits.", &answer<double>}},
    {"dreamina_health", Task, &dreamina_account::dreamina_health, Reads, &dreamina_account::HealthArgs::args,
     {"Checks whether the image tool is installed and signed in (a recent answer is reused unless "
      "forced).", &answer<records::SetupStatus>}},
    {"dreamina_install", Task, &jimeng::dreamina_install, Reads,
     {"Installs the image tool, reporting progress, and answers its status.",
      &answer<records::SetupStatus>, {events::kDreaminaSetupProgress, events::kDreaminaHealthChanged}}},
    {"dreamina_login", Task, &jimeng::dreamina_login, Reads,
     {"Starts the image tool's interactive sign-in and answers null at once; its output and end come "
      "as events.", &answer<std::nullptr_t>, {events::kDreaminaLogin, events::kDreaminaLoginDone}}},
    {"dreamina_login_headless", Task, &jimeng::dreamina_login_headless, Reads,
     {"Starts the image tool's device sign-in and answers the address and codes the user signs in "
      "with.", &answer<commands::jimeng::HeadlessLogin>}},
    {"dreamina_logout", Task, &jimeng::dreamina_logout, Reads,
     {"Signs the image tool out.", &answer<std::nullptr_t>}},
    {"dreamina_task_credit", Task, &dreamina_account::dreamina_task_credit, Reads, &dreamina_account::TaskCreditArgs::args,
     {"Answers the credits a task of the image tool cost, or null when its answer holds none.",
      &answer<std::optional<double>>}},
    {"dreamina_video_models", Task, &dreamina_account::dreamina_video_models, Reads, &dreamina_account::VideoModelsArgs::args,
     {"Lists the image tool's video models for a video mode.",
      &answer<std::vector<commands::dreamina_account::VideoModel>>}},
    {"open_dreamina_login", Task, &jimeng::open_dreamina_login, Reads,
     {"Opens a terminal running the image tool's sign-in.", &answer<std::nullptr_t>}},
    // Cloud account and services
    {"cloud_auth_snapshot", Task, &cloud_commands::cloud_auth_snapshot, Reads,
     {"Answers the cloud account state: whether the service is configured and who is signed in.",
      &answer<cloud::auth::AuthSnapshot>}},
    {"cloud_logout", Task, &cloud_commands::cloud_logout, Reads,
     {"Signs out of the cloud account (the stored session is removed) and answers the account state.",
      &answer<cloud::auth::AuthSnapshot>}},
    {"cloud_restore_session", Task, &cloud_commands::cloud_restore_session, Reads,
     {"Restores the cloud session from the stored refresh token and answers the account state.", &answer<cloud::auth::AuthSnapshot>}},
    {"cloud_start_email_login", Task, &cloud_commands::cloud_start_email_login, Reads,
     &cloud_commands::EmailLoginArgs::args,
     {"Asks the cloud to send a sign-in link to an e-mail address; the link comes back through the "
      "sign-in callback.", &answer<std::nullptr_t>}},
    {"cloud_start_wechat_login", Task, &cloud_commands::cloud_start_wechat_login, Reads,
     {"Starts a WeChat sign-in and answers the address of its QR-code page; the result comes back "
      "through the sign-in callback.", &answer<std::string>}},
    // Image understanding and naming
    {"cancel_codex_describe", Task, &generation::cancel_codex_describe, Reads, &generation::CancelDescribeArgs::args,
     {"Cancels a running image description (the given job, or the one without a job id).", &answer<std::nullptr_t>}},
    {"codex_describe_asset", Task, &generation::codex_describe_asset, Writes, &generation::DescribeArgs::args,
     {"Describes an image asset with the chosen provider, stores the caption as an analysis, and "
      "answers its text.", &answer<std::string>, {events::kAnalysesChanged}}},
    {"codex_generate_prompt_for_asset", Task, &generation::codex_generate_prompt_for_asset, Writes,
     &generation::PromptForAssetArgs::args,
     {"Writes a generation prompt for an image asset, stores it as a prompt linked to the asset in the"
      " given role, and answers the prompt's id.", &answer<std::string>}},
    // Cloud agent runs
    {"cloud_agent_answer_clarification", Task, &cloud_agent::cloud_agent_answer_clarification, Reads,
     &cloud_agent::AnswerClarificationArgs::args,
     {"Sends the user's answer to a cloud agent run's question, then answers the run as refreshed from"
      " the cloud.", &answer<records::CloudAgentRun>, {events::kCreativeChanged}}},
    {"cloud_agent_cancel", Task, &cloud_agent::cloud_agent_cancel, Reads, &cloud_agent::RunIdArgs::args,
     {"Asks the cloud to cancel an agent run, then answers the run as refreshed from the cloud.",
      &answer<records::CloudAgentRun>, {events::kCreativeChanged}}},
    {"cloud_agent_decide_approval", Task, &cloud_agent::cloud_agent_decide_approval, Reads,
     &cloud_agent::DecideApprovalArgs::args,
     {"Approves or rejects a cloud agent run's plan, then answers the run as refreshed from the cloud.",
      &answer<records::CloudAgentRun>, {events::kCreativeChanged}}},
    {"cloud_agent_execute_local_task", Task, &cloud_agent::cloud_agent_execute_local_task, Writes,
     &cloud_agent::RunIdArgs::args,
     {"Carries out the local generation step a cloud agent run waits for (inputs gathered, the result "
      "made here and sent back), then answers the run as refreshed.", &answer<records::CloudAgentRun>}},
    {"cloud_agent_feedback", Task, &cloud_agent::cloud_agent_feedback, Writes, &cloud_agent::FeedbackArgs::args,
     {"Sends the user's verdict on a cloud agent run's result (accept or retry, with a remark), then "
      "answers the run as refreshed and marked.", &answer<records::CloudAgentRun>, {events::kCreativeChanged}}},
    {"cloud_agent_get", Task, &cloud_agent::cloud_agent_get, Reads, &cloud_agent::RunIdArgs::args,
     {"Refreshes a cloud agent run from the cloud and answers it.",
      &answer<records::CloudAgentRun>, {events::kCreativeChanged}}},
    {"cloud_agent_ingest_artifacts", Task, &cloud_agent::cloud_agent_ingest_artifacts, Writes,
     &cloud_agent::RunIdArgs::args,
     {"Downloads a cloud agent run's image artifacts into the library (once) and answers their assets.",
      &answer<std::vector<records::AssetRecord>>, {events::kAssetsChanged}}},
    {"cloud_agent_ingest_final", Task, &cloud_agent::cloud_agent_ingest_final, Writes,
     &cloud_agent::RunArtifactArgs::args,
     {"Downloads the chosen final artifact of a cloud agent run into the library (once) and answers "
      "its asset.", &answer<records::AssetRecord>, {events::kAssetsChanged}}},
    {"cloud_agent_latest", Task, &cloud_agent::cloud_agent_latest, Reads,
     {"Answers the newest stored cloud agent run, or null when there is none.",
      &answer<std::optional<records::CloudAgentRun>>}},
    {"cloud_agent_list", Task, &cloud_agent::cloud_agent_list, Reads,
     {"Lists the stored cloud agent runs, newest first (at most 100).", &answer<std::vector<records::CloudAgentRun>>}},
    {"cloud_agent_preview_artifact", Task, &cloud_agent::cloud_agent_preview_artifact, Reads,
     &cloud_agent::RunArtifactArgs::args,
     {"Downloads an artifact of a cloud agent run for a preview, without storing it.", &answer_by<core::agent_runs::DownloadedArtifact, &cloud_agent::write_artifact_preview>}},
    {"cloud_agent_preview_final", Task, &cloud_agent::cloud_agent_preview_final, Reads,
     &cloud_agent::RunArtifactArgs::args,
     {"Downloads the final artifact of a cloud agent run for a preview, without storing it.", &answer_by<core::agent_runs::DownloadedArtifact, &cloud_agent::write_artifact_preview>}},
    {"cloud_agent_start", Task, &cloud_agent::cloud_agent_start, Writes, &cloud_agent::StartArgs::args,
     {"Creates a cloud agent run from the intent, references and options (on a canvas thread when one "
      "is given) and answers it.", &answer<records::CloudAgentRun>, {events::kCreativeChanged}}},
    // Local agent bridges
    {"agent_qv_chat", Task, &agent_qv::agent_qv_chat, Reads, &agent_qv::ChatArgs::args,
     {"Sends a chat message with images to the local agent (development builds only) and answers the "
      "delivery notice.", &answer<commands::agent_qv::AgentQvDeliveryNotice>}},
    {"agent_qv_workflow_cancel", Task, &agent_qv::agent_qv_workflow_cancel, Reads, &agent_qv::CardIdArgs::args,
     {"Stops a running local agent workflow card and answers null once it has stopped.", &answer<std::nullptr_t>}},
    {"agent_qv_workflow_feedback", Inline, &agent_qv::agent_qv_workflow_feedback, Reads, &agent_qv::FeedbackArgs::args,
     {"Writes the page's check of a local agent workflow card's draft revision (valid, or its error) "
      "for the card to read, after checking the draft is still that revision, and answers the text's "
      "SHA-256 digest.", &answer<std::string>}},
    {"agent_qv_workflow_generation_job", Inline, &agent_qv::agent_qv_workflow_generation_job, Reads, &agent_qv::GenerationJobArgs::args,
     {"Answers the state of the generation job a local agent workflow card started (`status`, "
      "`images`, `error`), or null when there is none.", &declared<kGenerationJob>}},
    {"agent_qv_workflow_generation_request", Inline, &agent_qv::agent_qv_workflow_generation_request, Reads, &agent_qv::GenerationRequestArgs::args,
     {"Answers the generation a local agent workflow card is waiting for (`id`, `prompt`, `images`, "
      "`ratio`), or null when it waits for none.", &declared<kGenerationRequest>}},
    {"agent_qv_workflow_generation_response", Inline, &agent_qv::agent_qv_workflow_generation_response, Reads, &agent_qv::GenerationResponseArgs::args,
     {"Hands the page's answer to a local agent workflow card's generation request back to the card.",
      &answer<std::nullptr_t>}},
    {"agent_qv_workflow_ingest_images", Task, &agent_qv::agent_qv_workflow_ingest_images, Writes, &agent_qv::CardIdArgs::args,
     {"Stores the result images of a finished local agent workflow card in the library and answers "
      "their assets.", &answer<std::vector<records::AssetRecord>>}},
    {"agent_qv_workflow_result", Inline, &agent_qv::agent_qv_workflow_result, Reads, &agent_qv::CardIdArgs::args,
     {"Answers the result document of a local agent workflow card as the agent wrote it (free JSON), an "
      "error object when its run was interrupted or failed, or null while it runs.", &declared<kJson>}},
    {"agent_qv_workflow_start", Task, &agent_qv::agent_qv_workflow_start, Reads, &agent_qv::WorkflowStartArgs::args,
     {"Starts a local agent workflow card with the instruction and images (development builds only) "
      "and answers the delivery notice.", &answer<commands::agent_qv::AgentQvDeliveryNotice>}},
    {"agent_z_health", Inline, &agent_qv::agent_z_health, Reads,
     {"Refuses: this agent runs only on another platform.", &answer_never}},
    {"agent_z_send", Inline, &agent_qv::agent_z_send, Reads, &agent_qv::AgentZSendArgs::args,
     {"Checks the visual profile when one is given, then refuses: this agent runs only on another "
      "platform.", &answer_never}},
    {"local_agent_compile_prompt", Task, &agent::local_agent_compile_prompt, Reads, &agent::CompilePromptArgs::args,
     {"Compiles a refined prompt from the original prompt and references through the local agent "
      "worker (development builds only) and answers its output.", &declared<kCompiledPrompt>}},
    {"local_agent_find_asset_id", Task, &agent::local_agent_find_asset_id, Reads, &agent::StorePathArgs::args,
     {"Answers the id of the asset stored at exactly the given path, or null.", &answer<std::optional<std::string>>}},
    {"local_agent_health", Task, &agent::local_agent_health, Reads,
     {"Answers whether the local agent worker is installed with its configuration.", &answer<bool>}},
    {"local_agent_latest", Task, &agent::local_agent_latest, Reads, &AssetIdArgs::args,
     {"Answers the newest smart-refinement run of the local agent for an asset, or null.",
      &answer<std::optional<core::local_agent::LocalAgentRun>>}},
    {"local_agent_resume", Task, &agent::local_agent_resume, Writes, &agent::ResumeArgs::args,
     {"Resumes a local agent run waiting for an approval or a tool result, and answers the run.",
      &answer<core::local_agent::LocalAgentRun>}},
    {"local_agent_start", Task, &agent::local_agent_start, Writes, &agent::StartArgs::args,
     {"Starts a local agent smart-refinement run for an asset with the given goal, and answers the "
      "run.", &answer<core::local_agent::LocalAgentRun>}},
    // Local classification
    {"local_classification_delete_labels", Task, &classification::local_classification_delete_labels, Writes,
     &classification::DeleteLabelsArgs::args,
     {"Deletes labels of the local classifier with their tags on assets, unless a run holds them.",
      &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"local_classification_enable", Task, &classification::local_classification_enable, Writes,
     &classification::EnableArgs::args,
     {"Turns local classification on or off.", &answer<std::nullptr_t>}},
    {"local_classification_example", Task, &classification::local_classification_example, Writes,
     &classification::ExampleArgs::args,
     {"Marks assets as positive or negative examples of a label.", &answer<std::nullptr_t>, {events::kAssetsChanged}}},
    {"local_classification_labels", Task, &classification::local_classification_labels, Reads,
     {"Lists the labels of the local classifier.", &answer<std::vector<records::LocalLabel>>}},
    {"local_classification_save_label", Task, &classification::local_classification_save_label, Writes,
     &classification::SaveLabelArgs::args,
     {"Creates or updates a label of the local classifier and answers its id.",
      &answer<std::string>, {events::kAssetsChanged}}},
    {"local_classification_start", Task, &classification::local_classification_start, Reads,
     &classification::StartArgs::args,
     {"Starts a local classification run (installing the model first when asked, for one label or all,"
      " pending assets only or every one); answers null once it is started, and the run reports as "
      "events.", &answer<std::nullptr_t>, {events::kLocalClassificationProgress}}},
    {"local_classification_status", Task, &classification::local_classification_status, Reads,
     {"Answers the local classifier's status: the model, the current run and the counts.",
      &answer<workers::classification::LocalClassificationStatus>}},
    // Unmarked, so a stop reaches a run during a relocation.
    {"local_classification_stop", Task, &classification::local_classification_stop, Reads,
     {"Stops the running classification and turns local classification off.", &answer<std::nullptr_t>}},
    {"local_classification_vector_install", Task, &classification::local_classification_vector_install, Reads,
     {"Refuses: this build pins no runtime for the embedding model.", &answer_never}},
    {"local_classification_vector_uninstall", Task, &classification::local_classification_vector_uninstall, Reads,
     {"Removes the installed embedding model, unless a run holds the classifier.", &answer<std::nullptr_t>}},
    // Visual profiles
    {"visual_profile_cloud_extract", Task, &visual_profiles::visual_profile_cloud_extract, Writes,
     &visual_profiles::CloudExtractArgs::args,
     {"Extracts a draft visual profile from a folder's assets (refused when they are no longer the "
      "ones the preview showed) through the cloud and answers it.",
      &answer<core::visual_profile::VisualProfile>}},
    {"visual_profile_confirm", Task, &visual_profiles::visual_profile_confirm, Writes,
     &visual_profiles::ProfileIdArgs::args,
     {"Confirms a draft visual profile, making it usable for generation, and answers it.",
      &answer<core::visual_profile::VisualProfile>}},
    {"visual_profile_confirm_validation", Task, &visual_profiles::visual_profile_confirm_validation, Writes,
     &visual_profiles::ConfirmValidationArgs::args,
     {"Stores a validation image as a new asset linked to its visual profile and answers `{assetId, "
      "name}`.",
      &declared<kValidationKept>}},
    {"visual_profile_delete", Task, &visual_profiles::visual_profile_delete, Writes,
     &visual_profiles::ProfileIdArgs::args,
     {"Archives a visual profile.", &answer<std::nullptr_t>}},
    {"visual_profile_discard_validation", Task, &visual_profiles::visual_profile_discard_validation, Reads,
     &visual_profiles::DiscardValidationArgs::args,
     {"Deletes a validation image that was not kept.", &answer<std::nullptr_t>}},
    {"visual_profile_extract", Task, &visual_profiles::visual_profile_extract, Writes,
     &visual_profiles::ExtractArgs::args,
     {"Extracts a local baseline visual profile from a folder's images and answers the draft.",
      &answer<core::visual_profile::VisualProfile>}},
    {"visual_profile_extract_inputs", Task, &visual_profiles::visual_profile_extract_inputs, Writes,
     &visual_profiles::ExtractInputsArgs::args,
     {"Extracts a draft visual profile from chosen assets and requirements through the cloud and "
      "answers it.",
      &answer<core::visual_profile::VisualProfile>}},
    {"visual_profile_generate_validation", Task, &visual_profiles::visual_profile_generate_validation, Reads,
     &visual_profiles::GenerateValidationArgs::args,
     {"Generates a validation image for a visual profile through the cloud, kept outside the library, "
      "and answers `{imagePath, prompt, service}`.", &declared<kValidationImage>}},
    {"visual_profile_get", Task, &visual_profiles::visual_profile_get, Reads, &visual_profiles::GetProfileArgs::args,
     {"Reads a visual profile.", &answer<core::visual_profile::VisualProfile>}},
    {"visual_profile_input_preview", Task, &visual_profiles::visual_profile_input_preview, Reads,
     &visual_profiles::InputPreviewArgs::args,
     {"Answers the ids of the given assets that lack a usable visual observation for a cloud "
      "extraction.", &answer<std::vector<std::string>>}},
    {"visual_profile_list", Task, &visual_profiles::visual_profile_list, Reads,
     &visual_profiles::ListProfilesArgs::args,
     {"Lists the visual profiles, of a folder when one is given.",
      &answer<std::vector<core::visual_profile::VisualProfileSummary>>}},
    {"visual_profile_preview", Task, &visual_profiles::visual_profile_preview, Reads,
     &visual_profiles::PreviewArgs::args,
     {"Answers how well a folder's images cover what a visual profile extraction needs.",
      &answer<core::visual_profile::SourcePreview>}},
    {"visual_profile_update_draft", Task, &visual_profiles::visual_profile_update_draft, Writes,
     &visual_profiles::UpdateDraftArgs::args,
     {"Replaces the rules of a draft visual profile and answers it.", &answer<core::visual_profile::VisualProfile>}},
    // Capture
    {"capture_source_browser_image", Task, &source_browser_capture::capture_source_browser_image, Writes,
     &source_browser_capture::CaptureArgs::args,
     {"Downloads an image dragged from the source browser into the library (main window only), linked "
      "to a project when one is given.", &answer<records::AssetRecord>, {events::kAssetsChanged}}},
    {"collector_status", Task, &capture::collector_status, Reads,
     {"Answers whether the collector listens (and on which port), whether another program holds its "
      "port, and whether the browser extension is connected.", &answer<capture::CollectorStatusAnswer>}},
    {"extension_folder_path", Task, &capture::extension_folder_path, Reads,
     {"Answers the folder holding the browser extension, for loading it into a browser.", &answer<std::string>}},
    {"extension_status", Task, &capture::extension_status, Reads,
     {"Answers whether the browser extension is connected.", &answer<bool>}},
    {"hide_source_browser", Task, &source_browser::hide_source_browser, Reads,
     {"Hides the source browser panel when it is open.", &answer<std::nullptr_t>}},
    {"navigate_source_browser", Task, &source_browser::navigate_source_browser, Reads,
     &source_browser::NavigateArgs::args,
     {"Loads an address in the open source browser panel.", &answer<std::nullptr_t>}},
    {"open_source_browser", Task, &source_browser::open_source_browser, Reads, &source_browser::OpenArgs::args,
     {"Opens the source browser panel in the main window at the given address and bounds.", &answer<std::nullptr_t>}},
    {"reload_source_browser", Task, &source_browser::reload_source_browser, Reads,
     {"Reloads the source browser panel's page when it is open.", &answer<std::nullptr_t>}},
    {"resize_source_browser", Task, &source_browser::resize_source_browser, Reads,
     &source_browser::ResizeArgs::args,
     {"Moves, shows, hides or dims the source browser panel.", &answer<std::nullptr_t>}},
    {"screenshot_cancel", Task, &screenshot::screenshot_cancel, Reads, &screenshot::CancelArgs::args,
     {"Ends a capture session and closes its capture windows (capture and main windows only).",
      &answer<std::nullptr_t>}},
    {"screenshot_image", Inline, &screenshot::screenshot_image, Reads, &screenshot::SessionArgs::args,
     {"Answers the captured screen of the calling capture window's session as PNG bytes (a binary "
      "answer).", &answer_bytes}},
    {"screenshot_output", Task, &screenshot::screenshot_output, Reads, &screenshot::OutputArgs::args,
     {"Delivers a captured image as the action says (`pin`, `copy`, `save`…), closing the capture "
      "windows when it came from one, and answers whether it was delivered.", &answer<bool>}},
    {"screenshot_paste", Task, &screenshot::screenshot_paste, Reads,
     {"Pins the image on the clipboard in a window of its own.", &answer<std::nullptr_t>}},
    {"screenshot_record_shortcut", Inline, &screenshot::screenshot_record_shortcut, Reads,
     &screenshot::RecordShortcutArgs::args,
     {"Tells the capture shortcuts that the main window is recording a new shortcut, so they do "
      "nothing while it has the focus (or that it stopped).",
      &answer<std::nullptr_t>}},
    {"screenshot_session", Inline, &screenshot::screenshot_session, Reads,
     {"Answers the capture session of the calling window, or null when it has none.",
      &answer<std::optional<std::string>>}},
    {"screenshot_set_shortcuts", Task, &screenshot::screenshot_set_shortcuts, Reads,
     &screenshot::SetShortcutsArgs::args,
     {"Registers new capture shortcuts (main window only) and stores them in the settings.", &answer<std::nullptr_t>}},
    {"screenshot_shortcut_status", Inline, &screenshot::screenshot_shortcut_status, Reads,
     {"Answers `{error}`: why the capture shortcuts could not be registered, or null.", &declared<kShortcutStatus>}},
    {"screenshot_show", Inline, &screenshot::screenshot_show, Reads, &screenshot::SessionArgs::args,
     {"Shows and focuses the calling capture window.", &answer<std::nullptr_t>}},
    {"screenshot_start", Task, &screenshot::screenshot_start, Reads,
     {"Captures every display and opens a capture window over each, sending it its session.",
      &answer<std::nullptr_t>, {events::kScreenshotSession}}},
    {"source_browser_back", Task, &source_browser::source_browser_back, Reads,
     {"Goes back a page in the source browser panel when it is open.", &answer<std::nullptr_t>}},
    {"source_browser_forward", Task, &source_browser::source_browser_forward, Reads,
     {"Goes forward a page in the source browser panel when it is open.", &answer<std::nullptr_t>}},
    {"stop_source_browser", Task, &source_browser::stop_source_browser, Reads,
     {"Stops the page loading in the source browser panel when it is open, and reports it loaded no "
      "further.", &answer<std::nullptr_t>, {events::kSourceBrowserStatus}}},
    // Layers
    {"layer_cloud_request", Task, &layers::layer_cloud_request, Reads, &layers::CloudRequestArgs::args,
     {"Sends a layer-splitting request to the cloud and answers its reply as it came (free JSON).", &declared<kJson>}},
    {"layer_export", Task, &layers::layer_export, Writes, &layers::ExportProductArgs::args,
     {"Stores a layer product image as a new asset and answers it.",
      &answer<records::AssetRecord>, {events::kAssetsChanged}}},
    {"layer_export_ai", Task, &layers::layer_export_ai, Reads, &layers::ExportAiArgs::args,
     {"Refuses: this export format is not offered.", &answer_never}},
    {"layer_export_font_names", Task, &layers::layer_export_font_names, Reads, &layers::ExportFontNamesArgs::args,
     {"Checks a list of font names for an export and answers an empty object (no font files are "
      "embedded).", &declared<kNoFonts>}},
    {"layer_export_psd", Task, &layers::layer_export_psd, Reads, &layers::ExportPsdArgs::args,
     {"Writes a layered image file from its Base64 text to the given path.", &answer<std::nullptr_t>}},
    {"layer_fonts", Task, &layers::layer_fonts, Reads,
     {"Lists the default font families for layer text.", &answer<std::vector<std::string>>}},
    {"layer_text_request", Task, &layers::layer_text_request, Reads, &layers::CloudRequestArgs::args,
     {"Sends a layer-text request to the cloud and answers its reply as it came (free JSON).", &declared<kJson>}},
    {"layer_workspace_asset_ids", Task, &layers::layer_workspace_asset_ids, Reads,
     {"Lists the ids of the assets that have a stored layer workspace.", &answer<std::vector<std::string>>}},
    {"layer_workspace_load", Task, &layers::layer_workspace_load, Reads, &AssetIdArgs::args,
     {"Reads an asset's stored layer workspace as the page saved it (free JSON), or null when it has none.",
      &declared<kJson>}},
    {"layer_workspace_save", Task, &layers::layer_workspace_save, Writes, &layers::SaveWorkspaceArgs::args,
     {"Stores an asset's layer workspace.", &answer<std::nullptr_t>}},
}};

// Turns the table from its written order, by area, into the order the lookup needs. That lets a
// maintainer add a row beside its relatives without caring about the alphabet. The return type
// takes its length from `kCommands`, so the two arrays cannot differ in size. The function has to
// stand before `kSorted`, because a constexpr function must be defined before a constant
// expression can call it.
constexpr std::array<CommandEntry, kCommands.size()> sorted_by_name() {
  // `kCommands` is const and cannot be sorted in place, so the work is done on a copy. `auto`
  // drops the const, which leaves a local array that may be changed. The copy is cheap in meaning
  // as well as in cost: a row refers to its functions and texts and does not own them, and copying
  // happens while compiling.
  auto table = kCommands;
  // The empty braces pick the default less-than and the last argument makes it compare names and
  // nothing else. Comparison goes character by character, so `_` comes before small letters:
  // `add_asset_to_collection` sorts ahead of `add_assets_to_project`. The sort is not stable,
  // which does not matter as long as names are unique, and that is checked below. `find_command`
  // must use this same comparison and projection, or its binary search would miss rows that exist.
  std::ranges::sort(table, {}, &CommandEntry::name);
  // Whole rows were moved, so each name still stands with its own body, arguments, write mark and
  // description. Sorting a separate list of names instead would need a second table to lead back
  // to the rows.
  return table;
}

// Being constexpr, the sorted copy is part of the program's constant data: it exists before any
// static initializer runs, needs no lock and is not changed afterwards. `command_table` and
// `find_command` both hand out views into this array, so their results stay valid for the whole
// run. Every row must remain a constant expression for this to compile, which is why rows hold
// addresses of functions that build a description and not the built descriptions.
constexpr auto kSorted = sorted_by_name();

// Checks two rules at once and answers false at the first breach. Names must differ, because
// `find_command` returns a single row and a second one with the same name could not be reached.
// They may use small ASCII letters, digits and underscores, nothing else. It has to run on
// `kSorted`: in the written order two equal names could stand in different areas and the
// comparison of neighbours would miss them.
constexpr bool names_unique_and_well_formed() {
  // One pass is enough for both rules. Since equal names are neighbours after sorting, each row
  // needs comparing with the one before it and not with all 234. The loop runs while compiling, so
  // it costs nothing when the program starts.
  for (size_t i = 0; i < kSorted.size(); ++i) {
    // The test `i > 0` must come first. `i` is unsigned, so for the first row `i - 1` would wrap
    // to a huge index, and reading there is not allowed in a constant expression, which would
    // break the build. As an example, a second `ping` added under another area lands directly
    // beside the first one after sorting, the names compare equal and the result is false.
    if (i > 0 && kSorted[i - 1].name == kSorted[i].name) return false;
    // Goes through the name one character at a time. `ping` passes; `Ping` fails at its first
    // character and `list-tags` at the hyphen. Because capitals are ruled out here, two commands
    // cannot differ by case alone. The ranges are compared directly and not with the library's
    // character tests, which depend on the locale and cannot be used in a constant expression.
    for (char c : kSorted[i].name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // Reached when no neighbours matched and no character fell outside the permitted set. The
  // static_assert below depends on this value, so a rule added to the function later is enforced
  // at build time with no further change.
  return true;
}

// Counts the rows that use the `Inline` mode, for the static_assert that pins their number. It
// reads `kCommands`, though `kSorted` would give the same figure, because sorting changes the
// order of rows and not their content.
constexpr size_t inline_count() {
  // The projection hands each row's `mode` to the comparison, so no lambda is needed. `count`
  // gives a signed difference type; the cast makes it unsigned like the function's result, and it
  // cannot lose anything because a count is not negative and is at most the number of rows.
  return static_cast<size_t>(std::ranges::count(kCommands, Inline, &CommandEntry::mode));
}

// A breach stops the build, so a duplicate or misspelt name cannot reach a running program. The
// check also helps when the array length is set too high: slots without a row get the same default
// name as each other, so two or more of them count as duplicates. Too many rows for the given
// length is already an error at the array itself.
static_assert(names_unique_and_well_formed());
// The sixteen are the four workflow template commands, five of the `agent_qv_workflow_` ones
// (feedback, generation job, request and response, result), the two `agent_z_` ones and five for
// screenshots (image, record shortcut, session, shortcut status, show). The fixed number makes a
// change of mode a deliberate step: switching `screenshot_show` to `Task` gives 15 and stops the
// build until the number here is changed too.
static_assert(inline_count() == 16);

}  // namespace

// Gives out the rows in name order, not in the order they are written in above, so a caller that
// lists them cannot rely on areas staying together. The first is `add_asset_to_collection`. The
// span owns nothing and points at constant data, so it may be copied and kept for the whole run.
// Its elements are const, and their number is fixed when the program is built.
std::span<const CommandEntry> command_table() { return kSorted; }

// Finds a row by its exact name, including case, and answers null when there is none, so the
// caller must test the result before using it. Each call is a binary search over constant data:
// about eight comparisons for 234 rows, with no lock and no allocation. It may be called from
// several threads at once. The returned pointer leads into the table, stays valid for the whole
// run and must not be deleted.
const CommandEntry* find_command(std::string_view name) {
  // `lower_bound` gives the first row whose name is not less than the one sought, which is a place
  // in the order and not yet a match. The default comparison and the projection on the name are
  // the ones used in `sorted_by_name`. Passing a different order here would compile, but the
  // search would then look in the wrong half and report existing commands as missing.
  auto it = std::ranges::lower_bound(kSorted, name, {}, &CommandEntry::name);
  // Both tests are needed, in this order. A name beyond the last row, such as `zoom`, gives the
  // end position, which must not be read. A name that merely falls between rows gives its
  // successor: `project_canvas_view` is no command, and the search stops at
  // `project_canvas_view_flush`. Without the second test the caller would get that row and run a
  // command that was not asked for.
  if (it == kSorted.end() || it->name != name) return nullptr;
  // Turns the iterator into a plain pointer, since an array's iterator need not be a pointer in
  // every standard library. It is the address of the row inside `kSorted`, not of a copy, so
  // looking up the same name twice gives the same pointer.
  return &*it;
}

}  // namespace lumenarch::app
