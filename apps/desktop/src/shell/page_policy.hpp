#pragma once
// What the program's own pages may load and reach, and who may read the
// answers of its schemes. Free of any toolkit.
#include <string>
#include <string_view>

namespace lumenarch::shell::page_policy {

// The origin of the embedded pages.
inline constexpr std::string_view kPagesOrigin = "lumenarch-app://localhost";

// The Content-Security-Policy of every embedded page: scripts and styles of
// the pages' own scheme only (no inline script), media from the asset
// protocol, connections to the page bridge's schemes; a development build
// also reaches its front-end server.
std::string content_policy(bool development);

// The Access-Control-Allow-Origin an answer of the pages' schemes carries
// for a request from `origin`: the pages' own origin, or the development
// server's for its pages in a development build.
std::string allowed_origin(std::string_view origin, bool development);

// Whether a view's address is a page of the program: the embedded pages, or
// the development server's when the pages come from it.
bool is_own_page(std::string_view uri, bool dev_server);

// Whether the Origin of a request made to the page bridge's schemes is the
// program's own page's.
bool is_own_origin(std::string_view origin, bool dev_server);

}  // namespace lumenarch::shell::page_policy
