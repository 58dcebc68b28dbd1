/*
 * Turns an event's payload value into JSON text for the virtual `emit_to_json`.
 */
#include "shell/app.hpp"

#include "json/write.hpp"

namespace lumenarch::shell {

void App::emit_to(std::string_view window, std::string_view event, const json::Value& payload) {
  emit_to_json(window, event, json::to_string(payload));
}

}  // namespace lumenarch::shell
