/*
 * Turns rows of the library database into records, and matches JSON edges against JSON nodes. A
 * statement goes to one of the next_ functions, which steps it once through `next_with` and hands
 * the current row to the matching row reader. Row readers fetch columns by position; text passes a
 * UTF-8 check first, and enumeration text is then parsed into its member. A failing column ends
 * the reader at once through TRY_ASSIGN, so a caller gets a complete record or an error, not a
 * half-filled one.
 */
#include "records/row_readers.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "db/connection.hpp"
#include "json/parse.hpp"

namespace lumenarch::records {

namespace {

// The text of a UTF-8 decoding failure as the database layer reports it.
std::optional<std::string> utf8_fault(std::string_view s) {
  // `pos` is a byte index, not a character count, and the messages report it as such. It moves on
  // by whole decoded sequences, so it stands on the first byte of the next sequence at each turn.
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = base::utf8::decode_at(s, pos);
    if (!d.valid) {
      auto lead = static_cast<unsigned char>(s[pos]);
      // A fault counts as incomplete only when it runs to the end of the text and its first byte
      // can start a multi-byte sequence (0xC2 to 0xF4). With "ab" followed by a lone 0xE2 reported
      // at length 1, 2 + 1 equals the size 3, so the text is incomplete from index 2. A final 0xFF
      // lies outside the range and is reported as invalid instead.
      bool truncated = pos + d.length == s.size() && lead >= 0xC2 && lead <= 0xF4;
      if (truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, pos);
    }
    pos += d.length;
  }
  return std::nullopt;
}

// Passes the text through unchanged when it is valid, otherwise fails with a conversion error that
// carries the column index `i`.
Result<std::string> checked_text(std::string text, int i) {
  if (auto fault = utf8_fault(text))
    return fail(AppError(db::conversion_error(i, db::ColumnType::Text, *fault)));
  return text;
}

// Advances the statement by one row and has three outcomes: an error from the step or the reader,
// an empty optional when the rows are done, or the converted record. The row is read only after
// the step has reported one, so the order of the two calls matters.
template <class T, class F>
Result<std::optional<T>> next_with(db::Statement& st, F&& from_row) {
  TRY_ASSIGN(bool has_row, st.step());
  if (!has_row) return std::optional<T>();
  TRY_ASSIGN(T value, from_row(st.row()));
  return std::optional<T>(std::move(value));
}

// All or nothing: one item that is not a string discards those already gathered, so ["a","b"]
// gives two entries while ["a",1] gives none. A caller cannot tell malformed text from a stored
// empty array.
std::vector<std::string> string_list_or_empty(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

Result<std::string> column_text(const db::Row& row, int i) {
  TRY_ASSIGN(std::string text, row.get_text(i));
  return checked_text(std::move(text), i);
}

// An absent value returns before the UTF-8 check and stays distinct from an empty string, which
// comes back as a present value.
Result<std::optional<std::string>> column_opt_text(const db::Row& row, int i) {
  TRY_ASSIGN(std::optional<std::string> text, row.get_opt_text(i));
  if (!text) return text;
  TRY_ASSIGN(std::string checked, checked_text(std::move(*text), i));
  return std::optional<std::string>(std::move(checked));
}

AppError invalid_enum_value(std::string_view label, std::string text) {
  return AppError(db::conversion_error(0, db::ColumnType::Text, fmt::format("invalid {}: {}", label, text)));
}

// The indexes follow `kThreadColumns`; a column added or moved there must be renumbered here too.
Result<CreativeThread> thread_from_row(const db::Row& row) {
  CreativeThread t;
  TRY_ASSIGN(t.id, column_text(row, 0));
  TRY_ASSIGN(t.project_id, column_text(row, 1));
  TRY_ASSIGN(t.title, column_text(row, 2));
  TRY_ASSIGN(std::string origin, column_text(row, 3));
  TRY_ASSIGN(t.origin, parse_stored_enum<CreativeThreadOrigin>(std::move(origin)));
  TRY_ASSIGN(t.archived_at, row.get_opt_i64(4));
  TRY_ASSIGN(t.created_at, row.get_i64(5));
  TRY_ASSIGN(t.updated_at, row.get_i64(6));
  return t;
}

// The indexes follow `kNodeColumns`. Thread, asset, role and hidden time may be absent, but a role
// that is present must be a known one or the whole row fails.
Result<CanvasNode> node_from_row(const db::Row& row) {
  CanvasNode n;
  TRY_ASSIGN(n.id, column_text(row, 0));
  TRY_ASSIGN(n.project_id, column_text(row, 1));
  TRY_ASSIGN(n.thread_id, column_opt_text(row, 2));
  TRY_ASSIGN(std::string kind, column_text(row, 3));
  TRY_ASSIGN(n.kind, parse_stored_enum<CanvasNodeKind>(std::move(kind)));
  TRY_ASSIGN(n.asset_id, column_opt_text(row, 4));
  TRY_ASSIGN(std::optional<std::string> role, column_opt_text(row, 5));
  TRY_ASSIGN(n.role, parse_node_role(std::move(role)));
  TRY_ASSIGN(n.payload_json, column_text(row, 6));
  TRY_ASSIGN(n.x, row.get_f64(7));
  TRY_ASSIGN(n.y, row.get_f64(8));
  TRY_ASSIGN(n.width, row.get_f64(9));
  TRY_ASSIGN(n.height, row.get_f64(10));
  TRY_ASSIGN(n.z_index, row.get_i64(11));
  TRY_ASSIGN(n.position_locked, row.get_bool(12));
  TRY_ASSIGN(n.hidden_at, row.get_opt_i64(13));
  TRY_ASSIGN(n.created_at, row.get_i64(14));
  TRY_ASSIGN(n.updated_at, row.get_i64(15));
  return n;
}

// The indexes follow `kEdgeColumns`. Unlike a node, an edge has no optional field, its thread
// included.
Result<CanvasEdge> edge_from_row(const db::Row& row) {
  CanvasEdge e;
  TRY_ASSIGN(e.id, column_text(row, 0));
  TRY_ASSIGN(e.project_id, column_text(row, 1));
  TRY_ASSIGN(e.thread_id, column_text(row, 2));
  TRY_ASSIGN(e.from_node_id, column_text(row, 3));
  TRY_ASSIGN(e.to_node_id, column_text(row, 4));
  TRY_ASSIGN(std::string kind, column_text(row, 5));
  TRY_ASSIGN(e.kind, parse_edge_kind(std::move(kind)));
  TRY_ASSIGN(e.ordinal, row.get_i64(6));
  TRY_ASSIGN(e.created_at, row.get_i64(7));
  return e;
}

// The indexes follow `kGroupColumns`; an absent role is accepted, an unknown one fails the row.
Result<CanvasGroup> group_from_row(const db::Row& row) {
  CanvasGroup g;
  TRY_ASSIGN(g.id, column_text(row, 0));
  TRY_ASSIGN(g.project_id, column_text(row, 1));
  TRY_ASSIGN(g.name, column_text(row, 2));
  TRY_ASSIGN(std::optional<std::string> role, column_opt_text(row, 3));
  TRY_ASSIGN(g.role, parse_stored_opt_enum<CanvasGroupRole>(std::move(role)));
  TRY_ASSIGN(g.x, row.get_f64(4));
  TRY_ASSIGN(g.y, row.get_f64(5));
  TRY_ASSIGN(g.width, row.get_f64(6));
  TRY_ASSIGN(g.height, row.get_f64(7));
  TRY_ASSIGN(g.z_index, row.get_i64(8));
  TRY_ASSIGN(g.created_at, row.get_i64(9));
  TRY_ASSIGN(g.updated_at, row.get_i64(10));
  return g;
}

Result<CanvasGroupItem> group_item_from_row(const db::Row& row) {
  CanvasGroupItem item;
  TRY_ASSIGN(item.project_id, column_text(row, 0));
  TRY_ASSIGN(item.group_id, column_text(row, 1));
  TRY_ASSIGN(item.node_id, column_text(row, 2));
  TRY_ASSIGN(item.ordinal, row.get_i64(3));
  return item;
}

// Column 1 is the node's own `id` in `kNodeRefsByAssetQuery`, stored here as `node_id`.
Result<CanvasNodeRef> node_ref_from_row(const db::Row& row) {
  CanvasNodeRef ref;
  TRY_ASSIGN(ref.project_id, column_text(row, 0));
  TRY_ASSIGN(ref.node_id, column_text(row, 1));
  TRY_ASSIGN(ref.thread_id, column_opt_text(row, 2));
  return ref;
}

// Needs a query that selects x, y, width and height first and in this order; swapped columns of
// the same type would go unnoticed.
Result<PlacementRect> rect_from_row(const db::Row& row) {
  PlacementRect r;
  TRY_ASSIGN(r.x, row.get_f64(0));
  TRY_ASSIGN(r.y, row.get_f64(1));
  TRY_ASSIGN(r.width, row.get_f64(2));
  TRY_ASSIGN(r.height, row.get_f64(3));
  return r;
}

// Takes three columns only, since an anchor carries no height.
Result<PlacementAnchor> anchor_from_row(const db::Row& row) {
  PlacementAnchor a;
  TRY_ASSIGN(a.x, row.get_f64(0));
  TRY_ASSIGN(a.y, row.get_f64(1));
  TRY_ASSIGN(a.width, row.get_f64(2));
  return a;
}

Result<LocalLabel> label_from_row(const db::Row& row) {
  LocalLabel l;
  TRY_ASSIGN(l.id, column_text(row, 0));
  TRY_ASSIGN(l.name, column_text(row, 1));
  TRY_ASSIGN(l.description, column_text(row, 2));
  TRY_ASSIGN(l.enabled, row.get_bool(3));
  TRY_ASSIGN(l.count, row.get_i64(4));
  TRY_ASSIGN(l.has_examples, row.get_bool(5));
  return l;
}

// The order of these calls fixes the key order of the output.
void LocalLabel::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("name", name);
  w.field("description", description);
  w.field("enabled", enabled);
  w.field("count", count);
  w.field("has_examples", has_examples);
  w.end_object();
}

// The indexes follow `kCloudAgentRunColumns`, where the thread and launch ids come last, after the
// timestamps.
Result<CloudAgentRunRecord> run_from_row(const db::Row& row) {
  CloudAgentRunRecord r;
  TRY_ASSIGN(r.run_id, column_text(row, 0));
  TRY_ASSIGN(r.conversation_id, column_text(row, 1));
  TRY_ASSIGN(r.skill_id, column_text(row, 2));
  TRY_ASSIGN(r.status, column_text(row, 3));
  TRY_ASSIGN(r.intent_prompt, column_text(row, 4));
  TRY_ASSIGN(std::string refs, column_text(row, 5));
  // The leniency covers the JSON content only: the text itself has already passed `column_text`,
  // whose failure still ends the row.
  r.reference_asset_ids = string_list_or_empty(refs);
  TRY_ASSIGN(r.project_id, column_opt_text(row, 6));
  TRY_ASSIGN(std::string snapshot, column_text(row, 7));
  auto parsed = json::parse(snapshot);
  // Unparsable text becomes a default value here, so the rest of the run stays readable.
  r.snapshot = parsed ? std::move(*parsed) : json::Value();
  TRY_ASSIGN(r.feedback_action, column_opt_text(row, 8));
  TRY_ASSIGN(r.final_asset_id, column_opt_text(row, 9));
  TRY_ASSIGN(r.created_at, row.get_i64(10));
  TRY_ASSIGN(r.updated_at, row.get_i64(11));
  TRY_ASSIGN(r.thread_id, column_opt_text(row, 12));
  TRY_ASSIGN(r.creative_launch_id, column_opt_text(row, 13));
  return r;
}

Result<std::optional<CreativeThread>> next_thread(db::Statement& st) {
  return next_with<CreativeThread>(st, thread_from_row);
}
Result<std::optional<CanvasNode>> next_node(db::Statement& st) {
  return next_with<CanvasNode>(st, node_from_row);
}
Result<std::optional<CanvasEdge>> next_edge(db::Statement& st) {
  return next_with<CanvasEdge>(st, edge_from_row);
}
Result<std::optional<CanvasGroup>> next_group(db::Statement& st) {
  return next_with<CanvasGroup>(st, group_from_row);
}
Result<std::optional<CanvasGroupItem>> next_group_item(db::Statement& st) {
  return next_with<CanvasGroupItem>(st, group_item_from_row);
}
Result<std::optional<CanvasNodeRef>> next_node_ref(db::Statement& st) {
  return next_with<CanvasNodeRef>(st, node_ref_from_row);
}
Result<std::optional<PlacementRect>> next_rect_row(db::Statement& st) {
  return next_with<PlacementRect>(st, rect_from_row);
}
Result<std::optional<PlacementAnchor>> next_anchor_row(db::Statement& st) {
  return next_with<PlacementAnchor>(st, anchor_from_row);
}
Result<std::optional<CloudAgentRunRecord>> next_run(db::Statement& st) {
  return next_with<CloudAgentRunRecord>(st, run_from_row);
}
Result<std::optional<LocalLabel>> next_label(db::Statement& st) {
  return next_with<LocalLabel>(st, label_from_row);
}
// Reads column 0 whatever the query, so the wanted text must be selected first.
Result<std::optional<std::string>> next_string_column(db::Statement& st) {
  return next_with<std::string>(st, [](const db::Row& row) { return column_text(row, 0); });
}

// Steps the statement once, so only the first matching row counts. The name is returned as its own
// string and does not depend on the local statement.
Result<std::optional<std::string>> next_asset_name_by_path(db::Connection& conn, std::string_view path) {
  TRY_ASSIGN(db::Statement st, conn.prepare_cached(kAssetNameByPathQuery));
  TRY(st.bind_text(1, path));
  return next_string_column(st);
}

// Runs one lookup per path and keeps positions aligned: for three paths of which the second is
// unknown, the result is name, none, name. A repeated path is looked up again and gets its own
// entry.
Result<std::vector<std::optional<std::string>>> asset_names_by_path(db::Connection& conn,
                                                                    std::span<const std::string> paths) {
  std::vector<std::optional<std::string>> names;
  names.reserve(paths.size());
  for (const auto& path : paths) {
    TRY_ASSIGN(std::optional<std::string> name, next_asset_name_by_path(conn, path));
    names.push_back(std::move(name));
  }
  return names;
}

// Strict where the JSON columns of a run are lenient: a single bad document drops the ones already
// parsed and returns the error.
Result<std::vector<json::Value>> parse_document_rows(std::span<const std::string> documents) {
  std::vector<json::Value> out;
  out.reserve(documents.size());
  for (const auto& text : documents) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(json::app_error(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

namespace {
// Returns a reference into `v` when the member exists, so the result must not outlive `v`. The
// object check comes first, so `find` is called on objects only.
const json::Value& member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : json::null_value();
}
}  // namespace

// Because absence reads as null on both sides, an edge without `from` equals a node without `id`.
bool edge_from_equals_node_id(const json::Value& edge, const json::Value& node) {
  return member_or_null(edge, "from") == member_or_null(node, "id");
}

// A linear search that gives false when both spans are empty.
bool edge_from_matches(const json::Value& edge, std::span<const json::Value> first,
                       std::span<const json::Value> second) {
  for (const auto& node : first)
    if (edge_from_equals_node_id(edge, node)) return true;
  for (const auto& node : second)
    if (edge_from_equals_node_id(edge, node)) return true;
  return false;
}

}  // namespace lumenarch::records
