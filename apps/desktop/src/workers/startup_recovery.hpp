#pragma once
// At every start: the canvases brought in line with the stored jobs, failed
// cloud video jobs of project threads re-opened, and every unfinished job
// either taken up again through its remote task or closed with a reason.
// Never starts a new generation.
#include <boost/asio/awaitable.hpp>

namespace lumenarch::shell {
class App;
}

namespace lumenarch::workers {

boost::asio::awaitable<void> recover_unfinished_jobs(shell::App& app);

// Starts the recovery and the Dreamina orphan scan as tasks of their own.
void start_generation_workers(shell::App& app);

}  // namespace lumenarch::workers
