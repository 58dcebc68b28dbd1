#pragma once
// What the asset protocol may hand a page: media files of the folders and
// single files the scope names, and nothing else the program keeps (its
// database, settings, page storage, cookies, sockets). Free of any toolkit;
// the scheme handler asks here before it reads a byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "shell/asset_scope.hpp"

namespace lumenarch::shell::asset_access {

struct Opened {
  int status = 200;  // 200, 403 or 404
  base::fs::UniqueFd fd;  // the file, open for reading, when 200
  std::uint64_t size = 0;
  std::string content_type;
};

// Whether a file of this name may go out at all: images, videos and sound.
bool is_media_type(std::string_view content_type);

// Opens the file a request path names ("/%2Fhome%2Fa.png"). Refused (403):
// a path with "." or ".." components, one outside the scope as written or
// once its links are resolved, a name that is not media, anything but a
// regular file, and a file of a scope folder with a second hard link (its
// other name may lie anywhere). A file the scope names itself may have
// several links: the user chose that file.
Opened open_media(const AssetScope& scope, std::string_view request_path);

}  // namespace lumenarch::shell::asset_access
