/*
 * Builds the pages' content policy and allow-origin answer, and tests addresses and origins
 * against the same two origins. The functions keep no state: the development server counts only
 * when the caller passes true.
 */
#include "shell/page_policy.hpp"

#include <fmt/format.h>

namespace lumenarch::shell::page_policy {

namespace {

constexpr std::string_view kDevServer = "http://localhost:1420";
constexpr std::string_view kDevServerSocket = "ws://localhost:1420";

}  // namespace

std::string content_policy(bool development) {
  // The leading space separates the two addresses from the source before them in connect-src; when
  // empty, that list stays unchanged.
  std::string dev = development ? fmt::format(" {} {}", kDevServer, kDevServerSocket) : std::string();
  // Style attributes are what React writes for positions and sizes; the
  // style sheets themselves come from the pages' scheme.
  return fmt::format(
      "default-src 'self' lumenarch-app: lumenarch-asset:; "
      "script-src 'self' lumenarch-app:; "
      "style-src 'self' lumenarch-app: 'unsafe-inline'; "
      "img-src 'self' lumenarch-app: lumenarch-asset: data: blob:; "
      "media-src 'self' lumenarch-app: lumenarch-asset: blob:; "
      "font-src 'self' lumenarch-app: data:; "
      "connect-src lumenarch-ipc: lumenarch-asset: lumenarch-app:{}; "
      "worker-src 'self' blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      dev);
}

std::string allowed_origin(std::string_view origin, bool development) {
  // An origin that is not known is never echoed back; it gets the pages' own.
  if (development && origin == kDevServer) return std::string(kDevServer);
  return std::string(kPagesOrigin);
}

bool is_own_page(std::string_view uri, bool dev_server) {
  auto under = [&](std::string_view origin) {
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
  };
  return under(kPagesOrigin) || (dev_server && under(kDevServer));
}

bool is_own_origin(std::string_view origin, bool dev_server) {
  return origin == kPagesOrigin || (dev_server && origin == kDevServer);
}

}  // namespace lumenarch::shell::page_policy
