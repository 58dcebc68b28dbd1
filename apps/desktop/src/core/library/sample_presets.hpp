#pragma once
// The built-in sample files: fourteen sample images, recognised by their file
// name stem, whose library metadata (name, source, session, caption or
// generation record) is written onto the asset when one is imported.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::core::library {

struct BuiltinPreset {
  std::string_view key;                       // the sample's file name; only its stem is compared
  std::string_view name;
  std::string_view source;                    // also the provider of the analyses written
  std::optional<std::string_view> session;
  std::optional<std::string> caption;         // caption payload JSON text
  std::optional<std::string> generation;      // 'generation_meta' payload JSON text
};

// The fourteen rows, searched in order.
const std::array<BuiltinPreset, 14>& builtin_presets();

// The stem rule of the samples: the part before the last dot, or the whole
// name when it has no dot or its only dot is the first character.
std::string_view file_stem(std::string_view name);

// The row for a file path, or none.
const BuiltinPreset* find_builtin_preset(const std::filesystem::path& path);

// Writes the sample's metadata onto the asset row and into `asset`, replacing
// its captions or generation records with the sample's. Nothing for an
// unrecognised file.
Status apply_builtin_preset(db::DbState& db, const std::filesystem::path& path, records::AssetRecord& asset);
// The same inside a write that holds the pass already.
Status apply_builtin_preset(const db::WritePass& held, db::DbState& db, const std::filesystem::path& path,
                            records::AssetRecord& asset);

}  // namespace lumenarch::core::library
