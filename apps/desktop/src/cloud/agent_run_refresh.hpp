#pragma once
// The refresh of a mirrored run: the cloud's "get" written over the stored
// row with a compare-and-set, retried once from a fresh read when another
// writer came first, then projected onto the run's canvas. The database is
// never held across the cloud call.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "records/cloud_agent_run.hpp"

namespace lumenarch::cloud::client {
class CloudClient;
}
namespace lumenarch::cloud::auth {
class AuthClient;
}
namespace lumenarch::db {
class DbState;
}
namespace lumenarch::shell {
class Runtime;
}

namespace lumenarch::cloud::agent_run {

// The run as stored after the refresh.
boost::asio::awaitable<Result<records::CloudAgentRun>> refresh_run(shell::Runtime& rt, std::shared_ptr<db::DbState> db,
                                                                   const client::CloudClient& cloud,
                                                                   auth::AuthClient& auth, std::string run_id);

}  // namespace lumenarch::cloud::agent_run
