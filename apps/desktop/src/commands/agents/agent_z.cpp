/*
 * Turns both Agent Z commands down with a message, as neither reaches a bridge here. A command
 * first passes the development-build gate and then fails with a fixed platform text. The send
 * command also resolves its database, arguments and optional visual profile, so the caller reads
 * the earliest problem instead of the platform text.
 */
#include "commands/agents/agent_z.hpp"

#include "base/build_kind.hpp"
#include "commands/frame.hpp"
#include "core/visual_profile/capsule.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::agent_qv {

const ArgsInfo& AgentZSendArgs::args() {
  using A = AgentZSendArgs;
  static const ArgsInfo info = args_info<A>({required<&A::text>("text"), required_path<&A::images>("images"),
                                             required<&A::image_names>("imageNames"), optional<&A::engine>("engine"),
                                             optional<&A::visual_profile_id>("visualProfileId")});
  return info;
}

// An error here means the commands are closed; success, despite the name, lets them go on.
Status agent_z_disabled() {
  if (!base::build_kind::is_development()) return fail(AppError::other(std::string(kAgentZDevOnlyMessage)));
  return {};
}

void agent_z_health(shell::CommandCall call) {
  Frame f(std::move(call));
  if (auto gate = agent_z_disabled(); !gate) return f.fail(gate.error().display());
  f.fail("Agent Z 仅支持 Windows");
}

void agent_z_send(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<AgentZSendArgs>());
  if (auto gate = agent_z_disabled(); !gate) return f.fail(gate.error().display());
  if (a.visual_profile_id) {
    // The profile must be usable, though no text is sent on this platform.
    auto capsule = core::visual_profile::generation_capsule(*db, *a.visual_profile_id);
    // An id that resolves changes nothing further, as the capsule itself is dropped.
    if (!capsule) return f.fail(capsule.error().display());
  }
  if (auto gate = agent_z_disabled(); !gate) return f.fail(gate.error().display());
  f.fail("Agent 仅支持 Windows");
}

}  // namespace lumenarch::commands::agent_qv
