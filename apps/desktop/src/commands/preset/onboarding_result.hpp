#pragma once
// The answer of the commands that create a project.
#include <cstdint>
#include <string>

#include "records/library_rows_json.hpp"

namespace lumenarch::commands::preset {

// {"project":…,"imported_count":N,"member_count":N}, compact.
std::string onboarding_result(const records::Project& project, std::uint64_t imported_count,
                              std::uint64_t member_count);

}  // namespace lumenarch::commands::preset
