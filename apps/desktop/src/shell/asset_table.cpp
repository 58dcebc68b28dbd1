#include "shell/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace lumenarch::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const EmbeddedAsset* a = find(path);
  if (!a) return std::nullopt;
  std::string out(a->size, '\0');
  size_t size = out.size();
  // The stream was written by the build from this very file; a mismatch
  // would be a broken build, and serves nothing rather than garbage.
  if (BrotliDecoderDecompress(a->compressed.size(), reinterpret_cast<const uint8_t*>(a->compressed.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != a->size)
    return std::nullopt;
  return out;
}

}  // namespace lumenarch::shell
