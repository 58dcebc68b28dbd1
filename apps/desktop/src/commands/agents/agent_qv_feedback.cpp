/*
 * Records the application's verdict on an agent's plan draft, and later checks that the agent's
 * commit rests on that verdict. The command decodes its arguments, passes the gate and hands over
 * to feedback(), which first requires the stored draft to match the caller's revision and text. A
 * draft not in the commit phase gets a feedback file written; a commit writes nothing and must
 * agree with the file already there. Both paths answer the SHA-256 digest of the text.
 */
#include "commands/agents/agent_qv_feedback.hpp"

#include "base/sha256.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "commands/frame.hpp"
#include "core/visual_profile/capsule.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"

namespace lumenarch::commands::agent_qv {

const ArgsInfo& FeedbackArgs::args() {
  using A = FeedbackArgs;
  static const ArgsInfo info = args_info<A>({required<&A::request_id>("requestId"), required<&A::revision>("revision"),
                                             required<&A::text>("text"), optional<&A::error>("error")});
  return info;
}

namespace {

// Lengths count UTF-16 units, not bytes. An error that is present but empty is refused, so a
// record marked invalid has a message.
bool args_ok(const FeedbackArgs& a) {
  if (a.revision < 1 || a.revision > 3) return false;
  if (a.text.empty() || base::utf8::utf16_length(a.text) > 16000) return false;
  return !a.error || (!a.error->empty() && base::utf8::utf16_length(*a.error) <= 2000);
}

// Anything unreadable counts as no feedback.
std::optional<json::Value> stored_feedback(const stdfs::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<std::string> feedback(const FeedbackArgs& a) {
  if (!args_ok(a)) return fail(AppError::other("编排反馈格式无效"));
  TRY_ASSIGN(const std::optional<json::Value> draft, read_agent_result(qv_inbox_dir(), a.request_id));
  if (!draft) return fail(AppError::other("编排草稿不存在"));
  const json::Value* schema = draft->find("schemaVersion");
  const json::Value* revision = draft->find("revision");
  const json::Value* text = draft->find("text");
  // The type tests stand before the accessors and short-circuit, so a draft with a missing or
  // mistyped field is reported as changed.
  if (!schema || !schema->is_unsigned() || schema->as_unsigned() != 2 || !revision || !revision->is_unsigned() ||
      revision->as_unsigned() != a.revision || !text || !text->is_string() || text->as_string() != a.text)
    return fail(AppError::other("编排草稿已变化，请重新取回"));

  const std::string digest = base::sha256_hex(a.text);
  TRY_ASSIGN(const stdfs::path path, scoped_request_path(qv_inbox_dir(), a.request_id, "feedback"));
  // The same object is written for a draft and compared for a commit, so a field added here also
  // becomes part of the commit check.
  const json::Value built(json::Object{{"schemaVersion", std::uint64_t{2}},
                                       {"requestId", a.request_id},
                                       {"revision", std::uint64_t{a.revision}},
                                       {"digest", digest},
                                       {"valid", !a.error.has_value()},
                                       {"error", a.error ? json::Value(*a.error) : json::Value()}});
  const json::Value* phase = draft->find("phase");
  // A draft with no phase, or one that is not a string, takes the writing path.
  if (!phase || !phase->is_string() || phase->as_string() != "commit") {
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io_errno(ec.value()));
    TRY(write_json_file(path, built));
    return digest;
  }
  const json::Value* committed = draft->find("digest");
  const std::optional<json::Value> stored = stored_feedback(path);
  // Equal digests are not enough: feedback stored for revision 2 does not admit a commit at
  // revision 3 with the same text, because the revisions inside the records differ.
  if (committed && committed->is_string() && committed->as_string() == digest && stored && *stored == built)
    return digest;
  return fail(AppError::other("编排提交没有匹配的校验反馈"));
}

}  // namespace

void agent_qv_workflow_feedback(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto a, f.args<FeedbackArgs>());
  if (auto gate = agent_qv_dev_only(); !gate) return f.fail(gate.error().display());
  auto digest = feedback(a);
  if (!digest) return f.fail(digest.error().display());
  std::move(f).answer(json::Value(*digest));
}

}  // namespace lumenarch::commands::agent_qv
