#include "commands/workflow_templates/workflow_templates.hpp"

#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "commands/frame.hpp"
#include "commands/workflow_templates/template.hpp"
#include "core/workflow_templates/store.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::workflow_templates {
namespace {

namespace store = core::workflow_templates;

constexpr std::string_view kStaleSaveMessage = "模板已被修改，请重新打开模板库";
constexpr std::string_view kStaleDeleteMessage = "模板已被修改或移除，请刷新模板库";
constexpr std::string_view kNotJsonPathMessage = "请选择 .json 流程文件";
constexpr std::string_view kTooLargeMessage = "流程数据包超过 32 MB，请减少携带的素材";

AppError refusal(std::string_view message) { return AppError::other(std::string(message)); }

Result<json::Value> parse_stored(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return fail(json::app_error(v.error()));
  return std::move(*v);
}

// The answer's text, written one document at a time: a large library of
// templates is not held as parsed values all at once.
Result<std::string> list(db::DbState& db) {
  TRY_ASSIGN(auto texts, store::list_documents(db));
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (std::string& text : texts) {
    TRY_ASSIGN(json::Value doc, parse_stored(text));
    std::string().swap(text);
    w.value(doc);
  }
  w.end_array();
  return out;
}

// The answer is JSON text already; it is handed on, not copied.
struct WriteText {
  std::string operator()(std::string& text) const { return std::move(text); }
};

Result<json::Value> save(db::DbState& db, SaveTemplateArgs a) {
  TRY(parse_template(a.document));
  // Checked before the database is read: a document that does not carry the
  // revision it names was not read at that revision.
  const json::Value& revision = a.document["revision"];
  if (a.expected_revision < 0 || revision.as_unsigned() != static_cast<std::uint64_t>(a.expected_revision)) {
    return fail(refusal(kInvalidTemplateMessage));
  }
  json::Value saved = std::move(a.document);
  saved.as_object().insert_or_assign("revision", json::Value(a.expected_revision + 1));
  const std::string id = saved["id"].as_string();
  // The limit holds for what is stored, a revision with one digit more
  // included, so whatever is saved can be exported and saved again.
  std::string text = json::to_string(saved);
  if (text.size() > kMaxDocumentBytes) return fail(refusal(kTooLargeMessage));
  TRY_ASSIGN(const bool stored, store::save_document(db, id, a.expected_revision, text,
                                                     base::time::now_unix_millis()));
  if (!stored) return fail(refusal(kStaleSaveMessage));
  return saved;
}

Status delete_template(db::DbState& db, const DeleteTemplateArgs& a) {
  TRY_ASSIGN(const bool deleted, store::delete_document(db, a.id, a.expected_revision));
  if (!deleted) return fail(refusal(kStaleDeleteMessage));
  return {};
}

Status export_to_file(db::DbState& db, ExportTemplateArgs a) {
  if (a.id.has_value() == a.document.has_value()) return fail(refusal(kInvalidTemplateMessage));
  json::Value document;
  if (a.id) {
    TRY_ASSIGN(const std::string text, store::document_of(db, *a.id));
    TRY_ASSIGN(document, parse_stored(text));
  } else {
    document = std::move(*a.document);
  }
  const std::string_view path = a.path;
  if (path.size() < 5 || !base::ascii::iequal(path.substr(path.size() - 5), ".json")) {
    return fail(refusal(kNotJsonPathMessage));
  }
  // Measured as saving measures it: the file's indentation is not counted.
  if (json::to_string(document).size() > kMaxDocumentBytes) return fail(refusal(kTooLargeMessage));
  TRY(parse_template(document));
  const std::string bytes = json::to_pretty_string(document);
  // Whole or not at all: the file appears under its name only once written,
  // and a link planted at the path is replaced, not written through.
  return base::fs::write_atomic(std::filesystem::path(a.path), bytes);
}

}  // namespace

const ArgsInfo& SaveTemplateArgs::args() {
  using A = SaveTemplateArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::document>("document"), required<&A::expected_revision>("expectedRevision")});
  return info;
}

const ArgsInfo& DeleteTemplateArgs::args() {
  using A = DeleteTemplateArgs;
  static const ArgsInfo info =
      args_info<A>({required<&A::id>("id"), required<&A::expected_revision>("expectedRevision")});
  return info;
}

const ArgsInfo& ExportTemplateArgs::args() {
  using A = ExportTemplateArgs;
  static const ArgsInfo info = args_info<A>(
      {optional<&A::id>("id"), optional<&A::document>("document"), required_path<&A::path>("path")});
  return info;
}

// Inline commands, yet their reading and writing of the library and files
// runs off the main thread, in the order the calls came.
void workflow_templates_list(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  std::move(f).run_in_order([db] { return list(*db); }, WriteText{});
}

void workflow_template_save(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<SaveTemplateArgs>());
  std::move(f).run_in_order([db, a = std::move(a)]() mutable { return save(*db, std::move(a)); });
}

void workflow_template_delete(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<DeleteTemplateArgs>());
  std::move(f).run_in_order([db, a = std::move(a)] { return delete_template(*db, a); });
}

void workflow_template_export(shell::CommandCall call) {
  Frame f(std::move(call));
  FRAME_TRY(f, auto db, f.state<db::DbState>("db"));
  FRAME_TRY(f, auto a, f.args<ExportTemplateArgs>());
  std::move(f).run_in_order([db, a = std::move(a)]() mutable { return export_to_file(*db, std::move(a)); });
}

}  // namespace lumenarch::commands::workflow_templates
