/*
 * Starts a workflow card: checks the request, builds the agent's prompt, records the delivery and
 * sends it over one of two transports. The command launches start_card(), which calls
 * prepare_card() for everything up to the pending file. For the Service transport it then awaits
 * the delivery and writes the outcome back into the record. The Codex transport runs inside
 * prepare_card() and returns its notice early. A process-wide set of ids, together with the
 * pending, archive and results files, keeps one request id from being sent twice.
 */
#include "commands/agents/agent_qv_workflow.hpp"

#include <sys/stat.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sha256.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "base/vocabulary.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/agents/agent_qv_card_texts.hpp"
#include "commands/agents/agent_qv_codex.hpp"
#include "commands/agents/agent_qv_client.hpp"
#include "commands/agents/agent_qv_delivery.hpp"
#include "commands/frame_async.hpp"
#include "core/visual_profile/capsule.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::agent_qv {

namespace asio = boost::asio;
namespace texts = card_texts;
using records::WorkflowSessionScope;

const ArgsInfo& WorkflowStartArgs::args() {
  using A = WorkflowStartArgs;
  // Optional here means only that decoding accepts the absence. prepare_card() still demands a
  // session scope, and the agent-text purpose also demands an image provider.
  static const ArgsInfo info = args_info<A>(
      {required<&A::request_id>("requestId"), required<&A::instruction>("instruction"),
       required<&A::source>("source"), optional<&A::purpose>("purpose"), optional_path<&A::images>("images"),
       optional<&A::session_scope>("sessionScope"), optional<&A::image_provider>("imageProvider"),
       optional<&A::transport>("transport"), optional<&A::isolated_session>("isolatedSession")});
  return info;
}

namespace {

AppError plain(std::string_view m) { return AppError::other(std::string(m)); }

std::string lossy(const stdfs::path& p) { return base::utf8::from_lossy(p.native()); }

// Placeholders of the prompt texts, which are full of JSON braces.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> slots) {
  std::string out(text);
  for (const auto& [name, value] : slots) {
    // The search resumes behind the inserted value, so a value containing its own placeholder does
    // not loop. Slots are applied in order, which means a later slot's name inside an earlier
    // value is replaced as well.
    for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
      out.replace(at, name.size(), value);
  }
  return out;
}

bool exists_at(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Status make_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  return {};
}

// The path must already exist, so callers create a folder before they resolve it.
Result<stdfs::path> canonical_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  return out;
}

// A missing purpose means a text edit, but an unknown one is an error and does not fall back to
// it.
Result<CardTask> task_of(const std::optional<std::string>& purpose) {
  if (!purpose) return CardTask::TextEdit;
  if (*purpose == "planning") return CardTask::Planning;
  if (*purpose == "planning-v2") return CardTask::PlanningV2;
  if (*purpose == "agent-text") return CardTask::AgentText;
  return fail(plain(kBadPurposeMessage));
}

enum class CardTransport { Service, Codex };

// The Codex tool serves only the general agent task.
Result<CardTransport> transport_of(const std::optional<std::string>& transport,
                                   const std::optional<std::string>& purpose) {
  if (!transport || *transport == "local-qv") return CardTransport::Service;
  // An absent purpose compares unequal to the string, so codex-cli without a purpose is refused.
  if (*transport == "codex-cli" && purpose == "agent-text") return CardTransport::Codex;
  return fail(plain(kBadTransportMessage));
}

// An absent provider is refused. For the cloud providers only the prefix is checked, not what
// follows it.
bool provider_ok(const std::optional<std::string>& provider) {
  return provider && (*provider == "jimeng" || *provider == "codex" || provider->starts_with("lumenarch-cloud-image_"));
}

// A single quote cannot be escaped within single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Two starts of one request id at the same moment: the second sees the id
// taken and answers the already-sent notice, so a card is never sent twice.
class StartingIds {
 public:
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    // insert() tests and adds in one step under the lock, so of two simultaneous callers exactly
    // one gets true.
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

StartingIds& starting_ids() {
  static StartingIds ids;
  return ids;
}

// Holds an id for as long as the object lives. Only the holder releases it, so a refused second
// start does not free the first one's claim; copying is disabled because a copy would release the
// id early.
struct StartClaim {
  std::string id;
  bool held = false;
  // The members are initialised in the order they are declared, so id is filled before claim()
  // reads it. Swapping the two declarations would break this.
  explicit StartClaim(std::string request_id) : id(std::move(request_id)), held(starting_ids().claim(id)) {}
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  ~StartClaim() {
    if (held) starting_ids().release(id);
  }
};

AgentQvDeliveryNotice already_sent(const stdfs::path& pending) {
  AgentQvDeliveryNotice n;
  n.path = lossy(pending);
  n.notice = std::string(kAlreadySentNotice);
  return n;
}

std::vector<std::string> image_names(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= n; ++i) names.push_back("图片 " + std::to_string(i));
  return names;
}

// A card checked and its record built, or the notice that it was sent before.
struct PreparedCard {
  // Shared because StartClaim can be neither copied nor moved. Carrying it in the card keeps the
  // id claimed while start_card() awaits the delivery.
  std::shared_ptr<StartClaim> claim;
  std::optional<AgentQvDeliveryNotice> sent_before;  // or the Codex tool's notice
  AgentQvDelivery record;
  stdfs::path pending, archive;
  std::string checkout;
  bool image_parts = false;
};

// When sent_before is set, the remaining fields keep their defaults and must not be used. Errors
// on the way out release the claim through its destructor.
Result<PreparedCard> prepare_card(shell::Runtime& rt, const WorkflowStartArgs& a) {
  TRY_ASSIGN(const CardTransport transport, transport_of(a.transport, a.purpose));
  TRY_ASSIGN(const CardTask task, task_of(a.purpose));
  const std::vector<std::string> images = a.images.value_or(std::vector<std::string>{});
  if (!images.empty() && task != CardTask::AgentText) return fail(plain(kImagesRefusedMessage));

  // Service cards share the inbox folder, whereas a Codex card works in a folder of its own.
  stdfs::path folder = qv_inbox_dir();
  if (transport == CardTransport::Codex) {
    TRY_ASSIGN(folder, card_dir(a.request_id));
  }
  TRY_ASSIGN(const stdfs::path pending, scoped_request_path(folder, a.request_id, "pending"));
  TRY_ASSIGN(const stdfs::path archive, scoped_request_path(folder, a.request_id, "archive"));
  TRY_ASSIGN(const stdfs::path results, scoped_request_path(folder, a.request_id, "results"));

  const std::size_t instruction_units = base::utf8::utf16_length(a.instruction);
  const std::size_t source_units = base::utf8::utf16_length(a.source);
  // These checks precede the claim and the first folder creation, so a refused text leaves no
  // trace on disk.
  if (base::utf8::is_blank(a.instruction) || instruction_units > kMaxInstructionUnits ||
      base::utf8::is_blank(a.source) || source_units > kMaxSourceUnits)
    return fail(plain(kLengthsMessage));

  auto claim = std::make_shared<StartClaim>(a.request_id);
  // The claim covers the moment before a pending file exists, and the files cover the time after
  // the claim is gone. Any one of the three files marks the id as used.
  if (!claim->held || exists_at(pending) || exists_at(archive) || exists_at(results)) {
    PreparedCard sent;
    sent.sent_before = already_sent(pending);
    return sent;
  }

  TRY(make_dirs(folder / "results"));
  TRY(make_dirs(folder / "archive"));
  TRY_ASSIGN(const stdfs::path results_dir, canonical_of(folder / "results"));
  CardPrompt prompt;
  prompt.request_id = a.request_id;
  prompt.task = task;
  prompt.instruction = a.instruction;
  prompt.source = a.source;
  prompt.results_path = lossy(results_dir / (a.request_id + ".json"));
  switch (task) {
    case CardTask::TextEdit:
    case CardTask::Planning:
      prompt.format_text = fill(texts::kSchema1Format, {{"{requestId}", a.request_id}});
      break;
    case CardTask::PlanningV2: {
      // The planning-v2 purpose cannot use Codex, so folder is qv_inbox_dir() here, the same root
      // the feedback command works in.
      TRY(make_dirs(folder / "feedback"));
      TRY_ASSIGN(const stdfs::path feedback_dir, canonical_of(folder / "feedback"));
      const std::string feedback = lossy(feedback_dir / (a.request_id + ".json"));
      prompt.format_text = fill(texts::kSchema2Format, {{"{requestId}", a.request_id}, {"{feedback path}", feedback}});
      break;
    }
    case CardTask::AgentText: {
      // ingest_result_images() looks for the images under this same artifacts and request id
      // layout, so the two must change together.
      const stdfs::path artifacts = folder / "artifacts" / a.request_id;
      TRY(make_dirs(artifacts));
      TRY_ASSIGN(const stdfs::path artifacts_dir, canonical_of(artifacts));
      prompt.format_text =
          fill(texts::kImagesFormat, {{"{requestId}", a.request_id}, {"{artifacts folder}", lossy(artifacts_dir)}});
      TRY_ASSIGN(prompt.extra_text, generation_tool_text(folder, a.request_id, a.image_provider,
                                                         transport == CardTransport::Codex));
      break;
    }
  }

  // This has to follow the switch, which assigns extra_text for the agent task and would overwrite
  // an earlier addition.
  if (transport == CardTransport::Codex) prompt.extra_text += texts::kCodexEnding;

  const std::string text = card_prompt_text(prompt);
  AgentQvDelivery record = new_delivery(text, text, images, image_names(images.size()), std::nullopt, local_time_text());
  // A missing scope fails before the pending file is written, so the same id can be started again.
  TRY_ASSIGN(const WorkflowSessionScope scope, require_session_scope(a.session_scope));
  const std::string checkout = checkout_key_path(agent_z_dir() / "..");
  TRY_ASSIGN(record.target_session_id, card_session_key(checkout, scope));

  // The notice travels in sent_before, which makes start_card() return it without calling
  // qvm_deliver(). The claim is held until run_codex_card() returns.
  if (transport == CardTransport::Codex) {
    TRY_ASSIGN(const AgentQvDeliveryNotice notice,
               run_codex_card(rt, folder, a.request_id, record, a.isolated_session.value_or(false)));
    PreparedCard sent;
    sent.sent_before = notice;
    return sent;
  }
  // Written before the delivery, so a later start with this id finds the file even if the delivery
  // fails.
  TRY(write_json_file(pending, record));
  PreparedCard card;
  card.claim = std::move(claim);
  card.record = std::move(record);
  card.pending = pending;
  card.archive = archive;
  card.checkout = checkout;
  card.image_parts = task == CardTask::AgentText;
  return card;
}

asio::awaitable<Result<AgentQvDeliveryNotice>> start_card(shell::Runtime& rt, WorkflowStartArgs a) {
  // The Codex transport spawns its watcher, which must not happen while the
  // runtime may still be starting this task inline under its task lock.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto prepared = prepare_card(rt, a);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  PreparedCard card = std::move(*prepared);
  // Covers both an id sent earlier and a finished Codex start; neither has a record to deliver.
  if (card.sent_before) co_return *card.sent_before;
  const DeliveryOutcome outcome = co_await qvm_deliver(card.record, card.checkout, card.image_parts);
  card.record.delivery = delivery_state(outcome);
  // The agent may already have moved the request to the archive.
  const stdfs::path back = exists_at(card.archive) ? card.archive : card.pending;
  // The delivery has already been attempted, so a failed write is only logged and the caller still
  // learns the outcome.
  if (auto st = write_json_file(back, card.record); !st)
    base::log::warn(log_targets::kAgentQvCommands, "回写工作流 Agent QV 送达结果失败: {}", st.error().display());
  co_return delivery_notice(lossy(card.pending), outcome);
}

}  // namespace

// Builds the command line an agent runs to wait for its answer: this same executable with a flag
// and the card's folder. Both paths are shell-quoted because they may contain spaces or quotes.
Result<std::string> codex_wait_command_text(const stdfs::path& canonical_folder) {
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io_errno(ec.value()));
  const std::string program = shell_quoted(lossy(exe));
  const std::string folder = shell_quoted(lossy(canonical_folder));
  std::string out(texts::kCodexWaitText);
  for (std::string_view slot : {std::string_view(), std::string_view(program),
                                std::string_view("--agent-wait-generation"), std::string_view(folder)}) {
    // Each pass fills the first {} left, so the list order must match the text. The text needs a
    // pair for each slot: with none left, find() gives npos and replace() throws.
    const std::size_t at = out.find("{}");
    out.replace(at, 2, slot);
  }
  return out;
}

Result<std::string> generation_tool_text(const stdfs::path& folder, std::string_view request_id,
                                         const std::optional<std::string>& provider, bool codex) {
  // Checked first, so a bad provider creates no folders.
  if (!provider_ok(provider)) return fail(plain(kBadProviderMessage));
  TRY(make_dirs(folder / "generation-requests"));
  TRY(make_dirs(folder / "generation-responses"));
  TRY_ASSIGN(const stdfs::path base, canonical_of(folder));
  TRY_ASSIGN(const stdfs::path request, scoped_request_path(base, request_id, "generation-requests"));
  TRY_ASSIGN(const stdfs::path response, scoped_request_path(base, request_id, "generation-responses"));
  std::string waiting;
  // A Codex agent is given a command to run, while the other transport is told the path of the
  // response file to wait for.
  if (codex) {
    TRY_ASSIGN(waiting, codex_wait_command_text(base));
  } else {
    waiting = fill(texts::kServiceWaitText, {{"{response path}", lossy(response)}});
  }
  return fill(texts::kGenerationToolLine, {{"{provider}", *provider}}) + "\n" +
         fill(texts::kGenerationCallLine, {{"{request path}", lossy(request)}}) + "\n" +
         fill(texts::kGenerationWaitLine, {{"{waiting text}", waiting}});
}

// The key depends on checkout, project and node but not on the request, so cards of one node share
// a session. Hashing a JSON array keeps the parts apart, where plain joining would make a+bc equal
// ab+c. The result is the 18-character prefix and 64 hex digits.
Result<std::string> card_session_key(std::string_view checkout_key, const WorkflowSessionScope& scope) {
  if (!base::is_uuid(scope.project_id) || !base::is_uuid(scope.node_id)) return fail(plain(kBadScopeIdsMessage));
  json::Array parts;
  parts.emplace_back(std::string(checkout_key));
  parts.emplace_back(scope.project_id);
  parts.emplace_back(scope.node_id);
  return "session-lumenarch-" + base::sha256_hex(json::to_string(json::Value(std::move(parts))));
}

Result<WorkflowSessionScope> require_session_scope(const std::optional<WorkflowSessionScope>& scope) {
  if (!scope) return fail(plain(kMissingScopeMessage));
  return *scope;
}

std::string card_prompt_text(const CardPrompt& p) {
  // These defaults serve the text edit and both planning tasks; only the general task replaces the
  // label and the closing.
  std::string_view task_text, label = "任务上下文", closing = texts::kFileOnlyClosing;
  switch (p.task) {
    case CardTask::TextEdit: task_text = texts::kTextEditTask; break;
    case CardTask::Planning: task_text = texts::kPlanTask; break;
    case CardTask::PlanningV2: task_text = texts::kPlanV2Task; break;
    case CardTask::AgentText:
      task_text = texts::kGeneralTask;
      label = "引用文字";
      closing = texts::kGeneralClosing;
      break;
  }
  // Instruction and source are joined in directly and not passed through fill(), so braces typed
  // by the user stay as they are. An empty extra_text still takes up a line.
  const std::string lines[] = {
      fill(texts::kHeaderLine, {{"{requestId}", p.request_id}}),
      std::string(task_text),
      "用户要求：" + p.instruction,
      std::string(label) + "：" + p.source,
      "",
      fill(texts::kResultsPathLine, {{"{results path}", p.results_path}}),
      p.format_text,
      p.extra_text,
      fill(texts::kLimitLine, {{"{closing text}", closing}}),
  };
  std::string out = lines[0];
  for (std::size_t i = 1; i < std::size(lines); ++i) out += "\n" + lines[i];
  return out;
}

void agent_qv_workflow_start(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<WorkflowStartArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  // Taken before the frame is moved into run_async(). The closure keeps only a reference, so the
  // runtime must outlive the task, while the arguments are moved in and owned by it.
  shell::Runtime& rt = f.app().runtime();
  std::move(f).run_async([&rt, a = std::move(a)]() mutable { return start_card(rt, std::move(a)); });
}

}  // namespace lumenarch::commands::agent_qv
