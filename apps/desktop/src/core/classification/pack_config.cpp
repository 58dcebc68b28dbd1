// The pins and download hosts of the model pack, fixed in the build. Only
// this file sees them, so changing one rebuilds one file.
#include <cstdlib>
#include <cstring>

#include "base/build_kind.hpp"
#include "core/classification/pack.hpp"

#ifndef LUMENARCH_PACK_MODEL_SHA256
// The guards let the build define these values on the compiler command line; the ones here apply
// only when it does not.
#define LUMENARCH_PACK_MODEL_SHA256 ""
#endif
#ifndef LUMENARCH_PACK_MODEL_SIZE
// The size is text, not a number, so that size_of can parse it the same way as a value from the
// environment. The two default model sizes add up to kModelFilesSize: 532517120 + 204987232 =
// 737504352. Change them together.
#define LUMENARCH_PACK_MODEL_SIZE "532517120"
#endif
#ifndef LUMENARCH_PACK_MMPROJ_SHA256
#define LUMENARCH_PACK_MMPROJ_SHA256 ""
#endif
#ifndef LUMENARCH_PACK_MMPROJ_SIZE
#define LUMENARCH_PACK_MMPROJ_SIZE "204987232"
#endif
#ifndef LUMENARCH_PACK_CUDA_SHA256
#define LUMENARCH_PACK_CUDA_SHA256 ""
#endif
#ifndef LUMENARCH_PACK_CUDA_LIBS_SHA256
#define LUMENARCH_PACK_CUDA_LIBS_SHA256 ""
#endif
#ifndef LUMENARCH_PACK_MODEL_HOST
// A host is a scheme and a name without a path; pack_pins appends paths that start with a slash.
#define LUMENARCH_PACK_MODEL_HOST "https://huggingface.co"
#endif
#ifndef LUMENARCH_PACK_RELEASE_HOST
#define LUMENARCH_PACK_RELEASE_HOST "https://github.com"
#endif

namespace lumenarch::core::classification {

namespace {

// Unlike the model sizes, the two archive sizes are plain constants, with neither a build macro
// nor an environment override.
constexpr std::uint64_t kCudaSize = 253'938'543;
constexpr std::uint64_t kCudaLibsSize = 391'443'627;

// Outside a test run the environment is not consulted. In a test run a variable that is set wins
// even when it is empty, because only a null pointer falls through to the built value.
std::string value_of(const char* name, const char* built) {
  if (base::build_kind::test_run()) {
    if (const char* e = std::getenv(name)) return e;
  }
  return built;
}

// Drops trailing slashes, since the paths in pack_pins begin with one: "host/" and "/a" would
// otherwise join to "host//a".
std::string host_of(const char* name, const char* built) {
  std::string h = value_of(name, built);
  while (!h.empty() && h.back() == '/') h.pop_back();
  return h;
}

// An unreadable size pins nothing that could match: 0.
std::uint64_t size_of(const char* name, const char* built) {
  const std::string v = value_of(name, built);
  std::uint64_t n = 0;
  for (char c : v) {
    // One character that is no digit, a sign or a space included, makes the whole size 0, so "12a"
    // does not count as 12. An empty text skips the loop and gives 0 as well.
    if (c < '0' || c > '9') return 0;
    // Shifts the digits so far and adds the next: "204" goes through 2, 20 and 204.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// Builds the pins anew at each call, so a test run sees changes to its variables. In the calls
// below the quoted name is the environment variable, and the same name without quotes is the macro
// with the built value.
PackPins pack_pins() {
  const std::string model_host = host_of("LUMENARCH_PACK_MODEL_HOST", LUMENARCH_PACK_MODEL_HOST);
  const std::string release_host = host_of("LUMENARCH_PACK_RELEASE_HOST", LUMENARCH_PACK_RELEASE_HOST);
  // The path names a fixed commit and not a branch, so later changes in the repository do not
  // alter the file that the digest describes. A new kModelRevision therefore needs matching
  // digests and sizes.
  const std::string model_path = "/unsloth/Qwen3.5-0.8B-GGUF/resolve/" + std::string(kModelRevision);
  const std::string release_path = "/ggml-org/llama.cpp/releases/download/b10809/";
  // The inner braces fill PinnedFile by position: url, name, sha256, size. Reordering its fields
  // would swap the texts without a compile error. The name is the one on disk and differs from the
  // file name at the end of the URL.
  return PackPins{
      .model = {model_host + model_path + "/Qwen3.5-0.8B-Q4_K_M.gguf", std::string(kModelFile),
                value_of("LUMENARCH_PACK_MODEL_SHA256", LUMENARCH_PACK_MODEL_SHA256),
                size_of("LUMENARCH_PACK_MODEL_SIZE", LUMENARCH_PACK_MODEL_SIZE)},
      .mmproj = {model_host + model_path + "/mmproj-F16.gguf", std::string(kMmprojFile),
                 value_of("LUMENARCH_PACK_MMPROJ_SHA256", LUMENARCH_PACK_MMPROJ_SHA256),
                 size_of("LUMENARCH_PACK_MMPROJ_SIZE", LUMENARCH_PACK_MMPROJ_SIZE)},
      .cuda = {release_host + release_path + "llama-b10809-bin-win-cuda-12.4-x64.zip", std::string(kCudaArchive),
               value_of("LUMENARCH_PACK_CUDA_SHA256", LUMENARCH_PACK_CUDA_SHA256), kCudaSize},
      .cuda_libs = {release_host + release_path + "cudart-llama-bin-win-cuda-12.4-x64.zip",
                    std::string(kCudaLibsArchive),
                    value_of("LUMENARCH_PACK_CUDA_LIBS_SHA256", LUMENARCH_PACK_CUDA_LIBS_SHA256), kCudaLibsSize},
  };
}

}  // namespace lumenarch::core::classification
