#pragma once
// Points of a run-copy at which everything before has been committed. Only
// tests watch them (to stop a run there); none is watched by default.

#include <functional>

namespace lumenarch::core::canvas_migrate {

enum class RunStep {
  Migrated,        // the copy is at the latest schema
  SetUp,           // a source's project, canvas and thread exist
  ProjectionUnit,  // one commit unit of a source's projection
  LedgerWritten,   // a source's ledger row
  ReportStored,    // the report row
};
using RunStepHook = std::function<void(RunStep)>;

void set_run_step_hook(RunStepHook hook);
void notify_run_step(RunStep step);

}  // namespace lumenarch::core::canvas_migrate
