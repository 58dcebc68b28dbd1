/*
 * Writes the rows of a project canvas, and the snapshot that joins them, as JSON for the
 * interface. Each to_json serves two modes of the writer: normally it emits the values, and while
 * w.shaping() holds, the helpers for enumerations and lists emit a description of the type
 * instead. CanvasSnapshot::to_json drives the rest, through array_of and the write_..._entry
 * functions. CanvasGroup is also read back, through its json_record table.
 */
#include "records/canvas_rows_json.hpp"

#include <fmt/format.h>

namespace lumenarch::records {

namespace {

// Joins the quoted texts of an enumeration into a union: texts a and b give "a" | "b". The
// separator is left out while out is still empty, that is, before the first text.
template <class E>
std::string enum_shape() {
  std::string out;
  for (std::string_view t : EnumInfo<E>::texts) out += fmt::format("{}\"{}\"", out.empty() ? "" : " | ", t);
  return out;
}

template <class E>
void enum_field(json::Writer& w, std::string_view key, E e) {
  // The key comes before the branch because both modes need it; only what follows differs.
  w.key(key);
  if (w.shaping()) return w.typed(enum_shape<E>());
  w.string(enum_text(e));
}

template <class E>
void opt_enum_field(json::Writer& w, std::string_view key, const std::optional<E>& e) {
  w.key(key);
  // The shape names null as a possible value whether or not e is set now, since it describes the
  // field and not this row.
  if (w.shaping()) return w.typed(enum_shape<E>() + " | null");
  if (e)
    w.string(enum_text(*e));
  else
    w.null();
}

template <class T>
void array_of(json::Writer& w, std::span<const T> items) {
  // The items' record by its name, so that the page knows it as one type.
  if (w.shaping()) return w.typed<std::vector<T>>();
  w.begin_array();
  for (const auto& item : items) item.to_json(w);
  w.end_array();
}

}  // namespace

void ProjectCanvas::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("projectId", project_id);
  w.field("draftJson", draft_json);
  w.field("createdAt", created_at);
  w.field("updatedAt", updated_at);
  w.end_object();
}

void CreativeThread::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("projectId", project_id);
  w.field("title", title);
  enum_field(w, "origin", origin);
  w.field("archivedAt", archived_at);
  w.field("createdAt", created_at);
  w.field("updatedAt", updated_at);
  w.end_object();
}

void CanvasNode::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("projectId", project_id);
  w.field("threadId", thread_id);
  enum_field(w, "kind", kind);
  w.field("assetId", asset_id);
  opt_enum_field(w, "role", role);
  // Goes out as a string field holding the stored text, not as a nested object, so the receiver
  // has to parse it itself.
  w.field("payloadJson", payload_json);
  w.field("x", x);
  w.field("y", y);
  w.field("width", width);
  w.field("height", height);
  w.field("zIndex", z_index);
  w.field("positionLocked", position_locked);
  w.field("hiddenAt", hidden_at);
  w.field("createdAt", created_at);
  w.field("updatedAt", updated_at);
  w.end_object();
}

void CanvasEdge::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("projectId", project_id);
  w.field("threadId", thread_id);
  w.field("fromNodeId", from_node_id);
  w.field("toNodeId", to_node_id);
  enum_field(w, "kind", kind);
  w.field("ordinal", ordinal);
  w.field("createdAt", created_at);
  w.end_object();
}

// Writes a key and its value but no braces, so it must be called between begin_object and
// end_object of the enclosing object.
void CanvasEdge::write_edges_entry(json::Writer& w, std::span<const CanvasEdge> edges) {
  w.key("edges");
  array_of(w, edges);
}

void CanvasGroup::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("id", id);
  w.field("projectId", project_id);
  w.field("name", name);
  opt_enum_field(w, "role", role);
  w.field("x", x);
  w.field("y", y);
  w.field("width", width);
  w.field("height", height);
  w.field("zIndex", z_index);
  w.field("createdAt", created_at);
  w.field("updatedAt", updated_at);
  w.end_object();
}

void CanvasGroupItem::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("projectId", project_id);
  w.field("groupId", group_id);
  w.field("nodeId", node_id);
  w.field("ordinal", ordinal);
  w.end_object();
}

void CanvasView::to_json(json::Writer& w) const {
  w.begin_object();
  w.field("projectId", project_id);
  w.field("panX", pan_x);
  w.field("panY", pan_y);
  w.field("zoom", zoom);
  w.field("sourcePanelWidth", source_panel_width);
  w.field("activeNodeId", active_node_id);
  w.field("focusedThreadId", focused_thread_id);
  enum_field(w, "viewMode", view_mode);
  enum_field(w, "timelineScope", timeline_scope);
  w.field("updatedAt", updated_at);
  w.end_object();
}

void CanvasView::write_view_entry(json::Writer& w, const std::optional<CanvasView>& view) {
  w.key("view");
  // Describes the optional type as a whole; without this branch the shape would depend on whether
  // a view happens to be present.
  if (w.shaping()) return w.typed<std::optional<CanvasView>>();
  if (view)
    view->to_json(w);
  else
    w.null();
}

// Writes the bare array without a key, for use where the list is itself the value;
// write_group_items_entry adds the key.
void write_group_items(json::Writer& w, std::span<const CanvasGroupItem> items) { array_of(w, items); }

void write_group_items_entry(json::Writer& w, std::span<const CanvasGroupItem> items) {
  w.key("groupItems");
  write_group_items(w, items);
}

// Each w.key must be followed by exactly one value before the next key. The entry functions write
// both parts themselves, so no key precedes their calls.
void CanvasSnapshot::to_json(json::Writer& w) const {
  w.begin_object();
  w.key("canvas");
  w.write(canvas);
  w.key("threads");
  // The element type is spelled out because a template parameter cannot be deduced from a vector
  // passed where a span is expected.
  array_of<CreativeThread>(w, threads);
  w.key("nodes");
  array_of<CanvasNode>(w, nodes);
  w.key("groups");
  array_of<CanvasGroup>(w, groups);
  write_group_items_entry(w, group_items);
  CanvasEdge::write_edges_entry(w, edges);
  CanvasView::write_view_entry(w, view);
  w.end_object();
}

}  // namespace lumenarch::records

namespace lumenarch::records {

const json::RecordInfo& CanvasGroup::json_record() {
  using R = CanvasGroup;
  // The keys match those of CanvasGroup::to_json and must change together with them.
  // Unknown::Ignore lets input carry extra keys, yet every listed key except role is required, the
  // two timestamps included.
  static const auto info = json::record<R>("CanvasGroup", json::Unknown::Ignore, {
      json::required<&R::id>("id"),
      json::required<&R::project_id>("projectId"),
      json::required<&R::name>("name"),
      json::optional<&R::role>("role"),
      json::required<&R::x>("x"),
      json::required<&R::y>("y"),
      json::required<&R::width>("width"),
      json::required<&R::height>("height"),
      json::required<&R::z_index>("zIndex"),
      json::required<&R::created_at>("createdAt"),
      json::required<&R::updated_at>("updatedAt"),
  });
  return info;
}

}  // namespace lumenarch::records
