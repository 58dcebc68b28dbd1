/*
 * Fills an argument struct through type-erased readers; on failure, fields already read stay
 * written.
 */
#include "commands/args.hpp"

namespace lumenarch::commands {

std::expected<void, std::string> read_args(const ArgsInfo& info, const json::CommandArgs& args, void* out) {
  for (const ArgField& f : info.fields) {
    if (auto s = f.read(args, f.key, out); !s) return s;
  }
  return {};
}

}  // namespace lumenarch::commands
