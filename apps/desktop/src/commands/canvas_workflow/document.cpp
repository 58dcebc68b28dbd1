/*
 * Checks a canvas workflow document held as JSON and collects the asset ids met on the way.
 * parse_document tests version and size, then has one Checker go through the nodes and after them
 * the runs, which look nodes up in tables the node pass has filled. Within the node pass,
 * index_nodes first records ids, kinds and text targets of the whole list, so a node can refer to
 * one further down. Bindings turn into dependency edges, and acyclic tests those at the end. The
 * tables hold views and pointers into the document, which must stay alive and unchanged while the
 * Checker is used.
 */
#include "commands/canvas_workflow/document.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "json/write.hpp"

namespace lumenarch::commands::canvas_workflow {
namespace {

using json::Object;
using json::Value;

// Every refusal carries the same text, so the checks below only say yes or
// no; where in the document a rule failed is not told to the interface.
bool one_of(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (s == v) return true;
  return false;
}

// These helpers take the pointer that find returns, so an absent key and a value of the wrong type
// give the same no.
bool is_string(const Value* v) { return v != nullptr && v->is_string(); }
bool non_empty_string(const Value* v) { return is_string(v) && !v->as_string().empty(); }
bool string_equals(const Value* v, std::string_view s) { return is_string(v) && v->as_string() == s; }
bool is_object(const Value* v) { return v != nullptr && v->is_object(); }
bool is_array(const Value* v) { return v != nullptr && v->is_array(); }
// An integer is a number written without fraction or exponent.
bool unsigned_in(const Value* v, std::uint64_t lo, std::uint64_t hi) {
  return v != nullptr && v->is_unsigned() && v->as_unsigned() >= lo && v->as_unsigned() <= hi;
}
// Only a float can be infinite or NaN; the integer forms pass as they are.
bool finite_number(const Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  return !v->is_float() || std::isfinite(v->as_float());
}

// An array of strings (non-empty ones when asked), each added to `collect`
// when given.
bool string_array(const Value* v, bool non_empty, std::set<std::string>* collect) {
  // An empty array passes. On a refusal the strings before the bad one stay in `collect`, which
  // has no effect because the assets are handed out only when the whole document passes.
  if (!is_array(v)) return false;
  for (const Value& e : v->as_array()) {
    if (!e.is_string() || (non_empty && e.as_string().empty())) return false;
    if (collect) collect->insert(e.as_string());
  }
  return true;
}

// Every key of the object is one of `ports`.
bool ports_only(const Object& inputs, std::initializer_list<std::string_view> ports) {
  // An object without keys passes; a key counts even when its array is empty.
  for (const json::Member& m : inputs)
    if (!one_of(m.key, ports)) return false;
  return true;
}

// Stands for "no node". It cannot clash with an index, since an array never has that many
// elements.
constexpr std::size_t kNone = SIZE_MAX;

// What the nodes say about one cell of one canvas node.
struct CellInfo {
  // Nodes of any kind whose textTarget names the cell (per-cell rule).
  std::size_t last_claim = kNone;
  // Counts nodes, not mentions; last_claim is what keeps one node from counting twice.
  std::size_t claims = 0;
  // Text nodes with the cell as their cellId (equal-target rule).
  std::size_t text_targets = 0;
  // The first text node naming the cell by cellId or cellIds (its writer).
  std::size_t first_writer = kNone;
};

// Serves one document once. Its tables only grow, so a second call of nodes() would take every id
// for a repeat.
class Checker {
 public:
  explicit Checker(const Value& doc) : doc_(doc) {}

  // The node graph: steps of the nodes, the missing dependencies, then
  // the cycle test; `cycle` tells which refusal applies.
  bool nodes(bool& cycle);
  // Needs a successful nodes() first: it relies on by_id_ and kinds_, and on node ids being
  // unique.
  bool runs();
  // Empties assets_, so it comes last.
  AssetIds take_assets() { return std::move(assets_); }

 private:
  void index_nodes();
  bool node(std::size_t i);
  bool kind_rules(const Object& n, std::string_view kind);
  bool text_rules(const Object& n);
  bool binding(std::size_t i, std::string_view port, const Value& b);
  void canvas_writers(std::size_t i, std::string_view canvas_node, std::string_view cell);
  bool output(const Value& out);
  bool acyclic() const;
  bool run(const Value& r);

  // Takes a value of whatever type, null included, and answers kNone when it is not the id of a
  // node.
  std::size_t find_node(const Value* id) const {
    if (!is_string(id)) return kNone;
    auto it = by_id_.find(id->as_string());
    return it == by_id_.end() ? kNone : it->second;
  }
  // Accepts kNone, so a result of find_node can be passed in untested.
  bool node_has_kind(std::size_t j, std::string_view kind) const { return j != kNone && kinds_[j] == kind; }

  const Value& doc_;
  // One entry for each element of the list, null for one that is not an object, so that indexes
  // match kinds_ and deps_.
  std::vector<const Object*> nodes_;
  std::vector<std::string_view> kinds_;  // as written; empty when not a string
  std::unordered_map<std::string_view, std::size_t> by_id_;  // first node of each id
  // Text nodes in document order by the canvas node they write to.
  std::unordered_map<std::string_view, std::vector<std::size_t>> text_writers_;
  // By canvas node, then cell: a large document names about a hundred
  // thousand cells, so the tables are flat and each key is hashed once.
  using Cells = boost::unordered_flat_map<std::string_view, CellInfo>;
  boost::unordered_flat_map<std::string_view, Cells> cells_;
  // Null when no node's textTarget names the cell.
  const CellInfo* cell_info(std::string_view canvas_node, std::string_view cell) const {
    auto t = cells_.find(canvas_node);
    if (t == cells_.end()) return nullptr;
    auto c = t->second.find(cell);
    return c == t->second.end() ? nullptr : &c->second;
  }
  std::unordered_map<std::string_view, std::size_t> first_result_;  // first node listing a canvas node
  std::unordered_map<std::string_view, std::size_t> text_sources_;  // nodes per textSource

  // Filled as the nodes are checked. by_id_ is complete before that and keeps the first of two
  // equal ids, so it cannot show a repeat.
  std::unordered_set<std::string_view> seen_ids_;
  // The nodes each node waits for, by index. A dependency may be listed more than once; acyclic
  // allows for it.
  std::vector<std::vector<std::size_t>> deps_;
  bool missing_dependency_ = false;
  AssetIds assets_;

  std::unordered_set<std::string_view> run_ids_;
  std::unordered_set<std::string_view> active_locked_;  // of the earlier active runs
  std::unordered_set<std::string_view> active_written_;
};

// Relies on nodes() having found an array. Malformed parts are skipped here, not refused; the
// rules are applied afterwards by node().
void Checker::index_nodes() {
  for (const Value& v : doc_["nodes"].as_array()) {
    const std::size_t i = nodes_.size();
    nodes_.push_back(v.is_object() ? &v.as_object() : nullptr);
    const Value* kind = v.find("kind");
    kinds_.push_back(is_string(kind) ? std::string_view(kind->as_string()) : std::string_view());
    if (!v.is_object()) continue;
    if (const Value* id = v.find("id"); is_string(id)) by_id_.try_emplace(id->as_string(), i);
    // Counted for nodes of every kind, so a text node's source also clashes with that of a node of
    // another kind.
    if (const Value* src = v.find("textSource"); is_string(src)) ++text_sources_[src->as_string()];
    if (const Value* results = v.find("resultNodeIds"); is_array(results))
      for (const Value& r : results->as_array())
        if (r.is_string()) first_result_.try_emplace(r.as_string(), i);

    const Value* target = v.find("textTarget");
    if (!is_object(target)) continue;
    const Value* tnode = target->find("nodeId");
    if (!is_string(tnode)) continue;  // never equal to a canvas node id
    const std::string_view t = tnode->as_string();
    const bool text = kinds_[i] == "text";
    if (text) text_writers_[t].push_back(i);
    // A flat map may move its values when it grows, so this reference holds only while nothing
    // else is added to cells_, which is the case for the rest of this turn of the loop.
    Cells& of_node = cells_[t];
    // Enters node i as a claimant once per cell. If node 4 has cellId "a" and cellIds ["a", "b"],
    // both cells end with one claim; if node 7 then names "a", that cell has two.
    auto claim = [&](std::string_view cell) -> CellInfo& {
      CellInfo& c = of_node[cell];
      if (c.last_claim != i) {
        c.last_claim = i;
        ++c.claims;
      }
      if (text && c.first_writer == kNone) c.first_writer = i;
      return c;
    };
    if (const Value* cell = target->find("cellId"); is_string(cell)) {
      // The reference is used at once, because the next claim may make the table grow and move its
      // entries.
      CellInfo& c = claim(cell->as_string());
      if (text) ++c.text_targets;
    }
    if (const Value* cells = target->find("cellIds"); is_array(cells)) {
      // Room for the largest number of new cells, so a long list does not rehash the table again
      // and again.
      of_node.reserve(of_node.size() + cells->as_array().size());
      for (const Value& c : cells->as_array())
        if (c.is_string()) claim(c.as_string());
    }
  }
}

bool Checker::nodes(bool& cycle) {
  cycle = false;
  const Value* list = doc_.find("nodes");
  if (!is_array(list) || list->as_array().size() > kMaxNodes) return false;
  index_nodes();
  // Sized before the loop, as binding and canvas_writers add to the entry of the node being
  // checked.
  deps_.resize(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (!node(i)) return false;
  // Tested before the cycle, so a document with both faults gets the general refusal and not the
  // cycle text.
  if (missing_dependency_) return false;
  if (!acyclic()) {
    cycle = true;
    return false;
  }
  return true;
}

bool Checker::node(std::size_t i) {
  if (nodes_[i] == nullptr) return false;
  const Object& n = *nodes_[i];
  const Value* id = n.find("id");
  // The insert fails on an id already seen, which is how a duplicate is refused.
  if (!non_empty_string(id) || !seen_ids_.insert(id->as_string()).second) return false;

  const std::string_view kind = kinds_[i];
  if (!one_of(kind, {"trigger", "planner", "loop", "text", "skill", "agent", "generation", "instruction",
                     "visual-profile"}))
    return false;
  const Value* action = n.find("action");
  if (!is_string(action) || !one_of(action->as_string(), {"reuse", "layers", "describe"})) return false;
  if (!finite_number(n.find("x")) || !finite_number(n.find("y"))) return false;
  if (!is_string(n.find("prompt")) || !is_string(n.find("provider"))) return false;
  const Value* trigger = n.find("trigger");
  if (trigger == nullptr || !trigger->is_bool()) return false;
  // These shape checks must stay ahead of kind_rules, which reads trigger, outputPorts and inputs
  // without testing them again.
  if (!is_array(n.find("outputPorts")) || !is_object(n.find("inputs"))) return false;

  if (!kind_rules(n, kind)) return false;

  for (const json::Member& port : n.find("inputs")->as_object()) {
    if (!one_of(port.key, {"text", "image", "signal", "visual-profile"})) return false;
    if (!port.value.is_array()) return false;
    // An empty list of bindings passes for each of the four ports.
    for (const Value& b : port.value.as_array())
      if (!binding(i, port.key, b)) return false;
  }

  const Value* outputs = n.find("outputs");
  if (!is_object(outputs)) return false;
  for (const json::Member& out : outputs->as_object())
    if (!output(out.value)) return false;
  return true;
}

// Expects inputs to be an object, outputPorts an array and trigger a boolean. outputs has not been
// checked yet, so the planner rule tests it itself. Kinds not named here have no further rules.
bool Checker::kind_rules(const Object& n, std::string_view kind) {
  const Object& inputs = n.find("inputs")->as_object();
  if (kind == "planner") {
    const Value* outputs = n.find("outputs");
    return !n.find("trigger")->as_bool() && ports_only(inputs, {"text", "image"}) && is_object(outputs) &&
           outputs->as_object().empty() && n.find("outputPorts")->as_array().empty();
  }
  // No port may be written at all: an inputs object of {"signal": []} is refused too.
  if (kind == "trigger") return inputs.empty();
  if (kind == "loop") {
    const Value* mode = n.find("loopMode");
    if (mode != nullptr && !(mode->is_string() && one_of(mode->as_string(), {"rows", "images"}))) return false;
    if (const Value* start = n.find("loopStartItem"); start != nullptr && !unsigned_in(start, 1, 100)) return false;
    // A loop without a mode is treated like "images". It may take signals and its own kind of
    // item, but not the other kind.
    const std::string_view item_port = string_equals(mode, "rows") ? "text" : "image";
    return ports_only(inputs, {"signal", item_port});
  }
  if (kind == "text") return text_rules(n);
  return true;
}

// A text node comes in two forms: one with a textSource, fed at most by signals and without a
// target, or one that writes into a cell of a canvas node. A textSource that is not a string leads
// to the second form.
bool Checker::text_rules(const Object& n) {
  const Object& inputs = n.find("inputs")->as_object();
  if (const Value* source = n.find("textSource"); is_string(source)) {
    // index_nodes has counted this node as well, so the lookup finds an entry and a count of 1
    // means that no other node has the same source.
    return !source->as_string().empty() && ports_only(inputs, {"signal"}) && !n.contains("textTarget") &&
           text_sources_.find(source->as_string())->second == 1;
  }
  const Value* target = n.find("textTarget");
  if (!is_object(target)) return false;
  const Value* tnode = target->find("nodeId");
  const Value* cell = target->find("cellId");
  if (!non_empty_string(tnode) || !non_empty_string(cell)) return false;
  // Exactly one binding over all ports together: {"text": [b], "image": []} passes, one binding in
  // each is refused. A port that is not an array is skipped here and refused later by node().
  std::size_t bindings = 0;
  for (const json::Member& port : inputs)
    if (port.value.is_array()) bindings += port.value.as_array().size();
  if (bindings != 1) return false;
  if (!ports_only(inputs, {"text", "image"})) return false;
  // index_nodes has entered the cells this node names, so the lookups below do not return null for
  // them.
  const std::string_view t = tnode->as_string();
  // Counted once for this node itself.
  if (cell_info(t, cell->as_string())->text_targets != 1) return false;
  // Stricter than the cellId rule, which compares text nodes by cellId alone. Here a claim by a
  // node of whatever kind counts, through cellId or cellIds: if one node has cellId "a" and this
  // one lists "a" in cellIds, the cell has two claims and this node is refused.
  if (const Value* cells = target->find("cellIds")) {
    if (!string_array(cells, true, nullptr)) return false;
    // A repeat within the node's own list has to be found separately, because the claim count
    // takes a node once per cell.
    std::unordered_set<std::string_view> own;
    for (const Value& c : cells->as_array())
      if (!own.insert(c.as_string()).second) return false;
    // This node claims each of its cells itself; another claimant is a clash.
    for (const Value& c : cells->as_array())
      if (cell_info(t, c.as_string())->claims > 1) return false;
  }
  return true;
}

// Tells the forms of a binding apart by their keys, in this order: signal, asset group, single
// asset, canvas cell, output of another node. Asset forms add to assets_, and the others add edges
// to deps_[i].
bool Checker::binding(std::size_t i, std::string_view port, const Value& b) {
  if (port == "signal") {
    // Just the two keys portId and nodeId; an extra one is refused.
    if (!b.is_object() || b.as_object().size() != 2 || !string_equals(b.find("portId"), "signal")) return false;
    const std::size_t j = find_node(b.find("nodeId"));
    if (!node_has_kind(j, "trigger")) return false;
    deps_[i].push_back(j);
    return true;
  }
  // The signal port takes signals only, and signals go nowhere else.
  if (string_equals(b.find("portId"), "signal")) return false;
  if (is_string(b.find("groupId"))) {
    // The mere presence of one of these keys refuses the binding, even with a null value, so that
    // it cannot be read in two ways.
    if (port != "image" || b.find("nodeId") || b.find("assetId") || b.find("canvasNodeId")) return false;
    return string_array(b.find("assetIds"), true, &assets_);
  }
  if (const Value* asset = b.find("assetId"); is_string(asset)) {
    if (port != "image" || b.find("nodeId")) return false;
    assets_.insert(asset->as_string());
    return true;
  }
  if (const Value* canvas = b.find("canvasNodeId"); is_string(canvas)) {
    const Value* cell = b.find("cellId");
    if ((port != "text" && port != "image") || !is_string(cell) || b.find("nodeId")) return false;
    // The two wildcards belong to one port each: "*" to image, "*text" to text.
    if (cell->as_string() == "*" && port != "image") return false;
    if (cell->as_string() == "*text" && port != "text") return false;
    canvas_writers(i, canvas->as_string(), cell->as_string());
    return true;
  }
  const Value* target = b.find("nodeId");
  if (!is_string(target) || !is_string(b.find("portId"))) return false;
  const std::size_t j = find_node(target);
  if (j == kNone) {
    // Reported after every node has been seen, before any cycle.
    missing_dependency_ = true;
    return true;
  }
  // A planner has no outputs, so nothing can depend on it.
  if (kinds_[j] == "planner") return false;
  deps_[i].push_back(j);
  return true;
}

// Finds the nodes that fill a canvas cell and makes node i wait for them. Say text nodes 2 and 5
// write to "c1", 5 writes its cell "a", and node 3 lists "c1" among its results. Cell "a" then
// gives 5, a cell nobody writes gives 3, and "*" gives 2, 5 and 3. When nothing matches no edge is
// added, and the binding is still accepted.
void Checker::canvas_writers(std::size_t i, std::string_view canvas_node, std::string_view cell) {
  if (cell == "*" || cell == "*text") {
    if (auto it = text_writers_.find(canvas_node); it != text_writers_.end())
      deps_[i].insert(deps_[i].end(), it->second.begin(), it->second.end());
  }
  if (const CellInfo* c = cell_info(canvas_node, cell); c != nullptr && c->first_writer != kNone) {
    deps_[i].push_back(c->first_writer);
  } else if (auto r = first_result_.find(canvas_node); r != first_result_.end()) {
    deps_[i].push_back(r->second);
  }
}

bool Checker::output(const Value& out) {
  const Value* type = out.find("type");
  if (!is_string(type)) return false;
  const std::string& t = type->as_string();
  // Unlike the ids of a text output, these may be empty strings, and they are collected as they
  // are.
  if (t == "image") return string_array(out.find("assetIds"), false, &assets_);
  if (t == "text") {
    if (!is_string(out.find("text"))) return false;
    const Value* ids = out.find("assetIds");
    return ids == nullptr || string_array(ids, true, &assets_);
  }
  // Only the shape is checked; the ids are not looked up among the nodes.
  if (t == "session") return string_array(out.find("nodeIds"), false, nullptr);
  if (t == "visual-profile")
    return non_empty_string(out.find("profileId")) && unsigned_in(out.find("version"), 1, UINT64_MAX);
  return false;
}

// A node finishes once all its dependencies have; the graph is acyclic
// when every node finishes. A node that names itself never does.
bool Checker::acyclic() const {
  const std::size_t n = nodes_.size();
  std::vector<std::size_t> waiting(n);
  std::vector<std::vector<std::size_t>> dependents(n);
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    // Repeated dependencies balance out: a node naming j twice waits for 2 and stands twice in
    // dependents[j], so finishing j brings it to 0.
    waiting[i] = deps_[i].size();
    for (std::size_t j : deps_[i]) dependents[j].push_back(i);
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::size_t finished = 0;
  while (!ready.empty()) {
    // Taking the last one is as good as any order, since only the number of finished nodes counts.
    const std::size_t j = ready.back();
    ready.pop_back();
    ++finished;
    for (std::size_t i : dependents[j])
      if (--waiting[i] == 0) ready.push_back(i);
  }
  // Nodes on a cycle, and those waiting for them, never reach 0. With 0 and 1 naming each other
  // and 2 free, one of three finishes.
  return finished == n;
}

bool Checker::runs() {
  // When "runs" is present, even as an empty list, "run" is not looked at. A null "runs" is
  // refused, while a null "run" means no run.
  if (const Value* list = doc_.find("runs")) {
    if (!list->is_array()) return false;
    for (const Value& r : list->as_array())
      if (!run(r)) return false;
    return true;
  }
  // The older single-run form.
  if (const Value* one = doc_.find("run"); one != nullptr && !one->is_null()) return run(*one);
  return true;
}

// The entries of an array of strings, each naming a node, none repeated.
bool node_id_set(const Value* v, const std::unordered_map<std::string_view, std::size_t>& by_id,
                 std::unordered_set<std::string_view>& out) {
  // `out` must come in empty, as an entry already in it counts as a repeat. Its views point into
  // the document.
  if (!is_array(v)) return false;
  for (const Value& e : v->as_array()) {
    if (!e.is_string() || !by_id.contains(e.as_string())) return false;
    if (!out.insert(e.as_string()).second) return false;
  }
  return true;
}

// An output object of a finished loop item: its type, and its asset ids when given.
bool loop_output(const Value& out, std::set<std::string>& assets) {
  // Looser than Checker::output: the text, the session's nodeIds and the profile fields are not
  // asked for.
  const Value* type = out.find("type");
  if (!is_string(type) || !one_of(type->as_string(), {"image", "text", "session", "visual-profile"})) return false;
  const Value* ids = out.find("assetIds");
  return ids == nullptr || string_array(ids, true, &assets);
}

// The loop part comes first, while status and order are still unchecked and may be null; the
// helpers used there allow for that.
bool Checker::run(const Value& r) {
  const Value* status = r.find("status");
  const Value* order = r.find("order");

  if (const Value* loop = r.find("loop")) {
    if (!loop->is_object()) return false;
    const Value* loop_node = loop->find("nodeId");
    if (!is_string(loop_node) || !node_has_kind(find_node(loop_node), "loop")) return false;
    if (!is_array(order)) return false;
    // Gathers only the strings. Entries of other types and unknown ids are refused further down,
    // where each must name a node.
    std::unordered_set<std::string_view> in_order;
    for (const Value& e : order->as_array())
      if (e.is_string()) in_order.insert(e.as_string());
    if (!in_order.contains(loop_node->as_string())) return false;

    const Value* body = loop->find("bodyIds");
    if (!is_array(body) || body->as_array().empty()) return false;
    std::unordered_set<std::string_view> body_ids;
    for (const Value& e : body->as_array()) {
      // The body lies within the run's order and does not contain the loop node itself.
      if (!e.is_string() || e.as_string() == loop_node->as_string() || !in_order.contains(e.as_string())) return false;
      if (!body_ids.insert(e.as_string()).second) return false;
    }

    const Value* index = loop->find("index");
    if (index == nullptr || !index->is_unsigned()) return false;
    std::uint64_t start = 0;
    if (const Value* s = loop->find("startIndex")) {
      if (!unsigned_in(s, 0, 99)) return false;
      start = s->as_unsigned();
    }
    const Value* completed = loop->find("completed");
    if (!is_array(completed)) return false;
    const bool done_status = string_equals(status, "done");

    const Value* items = loop->find("items");
    // Without items the loop has not begun: the index is still at its start, nothing is completed
    // and the run cannot be done.
    if (items == nullptr) {
      if (index->as_unsigned() != start || !completed->as_array().empty() || done_status) return false;
    } else {
      if (!items->is_array() || items->as_array().empty() || items->as_array().size() > 100) return false;
      const std::uint64_t n = items->as_array().size();
      const std::uint64_t i = index->as_unsigned();
      // Items before the start count as passed. With 5 items, a start of 2 and one completed entry
      // this is 3, so the index must be 3. With three completed it is 5, and the index rests on
      // the last item, 4.
      const std::uint64_t done = start + completed->as_array().size();
      if (start >= n || i >= n) return false;
      if (!(done == i || (done == n && i == n - 1))) return false;
      // A run may be done only when its last item is; the reverse is not demanded.
      if (done_status && done != n) return false;
      for (const Value& item : items->as_array()) {
        if (!item.is_object() || !is_string(item.find("text"))) return false;
        if (!string_array(item.find("assetIds"), true, &assets_)) return false;
      }
      for (const Value& entry : completed->as_array()) {
        const Value* outputs = entry.find("outputs");
        const Value* steps = entry.find("steps");
        if (!is_object(outputs) || !is_object(steps)) return false;
        // Equal sizes, together with the test of each key below, make the keys exactly the body's
        // ids, provided that no key repeats within an object.
        if (outputs->as_object().size() != body_ids.size() || steps->as_object().size() != body_ids.size())
          return false;
        for (const json::Member& s : steps->as_object())
          if (!body_ids.contains(s.key) || !string_equals(s.value.find("status"), "done")) return false;
        for (const json::Member& o : outputs->as_object()) {
          if (!body_ids.contains(o.key) || !o.value.is_object()) return false;
          for (const json::Member& out : o.value.as_object())
            if (!loop_output(out.value, assets_)) return false;
        }
      }
    }
  }

  // An unknown id passes this test, as kNone has no kind; the check against all nodes below
  // refuses it.
  if (is_array(order))
    for (const Value& e : order->as_array())
      if (node_has_kind(find_node(&e), "planner")) return false;

  if (!is_string(status) ||
      !one_of(status->as_string(), {"done", "failed", "running", "waiting", "stopped"}))
    return false;

  const Value* id = r.find("id");
  if (!is_string(id) || !is_string(r.find("threadId")) || !is_object(r.find("steps")) || !is_array(order))
    return false;
  for (const Value& e : order->as_array())
    if (find_node(&e) == kNone) return false;

  // Run ids are unique across the document, finished runs included.
  if (!run_ids_.insert(id->as_string()).second) return false;

  // Only active runs hold nodes. The others may overlap freely, and their lockedNodeIds and
  // writeNodeIds are not looked at.
  if (status->as_string() != "running" && status->as_string() != "waiting") return true;
  std::unordered_set<std::string_view> locked, written;
  // A run without its own list locks its whole order. node_id_set refuses repeats, so an order
  // standing in for either list must not name a node twice.
  const Value* locked_ids = r.find("lockedNodeIds");
  if (!node_id_set(locked_ids ? locked_ids : order, by_id_, locked)) return false;
  const Value* write_ids = r.find("writeNodeIds");
  if (!node_id_set(write_ids ? write_ids : order, by_id_, written)) return false;
  // Keeps the order within the written nodes and those within the locked ones, which lets the
  // tests below look at written against locked only.
  for (std::string_view w : written)
    if (!locked.contains(w)) return false;
  for (const Value& e : order->as_array())
    if (!written.contains(e.as_string())) return false;
  // Disjoint from every earlier active run is disjoint from all of them together.
  for (std::string_view w : written)
    if (active_locked_.contains(w)) return false;
  // Both directions are needed, but two locks may share a node. If one run locks a and b and
  // writes a, another may lock b and c and write c; if it wrote b instead, it would be refused.
  for (std::string_view l : locked)
    if (active_written_.contains(l)) return false;
  // Added only after the tests, since a run's written nodes are all among its own locked ones and
  // would clash with themselves.
  active_locked_.insert(locked.begin(), locked.end());
  active_written_.insert(written.begin(), written.end());
  return true;
}

AppError invalid() { return AppError::other(std::string(kInvalidMessage)); }

}  // namespace

Result<AssetIds> parse_document(const json::Value& document) {
  if (!document.is_object() || !unsigned_in(document.find("schema_version"), 1, 1)) return fail(invalid());
  // Measures the document as written out again, not the text it was read from.
  if (json::to_string(document).size() > kMaxDocumentBytes) return fail(invalid());
  Checker check(document);
  bool cycle = false;
  // A cycle is the one fault with a text of its own, and nodes() reports it only when every other
  // node rule holds.
  if (!check.nodes(cycle)) return fail(cycle ? AppError::other(std::string(kCycleMessage)) : invalid());
  if (!check.runs()) return fail(invalid());
  return check.take_assets();
}

}  // namespace lumenarch::commands::canvas_workflow
