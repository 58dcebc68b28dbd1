#pragma once
// HTTP status codes as text for messages and logs.

#include <optional>
#include <string>
#include <string_view>

namespace lumenarch::net {

// The registered reason phrase of `code`, or nullopt for a code without one
// (unassigned, or reserved as unused).
std::optional<std::string_view> reason_phrase(unsigned code);

// "{code} {phrase}", e.g. "404 Not Found"; "{code} <unknown status code>"
// when the code has no phrase.
std::string status_text(unsigned code);

}  // namespace lumenarch::net
