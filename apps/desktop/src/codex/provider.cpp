/*
 * Chooses the object that runs a generation turn from the request's provider id. Ids of the local
 * command-line tools are matched exactly first, then the cloud prefix is tried, and whatever
 * remains fails as unknown. For a cloud id, cloud_route checks for the clients and derives the
 * service name before the generator is built.
 */
#include "codex/provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codex/codex_cli.hpp"
#include "codex/jimeng.hpp"
#include "codex/jimeng_video.hpp"
#include "codex/lumenarch_cloud.hpp"
#include "core/tools/tool_paths.hpp"

namespace lumenarch::codex::provider {

bool is_cloud_id(std::string_view id) { return id.starts_with(kCloudPrefix); }

Result<CloudRoute> cloud_route(std::string_view id, bool have_cloud_clients) {
  if (!have_cloud_clients) return fail(AppError::cloud("账号服务尚未初始化"));
  // std::min keeps substr from throwing on an id shorter than the prefix. "lumenarch-cloud-fast"
  // leaves "fast" and gives image_fast, the bare prefix gives image_hd, and a suffix not listed
  // becomes the service name itself.
  std::string_view suffix = id.substr(std::min(id.size(), kCloudPrefix.size()));
  while (suffix.starts_with('-')) suffix.remove_prefix(1);
  std::string service;
  if (suffix.empty()) service = "image_hd";
  else if (suffix == "standard" || suffix == "lite") service = "image_lite";
  else if (suffix == "fast") service = "image_fast";
  else service = std::string(suffix);
  return CloudRoute{std::string(id), std::move(service)};
}

Result<std::unique_ptr<Provider>> resolve_provider(const std::optional<std::string>& id, shell::Runtime& rt,
                                                   const std::optional<std::string>& dreamina_model,
                                                   const std::optional<CloudClients>& cloud) {
  const std::string_view key = id ? std::string_view(*id) : std::string_view("codex");
  if (key == "codex" || key == "default")
    return std::make_unique<codex_cli::CodexCliProvider>(rt, core::tools::codex_command().program);
  if (key == "jimeng") {
    const auto found = core::tools::find_dreamina_binary();
    // If no binary is found the bare name is passed on, so choosing the provider does not itself
    // fail.
    return std::make_unique<jimeng::DreaminaCliProvider>(rt, found ? found->string() : std::string("dreamina"),
                                                         jimeng::model_version_from(dreamina_model));
  }
  if (is_cloud_id(key)) {
    // This returns early unless cloud and both of its pointers are set, which the dereferences
    // below rely on.
    TRY_ASSIGN(CloudRoute route, cloud_route(key, cloud && cloud->cloud && cloud->auth));
    return std::make_unique<lumenarch_cloud::CloudGenerator>(std::move(route.provider_name),
                                                             std::move(route.service_name), *cloud->cloud, cloud->auth,
                                                             rt, &jimeng_video::validate_video_request);
  }
  return fail(AppError::codex(fmt::format("未知 provider: {}", key)));
}

}  // namespace lumenarch::codex::provider
