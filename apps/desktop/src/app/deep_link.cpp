#include "app/deep_link.hpp"

#include "cloud/auth_callback.hpp"
#include "cloud/auth_login.hpp"
#include "shell/asio_runtime.hpp"

namespace lumenarch::app {

void handle_auth_deep_link(shell::App& app, std::string_view text) {
  bool wechat = false;
  if (text.starts_with(cloud::auth::kWechatCallback)) wechat = true;
  else if (!text.starts_with(cloud::auth::kEmailCallback)) return;
  // The text carries the code: it is never logged.
  shell::spawn_task(app.runtime(), cloud::auth::complete_login_callback(app, std::string(text), wechat));
}

}  // namespace lumenarch::app
