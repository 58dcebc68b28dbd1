/*
 * Checks how an id string becomes a provider object: the Codex command line tool, the dreamina
 * tool or the cloud generator, or else an error. The resolve tests build a small Runtime, call
 * resolve_provider and downcast the result to see the program, model or service it was given. Tool
 * lookup is steered through environment variables that ScopedEnv holds for one test, so the
 * results don't depend on what the machine has installed. Cloud ids are checked in two steps,
 * cloud_route for the text of the id and resolve_provider for the finished object.
 */
#include "codex/provider.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/auth.hpp"
#include "codex/codex_cli.hpp"
#include "codex/jimeng.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "shell/credential_store.hpp"
#include "core/tools/tool_paths.hpp"
#include "shell/runtime.hpp"
#include "support/test_support.hpp"

namespace lumenarch::codex::provider {
namespace {

using lumenarch::testing::ScopedEnv;

TEST(ResolveProvider, CodexIdsGiveTheCodexToolAndOtherIdsAreUnknown) {
  shell::Runtime rt(1, 1);
  ScopedEnv bin("LUMENARCH_CODEX_BINARY", "/opt/found/codex");
  // A missing id, "codex" and "default" must all lead to the same provider.
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("codex"),
                                               std::optional<std::string>("default")}) {
    auto p = resolve_provider(id, rt);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ((*p)->name(), "codex-cli");
    EXPECT_EQ((*p)->capabilities(), (Capabilities{true, true, true}));
    auto* codex = dynamic_cast<codex_cli::CodexCliProvider*>(p->get());
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(codex->program(), "/opt/found/codex");
    EXPECT_EQ(codex->model(), "");
    EXPECT_TRUE(codex->enabled());
  }
  // Ids match exactly, without trimming or case folding. "codex-cli" fails although the provider
  // reports that very name, and "" fails although a missing id is accepted, so an empty string and
  // nullopt can't be swapped for each other.
  for (const char* id : {"dreamina", "codex-cli", "Codex", "CODEX", " codex", "", "openai", "Jimeng", "jimeng "}) {
    auto p = resolve_provider(std::string(id), rt);
    ASSERT_FALSE(p) << id;
    EXPECT_TRUE(p.error().is(AppError::Kind::Codex)) << id;
    EXPECT_EQ(p.error().display(), fmt::format("codex: 未知 provider: {}", id));
  }
}

TEST(ResolveProvider, NothingFoundGivesTheBareToolName) {
  shell::Runtime rt(1, 1);
  // Clearing the override is not enough: HOME and PATH also point to directories that should not
  // exist, or a tool installed on the developer's machine could be found.
  ScopedEnv bin("LUMENARCH_CODEX_BINARY", nullptr), home("HOME", "/nonexistent-home"), path("PATH", "/nonexistent-bin");
  auto p = resolve_provider(std::nullopt, rt);
  ASSERT_TRUE(p);
  auto* codex = dynamic_cast<codex_cli::CodexCliProvider*>(p->get());
  ASSERT_NE(codex, nullptr);
  // The expected name is asked of codex_command() under the same environment, so the test ties the
  // two together; the dreamina counterpart below fixes a literal instead.
  EXPECT_EQ(codex->program(), core::tools::codex_command().program);
}

TEST(ResolveProvider, JimengGivesTheDreaminaToolWithTheTrimmedModelSetting) {
  shell::Runtime rt(1, 1);
  ScopedEnv bin("LUMENARCH_DREAMINA_BINARY", "/opt/found/dreamina");
  struct Case {
    std::optional<std::string> setting;
    std::string model;
  };
  // A missing, empty or all-blank setting falls back to 5.0Pro; other text only loses its outer
  // blanks, so "  4.1  " becomes "4.1".
  const std::vector<Case> cases = {
      {std::nullopt, "5.0Pro"}, {"", "5.0Pro"}, {" \t\n ", "5.0Pro"}, {"  4.1  ", "4.1"}, {"3.0", "3.0"}};
  for (const Case& c : cases) {
    auto p = resolve_provider(std::string("jimeng"), rt, c.setting);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ((*p)->name(), "jimeng");
    EXPECT_EQ((*p)->capabilities(), (Capabilities{false, false, true}));
    auto* dreamina = dynamic_cast<jimeng::DreaminaCliProvider*>(p->get());
    ASSERT_NE(dreamina, nullptr);
    EXPECT_EQ(dreamina->program(), "/opt/found/dreamina");
    EXPECT_EQ(dreamina->model_version(), c.model);
    EXPECT_TRUE(dreamina->enabled());
  }
  // The Codex ids ignore the setting.
  auto codex = resolve_provider(std::nullopt, rt, std::string("4.1"));
  ASSERT_TRUE(codex);
  EXPECT_EQ((*codex)->name(), "codex-cli");
}

TEST(ResolveProvider, NoDreaminaFoundGivesTheBareToolName) {
  shell::Runtime rt(1, 1);
  ScopedEnv bin("LUMENARCH_DREAMINA_BINARY", nullptr), home("HOME", "/nonexistent-home"), path("PATH", "/nonexistent-bin");
  auto p = resolve_provider(std::string("jimeng"), rt);
  ASSERT_TRUE(p);
  auto* dreamina = dynamic_cast<jimeng::DreaminaCliProvider*>(p->get());
  ASSERT_NE(dreamina, nullptr);
  EXPECT_EQ(dreamina->program(), "dreamina");
  EXPECT_EQ(dreamina->model_version(), "5.0Pro");
}

TEST(CloudRoute, TheSuffixNamesTheServiceAndTheIdStaysTheProviderName) {
  struct Case {
    std::string id, service;
  };
  // What follows "lumenarch-cloud" loses its leading hyphens and is then looked up: "--lite"
  // becomes "lite" and gives image_lite, while "---" leaves nothing and gives image_hd like the
  // bare id. Text that is no short name passes through as the service, as "Fast" does.
  const std::vector<Case> cases = {
      {"lumenarch-cloud", "image_hd"},
      {"lumenarch-cloud-fast", "image_fast"},
      {"lumenarch-cloud--lite", "image_lite"},
      {"lumenarch-cloudstandard", "image_lite"},
      {"lumenarch-cloud-image_hd", "image_hd"},
      {"lumenarch-cloud-video_seedance25_720p", "video_seedance25_720p"},
      {"lumenarch-cloud---", "image_hd"},
      {"lumenarch-cloud-Fast", "Fast"},  // exact: no case folding
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_cloud_id(c.id)) << c.id;
    auto r = cloud_route(c.id, true);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(*r, (CloudRoute{c.id, c.service}));
  }
  // With the flag false the error is the same whatever the suffix, so it tells nothing about
  // whether a service exists.
  for (const char* id : {"lumenarch-cloud", "lumenarch-cloud-fast", "lumenarch-cloud-nonsense"}) {
    auto r = cloud_route(id, false);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(AppError::Kind::Cloud));
    EXPECT_EQ(r.error().message(), "账号服务尚未初始化");
  }
  EXPECT_FALSE(is_cloud_id("Lumenarch-cloud"));
  EXPECT_FALSE(is_cloud_id("lumenarch-clou"));
}

TEST(ResolveProvider, CloudIdsGiveTheCloudGeneratorWithTheirService) {
  shell::Runtime rt(1, 1);
  shell::RecordingCredentialStore store;
  auto c = cloud::client::CloudClient::create({"https://cloud.example", "key"});
  ASSERT_TRUE(c);
  CloudClients clients{std::make_shared<cloud::client::CloudClient>(*c),
                       std::make_shared<cloud::auth::AuthClient>(*c, store)};
  for (auto [id, service] : {std::pair{"lumenarch-cloud", "image_hd"}, std::pair{"lumenarch-cloud--lite", "image_lite"},
                             std::pair{"lumenarch-cloud-video_seedance25_720p", "video_seedance25_720p"}}) {
    auto p = resolve_provider(std::string(id), rt, std::nullopt, clients);
    ASSERT_TRUE(p) << id << ": " << p.error().display();
    auto* g = dynamic_cast<lumenarch_cloud::CloudGenerator*>(p->get());
    ASSERT_NE(g, nullptr) << id;
    EXPECT_EQ(g->name(), id);
    EXPECT_EQ(g->service_name(), service);
    // Compares pointers: the generator has to hold the very AuthClient it was given, so both see
    // one session.
    EXPECT_EQ(g->auth(), clients.auth);
    EXPECT_EQ((*p)->capabilities(), (Capabilities{false, true, true}));
  }
  // A well-formed cloud id without clients gives the cloud error, not the one for an unknown
  // provider.
  auto none = resolve_provider(std::string("lumenarch-cloud-fast"), rt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "cloud: 账号服务尚未初始化");
}

}  // namespace
}  // namespace lumenarch::codex::provider
