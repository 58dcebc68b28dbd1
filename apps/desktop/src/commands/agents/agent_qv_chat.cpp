/*
 * Sends a free chat message to an agent session and keeps a record of it on disk. The command
 * handler validates and trims on the calling side, then hands copies to a coroutine. That
 * coroutine writes the record to pending/ before it contacts QVM, so the message is on file even
 * if delivery fails, and afterwards rewrites the same file with the outcome.
 */
#include "commands/agents/agent_qv_chat.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/vocabulary.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/agents/agent_qv_client.hpp"
#include "commands/frame_async.hpp"
#include "core/generation/prompt_texts.hpp"
#include "core/visual_profile/capsule.hpp"
#include "db/connection.hpp"

namespace lumenarch::commands::agent_qv {

namespace asio = boost::asio;

const ArgsInfo& ChatArgs::args() {
  using A = ChatArgs;
  // Built once, on the first call, and shared by later ones.
  static const ArgsInfo info =
      args_info<A>({required<&A::text>("text"), required_path<&A::images>("images"),
                    optional<&A::image_names>("imageNames"), optional<&A::visual_profile_id>("visualProfileId")});
  return info;
}

Result<std::filesystem::path> write_chat_pending(const std::filesystem::path& inbox, const AgentQvDelivery& record) {
  std::error_code ec;
  std::filesystem::create_directories(inbox / "archive", ec);
  if (ec) return fail(AppError::other("创建 Agent QV 归档目录失败: " + IoError::from_errno(ec.value()).display()));
  // The millisecond prefix puts names in time order; the ULID keeps two messages of the same
  // millisecond apart.
  const std::string name =
      std::to_string(base::time::now_unix_millis()) + "-" + base::ids::new_ulid_string() + ".json";
  const std::filesystem::path path = inbox / "pending" / name;
  TRY(write_json_file(path, record));
  return path;
}

namespace {

// Parameters are taken by value because the coroutine goes on after the handler that started it
// has returned.
asio::awaitable<Result<AgentQvDeliveryNotice>> send_chat(std::shared_ptr<db::DbState> db, ChatArgs a,
                                                         std::string message) {
  std::string text = message;
  if (a.visual_profile_id) {
    auto capsule = core::visual_profile::generation_capsule(*db, *a.visual_profile_id);
    if (!capsule) co_return std::unexpected(std::move(capsule).error());
    // message stays as typed, since the record takes it and the extended text separately.
    text = core::generation::capsule_prompt_text(message, *capsule);
  }
  const std::vector<std::string> names = a.image_names ? *a.image_names : std::vector<std::string>{};
  AgentQvDelivery record =
      new_delivery(message, std::move(text), a.images, names, a.visual_profile_id, local_time_text());
  auto pending = write_chat_pending(qv_inbox_dir(), record);
  if (!pending) co_return std::unexpected(std::move(pending).error());
  // The pending write above has created .agent-z, so the ".." behind it can be resolved to the
  // checkout root. Running this earlier could yield a key that matches no session.
  const std::string checkout = checkout_key_path(agent_z_dir() / "..");
  // false leaves image data out of the request; the prompt then names the images by path only.
  const DeliveryOutcome outcome = co_await qvm_deliver(record, checkout, false);
  record.delivery = delivery_state(outcome);
  // A failed rewrite is only logged: delivery has already been tried, and the caller still needs
  // its outcome.
  if (auto st = write_json_file(*pending, record); !st)
    base::log::warn(log_targets::kAgentQvCommands, "回写 Agent QV 送达结果失败: {}", st.error().display());
  co_return delivery_notice(base::utf8::from_lossy(pending->native()), outcome);
}

}  // namespace

void agent_qv_chat(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ChatArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  std::string message(base::utf8::trim(a.text));
  // Counted after trimming, so a message of blanks has length 0 and is refused.
  const std::size_t chars = base::utf8::char_count(message);
  if (chars < 1 || chars > kMaxChatChars) return f.fail("消息须为 1–12000 个字符");
  if (a.images.size() > kMaxChatImages) return f.fail("Agent QV 最多附带 10 张参考图");
  // The lambda is mutable so that its captures can be moved on into the coroutine.
  std::move(f).run_async([db, a = std::move(a), message = std::move(message)]() mutable {
    return send_chat(std::move(db), std::move(a), std::move(message));
  });
}

}  // namespace lumenarch::commands::agent_qv
