#pragma once
// Prompt presets: named prompt texts kept for reuse (table `presets`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace lumenarch::json { class Writer; }

namespace lumenarch::core::library {

struct PresetRecord {
  std::string id;
  std::string name;
  std::string body;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  void to_json(json::Writer& w) const;  // keys in field order
  bool operator==(const PresetRecord&) const = default;
};

Status create_preset(db::DbState& db, std::string_view id, std::string_view name, std::string_view body);
// Replaces name and body and stamps updated_at; an unknown id changes nothing.
Status update_preset(db::DbState& db, std::string_view id, std::string_view name, std::string_view body);
Status delete_preset(db::DbState& db, std::string_view id);
// Ordered by name (byte order).
Result<std::vector<PresetRecord>> list_presets(db::DbState& db);

}  // namespace lumenarch::core::library
