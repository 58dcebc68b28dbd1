#pragma once
// The sign-in start commands: a mailed link or a WeChat QR page. Either
// completes later through the callback URL, never in the command.
#include <string>

#include "commands/args.hpp"
#include "shell/command.hpp"

namespace lumenarch::commands::cloud_commands {

struct EmailLoginArgs {
  std::string email;
  static const ArgsInfo& args();
};

void cloud_start_email_login(shell::CommandCall call);
void cloud_start_wechat_login(shell::CommandCall call);

}  // namespace lumenarch::commands::cloud_commands
