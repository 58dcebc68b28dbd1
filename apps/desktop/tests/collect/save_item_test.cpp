// Saving one image for the extension: the download with its checks and
// limits, the file it becomes and the asset's source fields.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "collect/download.hpp"
#include "collect/save_item.hpp"
#include "core/projects/active_project.hpp"
#include "json/write.hpp"
#include "shell/asio_runtime.hpp"
#include "support/http_server.hpp"
#include "support/images.hpp"
#include "support/test_app.hpp"
#include "support/test_library.hpp"
#include "support/test_support.hpp"

namespace lumenarch::collect::ws_server {
namespace {

namespace asio = boost::asio;
using lumenarch::testing::HttpResponse;
using lumenarch::testing::LoopbackServer;
using lumenarch::testing::ScopedEnv;
using lumenarch::testing::TempDir;
using lumenarch::testing::TestApp;
using lumenarch::testing::TestLibrary;

// The test's names for the loopback server; nothing else resolves.
Resolver test_resolver() {
  // Stands in for the system's lookup and may answer with the loopback address, which
  // system_resolver refuses in the last test of the file. The host is taken by value, so the
  // coroutine owns it across suspensions, and the lambda captures nothing that could go away
  // before the coroutine ends.
  return [](std::string host) -> asio::awaitable<std::expected<std::string, std::string>> {
    if (host == "img.test" || host == "cdn.test") co_return std::string("127.0.0.1");
    co_return std::unexpected("unknown test host " + host);
  };
}

// The seed selects the picture: equal seeds give the same bytes and so the same asset, while
// different seeds are used where two assets are needed.
std::string png_bytes(int seed = 1) { return lumenarch::testing::images::png(lumenarch::testing::images::photo(8, 8, seed)); }

class SaveItem : public ::testing::Test {
 protected:
  SaveItem() : tmp_env_("TMPDIR", tmp_.path().c_str()) {
    auto client = make_download_client(test_resolver());
    // gtest's ASSERT macros can't be used in a constructor, so a setup failure is thrown and ends
    // the test that way.
    if (!client) throw std::runtime_error(client.error().display());
    state_.app = &app_;
    state_.paths = std::make_shared<core::library::LibraryPaths>(lib_.paths());
    state_.db = lib_.handle();
    state_.client = std::make_shared<DownloadClient>(std::move(*client));
  }

  // "http://img.test:<port><path>"
  std::string url(const std::string& path) const { return "http://img.test:" + std::to_string(server_.port()) + path; }

  // Runs save_item as a task on the app's runtime and blocks the test's thread until the result
  // arrives. The promise is shared with the task, so it still exists if the task finishes after
  // the wait below has given up.
  Result<records::AssetRecord> save(std::string u, std::optional<std::string> source = std::nullopt,
                                    std::optional<std::string> project = std::nullopt) {
    auto out = std::make_shared<std::promise<Result<records::AssetRecord>>>();
    auto f = out->get_future();
    // Everything the task needs is passed as a parameter and not captured: parameters live in the
    // coroutine's frame, while captures would vanish with the temporary lambda. The state is the
    // exception, as st only refers to the fixture's state_.
    shell::spawn_task(app_.runtime(),
                      [](const CollectorState& st, std::string u, std::optional<std::string> s,
                         std::optional<std::string> p, decltype(out) o) -> asio::awaitable<void> {
                        o->set_value(co_await save_item(st, std::move(u), std::move(s), std::move(p)));
                      }(state_, std::move(u), std::move(source), std::move(project), out));
    // Turns a hang into a failed test; f.get() alone would block without end.
    if (f.wait_for(std::chrono::seconds(40)) != std::future_status::ready) throw std::runtime_error("save hung");
    return f.get();
  }

  // A success is given as "saved" and the id, which equals none of the expected errors, so a wrong
  // success is readable in the failure message.
  std::string error_of(Result<records::AssetRecord> r) {
    if (r) return "saved " + r->id;
    return r.error().display();
  }

  std::size_t temp_leftovers() const {
    std::size_t n = 0;
    // Looks at the top level only and counts just the files with the "lumenarch-" prefix; anything
    // else in the directory is ignored.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
      if (e.is_regular_file() && e.path().filename().string().starts_with("lumenarch-")) ++n;
    return n;
  }

  // The directory and the TMPDIR override are declared first and so exist before the app, the
  // library and the server are built. Temporary files then land in a directory of this test's own,
  // which is what makes temp_leftovers meaningful.
  TempDir tmp_;
  ScopedEnv tmp_env_;
  TestApp app_;
  TestLibrary lib_;
  LoopbackServer server_;
  CollectorState state_;
};

TEST_F(SaveItem, UnsafeAddressesNeverReachTheServer) {
  const std::string port = std::to_string(server_.port());
  // The image is really there, so an address that slipped through would be saved and not fail by
  // chance.
  server_.route("GET", "/a.png", HttpResponse{.status = 200, .body = png_bytes()});
  for (const std::string& u : std::vector<std::string>{"http://127.0.0.1:" + port + "/a.png", "http://localhost:" + port + "/a.png",
                              "http://localhost.:" + port + "/a.png", "http://0x7f.1:" + port + "/a.png",
                              "http://2130706433:" + port + "/a.png", "http://[::1]:" + port + "/a.png",
                              std::string("ftp://img.test/a.png"), std::string("not a url")}) {
    EXPECT_EQ(error_of(save(u)), "media: unsafe or invalid download url") << u;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SaveItem, SavesWithHeadersAndSourceFields) {
  server_.route("GET", "/a.png", HttpResponse{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = png_bytes()});
  auto a = save(url("/a.png"), "https://page.test/p?x=1");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->ext, "png");  // the bytes decide, not the content type
  EXPECT_EQ(a->source, "extension");
  EXPECT_EQ(a->source_url, "https://page.test/p?x=1");
  EXPECT_FALSE(a->origin_path.has_value());
  // Reads the row itself, since the returned record doesn't prove what was stored. ifnull is
  // needed because joining a NULL with || would make the whole result NULL.
  EXPECT_EQ(lib_.scalar("SELECT source || ' ' || source_url || ' ' || ifnull(origin_path, '-') FROM assets"),
            "extension https://page.test/p?x=1 -");
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Referer"), "https://page.test/p?x=1");
  EXPECT_EQ(req.header("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  // The length and the ending together pin the header without spelling it out; a change to its
  // text will usually show up here.
  EXPECT_EQ(req.header("User-Agent")->size(), 121u);
  EXPECT_TRUE(req.header("User-Agent")->ends_with(" Lumenarch/0.1"));
  EXPECT_EQ(temp_leftovers(), 0u);
}

TEST_F(SaveItem, NonHttpSourceIsNeitherSentNorRecorded) {
  server_.route("GET", "/a.png", HttpResponse{.status = 200, .body = png_bytes()});
  auto a = save(url("/a.png"), "chrome-extension://abc/popup.html");
  ASSERT_TRUE(a) << a.error().display();
  // With no usable page address, the record falls back to the address of the image itself.
  EXPECT_EQ(a->source_url, url("/a.png"));
  EXPECT_FALSE(server_.requests().at(0).header("Referer").has_value());
}

TEST_F(SaveItem, SameImageTwiceIsOneAssetWithTheLaterSource) {
  server_.route("GET", "/a.png", HttpResponse{.status = 200, .body = png_bytes()});
  auto first = save(url("/a.png"), "https://one.test/");
  auto second = save(url("/a.png"), "https://two.test/");
  ASSERT_TRUE(first && second);
  // The same bytes lead back to the existing asset, so the second save updates its source and adds
  // no row.
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(lib_.count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(lib_.scalar("SELECT source_url || ' ' || ifnull(origin_path, '-') FROM assets"), "https://two.test/ -");
  EXPECT_EQ(temp_leftovers(), 0u);
}

TEST_F(SaveItem, FollowsFourRedirectsAndReportsTheFifth) {
  server_.route("GET", "/img.png", HttpResponse{.status = 200, .body = png_bytes()});
  // Builds the chain /r1 to /r5 and then /img.png. Starting at /r2 takes four redirects and
  // succeeds; starting at /r1 takes five, and the last is not followed. The error then gives that
  // redirect's status but the address first asked for, not the hop where it stopped.
  for (int i = 1; i <= 5; ++i) {
    const std::string next = i == 5 ? "/img.png" : "/r" + std::to_string(i + 1);
    server_.route("GET", "/r" + std::to_string(i), HttpResponse{.status = 302, .headers = {{"Location", next}}});
  }
  auto four = save(url("/r2"));
  EXPECT_TRUE(four) << four.error().display();
  EXPECT_EQ(error_of(save(url("/r1"))), "media: download " + url("/r1") + " status 302 Found");
}

TEST_F(SaveItem, RedirectsAreCheckedAndPinnedOnEveryHop) {
  server_.route("GET", "/img.png", HttpResponse{.status = 200, .body = png_bytes()});
  // The next two targets are refused for different reasons, a private address and a name that
  // doesn't resolve. Either way the redirect is left unfollowed and its own status is reported, so
  // the message doesn't name the refused target.
  server_.route("GET", "/private", HttpResponse{.status = 302, .headers = {{"Location", "http://10.0.0.1/x.png"}}});
  server_.route("GET", "/unknown", HttpResponse{.status = 301, .headers = {{"Location", "http://elsewhere.test/x.png"}}});
  // Another host alone is no obstacle: the new name goes through the resolver again and is
  // accepted.
  const std::string other = "http://cdn.test:" + std::to_string(server_.port()) + "/img.png";
  server_.route("GET", "/named", HttpResponse{.status = 307, .headers = {{"Location", other}}});
  EXPECT_EQ(error_of(save(url("/private"))), "media: download " + url("/private") + " status 302 Found");
  EXPECT_EQ(error_of(save(url("/unknown"))), "media: download " + url("/unknown") + " status 301 Moved Permanently");
  EXPECT_TRUE(save(url("/named")));
}

TEST_F(SaveItem, StatusOutsideSuccessFails) {
  EXPECT_EQ(error_of(save(url("/missing.png"))), "media: download " + url("/missing.png") + " status 404 Not Found");
}

TEST_F(SaveItem, DeclaredLengthOverTheLimitFailsBeforeTheBody) {
  // 52428801 is 50 * 1024 * 1024 + 1, one byte too many. The body sent is tiny, so only the
  // declared length can cause the error.
  server_.route("GET", "/big", HttpResponse{.status = 200, .headers = {{"Content-Length", "52428801"}},
                                            .chunks = {png_bytes()}});
  EXPECT_EQ(error_of(save(url("/big"))), "media: download exceeds 50 MiB limit");
  EXPECT_EQ(lib_.count("SELECT count(*) FROM assets"), 0);
}

TEST_F(SaveItem, BodyCrossingTheLimitFails) {
  std::string head = png_bytes();
  // The two chunks add up to one byte over the limit. The route declares no length, so the excess
  // can only be noticed by counting what arrives.
  std::string rest(kDownloadLimit + 1 - head.size(), '\0');
  server_.route("GET", "/grows", HttpResponse{.status = 200, .chunks = {head, rest}});
  EXPECT_EQ(error_of(save(url("/grows"))), "media: download exceeds 50 MiB limit");
}

TEST_F(SaveItem, ExactlyTheLimitIsSaved) {
  std::string body = png_bytes();
  body.resize(kDownloadLimit, '\0');  // bytes after the image end are ignored by the decoder
  server_.route("GET", "/exact", HttpResponse{.status = 200, .body = body});
  auto a = save(url("/exact"));
  ASSERT_TRUE(a) << a.error().display();
  // The limit is inclusive, and the size is that of the whole download with its padding, not that
  // of the image inside.
  EXPECT_EQ(a->size, static_cast<std::int64_t>(kDownloadLimit));
  EXPECT_EQ(temp_leftovers(), 0u);
}

TEST_F(SaveItem, FailedImportLeavesNoTemporaryFile) {
  // The signature is enough for choose_extension to answer "png", as the table below shows, so the
  // failure comes later, at the import, and the clean-up has to cover that path as well.
  std::string broken = png_bytes().substr(0, 40);  // a PNG signature, then nothing decodable
  server_.route("GET", "/broken.png", HttpResponse{.status = 200, .body = broken});
  EXPECT_FALSE(save(url("/broken.png")));
  EXPECT_EQ(temp_leftovers(), 0u);
  EXPECT_EQ(lib_.count("SELECT count(*) FROM assets"), 0);
}

TEST_F(SaveItem, ProjectMembershipAndAMissingProject) {
  server_.route("GET", "/a.png", HttpResponse{.status = 200, .body = png_bytes(1)});
  server_.route("GET", "/b.png", HttpResponse{.status = 200, .body = png_bytes(2)});
  lib_.add_project("p1");
  auto a = save(url("/a.png"), std::nullopt, "p1");
  ASSERT_TRUE(a);
  EXPECT_EQ(lib_.count("SELECT count(*) FROM project_assets WHERE project_id='p1' AND asset_id='" + a->id + "'"), 1);
  // A project that doesn't exist must not cost the user the image: the save still succeeds. The
  // second picture differs from the first, so this is a new asset and not a repeat.
  auto b = save(url("/b.png"), std::nullopt, "gone");
  EXPECT_TRUE(b) << b.error().display();
}

TEST(SaveOkReply, KeysInByteOrder) {
  records::AssetRecord a;
  a.id = "A1";
  a.name = "图";
  // Compared as text, because comparing parsed values would not show the order of the keys.
  EXPECT_EQ(json::to_string(save_ok_reply(a)), "{\"asset_id\":\"A1\",\"name\":\"图\",\"ok\":true}");
}

struct FormatCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string bytes;
  // Two errors are kept apart: a format that is recognised but not accepted is named, while bytes
  // of no known format get the general message.
  std::string result;  // the extension, or the error's display text
};
// gtest finds this through the argument's namespace, so it must stay beside the type. Failures
// then show the case's name in place of the raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, Extension) {
  // The content type matters for SVG alone, where case and parameters are ignored. For the rest
  // the bytes decide: a PNG signature sent as image/jpeg gives "png", and HTML sent as image/png
  // is refused.
  auto ext = choose_extension(GetParam().content_type, GetParam().bytes);
  EXPECT_EQ(ext ? *ext : ext.error().display(), GetParam().result);
}

using namespace std::string_literals;
// The s suffix is needed wherever a literal holds a zero byte: without it the string would end
// there, and "RIFF\0..." would shrink to four bytes. The Avif literal is split after \x1c because
// the escape would otherwise take in the "f" that follows.
INSTANTIATE_TEST_SUITE_P(Table, Format, ::testing::Values(
    FormatCase{"SvgByType", "IMAGE/SVG+XML; charset=utf-8", "anything", "svg"},
    FormatCase{"SvgAsText", "text/plain", "<svg xmlns='http://www.w3.org/2000/svg'/>",
               "media: download is not a supported image"},
    FormatCase{"PngAsJpeg", "image/jpeg", "\x89PNG\r\n\x1a\n...."s, "png"},
    FormatCase{"Jpeg", std::nullopt, "\xFF\xD8\xFF\xE0"s, "jpg"},
    FormatCase{"Gif", std::nullopt, "GIF89a..", "gif"},
    FormatCase{"Webp", std::nullopt, "RIFF\0\0\0\0WEBPVP8 "s, "webp"},
    FormatCase{"TiffLittle", std::nullopt, "II*\0...."s, "tiff"},
    FormatCase{"TiffBig", std::nullopt, "MM\0*...."s, "tiff"},
    FormatCase{"Bmp", std::nullopt, "BM......", "bmp"},
    FormatCase{"Avif", std::nullopt, "\0\0\0\x1c" "ftypavif"s, "media: unsupported downloaded image format: Avif"},
    FormatCase{"Qoi", std::nullopt, "qoif....", "media: unsupported downloaded image format: Qoi"},
    FormatCase{"Pnm", std::nullopt, "P6\n1 1\n255\n", "media: unsupported downloaded image format: Pnm"},
    FormatCase{"Ico", std::nullopt, "\0\0\1\0\1\0"s, "media: unsupported downloaded image format: Ico"},
    FormatCase{"Tga", std::nullopt, "......TRUEVISION-XFILE.\0"s, "media: unsupported downloaded image format: Tga"},
    FormatCase{"Html", "image/png", "<html></html>", "media: download is not a supported image"}),
    [](const auto& info) { return info.param.name; });

struct AddressCase {
  std::string name;
  std::vector<std::string> addresses;
  bool allowed;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class ResolvedAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ResolvedAddresses, EveryAddressMustBePublic) {
  // Only the verdict is compared, not which address is chosen. A single private address refuses
  // the whole list, wherever it stands.
  EXPECT_EQ(checked_address("img.example", GetParam().addresses).has_value(), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolvedAddresses, ::testing::Values(
    AddressCase{"OnePublic", {"93.184.216.34"}, true},
    AddressCase{"PublicBoth", {"93.184.216.34", "2606:2800:220:1::1"}, true},
    AddressCase{"OnePrivateAmongPublic", {"93.184.216.34", "10.0.0.7"}, false},
    AddressCase{"V6Loopback", {"::1"}, false},
    AddressCase{"V6MappedPrivate", {"::ffff:192.168.0.1"}, false},
    AddressCase{"None", {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(SystemResolver, RefusesThisMachine) {
  TestApp app;
  auto out = std::make_shared<std::promise<bool>>();
  auto f = out->get_future();
  shell::spawn_task(app.runtime(), [](decltype(out) o) -> asio::awaitable<void> {
    // Uses the real lookup and not test_resolver; "localhost" needs no outside network.
    auto a = co_await system_resolver()("localhost");
    o->set_value(a.has_value());
  }(out));
  // Has to be fatal, as f.get() on a result that isn't ready would block the test.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace lumenarch::collect::ws_server
