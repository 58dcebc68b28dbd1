#pragma once
// The answer of the outside tools' health, sign-in, sign-out and install
// commands: usable or not, and why not.
#include <string>

namespace lumenarch::json {
class Writer;
}

namespace lumenarch::records {

struct SetupStatus {
  bool ok = false;
  std::string reason;  // empty when ok

  static SetupStatus usable() { return {true, {}}; }
  static SetupStatus unusable(std::string why) { return {false, std::move(why)}; }

  bool operator==(const SetupStatus&) const = default;
  void to_json(json::Writer& w) const;  // {"ok":…,"reason":…}
};

}  // namespace lumenarch::records
