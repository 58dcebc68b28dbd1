// The canvas workflow document check: one table of documents, each accepted
// with its referenced asset ids or refused as invalid or as cyclic.
#include "commands/canvas_workflow/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace lumenarch::commands::canvas_workflow {
namespace {

using json::Value;

// Reads a JSON literal of the table. A literal that does not parse is reported with its text and
// becomes a null value, so the rest of the table still runs. The report matters most in cases
// expected to be invalid: null would be refused as well, and a typing error would otherwise look
// like a pass.
Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : Value();
}

// `base` with the members of `extra` set over it.
Value merged(Value base, std::string_view extra) {
  // Held in a variable of its own because the loop below walks a reference into it. extra must be
  // a JSON object.
  const Value more = J(extra);
  // Merging goes one level deep, and a key that exists is replaced whole. Setting
  // {"inputs":{"image":[]}} over a node with a text port leaves only the image port, so cases that
  // need two ports have to write out both.
  for (const json::Member& m : more.as_object()) base.as_object().insert_or_assign(m.key, m.value);
  return base;
}

// A node with every key a node must carry, then `extra`.
Value N(std::string_view id, std::string_view kind, std::string_view extra = "{}") {
  // These defaults are accepted for every known kind except text, which also needs a source or a
  // target. x is an integer and y a fraction, so both number forms run through nearly all cases.
  // Empty ports and outputs mean that a case adds just the part it is about.
  Value n = J(R"({"action":"reuse","x":0,"y":-2.5,"prompt":"","provider":"","trigger":false,"outputPorts":[],)"
              R"("inputs":{},"outputs":{}})");
  n.as_object().insert_or_assign("id", std::string(id));
  // The kind decides what else is checked. A planner may have no outputs, output ports, signal
  // port or true trigger, and a trigger takes no port at all, not even an empty one. A loop in
  // rows mode takes text; in images mode, or without a mode, it takes images. An unlisted kind
  // such as "video" is refused.
  n.as_object().insert_or_assign("kind", std::string(kind));
  // Applied last, so extra can replace any default.
  return merged(std::move(n), extra);
}

// Works on its own copy. Removing a key is a different case from setting it to null, and the table
// has both for prompt: each is refused.
Value without(Value v, std::string_view key) {
  v.as_object().erase(key);
  return v;
}

Value D(std::vector<Value> nodes, std::string_view extra = "{}") {
  // The version is the integer 1; the cases with 1.0, "1" and 2 write their documents by hand
  // because this helper cannot produce them. extra adds top-level keys such as runs, run or pad,
  // and could also replace nodes.
  return merged(json::Object{{"schema_version", 1}, {"nodes", Value(std::move(nodes))}}, extra);
}

// A generation node bound to the node `from` on its text port.
Value gen(std::string_view id, std::string_view from) {
  // Makes the node id depend on the node from, which is the edge the cycle check follows. from is
  // placed into JSON text as it is, so it must need no escaping. It need not exist: gen("a",
  // "ghost") is refused as invalid, whereas gen("a", "a") is a cycle of one node.
  return N(id, "generation", R"({"inputs":{"text":[{"nodeId":")" + std::string(from) + R"(","portId":"out"}]}})");
}
// A generation node with one binding on `port`.
Value gen_with(std::string_view id, std::string_view port, std::string_view binding) {
  // The keys of a binding tell its form: nodeId with portId, groupId with assetIds, assetId alone,
  // or canvasNodeId with cellId. Mixing forms is refused. The port limits them too: groups and
  // assets go on image but not on text, and a canvas cell goes on either but not on
  // visual-profile. A signal binding has exactly two keys, with portId "signal", and must name a
  // trigger, which may come later in the node list.
  return N(id, "generation", R"({"inputs":{")" + std::string(port) + R"(":[)" + std::string(binding) + "]}}");
}
// A target-form text node writing `target` (a textTarget object), fed by node `from`.
Value text_to(std::string_view id, std::string_view target, std::string_view from = "src") {
  // The target needs a non-empty nodeId and a cellId, and the node must have exactly one binding
  // over all its ports, not a signal. With the default from, the document must also contain src(),
  // or it is refused for the missing node instead. Passing "g" builds the loops of the writer
  // cases: t is fed by g and writes cell a of c1, so when g reads that cell each waits for the
  // other.
  return N(id, "text",
           R"({"textTarget":)" + std::string(target) + R"(,"inputs":{"text":[{"nodeId":")" + std::string(from) +
               R"(","portId":"out"}]}})");
}
// Has no inputs, so feeding other nodes from it can never close a cycle.
Value src() { return N("src", "generation"); }
// The one node here that a signal binding may name. Binding to its "signal" port from a text port
// is refused.
Value trg() { return N("trg", "trigger"); }

// A document whose compact text is exactly `bytes` long.
Value of_size(std::size_t bytes) {
  // The key pad is unknown to the check and is accepted with any content. It is already present
  // while the base is measured, so its quotes, colon and comma are counted.
  Value d = D({}, R"({"pad":""})");
  // The base {"nodes":[],"pad":"","schema_version":1} has 40 bytes.
  const std::size_t base = json::to_string(d).size();
  // Each x adds one byte, as it needs no escaping. For 2,000,000 bytes the pad gets 1,999,960
  // letters. bytes must not be below the base, since the subtraction is unsigned and would wrap.
  d.as_object().insert_or_assign("pad", std::string(bytes - base, 'x'));
  // Confirms the arithmetic. If the writer's format changed, the two cases on either side of the
  // limit would otherwise test the wrong sizes without notice.
  EXPECT_EQ(json::to_string(d).size(), bytes);
  return d;
}

// Makes n valid nodes for the limit on their number: 500 pass and 501 do not. The nodes are small,
// so the document stays far below the limit on bytes and the count alone decides.
Value triggers(std::size_t n) {
  std::vector<Value> nodes;
  // The ids run from n0 upwards and must differ, because a repeated id is refused whatever the
  // count.
  for (std::size_t i = 0; i < n; ++i) nodes.push_back(N("n" + std::to_string(i), "trigger"));
  return D(std::move(nodes));
}

// The nodes the run cases refer to.
std::vector<Value> run_nodes() {
  // The run cases name these ids in their JSON, so renaming one here would make them fail for the
  // wrong reason. g1 and g2 are the nodes that runs work on, and lp is the loop. pl is there
  // because a planner may not stand in an order. ts has a textSource, which makes it a text node
  // that needs neither target nor binding.
  return {trg(), N("g1", "generation"), N("g2", "generation"), N("lp", "loop"), N("pl", "planner"),
          N("ts", "text", R"({"textSource":"sheet"})")};
}
// runs is placed as raw text, so a case can pass something malformed. Only running and waiting
// runs count as active, and only those have their locks examined. What such a run writes must be
// among its locked ids, and its order among what it writes. Two active runs may lock the same node
// if neither writes it. A run without these lists is treated as writing its order: with order
// ["g2"] it clashes with another active run that locks g2.
Value R(std::string_view runs) { return D(run_nodes(), R"({"runs":)" + std::string(runs) + "}"); }
// One run of status `status` over g1 (and the loop lp) with the loop state `loop`.
Value L(std::string_view loop, std::string_view status = "running") {
  // The order is fixed to lp, g1 and g2, so a loop on lp with either of the others as body is in
  // order, while trg is a real node outside it. A loop whose items are not yet known must stand at
  // its startIndex, or 0 without one, have nothing completed, and belong to a run that is not
  // done. A startIndex of 99 is the highest accepted. loop is raw text, which lets a case pass
  // null.
  return R(R"([{"id":"r","status":")" + std::string(status) +
           R"(","threadId":"t","steps":{},"order":["lp","g1","g2"],"loop":)" + std::string(loop) + "}]");
}
// Each item carries a text and an empty asset list, both of which the check looks at, and adds
// nothing to the collected ids. Zero gives "[]", which is not the same as leaving items out: an
// empty list is refused, a missing one is allowed.
std::string items(std::size_t n) {
  std::string out = "[";
  // The comma goes before every entry but the first, so the list needs no trimming: two entries
  // give [{...},{...}].
  for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"text":"row","assetIds":[]})";
  return out + "]";
}
// Each entry stands for one finished pass over g1 alone, so it suits only a loop whose bodyIds is
// ["g1"]. The outputs must have an entry for each body id and none for other nodes, and every step
// must be done. An output entry may be empty, as here. Cases with g2 in the body write their own
// list.
std::string completed(std::size_t n) {
  std::string out = "[";
  // Entries are separated as in items, and zero gives "[]", the state of a loop that has finished
  // nothing yet.
  for (std::size_t i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"outputs":{"g1":{}},"steps":{"g1":{"status":"done"}}})";
  return out + "]";
}
// A loop over g1 with `n` items, `done` completed entries and `index`.
std::string loop_of(std::size_t n, std::size_t done, std::size_t index, std::string_view extra = "") {
  // With items, index has to be startIndex plus the number completed, held at the last item.
  // loop_of(3, 1, 1) fits, as 0 + 1 = 1. So does loop_of(3, 3, 2), because 3 is past the end and
  // becomes 2; loop_of(3, 3, 1) and loop_of(3, 3, 3) are refused. From startIndex 1 with one
  // completed, the index is 2. The run may be done only when every item is. extra goes in before
  // the closing brace and must start with a comma.
  return R"({"nodeId":"lp","bodyIds":["g1"],"startIndex":0,"index":)" + std::to_string(index) +
         R"(,"items":)" + items(n) + R"(,"completed":)" + completed(done) + std::string(extra) + "}";
}

// The two refusals are kept apart because they give the user different messages, and because they
// show the order of the checks. A binding to a missing node beside a cycle is Invalid, so bindings
// come before the graph. A cycle beside malformed runs is Cycle, so the graph comes before the
// runs.
enum class Verdict { Accepted, Invalid, Cycle };
struct Expect {
  Verdict verdict;
  // Only read when the verdict is Accepted. It holds every asset id the document refers to, each
  // once: the group a1, a2, a1 gives a1 and a2. Ids come from bindings, outputs, loop items and
  // completed passes.
  AssetIds assets = {};
};
// The same value serves every invalid case, as all those refusals share one message. The name of
// the case is what tells them apart.
const Expect kInvalid{Verdict::Invalid};
const Expect kCycle{Verdict::Cycle};
// Without ids it expects that the document refers to no assets at all, not that the assets are
// left unchecked.
Expect accepted(AssetIds ids = {}) { return Expect{Verdict::Accepted, std::move(ids)}; }

struct Case {
  // Printed when the case fails. It is the only clue to the row, since the refusal text does not
  // say which rule was broken.
  std::string what;
  // Built when the table is, so the large documents of two million bytes are in memory together
  // with all the others.
  Value document;
  Expect expect;
};

// Builds the table inside the running test, so a bad literal caught by J or a wrong size in
// of_size is reported there. Its sections go from the outside in: the document, keys of every
// node, rules by kind, bindings, writers, outputs, graph, runs and loop state. A refused document
// should break a single rule, or another check could hide the one meant. Limits are tested on both
// sides, such as loopStartItem 1 and 100 against 0 and 101.
std::vector<Case> cases() {
  // The writer cases rest on edges that no binding spells out. Reading a canvas cell depends on
  // the text node that writes it, through cellId or cellIds, and "*" or "*text" depends on every
  // text node writing to that canvas node. Only when no text node writes the cell does a node
  // listing the canvas node in resultNodeIds count. So r, fed by g and producing c9, forms a cycle
  // with g reading c9, until a text node fed by src writes that cell.
  std::vector<Case> c = {
      // The document.
      {"not an object", J("[]"), kInvalid},
      {"no schema_version", J(R"({"nodes":[]})"), kInvalid},
      {"schema_version 1.0", J(R"({"schema_version":1.0,"nodes":[]})"), kInvalid},
      {"schema_version \"1\"", J(R"({"schema_version":"1","nodes":[]})"), kInvalid},
      {"schema_version 2", J(R"({"schema_version":2,"nodes":[]})"), kInvalid},
      {"empty nodes", J(R"({"schema_version":1,"nodes":[]})"), accepted()},
      {"no nodes", J(R"({"schema_version":1})"), kInvalid},
      {"nodes an object", J(R"({"schema_version":1,"nodes":{}})"), kInvalid},
      {"500 nodes", triggers(500), accepted()},
      {"501 nodes", triggers(501), kInvalid},
      {"2,000,000 bytes", of_size(2'000'000), accepted()},
      {"2,000,001 bytes", of_size(2'000'001), kInvalid},
      {"unknown keys kept anywhere", D({N("g", "generation", R"({"extra":{"deep":[1]}})")}, R"({"more":null})"),
       accepted()},

      // Keys every node carries.
      {"a node not an object", D({J("[]")}), kInvalid},
      {"empty id", D({N("", "generation")}), kInvalid},
      {"numeric id", D({merged(N("g", "generation"), R"({"id":7})")}), kInvalid},
      {"repeated id", D({N("g", "generation"), N("g", "skill")}), kInvalid},
      {"every other kind", D({N("a", "skill"), N("b", "agent"), N("c", "instruction"), N("d", "visual-profile")}),
       accepted()},
      {"unknown kind", D({N("g", "video")}), kInvalid},
      {"unknown action", D({N("g", "generation", R"({"action":"make"})")}), kInvalid},
      {"actions layers and describe",
       D({N("a", "generation", R"({"action":"layers"})"), N("b", "generation", R"({"action":"describe"})")}),
       accepted()},
      {"integer coordinates", D({N("g", "generation", R"({"x":-3,"y":12})")}), accepted()},
      {"x a string", D({N("g", "generation", R"({"x":"1"})")}), kInvalid},
      {"trigger 0", D({N("g", "generation", R"({"trigger":0})")}), kInvalid},
      {"prompt null", D({N("g", "generation", R"({"prompt":null})")}), kInvalid},
      {"outputPorts an object", D({N("g", "generation", R"({"outputPorts":{}})")}), kInvalid},
      {"outputPorts entries not examined", D({N("g", "generation", R"({"outputPorts":[1,null,{}]})")}),
       accepted()},
      {"inputs an array", D({N("g", "generation", R"({"inputs":[]})")}), kInvalid},

      // Planner.
      {"planner", D({src(), N("p", "planner", R"({"inputs":{"text":[{"nodeId":"src","portId":"out"}],"image":[]}})")}),
       accepted()},
      {"planner with trigger true", D({N("p", "planner", R"({"trigger":true})")}), kInvalid},
      {"planner with an output", D({N("p", "planner", R"({"outputs":{"o":{"type":"session","nodeIds":[]}}})")}),
       kInvalid},
      {"planner with an output port", D({N("p", "planner", R"({"outputPorts":["out"]})")}), kInvalid},
      {"planner with a signal port", D({N("p", "planner", R"({"inputs":{"signal":[]}})")}), kInvalid},
      // Trigger.
      {"trigger with an empty port", D({N("t", "trigger", R"({"inputs":{"image":[]}})")}), kInvalid},
      // Loop.
      {"loop fed by a trigger", D({trg(), N("l", "loop", R"({"inputs":{"signal":[{"nodeId":"trg","portId":"signal"}]}})")}),
       accepted()},
      {"loopStartItem 0", D({N("l", "loop", R"({"loopStartItem":0})")}), kInvalid},
      {"loopStartItem 101", D({N("l", "loop", R"({"loopStartItem":101})")}), kInvalid},
      {"loopStartItem -1", D({N("l", "loop", R"({"loopStartItem":-1})")}), kInvalid},
      {"loopStartItem 1.5", D({N("l", "loop", R"({"loopStartItem":1.5})")}), kInvalid},
      {"loopStartItem 1.0", D({N("l", "loop", R"({"loopStartItem":1.0})")}), kInvalid},
      {"loopStartItem 1 and 100",
       D({N("l", "loop", R"({"loopStartItem":1})"), N("m", "loop", R"({"loopStartItem":100})")}), accepted()},
      {"loopMode other", D({N("l", "loop", R"({"loopMode":"cells"})")}), kInvalid},
      {"rows loop takes text", D({N("l", "loop", R"({"loopMode":"rows","inputs":{"text":[]}})")}), accepted()},
      {"rows loop refuses image", D({N("l", "loop", R"({"loopMode":"rows","inputs":{"image":[]}})")}), kInvalid},
      {"images loop takes image", D({N("l", "loop", R"({"loopMode":"images","inputs":{"image":[]}})")}),
       accepted()},
      {"loop without mode refuses text", D({N("l", "loop", R"({"inputs":{"text":[]}})")}), kInvalid},
      {"loop without mode takes image", D({N("l", "loop", R"({"inputs":{"image":[]}})")}), accepted()},
      // Text, source form.
      {"source text fed by a signal",
       D({trg(), N("s", "text", R"({"textSource":"a","inputs":{"signal":[{"nodeId":"trg","portId":"signal"}]}})")}),
       accepted()},
      {"empty textSource", D({N("s", "text", R"({"textSource":""})")}), kInvalid},
      {"source text with a text port", D({N("s", "text", R"({"textSource":"a","inputs":{"text":[]}})")}), kInvalid},
      {"source text with textTarget null", D({N("s", "text", R"({"textSource":"a","textTarget":null})")}), kInvalid},
      {"two sources alike", D({N("s", "text", R"({"textSource":"a"})"), N("u", "text", R"({"textSource":"a"})")}),
       kInvalid},
      {"another node with the same textSource",
       D({N("s", "text", R"({"textSource":"a"})"), N("g", "generation", R"({"textSource":"a"})")}), kInvalid},
      {"two different sources", D({N("s", "text", R"({"textSource":"a"})"), N("u", "text", R"({"textSource":"b"})")}),
       accepted()},
      // Text, target form.
      {"target text", D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})")}), accepted()},
      {"text without source or target", D({src(), without(text_to("t", "{}"), "textTarget")}), kInvalid},
      {"non-string textSource means target form",
       D({src(), merged(text_to("t", R"({"nodeId":"c1","cellId":"a"})"), R"({"textSource":5})")}), accepted()},
      {"target nodeId empty", D({src(), text_to("t", R"({"nodeId":"","cellId":"a"})")}), kInvalid},
      {"target without cellId", D({src(), text_to("t", R"({"nodeId":"c1"})")}), kInvalid},
      {"target with two bindings in one port",
       D({src(), merged(text_to("t", R"({"nodeId":"c1","cellId":"a"})"),
                        R"({"inputs":{"text":[{"nodeId":"src","portId":"o"},{"nodeId":"src","portId":"p"}]}})")}),
       kInvalid},
      {"target with bindings over two ports",
       D({src(), merged(text_to("t", R"({"nodeId":"c1","cellId":"a"})"),
                        R"({"inputs":{"text":[{"nodeId":"src","portId":"o"}],"image":[{"assetId":"x"}]}})")}),
       kInvalid},
      {"target without a binding",
       D({merged(text_to("t", R"({"nodeId":"c1","cellId":"a"})"), R"({"inputs":{"text":[]}})")}), kInvalid},
      {"target with a signal binding",
       D({trg(), merged(text_to("t", R"({"nodeId":"c1","cellId":"a"})"),
                        R"({"inputs":{"signal":[{"nodeId":"trg","portId":"signal"}]}})")}),
       kInvalid},
      {"two targets alike",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"), text_to("u", R"({"nodeId":"c1","cellId":"a"})")}),
       kInvalid},
      {"same cell of different canvas nodes",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"), text_to("u", R"({"nodeId":"c2","cellId":"a"})")}),
       accepted()},
      {"equal target only among text nodes",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"),
          N("g", "generation", R"({"textTarget":{"nodeId":"c1","cellId":"a"}})")}),
       accepted()},
      {"further cells", D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":["b","c"]})")}), accepted()},
      {"own cell repeated in cellIds", D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":["a"]})")}),
       accepted()},
      {"cellIds not an array", D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":"b"})")}), kInvalid},
      {"empty cell in cellIds", D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":[""]})")}),
       kInvalid},
      {"repeated cell in cellIds", D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":["b","b"]})")}),
       kInvalid},
      {"further cell is another node's cellId",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"),
          text_to("u", R"({"nodeId":"c1","cellId":"b","cellIds":["a"]})")}),
       kInvalid},
      {"further cell listed by another node",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":["x"]})"),
          text_to("u", R"({"nodeId":"c1","cellId":"b","cellIds":["x"]})")}),
       kInvalid},
      {"further cell named by a node of another kind",
       D({src(), N("g", "generation", R"({"textTarget":{"nodeId":"c1","cellId":"x"}})"),
          text_to("u", R"({"nodeId":"c1","cellId":"b","cellIds":["x"]})")}),
       kInvalid},
      {"further cell on another canvas node",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"),
          text_to("u", R"({"nodeId":"c2","cellId":"b","cellIds":["a"]})")}),
       accepted()},

      // Bindings.
      {"port of unknown name", D({gen_with("g", "audio", R"({"assetId":"a"})")}), kInvalid},
      {"port not an array", D({N("g", "generation", R"({"inputs":{"image":{}}})")}), kInvalid},
      {"binding not an object", D({gen_with("g", "text", R"("src")"), src()}), kInvalid},
      {"signal to a trigger", D({trg(), gen_with("g", "signal", R"({"nodeId":"trg","portId":"signal"})")}),
       accepted()},
      {"signal to a later trigger", D({gen_with("g", "signal", R"({"nodeId":"trg","portId":"signal"})"), trg()}),
       accepted()},
      {"signal to a node of another kind", D({src(), gen_with("g", "signal", R"({"nodeId":"src","portId":"signal"})")}),
       kInvalid},
      {"signal to no node", D({gen_with("g", "signal", R"({"nodeId":"trg","portId":"signal"})")}), kInvalid},
      {"signal with a third key",
       D({trg(), gen_with("g", "signal", R"({"nodeId":"trg","portId":"signal","x":1})")}), kInvalid},
      {"signal port with another portId", D({trg(), gen_with("g", "signal", R"({"nodeId":"trg","portId":"out"})")}),
       kInvalid},
      {"portId signal on another port", D({trg(), gen_with("g", "text", R"({"nodeId":"trg","portId":"signal"})")}),
       kInvalid},
      {"group binding", D({gen_with("g", "image", R"({"groupId":"gr","assetIds":["a1","a2","a1"]})")}),
       accepted({"a1", "a2"})},
      {"group binding on text", D({gen_with("g", "text", R"({"groupId":"gr","assetIds":[]})")}), kInvalid},
      {"group binding with nodeId", D({src(), gen_with("g", "image", R"({"groupId":"gr","assetIds":[],"nodeId":"src"})")}),
       kInvalid},
      {"group binding with assetId", D({gen_with("g", "image", R"({"groupId":"gr","assetIds":[],"assetId":"a"})")}),
       kInvalid},
      {"group binding with canvasNodeId",
       D({gen_with("g", "image", R"({"groupId":"gr","assetIds":[],"canvasNodeId":"c1"})")}), kInvalid},
      {"group binding with an empty asset id", D({gen_with("g", "image", R"({"groupId":"gr","assetIds":[""]})")}),
       kInvalid},
      {"group binding without assetIds", D({gen_with("g", "image", R"({"groupId":"gr"})")}), kInvalid},
      {"asset binding", D({gen_with("g", "image", R"({"assetId":"a3"})")}), accepted({"a3"})},
      {"asset binding with an empty id", D({gen_with("g", "image", R"({"assetId":""})")}), accepted({""})},
      {"asset binding on text", D({gen_with("g", "text", R"({"assetId":"a3"})")}), kInvalid},
      {"asset binding on visual-profile", D({gen_with("g", "visual-profile", R"({"assetId":"a3"})")}), kInvalid},
      {"asset binding with nodeId", D({src(), gen_with("g", "image", R"({"assetId":"a3","nodeId":"src"})")}),
       kInvalid},
      {"canvas binding on text", D({gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"a"})")}), accepted()},
      {"canvas binding on visual-profile", D({gen_with("g", "visual-profile", R"({"canvasNodeId":"c1","cellId":"a"})")}),
       kInvalid},
      {"canvas binding without cellId", D({gen_with("g", "image", R"({"canvasNodeId":"c1"})")}), kInvalid},
      {"canvas binding with a numeric cellId", D({gen_with("g", "image", R"({"canvasNodeId":"c1","cellId":1})")}),
       kInvalid},
      {"canvas binding with nodeId",
       D({src(), gen_with("g", "image", R"({"canvasNodeId":"c1","cellId":"a","nodeId":"src"})")}), kInvalid},
      {"* on image", D({gen_with("g", "image", R"({"canvasNodeId":"c1","cellId":"*"})")}), accepted()},
      {"* on text", D({gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"*"})")}), kInvalid},
      {"*text on text", D({gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"*text"})")}), accepted()},
      {"*text on image", D({gen_with("g", "image", R"({"canvasNodeId":"c1","cellId":"*text"})")}), kInvalid},
      {"node binding on visual-profile", D({src(), gen_with("g", "visual-profile", R"({"nodeId":"src","portId":"p"})")}),
       accepted()},
      {"node binding without portId", D({src(), gen_with("g", "text", R"({"nodeId":"src"})")}), kInvalid},
      {"node binding to a planner", D({N("p", "planner"), gen("g", "p")}), kInvalid},
      {"node binding with a numeric nodeId", D({src(), gen_with("g", "text", R"({"nodeId":5,"portId":"o"})")}),
       kInvalid},

      // Writers of canvas bindings become dependencies.
      {"reading the cell a text node writes, which reads the reader",
       D({text_to("t", R"({"nodeId":"c1","cellId":"a"})", "g"),
          gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"a"})")}),
       kCycle},
      {"reading a cell nobody writes",
       D({text_to("t", R"({"nodeId":"c1","cellId":"a"})", "g"),
          gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"b"})")}),
       accepted()},
      {"reading a further cell",
       D({text_to("t", R"({"nodeId":"c1","cellId":"a","cellIds":["b"]})", "g"),
          gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"b"})")}),
       kCycle},
      {"* depends on every writer of the canvas node",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"), text_to("u", R"({"nodeId":"c1","cellId":"b"})", "g"),
          gen_with("g", "image", R"({"canvasNodeId":"c1","cellId":"*"})")}),
       kCycle},
      {"*text depends on every writer of the canvas node",
       D({src(), text_to("t", R"({"nodeId":"c1","cellId":"a"})"), text_to("u", R"({"nodeId":"c1","cellId":"b"})", "g"),
          gen_with("g", "text", R"({"canvasNodeId":"c1","cellId":"*text"})")}),
       kCycle},
      {"* on another canvas node",
       D({src(), text_to("u", R"({"nodeId":"c1","cellId":"b"})", "g"),
          gen_with("g", "image", R"({"canvasNodeId":"c2","cellId":"*"})")}),
       accepted()},
      {"a producer of the canvas node when no text node writes the cell",
       D({merged(gen("r", "g"), R"({"resultNodeIds":["c9"]})"),
          gen_with("g", "image", R"({"canvasNodeId":"c9","cellId":"a"})")}),
       kCycle},
      {"a text writer of the cell before any producer",
       D({src(), merged(gen("r", "g"), R"({"resultNodeIds":["c9"]})"), text_to("t", R"({"nodeId":"c9","cellId":"a"})"),
          gen_with("g", "image", R"({"canvasNodeId":"c9","cellId":"a"})")}),
       accepted()},
      {"a producer listed by a number never matches",
       D({merged(gen("r", "g"), R"({"resultNodeIds":[9]})"),
          gen_with("g", "image", R"({"canvasNodeId":"9","cellId":"a"})")}),
       accepted()},

      // Outputs.
      {"image output", D({N("g", "generation", R"({"outputs":{"o":{"type":"image","assetIds":["o1",""]}}})")}),
       accepted({"", "o1"})},
      {"image output without assetIds", D({N("g", "generation", R"({"outputs":{"o":{"type":"image"}}})")}), kInvalid},
      {"image output with a numeric id", D({N("g", "generation", R"({"outputs":{"o":{"type":"image","assetIds":[1]}}})")}),
       kInvalid},
      {"text output", D({N("g", "generation", R"({"outputs":{"o":{"type":"text","text":"hi"}}})")}), accepted()},
      {"text output with assets",
       D({N("g", "generation", R"({"outputs":{"o":{"type":"text","text":"hi","assetIds":["o2"]}}})")}),
       accepted({"o2"})},
      {"text output with an empty asset id",
       D({N("g", "generation", R"({"outputs":{"o":{"type":"text","text":"hi","assetIds":[""]}}})")}), kInvalid},
      {"text output without text", D({N("g", "generation", R"({"outputs":{"o":{"type":"text"}}})")}), kInvalid},
      {"session output", D({N("g", "generation", R"({"outputs":{"o":{"type":"session","nodeIds":["n"]}}})")}),
       accepted()},
      {"session output without nodeIds", D({N("g", "generation", R"({"outputs":{"o":{"type":"session"}}})")}),
       kInvalid},
      {"visual-profile output",
       D({N("g", "generation", R"({"outputs":{"o":{"type":"visual-profile","profileId":"p","version":1}}})")}),
       accepted()},
      {"visual-profile output version 0",
       D({N("g", "generation", R"({"outputs":{"o":{"type":"visual-profile","profileId":"p","version":0}}})")}),
       kInvalid},
      {"visual-profile output version 1.0",
       D({N("g", "generation", R"({"outputs":{"o":{"type":"visual-profile","profileId":"p","version":1.0}}})")}),
       kInvalid},
      {"visual-profile output without profile",
       D({N("g", "generation", R"({"outputs":{"o":{"type":"visual-profile","profileId":"","version":1}}})")}),
       kInvalid},
      {"output of unknown type", D({N("g", "generation", R"({"outputs":{"o":{"type":"video"}}})")}), kInvalid},
      {"output not an object", D({N("g", "generation", R"({"outputs":{"o":"image"}})")}), kInvalid},
      {"outputs an array", D({N("g", "generation", R"({"outputs":[]})")}), kInvalid},

      // The dependency graph.
      {"a chain", D({src(), gen("a", "src"), gen("b", "a")}), accepted()},
      {"binding to no node", D({gen("a", "ghost")}), kInvalid},
      {"binding to no node beside a cycle", D({gen("a", "b"), gen("b", "a"), gen("c", "ghost")}), kInvalid},
      {"binding to itself", D({gen("a", "a")}), kCycle},
      {"binding to each other", D({gen("a", "b"), gen("b", "a")}), kCycle},
      {"a cycle before invalid runs", D({gen("a", "a")}, R"({"runs":{}})"), kCycle},

      // Runs: which entries count.
      {"a run", R(R"([{"id":"r","status":"done","threadId":"t","steps":{},"order":["g1"]}])"), accepted()},
      {"runs decide over run", D(run_nodes(), R"({"runs":[],"run":{"status":"cancelled"}})"), accepted()},
      {"runs null", D(run_nodes(), R"({"runs":null})"), kInvalid},
      {"runs an object", D(run_nodes(), R"({"runs":{}})"), kInvalid},
      {"run null", D(run_nodes(), R"({"run":null})"), accepted()},
      {"a single run", D(run_nodes(), R"({"run":{"id":"r","status":"failed","threadId":"t","steps":{},"order":[]}})"),
       accepted()},
      {"a single bad run", D(run_nodes(), R"({"run":{"id":"r","status":"cancelled","threadId":"t","steps":{},"order":[]}})"),
       kInvalid},
      {"a run not an object", R(R"([[]])"), kInvalid},
      // Run keys.
      {"every status",
       R(R"([{"id":"a","status":"done","threadId":"t","steps":{},"order":[]},)"
         R"({"id":"b","status":"failed","threadId":"t","steps":{},"order":[]},)"
         R"({"id":"c","status":"stopped","threadId":"t","steps":{},"order":[]},)"
         R"({"id":"d","status":"running","threadId":"t","steps":{},"order":["g1"]},)"
         R"({"id":"","status":"waiting","threadId":"t","steps":{},"order":["g2"]}])"),
       accepted()},
      {"status cancelled", R(R"([{"id":"r","status":"cancelled","threadId":"t","steps":{},"order":[]}])"), kInvalid},
      {"status queued", R(R"([{"id":"r","status":"queued","threadId":"t","steps":{},"order":[]}])"), kInvalid},
      {"run without id", R(R"([{"status":"done","threadId":"t","steps":{},"order":[]}])"), kInvalid},
      {"run without threadId", R(R"([{"id":"r","status":"done","steps":{},"order":[]}])"), kInvalid},
      {"steps an array", R(R"([{"id":"r","status":"done","threadId":"t","steps":[],"order":[]}])"), kInvalid},
      {"order not an array", R(R"([{"id":"r","status":"done","threadId":"t","steps":{},"order":"g1"}])"), kInvalid},
      {"order naming no node", R(R"([{"id":"r","status":"done","threadId":"t","steps":{},"order":["zz"]}])"), kInvalid},
      {"order naming a planner", R(R"([{"id":"r","status":"done","threadId":"t","steps":{},"order":["pl"]}])"),
       kInvalid},
      {"repeated run ids",
       R(R"([{"id":"r","status":"done","threadId":"t","steps":{},"order":[]},)"
         R"({"id":"r","status":"failed","threadId":"u","steps":{},"order":[]}])"),
       kInvalid},
      // Locks and writes of active runs.
      {"active run writes its locked ids",
       R(R"([{"id":"r","status":"running","threadId":"t","steps":{},"order":["g1"],"lockedNodeIds":["g1","g2"],)"
         R"("writeNodeIds":["g1"]}])"),
       accepted()},
      {"written id not locked",
       R(R"([{"id":"r","status":"running","threadId":"t","steps":{},"order":["g1"],"lockedNodeIds":["g1"],)"
         R"("writeNodeIds":["g1","g2"]}])"),
       kInvalid},
      {"order id not written",
       R(R"([{"id":"r","status":"waiting","threadId":"t","steps":{},"order":["g1","g2"],"lockedNodeIds":["g1","g2"],)"
         R"("writeNodeIds":["g1"]}])"),
       kInvalid},
      {"locked id repeated",
       R(R"([{"id":"r","status":"running","threadId":"t","steps":{},"order":[],"lockedNodeIds":["g1","g1"]}])"),
       kInvalid},
      {"locked id naming no node",
       R(R"([{"id":"r","status":"running","threadId":"t","steps":{},"order":[],"lockedNodeIds":["zz"]}])"), kInvalid},
      {"locks of a finished run not examined",
       R(R"([{"id":"r","status":"failed","threadId":"t","steps":{},"order":[],"lockedNodeIds":5,"writeNodeIds":["zz"]}])"),
       accepted()},
      {"two active runs lock a node neither writes",
       R(R"([{"id":"a","status":"running","threadId":"t","steps":{},"order":[],"lockedNodeIds":["g1"],"writeNodeIds":[]},)"
         R"({"id":"b","status":"waiting","threadId":"t","steps":{},"order":[],"lockedNodeIds":["g1"],"writeNodeIds":[]}])"),
       accepted()},
      {"the second writes what the first locks",
       R(R"([{"id":"a","status":"running","threadId":"t","steps":{},"order":[],"lockedNodeIds":["g1"],"writeNodeIds":[]},)"
         R"({"id":"b","status":"running","threadId":"t","steps":{},"order":[],"lockedNodeIds":["g1"],)"
         R"("writeNodeIds":["g1"]}])"),
       kInvalid},
      {"the first writes what the second locks",
       R(R"([{"id":"a","status":"running","threadId":"t","steps":{},"order":["g2"]},)"
         R"({"id":"b","status":"running","threadId":"t","steps":{},"order":[],"lockedNodeIds":["g2"],"writeNodeIds":[]}])"),
       kInvalid},
      {"two active runs over one order",
       R(R"([{"id":"a","status":"waiting","threadId":"t","steps":{},"order":["g1"]},)"
         R"({"id":"b","status":"running","threadId":"t","steps":{},"order":["g1"]}])"),
       kInvalid},
      {"a finished run is not compared",
       R(R"([{"id":"a","status":"running","threadId":"t","steps":{},"order":["g1"]},)"
         R"({"id":"b","status":"done","threadId":"t","steps":{},"order":["g1"]}])"),
       accepted()},

      // Loop state without items.
      {"loop without items", L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0,"completed":[]})"), accepted()},
      {"loop without items at its start index",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"startIndex":99,"index":99,"completed":[]})"), accepted()},
      {"loop without items away from its start",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":1,"completed":[]})"), kInvalid},
      {"loop without items done", L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0,"completed":[]})", "done"),
       kInvalid},
      {"loop without items but completed", L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0,"completed":)" +
                                             completed(1) + "}"),
       kInvalid},
      {"loop null", L("null"), kInvalid},
      {"loop on a text node", L(R"({"nodeId":"ts","bodyIds":["g1"],"index":0,"completed":[]})"), kInvalid},
      {"loop node not in order",
       R(R"([{"id":"r","status":"running","threadId":"t","steps":{},"order":["g1"],)"
         R"("loop":{"nodeId":"lp","bodyIds":["g1"],"index":0,"completed":[]}}])"),
       kInvalid},
      {"body is the loop node", L(R"({"nodeId":"lp","bodyIds":["lp"],"index":0,"completed":[]})"), kInvalid},
      {"no body", L(R"({"nodeId":"lp","bodyIds":[],"index":0,"completed":[]})"), kInvalid},
      {"body repeated", L(R"({"nodeId":"lp","bodyIds":["g1","g1"],"index":0,"completed":[]})"), kInvalid},
      {"body outside order", L(R"({"nodeId":"lp","bodyIds":["trg"],"index":0,"completed":[]})"), kInvalid},
      {"index negative", L(R"({"nodeId":"lp","bodyIds":["g1"],"index":-1,"completed":[]})"), kInvalid},
      {"index 0.0", L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0.0,"completed":[]})"), kInvalid},
      {"startIndex 100", L(R"({"nodeId":"lp","bodyIds":["g1"],"startIndex":100,"index":100,"completed":[]})"),
       kInvalid},
      {"completed not an array", L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0,"completed":{}})"), kInvalid},
      // Loop state with items: 3 items from 0.
      {"3 items, 1 done, at 1", L(loop_of(3, 1, 1)), accepted()},
      {"3 items, all done, at the last", L(loop_of(3, 3, 2)), accepted()},
      {"3 items, all done, at the last, run done", L(loop_of(3, 3, 2), "done"), accepted()},
      {"3 items, all done, at 1", L(loop_of(3, 3, 1)), kInvalid},
      {"3 items, 1 done, run done", L(loop_of(3, 1, 1), "done"), kInvalid},
      {"3 items, at 3", L(loop_of(3, 3, 3)), kInvalid},
      {"3 items from 3", L(R"({"nodeId":"lp","bodyIds":["g1"],"startIndex":3,"index":2,"items":)" + items(3) +
                           R"(,"completed":[]})"),
       kInvalid},
      {"3 items from 1, 1 done, at 2",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"startIndex":1,"index":2,"items":)" + items(3) + R"(,"completed":)" +
         completed(1) + "}"),
       accepted()},
      {"100 items", L(loop_of(100, 0, 0)), accepted()},
      {"101 items", L(loop_of(101, 0, 0)), kInvalid},
      {"no items", L(loop_of(0, 0, 0)), kInvalid},
      {"items and finished outputs give their assets",
       L(R"({"nodeId":"lp","bodyIds":["g1","g2"],"index":1,"items":[{"text":"a","assetIds":["i1"]},)"
         R"({"text":"b","assetIds":["i2"]}],"completed":[{"outputs":{"g1":{"o":{"type":"image","assetIds":["c1"]}},)"
         R"("g2":{"o":{"type":"text"}}},"steps":{"g1":{"status":"done"},"g2":{"status":"done"}}}]})"),
       accepted({"c1", "i1", "i2"})},
      {"item without text",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0,"items":[{"assetIds":[]}],"completed":[]})"), kInvalid},
      {"item with an empty asset id",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":0,"items":[{"text":"a","assetIds":[""]}],"completed":[]})"),
       kInvalid},
      {"finished step still running",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":1,"items":)" + items(3) +
         R"(,"completed":[{"outputs":{"g1":{}},"steps":{"g1":{"status":"running"}}}]})"),
       kInvalid},
      {"finished outputs lacking a body id",
       L(R"({"nodeId":"lp","bodyIds":["g1","g2"],"index":1,"items":)" + items(3) +
         R"(,"completed":[{"outputs":{"g1":{}},"steps":{"g1":{"status":"done"},"g2":{"status":"done"}}}]})"),
       kInvalid},
      {"finished outputs of another node",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":1,"items":)" + items(3) +
         R"(,"completed":[{"outputs":{"g2":{}},"steps":{"g1":{"status":"done"}}}]})"),
       kInvalid},
      {"finished output of unknown type",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":1,"items":)" + items(3) +
         R"(,"completed":[{"outputs":{"g1":{"o":{"type":"video"}}},"steps":{"g1":{"status":"done"}}}]})"),
       kInvalid},
      {"finished output with an empty asset id",
       L(R"({"nodeId":"lp","bodyIds":["g1"],"index":1,"items":)" + items(3) +
         R"(,"completed":[{"outputs":{"g1":{"o":{"type":"image","assetIds":[""]}}},"steps":{"g1":{"status":"done"}}}]})"),
       kInvalid},
  };
  // A node lacking any one of the keys every node carries.
  for (const char* key : {"id", "kind", "action", "x", "y", "prompt", "provider", "trigger", "outputPorts", "inputs",
                          "outputs"})
    c.push_back({std::string("node without ") + key, D({without(N("g", "generation"), key)}), kInvalid});
  // By now the loop above has added 11 cases, one for each key a node must carry. A new required
  // key has to go into that list as well as into the defaults of N. Elsewhere in the table, note
  // where an empty asset id is allowed: in a single asset binding and in an image output, but not
  // in a group, a text output, a loop item or a completed pass.
  return c;
}

// The verdict as one line: "accepted [ids]" or the refusal's text.
std::string verdict(const Result<AssetIds>& r) {
  // Uses the text a user would see, so the table checks the wording of the refusal along with its
  // kind.
  if (!r) return r.error().display();
  std::string out = "accepted [";
  // The quotes make an empty id visible. A document with the single id "" gives accepted ["" ],
  // while one without assets gives accepted [], and the two must not compare equal.
  for (const std::string& id : *r) out += "\"" + id + "\" ";
  return out + "]";
}
// Writes the expectation in the same form as the actual result, so the test needs one comparison
// of strings and a failure shows both sides in full. The two refusal texts are spelled out here,
// and a change of wording in the check has to be repeated in them.
std::string verdict(const Expect& e) {
  if (e.verdict == Verdict::Invalid) return "工作流数据无效";
  if (e.verdict == Verdict::Cycle) return "工作流包含循环";
  // Goes through the other overload so that the ids are written by the same code on both sides and
  // cannot differ in format alone.
  return verdict(Result<AssetIds>(e.assets));
}

// Each document is checked by itself and nothing carries over, so cases can be added or moved
// freely. The order in the name is that of the checks, which shows only in the few documents that
// break two rules at once.
TEST(CanvasWorkflowDocument, EveryRuleInOrder) {
  // EXPECT lets the loop go on after a mismatch, so one run lists every failing case by name.
  // Comparing the verdicts as text checks acceptance, the kind of refusal and the collected ids
  // together.
  for (const Case& c : cases()) EXPECT_EQ(verdict(parse_document(c.document)), verdict(c.expect)) << c.what;
}

}  // namespace
}  // namespace lumenarch::commands::canvas_workflow
