/*
 * Registers the line readers before the updater, so an updater failure, which run only logs,
 * leaves reading by lines available.
 */
#include "app/facilities/registration.hpp"

namespace lumenarch::app {

Status register_facilities(shell::App& app, const Context& context) {
  TRY(register_line_readers(app));
  return register_updater(app, context);
}

}  // namespace lumenarch::app
