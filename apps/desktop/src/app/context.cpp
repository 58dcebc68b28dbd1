/*
 * Assembles the application's Context from values built into the program, and offers a way to do
 * so on a thread with a large stack. generated_context fills the structure in one pass, taking the
 * asset table from its caller and the window, deep-link and updater parts from the small helpers
 * above it. build_context_on_config_thread runs it on a pthread and passes input and result
 * through one BuildJob. A failure on either side ends the process, so a caller that gets control
 * back holds a complete Context.
 */
#include "app/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <pthread.h>

#include "app/frontend_assets.hpp"
#include "base/build_kind.hpp"
#include "base/vocabulary.hpp"

namespace lumenarch::app {
namespace {

constexpr std::string_view kVersion = "26.10.1501";

shell::WindowConfig main_window() {
  // Only these differ from a new window's defaults.
  shell::WindowConfig w;
  w.title = std::string(kProductName);
  w.inner_size = {1280, 800};
  w.min_inner_size = shell::LogicalSize{900, 600};
  w.drag_drop = false;  // the page's own drop handlers take the files
  return w;
}

// Yields {"desktop": {"schemes": [kUrlScheme]}}. The deep-link facility reads the same path back,
// so renaming a key here makes it find no schemes.
json::Value deep_link_settings() {
  json::Array schemes{json::Value(std::string(kUrlScheme))};
  return json::Object{{"desktop", json::Object{{"schemes", std::move(schemes)}}}};
}

json::Value updater_settings() {
  UpdaterBuildConfig built = updater_build_config();
  // Without both the endpoint and the key there is nothing to update from.
  bool configured = !built.endpoint.empty() && !built.pubkey.empty();
  // Both values are kept or both dropped: an endpoint without a key gives an empty list and an
  // empty pubkey, never half a pair.
  json::Array endpoints;
  if (configured) endpoints.emplace_back(built.endpoint);
  return json::Object{{"endpoints", std::move(endpoints)},
                      {"pubkey", configured ? built.pubkey : std::string()},
                      {"windows", json::Object{{"installMode", "passive"}}}};
}

}  // namespace

Context generated_context(shell::AssetTable assets) {
  Context c;
  auto version = base::SemVer::parse(kVersion);
  if (!version) std::abort();  // a constant of the build
  c.identity = shell::AppIdentity{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .semver = *version,
      .identifier = std::string(kAppIdentifier),
      .description = "Lumenarch desktop app",
      .program_name = "lumenarch-desktop",
  };
  c.windows.push_back(main_window());
  c.security.asset_protocol = true;
  c.security.asset_scope.allow = {"$APPDATA/**"};
  c.build.dev_url = "http://localhost:1420/";
  c.build.frontend_dist = "../dist";
  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  c.packaging.minimum_system_version = "10.13";
  c.plugins.emplace("deep-link", deep_link_settings());
  c.plugins.emplace("updater", updater_settings());
  // Copied from c.identity, so this has to come after the identity is filled.
  c.package = PackageInfo{c.identity.product_name, c.identity.semver, c.identity.description,
                          c.identity.program_name};
  c.default_window_icon = default_window_icon();
  c.assets = assets;
  c.capabilities = build_capability_table();
  c.global_scopes.emplace("fs", Scope{});
  c.development_frontend = base::build_kind::is_development();
  return c;
}

namespace {

constexpr size_t kConfigStack = 8u * 1024 * 1024;

struct BuildJob {
  shell::AssetTable assets;
  // Empty until the thread has stored its result; read only after the join.
  std::optional<Context> out;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->out = generated_context(job->assets);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context panicked during its creation: %s\n", e.what());
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the
    // explicit fflush before it.
    std::_Exit(101);
  } catch (...) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

[[noreturn]] void no_thread() {
  std::fputs("unable to create thread with 8MiB stack\n", stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

Context build_context_on_config_thread(shell::AssetTable assets) {
  // Lives in this frame while the other thread writes to it, which holds only because the join
  // comes before the return.
  BuildJob job{assets, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) no_thread();
  if (pthread_attr_setstacksize(&attr, kConfigStack) != 0) no_thread();
  pthread_t th;
  int rc = pthread_create(&th, &attr, &build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) no_thread();
  pthread_join(th, nullptr);
  // The dereference needs no check: the thread either filled out or ended the process.
  return std::move(*job.out);
}

}  // namespace lumenarch::app
