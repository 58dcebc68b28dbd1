/*
 * Wraps each kind of answer as a bridge body and passes it on; deliver moves the target out first,
 * so a second answer finds none and is dropped.
 */
#include "shell/command.hpp"

#include "shell/bridge_wire.hpp"

namespace lumenarch::shell {

void Reply::deliver(std::string body) {
  if (auto t = std::move(target_)) t->deliver(std::move(body));
}

void Reply::ok(const json::Value& value) {
  if (target_) deliver(wire::ok_body(value));
}

void Reply::ok_json(std::string_view compact) {
  if (target_) deliver(wire::ok_body_json(compact));
}

void Reply::ok_null() { ok_json("null"); }

void Reply::ok_bytes(std::string_view bytes) {
  if (target_) deliver(wire::bytes_body(bytes));
}

void Reply::err(std::string_view text) {
  if (target_) deliver(wire::err_body(text));
}

}  // namespace lumenarch::shell
