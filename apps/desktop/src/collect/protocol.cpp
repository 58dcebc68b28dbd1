/*
 * Answers the extension's messages on one connection: JSON commands as text, and binary payloads
 * announced by an earlier save_blob message. Saves by URL go through save_item, singly or in a
 * batch, while a blob is imported straight from the received bytes. The two halves of a blob meet
 * in pending_, which on_text fills and on_binary empties. A successful save emits the
 * assets-changed event before the reply is returned, and a failure comes back as JSON with ok
 * false.
 */
#include "collect/protocol.hpp"

#include <span>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "collect/download.hpp"
#include "collect/save_item.hpp"
#include "collect/url_checks.hpp"
#include "core/ingest/ingest.hpp"
#include "core/projects/active_project.hpp"
#include "core/projects/projects.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell/app.hpp"
#include "workers/naming.hpp"

namespace lumenarch::collect::ws_server {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log_targets::kCollect;
constexpr std::size_t kTextLimit = 65536;
constexpr std::size_t kBatchLimit = 100;

constexpr std::string_view kPong = R"({"ok":true,"pong":true})";
constexpr std::string_view kBadJson = R"({"ok":false,"error":"bad json"})";
constexpr std::string_view kUnknownType = R"({"ok":false,"error":"unknown type"})";
constexpr std::string_view kEmptyUrl = R"({"ok":false,"error":"empty url"})";
constexpr std::string_view kItemsNotArray = R"({"ok":false,"error":"items must be an array","results":[]})";
constexpr std::string_view kEmptyItems = R"({"ok":false,"error":"empty items","results":[]})";
constexpr std::string_view kBatchLimitText = R"({"ok":false,"error":"batch limit is 100","results":[]})";

// Built with the JSON writer so that quotes and control characters in an error text are escaped.
std::string refusal(std::string_view message) {
  return json::to_string(json::Object{{"error", json::Value(std::string(message))}, {"ok", json::Value(false)}});
}

// A string of at least one byte, else none.
std::optional<std::string> usable(const json::Value* v) {
  if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  return std::nullopt;
}

// "source_url" when the key is there (a string, else no source); otherwise
// a string "page_url".
std::optional<std::string> source_of(const json::Value& obj) {
  if (const json::Value* s = obj.find("source_url")) {
    if (s->is_string()) return s->as_string();
    return std::nullopt;
  }
  if (const json::Value* p = obj.find("page_url"); p && p->is_string()) return p->as_string();
  return std::nullopt;
}

void emit_connected(shell::App& app) { app.emit(events::kExtensionConnected, json::Value(nullptr)); }

}  // namespace

asio::awaitable<std::optional<std::string>> Connection::on_text(std::string text) {
  // Runs before the message is checked, so a malformed or refused one still counts as heard.
  if (state_.status->heard(CollectStatus::Clock::now())) emit_connected(*state_.app);
  // Tested before parsing, so an oversized text costs no parse; exactly 65536 bytes still pass.
  if (text.size() > kTextLimit) co_return refusal("metadata exceeds 64 KiB limit");
  auto parsed = json::parse(text);
  if (parsed && parsed->is_object()) {
    const json::Value* type = parsed->find("type");
    // Accepted metadata gets no reply of its own; the answer comes after the binary payload. This
    // branch leaves before the project lookup below because accept_metadata does its own.
    if (type && type->is_string() && type->as_string() == "save_blob") co_return accept_metadata(std::move(*parsed));
  }
  // Read once before the save starts, so a save or a whole batch is filed under the project active
  // when the message came in, even if another is activated during a download.
  std::optional<std::string> project = core::projects::active_project_id(*state_.active);
  if (!parsed) co_return std::string(kBadJson);
  const json::Value* type = parsed->find("type");
  const std::string kind = type && type->is_string() ? type->as_string() : std::string();
  if (kind == "ping") {
    emit_connected(*state_.app);
    co_return std::string(kPong);
  }
  // Logged after the ping branch has returned, which keeps pings out of the log.
  log::info(kTarget, "collect ws recv: kind={}", kind);
  if (kind == "save") co_return co_await save(*parsed, std::move(project));
  if (kind == "save_batch") co_return co_await save_batch(*parsed, std::move(project));
  co_return std::string(kUnknownType);
}

asio::awaitable<std::string> Connection::save(const json::Value& msg, std::optional<std::string> project) {
  emit_connected(*state_.app);
  std::optional<std::string> url = usable(msg.find("url"));
  // A missing, non-string or empty url gets the same reply; whether the URL may be fetched is
  // decided in download().
  if (!url) co_return std::string(kEmptyUrl);
  std::optional<std::string> source = source_of(msg);
  Result<records::AssetRecord> saved = co_await save_item(state_, std::move(*url), std::move(source), std::move(project));
  if (!saved) co_return refusal(saved.error().display());
  state_.app->emit(events::kAssetsChanged, json::Value(nullptr));
  co_return json::to_string(save_ok_reply(*saved));
}

// Entries are saved one after another, so results keep the order of items and a slow entry delays
// those behind it. A failed entry is recorded and the loop goes on, whereas the checks on the list
// itself refuse the batch before anything is fetched: 100 entries pass, 101 are refused.
asio::awaitable<std::string> Connection::save_batch(const json::Value& msg, std::optional<std::string> project) {
  emit_connected(*state_.app);
  const json::Value* items = msg.find("items");
  if (!items || !items->is_array()) co_return std::string(kItemsNotArray);
  const json::Array& entries = items->as_array();
  if (entries.empty()) co_return std::string(kEmptyItems);
  if (entries.size() > kBatchLimit) co_return std::string(kBatchLimitText);

  json::Array results;
  results.reserve(entries.size());
  std::uint64_t saved_count = 0;
  for (const json::Value& entry : entries) {
    const bool is_obj = entry.is_object();
    std::optional<std::string> url;
    std::optional<std::string> source;
    if (is_obj) {
      // media_url wins by being present, not by being usable: an empty one gives "empty media_url"
      // even when url holds an address.
      url = entry.find("media_url") ? usable(entry.find("media_url")) : usable(entry.find("url"));
      // An entry's own source_url key, even with null, overrides the message's source; without the
      // key the entry inherits it. The entry's own page_url is not consulted.
      if (const json::Value* s = entry.find("source_url")) {
        if (s->is_string()) source = s->as_string();
      } else {
        source = source_of(msg);
      }
    } else {
      source = source_of(msg);
    }
    json::Object result;
    if (!url) {
      result.insert_or_assign("ok", json::Value(false));
      result.insert_or_assign("error", json::Value(std::string("empty media_url")));
    } else {
      // project is copied, not moved, because later entries need it too.
      Result<records::AssetRecord> saved = co_await save_item(state_, std::move(*url), std::move(source), project);
      if (saved) {
        ++saved_count;
        state_.app->emit(events::kAssetsChanged, json::Object{{"asset_id", json::Value(saved->id)},
                                                              {"name", json::Value(saved->name)}});
        result.insert_or_assign("ok", json::Value(true));
        result.insert_or_assign("asset_id", json::Value(saved->id));
        result.insert_or_assign("name", json::Value(saved->name));
      } else {
        result.insert_or_assign("ok", json::Value(false));
        result.insert_or_assign("error", json::Value(saved.error().display()));
      }
    }
    if (is_obj) {
      // Echoed back as received, so the sender can match a result to its entry.
      for (std::string_view key : {"source_id", "index", "media_kind"})
        if (const json::Value* v = entry.find(key)) result.insert_or_assign(std::string(key), *v);
    }
    results.push_back(json::Value(std::move(result)));
  }
  const std::uint64_t total = entries.size();
  // ok means that the whole batch was saved: 3 of 4 gives ok false, saved 3 and total 4, and those
  // three stay saved.
  co_return json::to_string(json::Object{{"ok", json::Value(saved_count == total)},
                                         {"results", json::Value(std::move(results))},
                                         {"saved", json::Value(saved_count)},
                                         {"total", json::Value(total)}});
}

std::optional<std::string> Connection::accept_metadata(json::Value msg) {
  // One blob at a time: a second announcement is refused and the first stays pending, so the next
  // binary payload still pairs with the first metadata.
  if (pending_) return refusal("save_blob metadata already pending");
  log::info(kTarget, "collect ws recv: kind=save_blob");
  // The project is fixed at the announcement, not when the bytes arrive.
  pending_ = Pending{std::move(msg), core::projects::active_project_id(*state_.active)};
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Connection::on_binary(std::string bytes) {
  // Taken before the checks, so a refused payload uses up its metadata and a new save_blob can
  // follow. Moving from an optional leaves it engaged; without the reset, accept_metadata would go
  // on seeing a pending blob.
  std::optional<Pending> pending = std::move(pending_);
  pending_.reset();
  if (!pending) co_return refusal("binary payload without save_blob metadata");
  if (bytes.size() > kDownloadLimit) co_return refusal("binary payload exceeds 50 MiB limit");

  const json::Value& meta = pending->meta;
  std::string requested;
  // Goes by presence: a requested_url that is not a string leaves the name empty and the blob is
  // refused, without trying url.
  if (const json::Value* r = meta.find("requested_url")) {
    if (r->is_string()) requested = r->as_string();
  } else if (const json::Value* u = meta.find("url"); u && u->is_string()) {
    requested = u->as_string();
  }
  if (requested.empty()) co_return refusal("empty source url");
  const std::string effective = usable(meta.find("effective_url")).value_or(requested);
  // The recorded page falls back from page_url to effective_url to the requested URL, skipping
  // empty and non-string values.
  const std::string page = usable(meta.find("page_url")).value_or(effective);
  std::optional<std::string> file_name;
  if (const json::Value* f = meta.find("file_name"); f && f->is_string()) file_name = f->as_string();
  std::optional<std::string> content_type;
  if (const json::Value* c = meta.find("content_type"); c && c->is_string()) content_type = c->as_string();

  // A view into bytes, which this coroutine owns, so it stays valid through the import.
  auto data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Result<records::AssetRecord> filed =
      core::ingest::import_fetched_media(*state_.paths, *state_.db, data, page, file_name, content_type, "extension");
  if (!filed) {
    log::warn(kTarget, "collect ws save_blob fail: {} | {}", log_safe_url(requested), filed.error().display());
    co_return refusal(filed.error().display());
  }
  if (pending->project) {
    const std::string ids[] = {filed->id};
    // The asset is already imported at this point, so a failed link is logged and the reply still
    // reports success.
    if (auto linked = core::projects::add_assets(*state_.db, *pending->project, ids); !linked)
      log::warn(kTarget, "link collected asset {} to project failed: {}", filed->id, linked.error().display());
  }
  log::info(kTarget, "collect ws save_blob ok: {} -> {}", log_safe_url(requested), filed->id);
  workers::naming::spawn_auto_name(*state_.app, state_.db, *filed);
  state_.app->emit(events::kAssetsChanged, json::Value(nullptr));
  co_return json::to_string(save_ok_reply(*filed));
}

}  // namespace lumenarch::collect::ws_server
