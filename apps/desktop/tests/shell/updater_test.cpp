// The updater against a loopback HTTPS update service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud/run_task.hpp"
#include "json/write.hpp"
#include "shell/update_signature.hpp"
#include "shell/updater.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "shell/update_signer.hpp"

namespace lumenarch::shell {
namespace {

using lumenarch::cloud::testing::run;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestCa;
using lumenarch::testing::UpdateSigner;
namespace fs = std::filesystem;

constexpr std::string_view kPackage = "#!/bin/sh\necho new build\n";

// The JSON is joined from raw text with nothing escaped, so the arguments must hold no quote or
// backslash. Versions, loopback URLs and Base64 signatures meet that.
std::string release(std::string version, std::string url, std::string signature) {
  return R"({"version":")" + version + R"(","notes":"修复","pub_date":"2026-12-01T00:00:00Z","url":")" + url +
         R"(","signature":")" + signature + R"("})";
}

// Gives each test its own certificate authority, HTTPS server, program file and data folder. The
// members are built in the order of their declaration, and that order matters: trust_ and server_
// take ca_, and data_ is a path under dir_.
class UpdaterTest : public ::testing::Test {
 protected:
  // The variable naming the test CA is set before updater() creates an HTTP client, and trust_
  // keeps it set for the whole test.
  UpdaterTest() : trust_("LUMENARCH_TEST_CA_FILE", ca_.ca_file().c_str()), server_(ca_), runtime_(2, 2) {
    exe_ = dir_ / "bin" / "lumenarch-desktop";
    testing::write_file(exe_, "old build");
    ::chmod(exe_.c_str(), 0755);
  }

  // Each updater believes it runs version 26.10.1501 and accepts only signer_'s key. A test can
  // pass another program path or a smaller download bound.
  std::unique_ptr<Updater> updater(std::vector<std::string> endpoints, std::optional<fs::path> exe = {},
                                   std::uint64_t max_bytes = kDefaultMaxUpdateBytes) {
    auto http = net::HttpClient::create();
    EXPECT_TRUE(http);
    return std::make_unique<Updater>(UpdaterSettings{std::move(endpoints), signer_.public_key()},
                                     *base::SemVer::parse("26.10.1501"), exe.value_or(exe_), std::move(*http),
                                     UpdateDownloads{data_, max_bytes});
  }

  // The package files in the app data folder.
  std::vector<fs::path> packages() const {
    // The error code form makes a data folder that does not exist yet give an empty list instead
    // of an exception.
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_, ec))
      if (e.path().filename().string().starts_with("update-package-")) out.push_back(e.path());
    return out;
  }

  // Two layers come back: a failed Result means the check itself failed, while a good Result with
  // an empty optional means there is no update.
  Result<std::optional<UpdateOffer>> check(Updater& u) { return run(runtime_, u.check()); }

  // A release of `version` whose package route answers kPackage, signed by `signer`.
  std::string serve_release(std::string version, const UpdateSigner& signer) {
    server_.route("GET", "/pkg", {.status = 200, .body = std::string(kPackage)});
    std::string body = release(version, server_.url("/pkg"), signer.sign(kPackage));
    // The route is fixed to linux-x86_64 while the returned template is filled in by the updater,
    // so the two meet only on an x86_64 build. Tests that use it skip on others.
    server_.route("GET", "/update/linux-x86_64", {.status = 200, .body = body});
    return server_.url("/update/{{target}}-{{arch}}");
  }

  TestCa ca_;
  ScopedEnv trust_;
  LoopbackServer server_;
  TempDir dir_;
  fs::path exe_;
  fs::path data_ = dir_ / "app-data";
  UpdateSigner signer_{1};
  Runtime runtime_;
};

// %7B%7B and %7D%7D are the percent-encoded double braces. The second address mixes encoded
// placeholders in the path with a plain one in the query, so both forms must be replaced in one
// pass over the same address.
TEST_F(UpdaterTest, EndpointPlaceholdersPlainAndEncoded) {
  EXPECT_EQ(Updater::endpoint_url("https://u.example/api/desktop-update/{{target}}-{{arch}}"),
            "https://u.example/api/desktop-update/linux-" + std::string(update_arch()));
  EXPECT_EQ(Updater::endpoint_url("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D?t={{target}}"),
            "https://u.example/linux/" + std::string(update_arch()) + "?t=linux");
}

TEST_F(UpdaterTest, CheckFailuresAndNoUpdate) {
  if (update_arch() != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  server_.route("GET", "/none/linux-x86_64", {.status = 204});
  server_.route("GET", "/down/linux-x86_64", {.status = 503, .body = "busy"});
  server_.route("GET", "/junk/linux-x86_64", {.status = 200, .body = "<html>"});
  // Sends 64 KiB of spaces again and again. Spaces are legal before a JSON value, so no parser
  // would object to them; the check has to give up on the answer by itself.
  server_.route("GET", "/endless/linux-x86_64", {.next_chunk = [](std::size_t) { return std::string(65536, ' '); }});
  server_.route("GET", "/nourl/linux-x86_64", {.status = 200, .body = R"({"version":"27.0.0","signature":"c2ln"})"});
  server_.route("GET", "/nosig/linux-x86_64", {.status = 200, .body = R"({"version":"27.0.0","url":"https://x/p"})"});
  // 26.10.1500 is one step below the running 26.10.1501 and the next route serves the equal
  // version; neither may be offered.
  server_.route("GET", "/older/linux-x86_64", {.status = 200, .body = release("26.10.1500", "https://x/p", "c2ln")});
  server_.route("GET", "/same/linux-x86_64", {.status = 200, .body = release("26.10.1501", "https://x/p", "c2ln")});
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* error;  // none: answers no update
  };
  const std::string base = server_.url("/");
  // The plain http address is refused for its scheme, so nothing needs to listen on that port. In
  // the last case the first endpoint answers 503 and the second 204: the later answer counts and
  // the earlier failure is not reported.
  const Case cases[] = {
      {"no endpoint", {}, "Updater does not have any endpoints set."},
      {"http", {"http://127.0.0.1:1/{{target}}"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"204", {base + "none/{{target}}-{{arch}}"}, nullptr},
      {"encoded placeholders", {base + "none/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D"}, nullptr},
      {"an older version", {base + "older/{{target}}-{{arch}}"}, nullptr},
      {"the same version", {base + "same/{{target}}-{{arch}}"}, nullptr},
      {"a failing status", {base + "down/{{target}}-{{arch}}"}, "Could not fetch a valid release JSON from the remote"},
      {"not JSON", {base + "junk/{{target}}-{{arch}}"}, "Could not fetch a valid release JSON from the remote"},
      {"an answer without end", {base + "endless/{{target}}-{{arch}}"},
       "Could not fetch a valid release JSON from the remote"},
      {"missing url", {base + "nourl/{{target}}-{{arch}}"}, "the `url` field was not set on the updater response"},
      {"missing signature", {base + "nosig/{{target}}-{{arch}}"},
       "the `signature` field was not set on the updater response"},
      {"a failing endpoint, then one with no update", {base + "down/{{target}}-{{arch}}", base + "none/{{target}}-{{arch}}"},
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh updater for each case keeps one case's outcome from reaching the next.
    auto u = updater(k.endpoints);
    auto r = check(*u);
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), k.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_FALSE(*r);
    }
  }
}

// Walks the whole path in its required order: check gives an offer with a rid, download fetches
// and verifies the package for that rid, and install puts it in place of the program.
TEST_F(UpdaterTest, ANewerReleaseIsOfferedThenInstalledWhenItsSignatureHolds) {
  if (update_arch() != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  auto u = updater({serve_release("26.11.0", signer_)});
  auto r = check(*u);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(*r);
  // The offer's date comes from pub_date and its body from notes. rawJson starts with notes
  // although the service sent version first, so the order of its keys is not that of the reply.
  std::string offer = json::to_json_string(**r);
  EXPECT_TRUE(offer.starts_with(R"({"rid":1,"currentVersion":"26.10.1501","version":"26.11.0",)"
                                R"("date":"2026-12-01T00:00:00Z","body":"修复","rawJson":{"notes":"修复",)"))
      << offer;
  EXPECT_EQ(server_.requests().front().header("accept"), "application/json");

  // An offer alone is not enough: install before a download must fail and leave the old program
  // untouched.
  Status installed_early = u->install((*r)->rid);
  ASSERT_FALSE(installed_early);
  EXPECT_EQ(testing::read_file(exe_), "old build");

  // Left by a run that ended during its download.
  testing::write_file(data_ / "update-package-Ab12Cd", "half a package");
  // The download must also clear the stale package written just above. If it stayed, the list
  // below would hold two files instead of one.
  ASSERT_TRUE(run(runtime_, u->download(runtime_, (*r)->rid)));
  // The verified package waits in the app data folder, private.
  const auto waiting = packages();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(testing::read_file(waiting[0]), kPackage);
  struct stat pst{};
  ASSERT_EQ(::stat(waiting[0].c_str(), &pst), 0);
  EXPECT_EQ(pst.st_mode & 0777, 0600u);
  ASSERT_TRUE(u->install((*r)->rid));
  EXPECT_EQ(testing::read_file(exe_), kPackage);
  EXPECT_TRUE(packages().empty());
  struct stat st{};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The package waited with mode 0600, but the installed program must be executable again, with
  // the 0755 the fixture gave the old one.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Here the release has no url or signature at its top level; they sit under a key for each
// platform. The updater must pick linux-x86_64 and pass over the darwin entry, whose address and
// signature would not work. The package is signed without prehashing, so this test also covers the
// "Ed" form of signature.
TEST_F(UpdaterTest, APlatformsMapNamesThisBuildsPackage) {
  if (update_arch() != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  server_.route("GET", "/pkg", {.status = 200, .body = std::string(kPackage)});
  std::string body = R"({"version":"27.0.0","platforms":{"darwin-x86_64":{"url":"https://x/mac","signature":"eA=="},)"
                     R"("linux-x86_64":{"url":")" + server_.url("/pkg") + R"(","signature":")" +
                     signer_.sign(kPackage, false) + R"("}}})";
  server_.route("GET", "/u/linux-x86_64", {.status = 200, .body = body});
  auto u = updater({server_.url("/u/{{target}}-{{arch}}")});
  auto r = check(*u);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(run(runtime_, u->download(runtime_, (*r)->rid)));
  ASSERT_TRUE(u->install((*r)->rid));
  EXPECT_EQ(testing::read_file(exe_), kPackage);
}

TEST_F(UpdaterTest, ABadSignatureOrAnotherKeyInstallsNothing) {
  if (update_arch() != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  // Seed 9 gives an id that differs from the fixture's seed 1, and the key differs as well.
  UpdateSigner stranger(9);
  struct Case {
    const char* name;
    std::string signature;
  };
  std::string tampered_comment = signer_.sign(kPackage);
  {
    // The same signature with its trusted comment changed.
    std::string text = *base::base64::decode(tampered_comment);
    // The first "file:" in the text is the one in the trusted comment, since Base64 holds no
    // colon. The replacement has the same length and both signature lines stay as they were, so
    // only the second signature can reveal the change.
    text.replace(text.find("file:"), 5, "fila:");
    tampered_comment = base::base64::encode(text);
  }
  const Case cases[] = {
      {"another key", stranger.sign(kPackage)},
      {"another package", signer_.sign("#!/bin/sh\necho other\n")},
      {"a changed trusted comment", tampered_comment},
      {"not a signature", base::base64::encode("garbage")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server_.route("GET", "/pkg", {.status = 200, .body = std::string(kPackage)});
    server_.route("GET", "/update/linux-x86_64",
                  {.status = 200, .body = release("26.11.0", server_.url("/pkg"), k.signature)});
    auto u = updater({server_.url("/update/{{target}}-{{arch}}")});
    auto r = check(*u);
    // The check succeeds in each case, because the signature is judged against the package only
    // once that has been downloaded.
    ASSERT_TRUE(r && *r);
    Status got = run(runtime_, u->download(runtime_, (*r)->rid));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with("the update package's signature is not valid: "))
        << got.error().display();
    // A download that failed verification leaves nothing to install: the same rid is refused, the
    // program is unchanged and no package file remains.
    EXPECT_FALSE(u->install((*r)->rid));
    EXPECT_EQ(testing::read_file(exe_), "old build");
    EXPECT_TRUE(packages().empty());
  }
}

TEST_F(UpdaterTest, APackageWithoutEndIsRefusedAtTheBoundInBoundedMemory) {
  if (update_arch() != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  // Larger than the memory allowed to grow: a download held in memory fails.
  constexpr std::uint64_t kBound = 128ull << 20;
  // Each chunk is 256 KiB, so 512 of them fill the 128 MiB bound and the next one passes it. The
  // route never ends by itself, so only the bound stops the download.
  server_.route("GET", "/pkg", {.next_chunk = [](std::size_t) { return std::string(256 * 1024, 'p'); }});
  server_.route("GET", "/update/linux-x86_64",
                {.status = 200, .body = release("26.11.0", server_.url("/pkg"), signer_.sign(kPackage))});
  auto u = updater({server_.url("/update/{{target}}-{{arch}}")}, {}, kBound);
  auto r = check(*u);
  ASSERT_TRUE(r && *r);
  // Measured from here, after the updater and the offer exist, so that the growth is that of the
  // download.
  testing::PeakMemory memory;
  Status got = run(runtime_, u->download(runtime_, (*r)->rid));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Download request failed: the reply's body is larger than 134217728 bytes");
  const std::uint64_t growth = memory.growth();
  RecordProperty("peak_memory_growth_bytes", std::to_string(growth));
  // The limit of 64 MiB is half the bound. A download collected in memory would grow by about 128
  // MiB before it was refused.
  EXPECT_LT(growth, 64u << 20);
  EXPECT_TRUE(packages().empty());
  EXPECT_FALSE(u->install((*r)->rid));
  EXPECT_EQ(testing::read_file(exe_), "old build");
}

TEST_F(UpdaterTest, AnUnwritableFolderFailsTheMoveAndKeepsTheOldProgram) {
  if (update_arch() != "x86_64") GTEST_SKIP() << "routes name the x86_64 build";
  // /proc takes no new file even from root; a folder without write
  // permission does the same for anyone else.
  const bool root = ::geteuid() == 0;
  // Root ignores folder permissions, so for root the program path itself points into /proc. For
  // other users it stays exe_, and its folder is locked further down.
  fs::path target = root ? fs::path("/proc/lumenarch-desktop") : exe_;
  auto u = updater({serve_release("26.11.0", signer_)}, target);
  auto r = check(*u);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(run(runtime_, u->download(runtime_, (*r)->rid)));
  // The folder is locked only after the download has succeeded, so the failure can come from the
  // move alone. Write permission returns before the assertions, because a failing ASSERT leaves
  // the test at once and the temporary folder could then not be emptied.
  if (!root) ::chmod(exe_.parent_path().c_str(), 0555);
  Status st = u->install((*r)->rid);
  if (!root) ::chmod(exe_.parent_path().c_str(), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "Failed to move the new app into place");
  EXPECT_EQ(testing::read_file(exe_), "old build");
}

TEST(UpdateSignature, AKeyFileThatIsNotOneIsRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases fail at successive depths: the outer Base64, the two-line text inside it, and the
  // key record, which is 5 bytes here instead of 42.
  const Case cases[] = {
      {"not Base64", "%%%"},
      {"no comment line", base::base64::encode("RWQ=\n")},
      {"a short key", base::base64::encode("untrusted comment: k\n" + base::base64::encode("Ed123") + "\n")},
  };
  for (const Case& k : cases) EXPECT_FALSE(update_signature::decode_public_key(k.text)) << k.name;
  // A real key file must pass, or a decoder that refuses everything would satisfy the cases above.
  EXPECT_TRUE(update_signature::decode_public_key(testing::UpdateSigner(3).public_key()));
}

}  // namespace
}  // namespace lumenarch::shell
