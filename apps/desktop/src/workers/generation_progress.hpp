#pragma once
// The progress forwarder of a generation turn: every message of the turn's
// channel becomes a "codex://chunk" event (none for an agent's job), and a
// provider's remote task id is recorded in the job's row and prompt card
// before the interface hears of it.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codex/provider.hpp"
#include "json/value.hpp"
#include "shell/async.hpp"

namespace lumenarch::shell {
class App;
}  // namespace lumenarch::shell

namespace lumenarch::workers {

// The event payload of a message, "job_id" added; keys in byte order.
json::Value chunk_payload(const codex::provider::GenChunk& chunk, std::string_view job_id);

// Ends once every sender is gone and the channel is drained.
boost::asio::awaitable<void> forward_progress(shell::App& app, std::string job_id,
                                              shell::async::Receiver<codex::provider::GenChunk> rx,
                                              bool internal_agent);

// A failing poll of a job run outside a turn's channel (a job taken up
// again): remembered for the job list and told to the interface.
void report_poll_retry(shell::App& app, std::string_view job_id, const codex::provider::PollRetry& retry);

// {"projectId", "threadId", "jobId", "turnKey", "status"}.
json::Value creative_change(std::string_view project_id, std::string_view thread_id, std::string_view job_id,
                            std::string_view turn_key, std::string_view status);

}  // namespace lumenarch::workers
