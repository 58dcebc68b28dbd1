#include "shell/asset_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "shell/asset_protocol.hpp"

namespace lumenarch::shell::asset_access {
namespace stdfs = std::filesystem;

namespace {

Opened refused(int status) {
  Opened o;
  o.status = status;
  return o;
}

// "." and ".." are refused as written, not resolved: a page has no reason
// to send them.
bool has_dot_component(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c == "." || c == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

bool is_media_type(std::string_view t) {
  return t.starts_with("image/") || t.starts_with("video/") || t.starts_with("audio/");
}

Opened open_media(const AssetScope& scope, std::string_view request_path) {
  std::string_view encoded = request_path.starts_with('/') ? request_path.substr(1) : request_path;
  auto decoded = asset_protocol::percent_decode(encoded);
  if (!decoded || decoded->empty()) return refused(404);
  if (has_dot_component(*decoded)) return refused(403);
  std::string type(asset_protocol::content_type_for(*decoded));
  if (!is_media_type(type)) return refused(403);
  asset_protocol::Resolved r = asset_protocol::resolve(scope, request_path);
  if (r.status != 200) return refused(r.status);
  // The name a link led to must be media too.
  if (!is_media_type(asset_protocol::content_type_for(r.file.string()))) return refused(403);

  // The resolved name is opened without following a link put there since,
  // and without blocking on a pipe put there since.
  int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refused(errno == ENOENT ? 404 : 403);
  Opened o;
  o.fd = base::fs::UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refused(403);
  // A file with other names is served only as an allowed file itself.
  if (st.st_nlink > 1) {
    stdfs::path requested(*decoded);
    if (requested.is_relative()) requested = "/" / requested;
    if (!scope.names_file(requested, r.file)) return refused(403);
  }
  o.size = static_cast<std::uint64_t>(st.st_size);
  o.content_type = std::move(type);
  return o;
}

}  // namespace lumenarch::shell::asset_access
