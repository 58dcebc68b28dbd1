#pragma once
// The one background task of a run: an installation of the model pack, or
// the images of a run judged one after another (through the local model
// server or the Vexo service), the status kept up to date with a progress
// event after each change, and at the end the final phase and the busy
// permit given back, whatever happened.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "workers/classification/classifier.hpp"
#include "workers/classification/run.hpp"

namespace lumenarch::core::library {
struct LibraryPaths;
}
namespace lumenarch::db {
class DbState;
}

namespace lumenarch::workers::classification {

// Handed over by start.
struct WorkerRun {
  std::shared_ptr<LocalClassifier> classifier;
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<core::library::LibraryPaths> paths;
  BusyPermit permit;
  shell::async::StopReceiver signal;  // from LocalClassifier::begin_run
  RunOptions options;
};

boost::asio::awaitable<void> run_worker(shell::App& app, WorkerRun run);

}  // namespace lumenarch::workers::classification
