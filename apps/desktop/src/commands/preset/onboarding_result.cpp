#include "commands/preset/onboarding_result.hpp"

#include "json/write.hpp"

namespace lumenarch::commands::preset {

std::string onboarding_result(const records::Project& project, std::uint64_t imported_count,
                              std::uint64_t member_count) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("project");
  project.write_json(w);
  w.field("imported_count", imported_count);
  w.field("member_count", member_count);
  w.end_object();
  return out;
}

}  // namespace lumenarch::commands::preset
