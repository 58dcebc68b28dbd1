#pragma once
// The front end built into the program: files by absolute path from the
// front-end root, stored Brotli-compressed and decompressed when asked for,
// and the hashes of the pages' inline scripts in content-policy form.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumenarch::shell {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // Brotli stream
  std::size_t size = 0;         // bytes once decompressed
};

class AssetTable {
 public:
  AssetTable() = default;
  // `assets` sorted by path, each path once.
  constexpr AssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes)
      : assets_(assets), script_hashes_(script_hashes) {}

  // The entry of exactly this path, or null.
  const EmbeddedAsset* find(std::string_view path) const;
  // The file's bytes, or none when the path is not in the table.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const EmbeddedAsset> assets() const { return assets_; }
  // "'sha256-<44 Base64 characters>'", for every page.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const EmbeddedAsset> assets_;
  std::span<const std::string_view> script_hashes_;
};

}  // namespace lumenarch::shell
