// Captions, analyses and annotations: the captioned and prompted asset
// views, the caption-section edit and the analysis list and delete.
#include <optional>
#include <string>
#include <vector>

#include "base/vocabulary.hpp"
#include "commands/library/assets.hpp"
#include "commands/frame.hpp"
#include "core/library/analyses.hpp"
#include "db/connection.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace lumenarch::commands {

namespace lib = core::library;

namespace {

// A caption section as the interface sends it: title and body required,
// id optional, other keys ignored.
struct SectionArg {
  std::string title;
  std::string body;
  std::optional<std::string> id;

  static const json::RecordInfo& json_record() {
    static const auto info = json::record<SectionArg>("CaptionSection", json::Unknown::Ignore,
                                                      {
                                                          json::required<&SectionArg::title>("title"),
                                                          json::required<&SectionArg::body>("body"),
                                                          json::optional<&SectionArg::id>("id"),
                                                      });
    return info;
  }
};

json::Value analyses_changed_payload(const std::string& asset_id) {
  json::Object o;
  o.insert_or_assign("asset_id", json::Value(asset_id));
  o.insert_or_assign("kind", json::Value("caption"));
  return json::Value(std::move(o));
}

}  // namespace

void list_captioned_asset_ids(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  std::move(f).run_default(
      [db, project_id = std::move(project_id)] { return lib::list_captioned_asset_ids(*db, project_id); });
}

void get_prompted_asset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  std::move(f).run_default([db, asset_id = std::move(asset_id)] { return lib::get_prompted_asset(*db, asset_id); });
}

void list_prompted_assets(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto project_id, f.args().optional<std::string>("projectId"));
  std::move(f).run_default(
      [db, project_id = std::move(project_id)] { return lib::list_prompted_assets(*db, project_id); });
}

void update_caption_sections(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  FRAME_TRY(f, auto given, f.args().required<std::vector<SectionArg>>("sections"));
  std::vector<lib::CaptionSection> sections;
  sections.reserve(given.size());
  for (auto& s : given) sections.push_back({std::move(s.title), std::move(s.body), std::move(s.id)});
  std::move(f).run(
      [db, id = std::move(id), sections = std::move(sections)] {
        return lib::update_caption_sections(*db, id, sections);
      },
      [](const std::string&) { return std::string("null"); },
      [](shell::App& app, const std::string& asset_id) {
        app.emit(events::kAnalysesChanged, analyses_changed_payload(asset_id));
      });
}

void delete_analysis(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto id, f.args().required<std::string>("id"));
  std::move(f).run_default([db, id = std::move(id)] { return lib::delete_analysis(*db, id); });
}

void list_analyses_by_asset(shell::CommandCall call) {
  LibraryFrame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto asset_id, f.args().required<std::string>("assetId"));
  std::move(f).run_default(
      [db, asset_id = std::move(asset_id)] { return lib::list_analyses_by_asset(*db, asset_id); });
}

}  // namespace lumenarch::commands
