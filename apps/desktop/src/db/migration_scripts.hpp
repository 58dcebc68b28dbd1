#pragma once
// The migration scripts, embedded at build time from src/db/migrations.

#include <cstddef>
#include <string_view>

namespace lumenarch::db {

struct EmbeddedScript {
  std::string_view name;  // file stem, e.g. "001_initial_schema"
  std::string_view sql;
};

extern const EmbeddedScript kEmbeddedScripts[];
extern const std::size_t kEmbeddedScriptCount;

}  // namespace lumenarch::db
