#pragma once
// The agent wait mode: an agent on the same machine waits here for the
// application's answer to an image-generation request it filed, reading the
// bridge files of its request folder (read only; nothing is written).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace lumenarch::app {

// Largest bridge file that is read.
inline constexpr std::size_t kBridgeFileLimit = 128000;

// A bridge file: its document, nullopt when the file does not exist, or a
// failure message ("生图桥文件过大", "生图桥文件无效：…", the system's text).
std::expected<std::optional<json::Value>, std::string> read_bridge_json(const std::filesystem::path& path);

// Runs the mode for the arguments after the selector. Writes the answer to
// standard output or one failure line to standard error; returns the exit
// status (0 answered, 1 failure).
int run_agent_wait(int argc, char** argv);

}  // namespace lumenarch::app
