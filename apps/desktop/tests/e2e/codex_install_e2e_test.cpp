// The Codex installer through the bridge against a loopback HTTPS registry
// serving generated tarballs, and its npm fallback with the fake npm.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "base/base64.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include <fmt/format.h>
#include "support/http_server.hpp"
#include "support/library_app.hpp"
#include "support/processes.hpp"
#include "support/test_ca.hpp"

namespace lumenarch::e2e {
namespace {

using namespace lumenarch::testing;
namespace fs = std::filesystem;

// Builds npm-style tarballs in memory, serves them from a loopback registry and drives the
// installer through the app's bridge, checking answers, events and files on disk. The fixture
// starts the server and temp folders first, since their addresses go into the app's environment,
// and the app last. A test then sets routes and the npm scenario, sends codex_install, and
// compares payloads as exact JSON text. Request counts and the npm log build up over a test, so
// later steps compare against a running total or an earlier count, while taking events empties
// their queue.
const std::string kFakeNpm = (fs::path(LUMENARCH_FIXTURES_DIR) / "bin" / "npm").string();

// Covers both ordinary package content and the link entries that the refusal test uses to reach
// outside the install folder.
enum class Kind { File, Dir, Symlink, Hardlink };
struct Entry {
  std::string name;
  Kind kind = Kind::File;
  std::string data = {};  // file content, or the link's target
};

// Packs the entries in the given order into a gzipped pax tar held in memory. Names go in as
// written, so a test can pass dot-dot or absolute paths. Order matters to callers: a symlink has
// to come before the file written through it.
std::string tgz(const std::vector<Entry>& entries) {
  // A fixed 1 MiB has to hold the whole compressed archive; libarchive does not grow this buffer.
  std::vector<char> buf(1 << 20);
  // libarchive keeps a pointer to this count and updates it as it writes, so it must outlive the
  // archive handle.
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        // A tar header carries the size ahead of the data, so it must be set before the header is
        // written.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_perm(en, 0777);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case Kind::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        // A hard link is a regular entry that names its target and has no content of its own,
        // hence no size here and no data below.
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
    if (e.kind == Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the gzip stream and the tar trailer into the buffer. The byte count is
  // complete only after this, which is why the string is built last.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Gives the integrity form npm uses: the algorithm name, a dash, then base64 of the raw digest
// rather than of its hex text. SHA-512 fills 64 bytes, so len is 64.
std::string sha512_integrity(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha512(), nullptr);
  return "sha512-" + base::base64::encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// A tool whose every run is appended to `calls`.
std::string tool_script(const fs::path& calls) {
  // The script answers any arguments with the version line and logs them joined by spaces, one
  // line per run, so a run count is a line count. The path sits in single quotes and so must not
  // contain one.
  return "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\necho 'codex-cli 1.2.3'\n";
}

// Holds what the success test tells apart: a file outside vendor that must not be installed, the
// tool itself, and a plain data file. All are packed as 0644, so an executable mode on disk can
// only come from the installer.
std::vector<Entry> good_package(const fs::path& calls) {
  return {{"package/package.json", Kind::File, "{}"},
          {"package/vendor/x86_64-linux/bin/codex", Kind::File, tool_script(calls)},
          {"package/vendor/x86_64-linux/lib/data.txt", Kind::File, "data"}};
}

// Payloads are compared as text, so key order and spacing count. progress("x", 99) gives
// {"line":"x","percent":99,"stage":"install"}, and an absent percent is written as null rather
// than left out.
std::string progress(std::string_view line, std::optional<unsigned> percent) {
  return R"({"line":)" + json::to_json_string(std::string(line)) + R"(,"percent":)" +
         (percent ? std::to_string(*percent) : std::string("null")) + R"(,"stage":"install"})";
}

// Drops other events but keeps arrival order, so a test can compare the whole sequence.
std::vector<std::string> progress_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.name == "codex://setup-progress") out.push_back(e.payload);
  return out;
}

std::size_t count_named(const std::vector<Event>& events, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.name == name;
  return n;
}

// The exact text of the answer's JSON. A failed install is still a successful bridge call whose
// status has ok false, so tests check r.ok and this text separately.
std::string status(bool ok, std::string_view reason) {
  return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"reason":)" +
         json::to_json_string(std::string(reason)) + "}";
}

// The registry: one HTTPS server whose prefixes stand for registries.
struct Registry {
  // Declared before the server, which is constructed from it.
  TestCa ca;
  LoopbackServer server{ca};
  std::string base(const std::string& prefix) const { return server.url("/" + prefix); }

  // Serves version 1.2.3 under `prefix` with `platform` as the platform
  // document and `tarball` at <prefix>/codex.tgz.
  void serve(const std::string& prefix, const std::string& platform, HttpResponse tarball) {
    // Calling serve again for the same prefix is how tests change what the next install receives.
    server.route("GET", "/" + prefix + "/@openai/codex/latest", HttpResponse{.body = R"({"version":"1.2.3"})"});
    server.route("GET", "/" + prefix + "/@openai/codex/1.2.3-linux-x64", HttpResponse{.body = platform});
    server.route("GET", "/" + prefix + "/codex.tgz", std::move(tarball));
  }
  std::string tarball_url(const std::string& prefix) const { return server.url("/" + prefix + "/codex.tgz"); }
  // Without an integrity the key is missing altogether, not null. The last two braces close dist
  // and the outer object.
  std::string platform_doc(const std::string& prefix, const std::optional<std::string>& integrity) const {
    std::string dist = R"({"tarball":)" + json::to_json_string(tarball_url(prefix));
    if (integrity) dist += R"(,"integrity":)" + json::to_json_string(*integrity);
    return R"({"dist":)" + dist + "}}";
  }
  // The digest is taken from bytes even when the response brings its own chunks, so those chunks
  // must join up to exactly bytes or the install fails its check.
  void serve_package(const std::string& prefix, const std::string& bytes, HttpResponse tarball = {}) {
    if (tarball.chunks.empty()) tarball.body = bytes;
    serve(prefix, platform_doc(prefix, sha512_integrity(bytes)), std::move(tarball));
  }
  // Counts over the server's whole life and matches the full path. A test that installs repeatedly
  // must subtract an earlier count.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path() == path;
    return n;
  }
};

// The last piece takes the remainder: 10 bytes split into 2, 2, 2 and 4, so joining the pieces
// always gives back the input.
std::vector<std::string> quarters(const std::string& bytes) {
  const std::size_t q = bytes.size() / 4;
  return {bytes.substr(0, q), bytes.substr(q, q), bytes.substr(2 * q, q), bytes.substr(3 * q)};
}

// Members are destroyed in reverse order, so the app goes away before the temp folder and registry
// it was pointed at.
struct InstallerApp {
  Registry reg;
  TempDir work;
  std::vector<std::string> extra;
  std::unique_ptr<LibraryApp> app;

  // Each prefix on the registry server stands for one registry, in order.
  explicit InstallerApp(const std::vector<std::string>& prefixes, std::vector<std::string> more = {}) {
    std::string registries;
    // An empty prefix list yields an empty registry list, which the npm fallback test uses to skip
    // the standalone download.
    for (const auto& p : prefixes) registries += (registries.empty() ? "" : ",") + reg.server.url("/" + p);
    // The environment is fixed at launch, so all paths are decided here. The scenario file is only
    // named; npm() writes it later, which lets one running app meet several npm behaviours.
    std::vector<std::string> env = {"LUMENARCH_NPM_REGISTRIES=" + registries,
                                    "LUMENARCH_TEST_CA_FILE=" + reg.ca.ca_file().string(),
                                    "LUMENARCH_NPM_BINARY=" + kFakeNpm,
                                    "LUMENARCH_CODEX_BINARY=",
                                    "FAKE_NPM_LOG=" + (work.path() / "npm.log").string(),
                                    "FAKE_NPM_SCENARIO=" + (work.path() / "npm.sh").string(),
                                    "LUMENARCH_TEST_SETUP_WAIT_MS=1500"};
    for (auto& m : more) {
      // The key keeps its '=' so that one name cannot match a longer one that begins the same way.
      // Each extra must contain '=': without it, find gives npos, adding 1 wraps to 0, and the
      // empty key would erase every default.
      const std::string key = m.substr(0, m.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
      env.push_back(std::move(m));
    }
    app = std::make_unique<LibraryApp>(std::move(env));
  }
  fs::path data() const { return app->app_data(); }
  // Three levels above the app data folder; tests open a second connection here.
  fs::path socket() const { return data().parent_path().parent_path().parent_path() / "b.sock"; }
  // Shows the mapping the installer makes: package/vendor/... in the tarball becomes
  // codex-cli/vendor/... under the app data.
  fs::path tool() const { return data() / "codex-cli" / "vendor" / "x86_64-linux" / "bin" / "codex"; }
  fs::path tool_calls() const { return work.path() / "tool-calls"; }
  void npm(const std::string& scenario) const { write_file(work.path() / "npm.sh", scenario + "\n"); }
  // Reads the log afresh on each call, one JSON object per line, so it can be polled while npm
  // runs. A line that does not parse, such as a half-written one, is left out.
  std::vector<json::Value> npm_calls() const {
    std::vector<json::Value> out;
    const fs::path log = work.path() / "npm.log";
    // No log means npm has never run, which tests read as an empty list.
    if (!fs::exists(log)) return out;
    const std::string text = read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      // A last line without a newline still counts.
      if (nl == std::string::npos) nl = text.size();
      if (auto v = json::parse(std::string_view(text).substr(start, nl - start))) out.push_back(std::move(*v));
      start = nl + 1;
    }
    return out;
  }
};

// Uses lstat, so a symlink would report its own mode and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits; a failed call fails the test and returns 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Installs three times over the same folder with different Content-Length headers, so the second
// and third runs also prove that a working copy can be replaced.
TEST(CodexInstallE2E, ProgressLinesInstalledToolAndStaleOld) {
  InstallerApp f({"r"});
  ASSERT_TRUE(f.app->started());
  const std::string bytes = tgz(good_package(f.tool_calls()));
  const auto pieces = quarters(bytes);
  // A crash left an old copy behind: it goes before the swap.
  write_file(f.data() / "codex-cli.old" / "junk", "x");

  struct Run {
    std::string what;
    HttpResponse tarball;
    std::vector<std::string> lines;  // between the first line and the last two
  };
  // The lines of an announced `total` as the pieces arrive one by one.
  auto announced_lines = [&](std::size_t total) {
    std::vector<std::string> lines = {progress("开始下载，约 0 MB", 0)};
    std::size_t got = 0;
    // Starts empty rather than at 0, so a first piece that came to 0 percent would still give a
    // line.
    std::optional<std::size_t> last;
    for (const auto& piece : pieces) {
      got += piece.size();
      // For 1001 bytes the pieces are 250, 250, 250 and 251, giving 24, 49, 74 and 100. The last
      // is dropped, since 100 is kept for the finished install and 99 for the check.
      const std::size_t p = got * 100 / total;
      if (p < 100 && p != last) {
        lines.push_back(progress(fmt::format("下载中 {}%（0/0 MB）", p), static_cast<unsigned>(p)));
        last = p;
      }
    }
    return lines;
  };
  const std::vector<std::string> announced = announced_lines(bytes.size());
  // With half the size announced, 1001 bytes count against 500: 50, then 100, 150 and 200. Only
  // the 50 line is expected, so extra bytes must never show as 100 percent or more.
  const std::vector<std::string> shorter = announced_lines(bytes.size() / 2);
  const std::string half = std::to_string(bytes.size() / 2);
  std::vector<Run> runs;
  // The pause lets each quarter arrive separately. If two were read together, one of the expected
  // percentages would be missing.
  runs.push_back({"announced", {.headers = {{"Content-Length", std::to_string(bytes.size())}}, .chunks = pieces,
                                .chunk_delay = 100ms},
                  announced});
  // Without a Content-Length there is no total, so a single line with null percent stands for the
  // whole download.
  runs.push_back({"unannounced", {.chunks = pieces, .chunk_delay = 20ms}, {progress("开始下载…", std::nullopt)}});
  runs.push_back({"longer than announced",
                  {.headers = {{"Content-Length", half}}, .chunks = pieces, .chunk_delay = 100ms},
                  shorter});
  for (auto& run : runs) {
    f.reg.serve_package("r", bytes, run.tarball);
    auto r = f.app->call("codex_install");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.json, status(true, "")) << run.what;
    // Taking the events empties the queue, so each run is compared with its own lines only.
    auto events = f.app->take_events();
    std::vector<std::string> expected = {progress("正在获取最新版本…", std::nullopt)};
    expected.insert(expected.end(), run.lines.begin(), run.lines.end());
    expected.push_back(progress("下载完成，校验中…", 99));
    expected.push_back(progress("codex 1.2.3 安装完成", 100));
    EXPECT_EQ(progress_of(events), expected) << run.what;
    ASSERT_FALSE(events.empty());
    // The health event must come after all progress and exactly once, so a listener that reacts to
    // it finds the install finished.
    EXPECT_EQ(events.back().name, "codex://health-changed");
    EXPECT_EQ(count_named(events, "codex://health-changed"), 1u);
  }
  // Exactly the vendor folder, every file 0755, the tool proved by --version.
  EXPECT_EQ(mode_of(f.tool()), 0755u);
  EXPECT_EQ(mode_of(f.data() / "codex-cli" / "vendor" / "x86_64-linux" / "lib" / "data.txt"), 0755u);
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(f.data() / "codex-cli")) top.push_back(e.path().filename().string());
  // package/package.json was in the tarball too, so this shows that only vendor is carried over.
  EXPECT_EQ(top, std::vector<std::string>{"vendor"});
  EXPECT_FALSE(fs::exists(f.data() / "codex-cli.old"));
  EXPECT_FALSE(fs::exists(f.data() / "codex-cli.tmp"));
  // The downloaded tarball stays in its own folder after success, unlike the .old and .tmp
  // folders.
  EXPECT_EQ(read_file(f.data() / "codex-cli.download" / "codex.tgz"), bytes);
  // One --version for each of the three installs.
  EXPECT_EQ(read_file(f.tool_calls()), "--version\n--version\n--version\n");
  EXPECT_TRUE(f.npm_calls().empty());
  // The installed tool is the one health now runs.
  auto h = f.app->call("codex_health");
  ASSERT_TRUE(h.ok) << h.error;
  // The reason is now the missing sign-in and not a missing tool, which proves that health found
  // the installed copy. Its own check adds the fourth --version line below.
  EXPECT_EQ(h.json, status(false, "Lumenarch 的 Codex 未登录，请在设置中登录"));
  EXPECT_EQ(read_file(f.tool_calls()), "--version\n--version\n--version\n--version\n");
}

TEST(CodexInstallE2E, MirrorFailsThePublicRegistrySucceeds) {
  InstallerApp f({"mirror", "public"});
  ASSERT_TRUE(f.app->started());
  // Nothing is routed under "mirror", so its version lookup fails and the installer must go on to
  // the second registry.
  f.reg.serve_package("public", tgz(good_package(f.tool_calls())));
  auto r = f.app->call("codex_install");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, status(true, ""));
  auto lines = progress_of(f.app->take_events());
  ASSERT_GE(lines.size(), 2u);
  // Each registry attempt begins with this line, so seeing it twice shows that both were tried, in
  // order.
  EXPECT_EQ(lines[0], progress("正在获取最新版本…", std::nullopt));
  EXPECT_EQ(lines[1], progress("正在获取最新版本…", std::nullopt));
  EXPECT_EQ(f.reg.requests_to("/mirror/@openai/codex/latest"), 1u);
  EXPECT_TRUE(fs::exists(f.tool()));
  EXPECT_TRUE(f.npm_calls().empty());
}

// Starts from a working install, then offers one bad package after another. After each, the
// installed tool must be unchanged and the outside folder untouched.
TEST(CodexInstallE2E, RefusedPackagesLeaveTheInstallIntactAndNothingOutside) {
  TempDir outside;
  InstallerApp f({"r"});
  ASSERT_TRUE(f.app->started());
  const std::string good = tgz(good_package(f.tool_calls()));
  f.reg.serve_package("r", good);
  ASSERT_EQ(f.app->call("codex_install").json, status(true, ""));
  const std::string installed = read_file(f.tool());
  (void)f.app->take_events();
  // npm must fail as well, or the fallback could end the install successfully and hide the
  // refusal.
  f.npm("err 'npm ERR! offline'; exit 1");

  write_file(outside.path() / "secret", "secret");
  // Mode 0600 is a marker. A hard link shares the file's inode, so setting an extracted link to
  // 0755 would change this mode, and the link itself would raise the link count.
  fs::permissions(outside.path() / "secret", fs::perms::owner_read | fs::perms::owner_write);
  const std::string base = f.reg.base("r");
  const std::string tool = "package/vendor/x86_64-linux/bin/codex";
  const std::string script = tool_script(f.tool_calls());
  // io marks errors whose tail is system text, so only their start is compared. fetches_tarball is
  // false where the platform document alone is reason enough to stop before the download.
  struct Case {
    std::string what;
    std::string platform;          // the platform document
    std::string tarball;           // served bytes
    std::string error;             // the attempt's error, or its start for I/O errors
    bool io = false;
    bool fetches_tarball = true;
  };
  auto doc = [&](const std::optional<std::string>& integrity) { return f.reg.platform_doc("r", integrity); };
  // Computes a matching digest for the bad tarball, so the refusal has to come from unpacking and
  // not from the checksum.
  auto with_digest = [&](const std::vector<Entry>& entries) {
    std::string bytes = tgz(entries);
    return std::pair{doc(sha512_integrity(bytes)), bytes};
  };
  std::vector<Case> cases;
  cases.push_back({"wrong digest", doc(sha512_integrity("other")), good, "codex: sha512 校验失败，下载可能不完整，请重试"});
  cases.push_back({"md5", doc("md5-" + base::base64::encode("0123456789abcdef")), good, "codex: integrity 算法不是 sha512"});
  cases.push_back({"no integrity", doc(std::nullopt), good, "codex: 平台包信息缺少 sha512 integrity，已拒绝安装", false, false});
  // Replacing the first five characters turns https into http and leaves the rest of the address
  // alone, with a correct digest, so the scheme is the only thing wrong.
  cases.push_back({"http tarball",
                   R"({"dist":{"tarball":")" + f.reg.tarball_url("r").replace(0, 5, "http") + R"(","integrity":")" +
                       sha512_integrity(good) + R"("}})",
                   good, "codex: 平台包 tarball 地址不是 https，已拒绝下载", false, false});
  {
    auto [d, b] = with_digest({{tool, Kind::File, script}, {"package/../../escape.txt", Kind::File, "x"}});
    cases.push_back({"dot-dot", d, b, "io: ", true});
  }
  {
    auto [d, b] = with_digest({{tool, Kind::File, script}, {(outside.path() / "abs.txt").string(), Kind::File, "x"}});
    cases.push_back({"absolute", d, b, "io: ", true});
  }
  {
    // The link is a valid entry by itself; the file after it would land in the outside folder if
    // the unpacker followed the link.
    auto [d, b] = with_digest({{tool, Kind::File, script},
                               {"package/vendor/out", Kind::Symlink, outside.path().string()},
                               {"package/vendor/out/pwned", Kind::File, "x"}});
    cases.push_back({"through a link", d, b, "io: ", true});
  }
  {
    auto [d, b] = with_digest({{tool, Kind::File, script},
                               {"package/vendor/x86_64-linux/bin/h", Kind::Hardlink, (outside.path() / "secret").string()}});
    cases.push_back({"hard link out", d, b, "io: ", true});
  }
  {
    auto [d, b] = with_digest({{"package/other/bin/codex", Kind::File, script}});
    cases.push_back({"no vendor", d, b, "codex: tarball 结构异常（缺 package/vendor）"});
  }
  for (const Case& c : cases) {
    // The first good install already fetched this path, so only the difference counts for this
    // case.
    const std::size_t before = f.reg.requests_to("/r/codex.tgz");
    f.reg.serve("r", c.platform, HttpResponse{.body = c.tarball});
    auto r = f.app->call("codex_install");
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.json, status(false, "npm 安装失败（退出 exit status: 1）| npm ERR! offline")) << c.what;
    auto lines = progress_of(f.app->take_events());
    // The standalone error reaches the user inside the fallback line, with the registry's address
    // in front. Two closing brackets follow: one for the download error and one for the line.
    const std::string fallback_start = "独立版下载失败，回退 npm 安装…（codex: 独立版下载安装失败（" + base + ": " + c.error;
    bool seen = false;
    for (const auto& l : lines) {
      auto v = json::parse(l);
      const std::string& line = v->find("line")->as_string();
      if (line.starts_with("独立版下载失败")) {
        seen = true;
        if (c.io) {
          EXPECT_TRUE(line.starts_with(fallback_start)) << c.what << ": " << line;
        } else {
          EXPECT_EQ(line, fallback_start + "））") << c.what;
        }
      }
    }
    EXPECT_TRUE(seen) << c.what;
    EXPECT_EQ(f.reg.requests_to("/r/codex.tgz") - before, c.fetches_tarball ? 1u : 0u) << c.what;
    EXPECT_EQ(read_file(f.tool()), installed) << c.what;
    EXPECT_EQ(mode_of(f.tool()), 0755u);
    // From a folder directly under the app data, package/../../escape.txt resolves to this path.
    EXPECT_FALSE(fs::exists(f.data() / "escape.txt")) << c.what;
    EXPECT_FALSE(fs::exists(outside.path() / "abs.txt")) << c.what;
    EXPECT_FALSE(fs::exists(outside.path() / "pwned")) << c.what;
    EXPECT_EQ(mode_of(outside.path() / "secret"), 0600u) << c.what;
    EXPECT_EQ(fs::hard_link_count(outside.path() / "secret"), 1u) << c.what;
  }
  // One npm run for each refused package and none for the first, successful install.
  EXPECT_EQ(f.npm_calls().size(), cases.size());
}

// The target serves a good tarball with the right digest, so following the redirect would have
// installed it. The empty request list proves the client stopped before contacting it.
TEST(CodexInstallE2E, RedirectToPlainHttpIsRefused) {
  LoopbackServer plain;
  InstallerApp f({"r"});
  ASSERT_TRUE(f.app->started());
  const std::string good = tgz(good_package(f.tool_calls()));
  plain.route("GET", "/codex.tgz", HttpResponse{.body = good});
  f.reg.serve("r", f.reg.platform_doc("r", sha512_integrity(good)),
              HttpResponse{.status = 302, .headers = {{"Location", plain.url("/codex.tgz")}}});
  f.npm("exit 1");
  auto r = f.app->call("codex_install");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(plain.requests().empty());
  bool seen = false;
  for (const auto& l : progress_of(f.app->take_events()))
    seen |= l.find("独立版下载失败，回退 npm 安装…（codex: 独立版下载安装失败（" + f.reg.base("r") + ": codex: 下载失败: ") !=
            std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(f.tool()));
}

// The first half cancels by command, the second by starting another install. In both, a cancel
// must end the whole job and not count as a failed registry that leads on to the next one or to
// npm.
TEST(CodexInstallE2E, CancelDuringTheDownloadAndASecondInstallCancelsTheFirst) {
  InstallerApp f({"mirror", "public"});
  ASSERT_TRUE(f.app->started());
  const std::string good = tgz(good_package(f.tool_calls()));
  const auto pieces = quarters(good);
  // Ten seconds between pieces keep the download open long enough for the cancel to arrive in the
  // middle of it.
  f.reg.serve_package("mirror", good, HttpResponse{.chunks = pieces, .chunk_delay = 10s});
  f.reg.serve_package("public", good);
  // The long install needs its own connection and thread, leaving the app's own client free to
  // send the cancel.
  BridgeClient second(f.socket());
  ASSERT_TRUE(second.connected());

  auto first = std::async(std::launch::async, [&] { return second.request("codex_install"); });
  // The second progress line is the start of the download, so waiting for two makes sure the
  // cancel hits the transfer and not the version lookup.
  ASSERT_TRUE(f.app->wait_events("codex://setup-progress", 2));
  auto cancel = f.app->call("cancel_codex_setup");
  ASSERT_TRUE(cancel.ok) << cancel.error;
  auto cancelled = first.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "codex: 已取消");
  auto events = f.app->take_events();
  EXPECT_EQ(count_named(events, "codex://health-changed"), 0u);
  EXPECT_EQ(progress_of(events),
            (std::vector<std::string>{progress("正在获取最新版本…", std::nullopt), progress("开始下载…", std::nullopt)}));
  EXPECT_EQ(f.reg.requests_to("/public/@openai/codex/latest"), 0u);
  EXPECT_TRUE(f.npm_calls().empty());
  EXPECT_FALSE(fs::exists(f.tool()));

  // A second install cancels the first; the first's end empties the slot,
  // so the second ends as cancelled at its own download.
  auto again = std::async(std::launch::async, [&] { return second.request("codex_install"); });
  // The earlier events were taken, so this again waits for two new ones from the restarted
  // install.
  ASSERT_TRUE(f.app->wait_events("codex://setup-progress", 2));
  auto later = f.app->call("codex_install");
  auto earlier = again.get();
  EXPECT_EQ(earlier.error, "codex: 已取消");
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(later.error, "codex: 已取消");
  EXPECT_EQ(f.reg.requests_to("/public/@openai/codex/latest"), 0u);
  EXPECT_TRUE(f.npm_calls().empty());
  EXPECT_EQ(count_named(f.app->take_events(), "codex://health-changed"), 0u);
}

TEST(CodexInstallE2E, NpmFallback) {
  TempDir fake_home_tools;
  // With no registries the standalone attempt fails at once. The four variables are set for the
  // app so that their absence in npm's environment proves they were removed.
  InstallerApp f({}, {"OPENAI_API_KEY=sk", "CODEX_API_KEY=ck", "OPENAI_BASE_URL=http://x", "CODEX_AUTH_JSON={}"});
  ASSERT_TRUE(f.app->started());
  const std::string fallback = progress("独立版下载失败，回退 npm 安装…（codex: 独立版下载安装失败（没有可用的下载源））", std::nullopt);

  // Lines as events (each stream in its order), then no tool afterwards.
  f.npm("out one; err two; printf 'three\r\n'; printf 'last'");
  auto r = f.app->call("codex_install");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.json, status(false, "npm 安装已完成但未找到 codex，请重启应用使其进入 PATH"));
  // Readers may still be emitting when the answer comes.
  ASSERT_TRUE(f.app->wait_events("codex://setup-progress", 5, 5s));
  auto lines = progress_of(f.app->take_events());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], fallback);
  std::vector<std::string> out_lines, err_lines;
  // Output and error output are read independently, so "two" may fall anywhere among the others.
  // Splitting them checks the order within each stream only.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string line = json::parse(lines[i])->find("line")->as_string();
    (line == "two" ? err_lines : out_lines).push_back(line);
    EXPECT_EQ(lines[i], progress(line, std::nullopt));
  }
  // The carriage return of "three" is gone, and "last" arrives although it had no newline.
  EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "three", "last"}));
  EXPECT_EQ(err_lines, std::vector<std::string>{"two"});
  auto calls = f.npm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::to_string(*calls[0].find("argv")), R"(["install","-g","@openai/codex"])");
  const json::Value& env = *calls[0].find("env");
  // The folder of the npm binary comes first, then the usual install folders.
  EXPECT_TRUE(env.find("PATH")->as_string().starts_with(
      (fs::path(LUMENARCH_FIXTURES_DIR) / "bin").string() + ":/opt/homebrew/bin:/usr/local/bin:"));
  for (const char* key : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_AUTH_JSON"})
    EXPECT_TRUE(env.find(key)->is_null()) << key;

  // A failure quotes 500 characters of the trimmed output.
  f.npm("printf '  %0600d\n' 0; err E; exit 1");
  r = f.app->call("codex_install");
  // Two leading blanks are trimmed and 600 zeros are cut to 500, so the E from error output falls
  // beyond the cut.
  EXPECT_EQ(r.json, status(false, "npm 安装失败（退出 exit status: 1）| " + std::string(500, '0')));

  // A hanging npm: time-out (shortened), and cancel; gone either way.
  f.npm("hang 30");
  r = f.app->call("codex_install");
  // The message names the normal limit even though the fixture shortens the wait to 1500 ms.
  EXPECT_EQ(r.json, status(false, "npm 安装超时（180s），请重试或检查网络"));
  calls = f.npm_calls();
  const auto pid = static_cast<pid_t>(calls.back().find("pid")->as_unsigned());
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(pid); }));
  BridgeClient second(f.socket());
  auto running = std::async(std::launch::async, [&] { return second.request("codex_install"); });
  // The log holds the line test, the failure and the timed-out run, so a fourth entry means the
  // new npm is running and can be cancelled.
  ASSERT_TRUE(eventually([&] { return f.npm_calls().size() == 4; }));
  ASSERT_TRUE(f.app->call("cancel_codex_setup").ok);
  auto cancelled = running.get();
  EXPECT_EQ(cancelled.error, "codex: 已取消");
  const auto hung = static_cast<pid_t>(f.npm_calls().back().find("pid")->as_unsigned());
  // Two seconds is far below the 30 that npm would hang, so its end must come from the cancel.
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(hung); }, 2s));
  (void)f.app->take_events();

  // npm puts the tool where discovery looks: installed.
  f.npm("place \"$HOME/.local/bin\"");
  r = f.app->call("codex_install");
  EXPECT_EQ(r.json, status(true, ""));
  // An install through npm announces the health change just as the standalone one does.
  EXPECT_EQ(count_named(f.app->take_events(), "codex://health-changed"), 1u);
}

TEST(CodexInstallE2E, WithoutNpmTheStandaloneErrorIsTheAnswer) {
  // Only where no real npm sits in a folder the search always looks in.
  for (const char* dir : {"/opt/homebrew/bin/npm", "/usr/local/bin/npm"})
    if (fs::exists(dir)) GTEST_SKIP() << "a real npm is installed at " << dir;
  // These replace the fixture's fake npm and the search path, so the lookup finds no npm at all.
  InstallerApp f({"r"}, {"LUMENARCH_NPM_BINARY= ", "PATH=/nonexistent"});
  ASSERT_TRUE(f.app->started());
  auto r = f.app->call("codex_install");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string base = f.reg.base("r");
  // Nothing is routed, so the lookup gets a 404. With no npm to fall back to, this error becomes
  // the status reason itself.
  EXPECT_EQ(r.json, status(false, "独立版下载安装失败（" + base + ": codex: 获取版本信息失败: HTTP status client error (404 Not Found) for url (" +
                                      base + "/@openai/codex/latest)）"));
  // No fallback line either: it appears only when there is an npm to run.
  EXPECT_EQ(progress_of(f.app->take_events()), std::vector<std::string>{progress("正在获取最新版本…", std::nullopt)});
  EXPECT_TRUE(f.npm_calls().empty());
}

}  // namespace
}  // namespace lumenarch::e2e
