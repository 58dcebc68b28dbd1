// Captions and analyses: the captioned and prompted asset views, the
// caption-section edit and the analysis list and delete.
#include "commands/library/captions.hpp"

#include "base/vocabulary.hpp"
#include "commands/common_args.hpp"
#include "commands/frame.hpp"
#include "core/library/analyses.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"

namespace lumenarch::commands::library {

namespace lib = core::library;

// Describes one section as it arrives in the call. Title and body must be present, the id may be
// missing, and unknown keys are ignored, so a caller may send sections with extra fields.
const json::RecordInfo& SectionArg::json_record() {
  static const auto info = json::record<SectionArg>("CaptionSection", json::Unknown::Ignore,
                                                    {
                                                        json::required<&SectionArg::title>("title"),
                                                        json::required<&SectionArg::body>("body"),
                                                        json::optional<&SectionArg::id>("id"),
                                                    });
  return info;
}

const ArgsInfo& UpdateCaptionSectionsArgs::args() {
  using A = UpdateCaptionSectionsArgs;
  static const ArgsInfo info = args_info<A>({required<&A::id>("id"), required<&A::sections>("sections")});
  return info;
}

// Every key is optional, and the command tells a missing paging key from one that was sent, so
// defaults are filled in there and not here.
const ArgsInfo& PromptedAssetsArgs::args() {
  using A = PromptedAssetsArgs;
  static const ArgsInfo info = args_info<A>(
      {optional<&A::project_id>("projectId"), optional<&A::offset>("offset"), optional<&A::limit>("limit"),
                    optional<&A::sort>("sort")});
  return info;
}

namespace {

// For asset "a1" this gives {"asset_id":"a1","kind":"caption"}; the kind is fixed, so use it only
// for caption changes.
json::Value analyses_changed_payload(const std::string& asset_id) {
  json::Object o;
  o.insert_or_assign("asset_id", json::Value(asset_id));
  o.insert_or_assign("kind", json::Value("caption"));
  return json::Value(std::move(o));
}

}  // namespace

void list_captioned_asset_ids(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ProjectScopeArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::list_captioned_asset_ids(*db, a.project_id); });
}

void get_prompted_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::get_prompted_asset(*db, a.asset_id); });
}

void list_prompted_assets(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<PromptedAssetsArgs>());
  // Without offset, limit and sort the unpaged query runs. Sending any one of them, even an offset
  // of 0, selects the paged query.
  if (!a.offset && !a.limit && !a.sort) {
    std::move(f).run([db, a = std::move(a)] { return lib::list_prompted_assets(*db, a.project_id); });
    return;
  }
  // Missing values are filled in one by one: a call with only limit 20 asks for offset 0, limit
  // 20, newest first. Without a limit, -1 is passed.
  std::move(f).run([db, a = std::move(a)] {
    return lib::list_prompted_assets_page(*db, a.project_id, a.offset.value_or(0), a.limit.value_or(-1),
                                          a.sort.value_or(lib::ViewSort::Newest));
  });
}

void update_caption_sections(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<UpdateCaptionSectionsArgs>());
  std::vector<lib::CaptionSection> sections;
  sections.reserve(a.sections.size());
  // The braces fill CaptionSection by position, so title, body and id must stay in the order of
  // its fields. The strings are moved, which leaves a.sections hollow; only the new list goes into
  // the job.
  for (auto& s : a.sections) sections.push_back({std::move(s.title), std::move(s.body), std::move(s.id)});
  std::move(f).run(
      [db, id = std::move(a.id), sections = std::move(sections)] {
        // The string returned here feeds both steps below: the writer drops it and answers null,
        // while the event step uses it as the asset id. It is not the id the caller sent in, so
        // keep the two apart.
        return lib::update_caption_sections(*db, id, sections);
      },
      [](const std::string&) { return std::string("null"); },
      [](shell::App& app, const std::string& asset_id) {
        app.emit(events::kAnalysesChanged, analyses_changed_payload(asset_id));
      });
}

// Hands no event step to the frame, so this command itself does not announce kAnalysesChanged as
// the section edit does.
void delete_analysis(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<IdArgs>());
  std::move(f).run([db, a = std::move(a)] { return lib::delete_analysis(*db, a.id); });
}

void list_analyses_by_asset(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AssetIdArgs>());
  // The asset id is passed to the query as sent, and the list goes back through the frame's
  // default writer.
  std::move(f).run([db, a = std::move(a)] { return lib::list_analyses_by_asset(*db, a.asset_id); });
}

}  // namespace lumenarch::commands::library
