// Build-time tool: writes a C++ source holding every file below a folder,
// Brotli-compressed, sorted by path, with the SHA-256 hashes of the pages'
// inline scripts, and the window icon decoded to RGBA pixels.
//   embed_frontend <folder> <icon.png> <out.cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/sha.h>
#include <png.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(const unsigned char* data, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < n ? k[(v >> 6) & 63] : '=';
    out += i + 2 < n ? k[v & 63] : '=';
  }
  return out;
}

// Scripts written into a page, not loaded from a file.
void inline_script_hashes(const std::string& html, std::vector<std::string>& out) {
  size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    size_t tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) return;
    std::string tag = html.substr(pos, tag_end - pos);
    size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) return;
    if (tag.find(" src=") == std::string::npos) {
      std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
      std::string h = "'sha256-" + base64(digest, sizeof digest) + "'";
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    pos = close;
  }
}

std::string compress(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_frontend <folder> <icon.png> <out.cpp>\n");
    return 2;
  }
  png_image icon{};
  icon.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&icon, argv[2])) {
    std::fprintf(stderr, "embed_frontend: cannot read %s: %s\n", argv[2], icon.message);
    return 1;
  }
  icon.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(icon));
  if (!png_image_finish_read(&icon, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "embed_frontend: cannot decode %s: %s\n", argv[2], icon.message);
    return 1;
  }
  fs::path root = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.emplace_back("/" + fs::relative(e.path(), root).generic_string(), e.path());
  std::sort(files.begin(), files.end());

  std::ostringstream src;
  src << "// Generated from the front-end folder at build time; do not edit.\n"
         "#include \"app/frontend_assets.hpp\"\n\n"
         "namespace lumenarch::app {\nnamespace {\n\n";
  std::vector<std::string> hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string bytes = read_all(files[i].second);
    if (files[i].first.ends_with(".html")) inline_script_hashes(bytes, hashes);
    std::string packed = compress(bytes);
    if (packed.empty() && !bytes.empty()) {
      std::fprintf(stderr, "embed_frontend: cannot compress %s\n", files[i].second.c_str());
      return 1;
    }
    src << "constexpr unsigned char kData" << i << "[] = {";
    for (size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
    }
    src << "0};\n";
    files[i].second = std::to_string(packed.size()) + ":" + std::to_string(bytes.size());
  }
  src << "\n// Not constexpr: the bytes are seen as characters through a cast.\nconst shell::EmbeddedAsset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string sizes = files[i].second.string();
    size_t colon = sizes.find(':');
    src << "    {\"" << files[i].first << "\", {reinterpret_cast<const char*>(kData" << i << "), "
        << sizes.substr(0, colon) << "}, " << sizes.substr(colon + 1) << "},\n";
  }
  src << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (auto& h : hashes) src << "    \"" << h << "\",\n";
  if (hashes.empty()) src << "    \"\",\n";
  src << "};\n\nconstexpr unsigned char kIcon[] = {";
  for (size_t j = 0; j < pixels.size(); ++j) {
    if (j % 24 == 0) src << "\n";
    src << static_cast<unsigned>(pixels[j]) << ",";
  }
  src << "};\n\n}  // namespace\n\n"
         "shell::WindowIcon default_window_icon() {\n"
         "  return shell::WindowIcon{" << icon.width << ", " << icon.height << ", kIcon};\n}\n\n"
         "shell::AssetTable embedded_frontend() {\n"
         "  return shell::AssetTable(kAssets, std::span(kScriptHashes, "
      << hashes.size() << "));\n}\n\n}  // namespace lumenarch::app\n";

  std::string text = src.str();
  fs::path out = argv[3];
  if (fs::exists(out) && read_all(out) == text) return 0;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  return f ? 0 : 1;
}
