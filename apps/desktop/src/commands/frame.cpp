#include "base/vocabulary.hpp"
#include "commands/frame.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/settings/settings.hpp"
#include "json/display.hpp"

namespace lumenarch::commands {

namespace {
constexpr std::string_view kTarget = log_targets::kLibraryCommands;
std::atomic<std::uint64_t> g_task_ids{0};
}

std::uint64_t next_task_id() { return g_task_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string join_panicked_text(std::uint64_t task_id, std::optional<std::string_view> message) {
  if (!message) return fmt::format("task {} panicked", task_id);
  return fmt::format("task {} panicked with message {}", task_id, json::quote_debug(*message));
}

std::string join_cancelled_text(std::uint64_t task_id) { return fmt::format("task {} was cancelled", task_id); }

bool hide_flag(const core::settings::SettingsState& settings, const std::optional<std::string>& project_id) {
  bool hide = settings.get().hide_project_assets;
  return hide && !project_id.has_value();
}

void drop_repeated_sessions(std::vector<records::AssetRecord>& page) {
  std::unordered_set<std::string> seen;
  std::erase_if(page, [&](const records::AssetRecord& a) {
    if (!a.generation_session_id) return false;
    return !seen.insert(*a.generation_session_id).second;
  });
}

std::string write_asset_list(const std::vector<records::AssetRecord>& assets) {
  std::string out;
  json::Writer w(out);
  records::AssetRecord::write_json_array(w, assets);
  return out;
}

std::string write_asset_page(std::vector<records::AssetRecord>& assets) {
  drop_repeated_sessions(assets);
  return write_asset_list(assets);
}

void LibraryFrame::spawn_detached_and_answer_null(std::move_only_function<void()> job) && {
  std::uint64_t id = next_task_id();
  call_.app->runtime().spawn_blocking([job = std::move(job), id]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      // Nobody waits for this job: log its end and keep the pool thread.
      log::error(kTarget, "{}", join_panicked_text(id, std::string_view(e.what())));
    } catch (...) {
      log::error(kTarget, "{}", join_panicked_text(id, std::nullopt));
    }
  });
  call_.reply.ok_null();
}

}  // namespace lumenarch::commands
