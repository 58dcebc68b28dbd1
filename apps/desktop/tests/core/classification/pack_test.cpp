// The model pack on disk: where the server is found, when the pack and the
// CUDA runtime count as ready, the digest check of a file, the pins a test
// run may replace, and HTTP failures without their address.
#include "core/classification/pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/results.hpp"
#include "support/test_support.hpp"

namespace lumenarch::core::classification {
namespace {

namespace fs = std::filesystem;
using lumenarch::testing::error_text;
using lumenarch::testing::executable_script;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::write_file;

// sha256("abc")
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A pack with everything in place, and a PATH folder that may hold a server.
struct Pack {
  // The folders come before the members built from them, since members are initialised in the
  // order of their declaration.
  TempDir dir;
  TempDir bin;
  // PATH holds nothing but this folder, so a server installed on the machine running the tests
  // cannot change a result.
  ScopedEnv path{"PATH", bin.path().c_str()};
  fs::path pack = dir / "pack";
  fs::path bundled = pack / "runtime-linux" / "llama-server";

  // One letter is enough content for each file, because readiness looks at presence and not at
  // digests.
  Pack() {
    executable_script(bundled, "exit 0");
    for (auto name : {"ready.json", "model.gguf", "mmproj.gguf"}) write_file(pack / name, "x");
  }
};

TEST(PackReadiness, TheServerIsThePacksOwnBeforeOneOnPath) {
  Pack p;
  // Both servers are usable at this point, so the answer shows the preference and not merely the
  // only choice.
  const fs::path on_path = executable_script(p.bin / "llama-server", "exit 0");
  EXPECT_EQ(server_program(p.pack), p.bundled);
  // The file stays where it is and loses only its execute bits. The search must then move on to
  // PATH instead of returning a program that cannot be started.
  fs::permissions(p.bundled, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  EXPECT_EQ(server_program(p.pack), on_path);
  fs::remove(on_path);
  // The pack's own server is still there without its execute bits, and even as the last candidate
  // it is not returned.
  EXPECT_EQ(server_program(p.pack), std::nullopt);
}

TEST(PackReadiness, InstalledOnlyWithAnExecutableServerAndEveryFile) {
  struct Case {
    const char* what;
    std::function<void(Pack&)> change;
    bool ready;
  };
  // A server on PATH makes up for a missing one in the pack, but the files have no such
  // substitute. A folder by the name of model.gguf does not count as the file.
  const std::vector<Case> cases = {
      {"everything in place", [](Pack&) {}, true},
      {"server without execute bit",
       [](Pack& p) { fs::permissions(p.bundled, fs::perms(0644), fs::perm_options::replace); }, false},
      {"server only on PATH",
       [](Pack& p) {
         fs::remove(p.bundled);
         executable_script(p.bin / "llama-server", "exit 0");
       },
       true},
      {"no server anywhere", [](Pack& p) { fs::remove(p.bundled); }, false},
      {"no ready.json", [](Pack& p) { fs::remove(p.pack / "ready.json"); }, false},
      {"no mmproj.gguf", [](Pack& p) { fs::remove(p.pack / "mmproj.gguf"); }, false},
      {"model.gguf is a folder",
       [](Pack& p) {
         // The file has to go first, as a folder cannot be created under a name already in use.
         fs::remove(p.pack / "model.gguf");
         fs::create_directory(p.pack / "model.gguf");
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case changes its own pack, so nothing removed in one is missing in the next.
    Pack p;
    c.change(p);
    EXPECT_EQ(model_files_ready(p.pack), c.ready) << c.what;
  }
}

TEST(PackReadiness, CudaRuntimeNeedsTheExactPinnedDigestAndItsFiles) {
  // The pin is replaced by a digest known to the test, so ready.txt can be written to match it
  // exactly.
  ScopedEnv pin("LUMENARCH_PACK_CUDA_SHA256", std::string(kAbc).c_str());
  struct Case {
    const char* what;
    std::string ready_txt;
    bool all_files;
    bool complete;
  };
  // The text of ready.txt is compared as it stands, neither trimmed nor changed in case. A single
  // line end after the right digest is enough to make the runtime count as incomplete.
  const std::vector<Case> cases = {
      {"exact digest", std::string(kAbc), true, true},
      {"digest with a line end", std::string(kAbc) + "\n", true, false},
      {"upper-case digest", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true, false},
      {"a library missing", std::string(kAbc), false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path rt = d / "runtime-cuda";
    write_file(rt / "ready.txt", c.ready_txt);
    // Empty files will do, since only their presence counts here. The fifth one, cudart64_12.dll,
    // is written apart so that a case can leave out exactly one library.
    for (auto f : {"llama-server.exe", "ggml-cuda.dll", "cublas64_12.dll", "cublasLt64_12.dll"}) write_file(rt / f, "");
    if (c.all_files) write_file(rt / "cudart64_12.dll", "");
    EXPECT_EQ(cuda_runtime_spec(d.path()), c.complete) << c.what;
  }
  TempDir none;
  EXPECT_FALSE(cuda_runtime_spec(none.path()));
}

TEST(PackDigest, AFileMatchesOnlyItsExactLowerCaseDigest) {
  TempDir d;
  write_file(d / "abc", "abc");
  std::string big(300 * 1024, 'z');  // several read blocks
  write_file(d / "big", big);
  struct Case {
    const char* what;
    fs::path file;
    std::string expected;
    std::string text;
  };
  // The upper-case digest names the very content of the file and is still refused, so pins must be
  // written in lower case. A file that cannot be opened gives an io error, which keeps it apart
  // from a mismatch.
  const std::vector<Case> cases = {
      {"same digest", d / "abc", std::string(kAbc), "<ok>"},
      {"upper case never matches", d / "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       std::string(kDigestMismatch)},
      {"other content", d / "big", std::string(kAbc), std::string(kDigestMismatch)},
      {"no file", d / "none", std::string(kAbc), "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(verify_file_sha256(c.file, c.expected)), c.text) << c.what;
}

TEST(PackPins, ATestRunReplacesPinsAndHostsAndAnUnusableDigestIsRefused) {
  // This host ends in a slash and the release host below does not. Both must join to their paths
  // with exactly one slash.
  ScopedEnv h("LUMENARCH_PACK_MODEL_HOST", "https://127.0.0.1:9/");
  ScopedEnv r("LUMENARCH_PACK_RELEASE_HOST", "https://127.0.0.2:9");
  ScopedEnv m("LUMENARCH_PACK_MODEL_SHA256", std::string(kAbc).c_str());
  ScopedEnv ms("LUMENARCH_PACK_MODEL_SIZE", "3");
  ScopedEnv p("LUMENARCH_PACK_MMPROJ_SHA256", "");
  // Read only after the variables are set, since the pins are put together from the environment at
  // this call.
  const PackPins pins = pack_pins();
  EXPECT_EQ(pins.model.url,
            "https://127.0.0.1:9/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/"
            "Qwen3.5-0.8B-Q4_K_M.gguf");
  EXPECT_EQ(pins.mmproj.url,
            "https://127.0.0.1:9/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/"
            "mmproj-F16.gguf");
  EXPECT_EQ(pins.cuda.url,
            "https://127.0.0.2:9/ggml-org/llama.cpp/releases/download/b10809/llama-b10809-bin-win-cuda-12.4-x64.zip");
  EXPECT_EQ(pins.model.size, 3u);
  // No size was set for this file or for the CUDA libraries, so the built-in values stay although
  // the model's size beside them became 3.
  EXPECT_EQ(pins.mmproj.size, 204'987'232u);
  EXPECT_EQ(pins.cuda_libs.size, 391'443'627u);
  EXPECT_EQ(error_text(require_pin(pins.model)), "<ok>");

  struct Case {
    const char* what;
    std::string sha256;
  };
  // Each entry breaks one rule of a usable digest: present, lower case, 64 characters,
  // hexadecimal. The last has the right length, 63 + 1, and fails by its "g" alone.
  const std::vector<Case> refused = {
      {"empty", ""},
      {"upper case", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"63 characters", std::string(kAbc.substr(1))},
      {"not hex", std::string(63, 'a') + "g"},
  };
  for (const auto& c : refused) {
    // The address is empty and the size is 1, yet the refusal is about the digest and names the
    // file taken from the pin.
    EXPECT_EQ(error_text(require_pin(PinnedFile{"", "mmproj.gguf", c.sha256, 1})),
              "缺少 mmproj.gguf 的固定校验值，已拒绝下载或使用未经校验的文件")
        << c.what;
  }
}

TEST(PackVerify, ModelFilesAreCheckedAgainstTheirPinsAndAMissingPinIsRefused) {
  TempDir d;
  write_file(d / "model.gguf", "abc");
  write_file(d / "mmproj.gguf", "abc");
  ScopedEnv m("LUMENARCH_PACK_MODEL_SHA256", std::string(kAbc).c_str());
  {
    // This pin lives only within the block, so the empty one further down is set on its own and
    // not on top of it.
    ScopedEnv p("LUMENARCH_PACK_MMPROJ_SHA256", std::string(kAbc).c_str());
    // The files hold three bytes and no size is replaced here, so the check rests on the digests
    // and not on the pinned sizes.
    EXPECT_EQ(error_text(verify_model_files(d.path())), "<ok>");
    // "abd" is as long as "abc", so only the digest can tell them apart.
    write_file(d / "mmproj.gguf", "abd");
    EXPECT_EQ(error_text(verify_model_files(d.path())), kDigestMismatch);
  }
  ScopedEnv p("LUMENARCH_PACK_MMPROJ_SHA256", "");
  // The file still holds "abd", which would be a mismatch too. The missing pin is what gets
  // reported, so it is looked at before the content is judged.
  EXPECT_EQ(error_text(verify_model_files(d.path())), "缺少 mmproj.gguf 的固定校验值，已拒绝下载或使用未经校验的文件");
}

TEST(PackHttpError, TheAddressIsRemovedAndTheAdviceAppended) {
  struct Case {
    const char* what;
    std::string message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "Couldn't connect to server", "Couldn't connect to server。请检查网络及系统代理设置后重试"},
      {"address inside", "error sending request for url (https://h.example/a?sig=x): timed out",
       "error sending request for url: timed out。请检查网络及系统代理设置后重试"},
      {"status", "HTTP 404 Not Found for https://127.0.0.1:4/model.gguf",
       "HTTP 404 Not Found for。请检查网络及系统代理设置后重试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_http_error(c.message), c.text) << c.what;
    EXPECT_EQ(format_http_error(c.message).find("://"), std::string::npos) << c.what;
  }
}

TEST(PackFiles, ReadyMarkerAndNoticesHaveTheirFixedForm) {
  // The marker is compared as a whole, so a change to the pack name or the JSON spacing shows up
  // here.
  EXPECT_EQ(ready_json(), R"({"pack":"qwen35-08b-b10809-v1"})");
  const std::string_view n = third_party_notices();
  // The notices are checked at their start, at two places within and at their end, so a text cut
  // short fails at the last check.
  EXPECT_TRUE(n.starts_with("Lumenarch local classification model pack\n"));
  EXPECT_NE(n.find("llama.cpp b10809: MIT\n"), std::string_view::npos);
  EXPECT_NE(n.find("Apache License\n"), std::string_view::npos);
  EXPECT_TRUE(n.ends_with("SOFTWARE.\n"));
}

}  // namespace
}  // namespace lumenarch::core::classification
