/*
 * Carries a running turn's messages to the interface as event payloads. forward_progress takes
 * each message from the channel, first stores what must outlast the event (a submit id in the
 * job's row, a retry note for the job), then lets chunk_payload build the JSON and emits it.
 * report_poll_retry takes the same last steps for a retry that comes from outside a channel.
 * creative_change builds the payload of the separate canvas event.
 */
#include "workers/generation_progress.hpp"

#include <optional>

#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "core/generation/job_submit.hpp"
#include "db/connection.hpp"
#include "shell/app.hpp"
#include "workers/generation_filing.hpp"

namespace lumenarch::workers {

namespace provider = codex::provider;

namespace {

constexpr std::string_view kLogTarget = log_targets::kGenerationCommands;

// Visitor with one overload per message type. The object fills up in an overload and finish()
// moves it out, so a Payload serves a single message; job_id is a view and its text must outlive
// the visit.
struct Payload {
  json::Object o;
  json::Value operator()(const provider::Delta& d) {
    o.insert_or_assign("kind", "delta");
    o.insert_or_assign("text", d.text);
    return finish();
  }
  json::Value operator()(const provider::Submit& s) {
    o.insert_or_assign("kind", "submit");
    o.insert_or_assign("submit_id", s.submit_id);
    return finish();
  }
  json::Value operator()(const provider::Done& d) {
    o.insert_or_assign("kind", "done");
    o.insert_or_assign("text", d.text);
    o.insert_or_assign("provider", d.provider);
    o.insert_or_assign("elapsed_ms", static_cast<std::uint64_t>(d.elapsed_ms));
    // Session id and images are left out of the payload when there are none, so a reader must test
    // for the keys.
    if (d.session_id) o.insert_or_assign("session_id", *d.session_id);
    if (!d.images.empty()) {
      json::Array images;
      for (const auto& p : d.images) images.emplace_back(p.string());
      o.insert_or_assign("images", std::move(images));
    }
    return finish();
  }
  json::Value operator()(const provider::PollRetry& r) {
    // Attempt 0 stands for polling that works again and carries just the kind and job id; attempt
    // 2, say, gives "poll_retry" with its reason and next_at.
    if (r.attempt == 0) {
      o.insert_or_assign("kind", "poll_resumed");
      return finish();
    }
    o.insert_or_assign("kind", "poll_retry");
    o.insert_or_assign("attempt", static_cast<std::uint64_t>(r.attempt));
    o.insert_or_assign("reason", r.reason);
    if (r.detail) o.insert_or_assign("detail", *r.detail);
    o.insert_or_assign("next_at", r.next_at_ms);
    return finish();
  }
  json::Value operator()(const provider::Error& e) {
    o.insert_or_assign("kind", "error");
    o.insert_or_assign("message", e.message);
    return finish();
  }
  std::string_view job_id;
  json::Value finish() {
    o.insert_or_assign("job_id", std::string(job_id));
    return json::Value(std::move(o));
  }
};

// The submit written into the row; the prompt card and the interface follow
// only while the job is still under way.
void record_submit(shell::App& app, const std::string& job_id, const std::string& submit_id) {
  std::shared_ptr<db::DbState> db = app.state().try_get<db::DbState>();
  if (!db) {
    log::warn(kLogTarget, "gen: Submit 收到但 Database state 不可用");
    return;
  }
  auto recorded = core::task_queue::record_submit(*db, job_id, submit_id);
  // A database error and a job without a row both end here with the same warning, and the card is
  // not touched.
  if (!recorded || !*recorded) {
    log::warn(kLogTarget, "gen: Submit 收到但 job {} 不在 task_queue", job_id);
    return;
  }
  const core::task_queue::SubmitRecord& r = **recorded;
  const core::generation::GenJob& job = r.job;
  if (r.active) update_creative_graph(app, *db, job, job.status, submit_id);
  log::info(kLogTarget, "gen: submit_id 落库 job={} sid={}", job_id, submit_id);
}

}  // namespace

json::Value creative_change(std::string_view project_id, std::string_view thread_id, std::string_view job_id,
                            std::string_view turn_key, std::string_view status) {
  json::Object o;
  o.insert_or_assign("projectId", std::string(project_id));
  o.insert_or_assign("threadId", std::string(thread_id));
  o.insert_or_assign("jobId", std::string(job_id));
  o.insert_or_assign("turnKey", std::string(turn_key));
  o.insert_or_assign("status", std::string(status));
  return json::Value(std::move(o));
}

json::Value chunk_payload(const provider::GenChunk& chunk, std::string_view job_id) {
  Payload p;
  p.job_id = job_id;
  return std::visit(p, chunk);
}

boost::asio::awaitable<void> forward_progress(shell::App& app, std::string job_id,
                                              shell::async::Receiver<provider::GenChunk> rx, bool internal_agent) {
  for (;;) {
    std::optional<provider::GenChunk> next = co_await rx.recv();
    if (!next) break;
    if (const auto* s = std::get_if<provider::Submit>(&*next)) record_submit(app, job_id, s->submit_id);
    // Attempt 0 clears the job's retry note, a higher one replaces it. This and the submit record
    // also happen for an agent's job; just the event is held back.
    if (const auto* r = std::get_if<provider::PollRetry>(&*next))
      core::generation::note_poll_retry(job_id, r->attempt > 0 ? std::optional(*r) : std::nullopt);
    json::Value payload = chunk_payload(*next, job_id);
    if (!internal_agent) app.emit(events::kCodexChunk, payload);
  }
  // The run is over: nothing is retried for it any more.
  core::generation::note_poll_retry(job_id, std::nullopt);
}

// There is no internal_agent flag here, so the event goes out for whichever job the caller names.
void report_poll_retry(shell::App& app, std::string_view job_id, const provider::PollRetry& retry) {
  core::generation::note_poll_retry(job_id, retry.attempt > 0 ? std::optional(retry) : std::nullopt);
  app.emit(events::kCodexChunk, chunk_payload(retry, job_id));
}

}  // namespace lumenarch::workers
