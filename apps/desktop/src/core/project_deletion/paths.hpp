#pragma once
// Which files a project deletion may remove, how paths are compared as text,
// and where a file waits while its deletion is not yet committed.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumenarch::core::project_deletion {

// The staging folder of the library root.
inline constexpr std::string_view kStagingFolder = ".project-deletions";

// The path as text (bytes that are not UTF-8 become U+FFFD), every backslash
// a slash, one leading "//?/" dropped. Paths are the same when these texts
// are equal byte for byte.
std::string normalize_path_text(const std::filesystem::path& path);
std::string normalize_path_text(std::string_view text);
inline std::string normalize_path_text(const std::string& text) { return normalize_path_text(std::string_view(text)); }
inline std::string normalize_path_text(const char* text) { return normalize_path_text(std::string_view(text)); }

// The resolved path of `file` when it is a regular file inside the root's
// "images" or "thumbnails" folder and neither it nor a folder between it and
// the root is a symbolic link; else the refusal.
Result<std::filesystem::path> guard_deletable_file(const std::filesystem::path& root,
                                                   const std::filesystem::path& file);

// ".lumenarch-delete-{operation}-{position}" beside `file`.
std::filesystem::path staged_name(const std::filesystem::path& file, std::string_view operation,
                                  std::size_t position);

// Symbolic links followed, made absolute; Io on failure.
Result<std::filesystem::path> resolve(const std::filesystem::path& path);

// The staging folder's path; fails with "删除恢复目录不安全" unless it
// resolves to the resolved root followed by the staging folder's name.
Status check_staging_folder(const std::filesystem::path& root, const std::filesystem::path& staging);

}  // namespace lumenarch::core::project_deletion
