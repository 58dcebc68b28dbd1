/*
 * Writes and reads the JSON record of a staged deletion and checks the form of operation ids.
 * Reading does not check the operation id; is_operation_id is a separate step for the caller.
 */
#include "core/project_deletion/manifest.hpp"

#include "base/utf8.hpp"
#include "json/write.hpp"

namespace lumenarch::core::project_deletion {

const json::RecordInfo& Manifest::json_record() {
  using M = Manifest;
  // Built once on first use and shared by later calls, so the returned reference stays valid.
  static const auto info = json::record<M>("Manifest", json::Unknown::Ignore,
                                           {
                                               json::required<&M::project>("project"),
                                               json::required<&M::operation>("operation"),
                                               json::required<&M::files>("files"),
                                           });
  return info;
}

Result<std::string> Manifest::to_json() const {
  // Checked before any output, as JSON text must be valid Unicode and a replaced byte would make a
  // path name another file.
  for (const std::string* s : {&project, &operation}) {
    if (!base::utf8::is_valid(*s)) return fail(AppError::other("json: path contains invalid UTF-8 characters"));
  }
  for (const std::string& f : files) {
    if (!base::utf8::is_valid(f)) return fail(AppError::other("json: path contains invalid UTF-8 characters"));
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("project", project);
  w.field("operation", operation);
  w.field("files", files);
  w.end_object();
  return out;
}

Result<Manifest> read_manifest(std::string_view bytes) {
  auto m = json::from_text<Manifest>(bytes);
  if (!m) return fail(json::app_error(m.error()));
  return std::move(*m);
}

bool is_operation_id(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    // Folding to upper case lets one test cover both cases: "i" becomes "I" and is refused.
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const bool digit = u >= '0' && u <= '9';
    // Ten digits and 22 letters make the 32 symbols; I, L, O and U are left out.
    const bool letter = u >= 'A' && u <= 'Z' && u != 'I' && u != 'L' && u != 'O' && u != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace lumenarch::core::project_deletion
