#pragma once
// The dry run: what a backfill of a database would find, skip and create,
// printed as pretty JSON. Opens the database read-only and writes nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::core::canvas_migrate {

// The per-kind counters of the preview and of the run-copy report.
struct SourceKindSummary {
  std::uint64_t discovered = 0;
  std::uint64_t migrated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;

  void to_json(json::Writer& w) const;
  friend bool operator==(const SourceKindSummary&, const SourceKindSummary&) = default;
};

// A table name fixed in the program: only a literal converts, so no outside
// text ever reaches the SQL of count_rows.
class TableName {
 public:
  consteval TableName(const char* name) : name_(name) {}
  std::string_view view() const { return name_; }

 private:
  const char* name_;
};

// Rows of `table`; a table that does not exist counts 0. The caller holds the lock.
Result<std::int64_t> count_rows(db::Connection& conn, TableName table);

// The printed report, or the failure.
Result<std::string> preview(const std::filesystem::path& database);

}  // namespace lumenarch::core::canvas_migrate
