#pragma once
// The cloud side of agent runs: every action of the function "agent-run"
// through one authorized call, signed uploads, and the verified download of
// a run's image artifacts into the library's cache. Signed addresses are
// their own authorization: they travel without key or token, follow
// redirects only to https and are never written to the log.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/agent_runs/artifacts.hpp"
#include "core/library/paths.hpp"
#include "json/value.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::cloud::client {
class CloudClient;
}
namespace lumenarch::cloud::auth {
class AuthClient;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::cloud::agent_run {

inline constexpr std::string_view kFunction = "agent-run";

// An absolute address whose scheme is https and whose host the collector
// would download from, or one of the cloud's own origin.
bool is_safe_download_url(std::string_view url, const std::optional<std::string>& cloud_base);

// POSTs `body` (it names the action) to the function; the parsed reply, or
// the cloud's /error/message alone, or `label` with the transport error or
// the HTTP status.
boost::asio::awaitable<Result<json::Value>> call_agent_run(const client::CloudClient& cloud, auth::AuthClient& auth,
                                                           json::Value body, std::string label);

// PUTs `bytes` to a signed upload address with `x-upsert: true`.
boost::asio::awaitable<Status> put_signed_upload(const client::CloudClient& cloud, std::string url,
                                                 std::string content_type, std::string bytes, std::string label);

// A verified copy of the artifact under agent-runs/{conversation}/, reused
// without any request when the cached file still passes every check.
boost::asio::awaitable<Result<core::agent_runs::DownloadedArtifact>> download_artifact(
    shell::Runtime& rt, records::CloudAgentRun run, std::string artifact_id, core::library::LibraryPaths paths,
    const client::CloudClient& cloud, auth::AuthClient& auth);

}  // namespace lumenarch::cloud::agent_run
