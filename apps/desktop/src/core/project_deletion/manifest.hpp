#pragma once
// The record of one staged deletion, kept in the staging folder until the
// deletion is finished or undone.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/reader.hpp"

namespace lumenarch::core::project_deletion {

struct Manifest {
  std::string project;
  std::string operation;
  // Absolute resolved paths; a file's position names its staged copy.
  std::vector<std::string> files;

  // {"project":…,"operation":…,"files":[…]}, compact; "json: path contains
  // invalid UTF-8 characters" for a path that is not UTF-8.
  Result<std::string> to_json() const;

  static const json::RecordInfo& json_record();
};

// An object with the three keys in any order (others skipped) or an array
// of the three values; the reader's error as "json: {text} at line L column C".
Result<Manifest> read_manifest(std::string_view bytes);

// 26 characters of the ULID alphabet, either case.
bool is_operation_id(std::string_view text);

}  // namespace lumenarch::core::project_deletion
