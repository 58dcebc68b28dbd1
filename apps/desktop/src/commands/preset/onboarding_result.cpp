/*
 * Builds the JSON answer text for a created project: onboarding_result fills a temporary
 * CreatedProject, whose to_json writes the project and then both counts under fixed snake_case
 * keys.
 */
#include "commands/preset/onboarding_result.hpp"

#include "json/write.hpp"

namespace lumenarch::commands::preset {

void CreatedProject::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("project", project);
  w.field("imported_count", imported_count);
  w.field("member_count", member_count);
  w.end_object();
}

std::string onboarding_result(const records::Project& project, std::uint64_t imported_count,
                              std::uint64_t member_count) {
  return json::to_json_string(CreatedProject{project, imported_count, member_count});
}

}  // namespace lumenarch::commands::preset
