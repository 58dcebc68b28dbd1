#pragma once
// The answer of the commands that create a project.
#include <cstdint>
#include <string>

#include "json/write.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::commands::preset {

struct CreatedProject {
  records::Project project;
  std::uint64_t imported_count = 0;
  std::uint64_t member_count = 0;
  void to_json(json::Writer& w) const;
};

// {"project":…,"imported_count":N,"member_count":N}, compact.
std::string onboarding_result(const records::Project& project, std::uint64_t imported_count,
                              std::uint64_t member_count);

}  // namespace lumenarch::commands::preset
