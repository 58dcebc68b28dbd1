import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../../bridge";
import { applyTemplate, newNode, opened, toTemplate, withNode, withSources, withoutNode, edited, type WorkflowDocument, type WorkflowNode } from "./model";
import { applyToProject, keepMine, readWorkflow, saveWorkflow } from "./ops";
import { STALE_WORKFLOW, WorkflowBackEnd } from "./fakeWorkflow";

afterEach(() => useHost(null));

const node = (id: string, kind: WorkflowNode["kind"], over: Partial<WorkflowNode> = {}): WorkflowNode => ({
  id, kind, action: "reuse", x: 0, y: 0, prompt: `${id} 的提示`, provider: "", trigger: kind === "trigger", outputPorts: [], inputs: {}, outputs: {}, ...over,
});
const doc = (...nodes: WorkflowNode[]): WorkflowDocument => ({ schema_version: 1, nodes, run: null });
const bind = (nodeId: string, portId = "image") => ({ nodeId, portId });

// A trigger starting a describe step whose text feeds a generation that also
// takes a library picture.
const sample = () =>
  doc(
    node("start", "trigger"),
    node("look-1", "instruction", { action: "describe", inputs: { signal: [bind("start", "signal")] } }),
    node("make", "generation", { ratio: "16:9", inputs: { text: [bind("look-1", "text")], image: [{ assetId: "a1" }] } }),
  );

describe("the workflow's revision", () => {
  it("re-reads after another window saved, keeps the user's version, and saves it only when asked", async () => {
    const be = new WorkflowBackEnd();
    useHost(be.host);
    const mine = opened(await readWorkflow("p"));
    const edited1 = edited(mine, withNode(mine.draft, node("mine", "agent")));
    be.saveElsewhere("p", doc(node("theirs", "agent")));

    const first = await saveWorkflow("p", edited1);
    expect(first.kind).toBe("conflict");
    expect(first.kind !== "saved" && first.error).toBe(STALE_WORKFLOW);
    expect(first.state.conflict).toBe(true);
    expect(first.state.revision).toBe(1);
    expect(first.state.stored.nodes.map((n) => n.id)).toEqual(["theirs"]);
    expect(first.state.draft.nodes.map((n) => n.id)).toEqual(["mine"]);
    // Nothing of the user's version reached the store.
    expect(be.workflows.get("p")!.document.nodes.map((n) => n.id)).toEqual(["theirs"]);

    const second = await keepMine("p", first.state);
    expect(second.kind).toBe("saved");
    expect(be.host.callsOf("canvas_workflow_save").map((c) => c.args.revision)).toEqual([0, 1]);
    expect(be.workflows.get("p")).toMatchObject({ revision: 2, document: { nodes: [{ id: "mine" }] } });
    expect(second.state).toMatchObject({ revision: 2, conflict: false });
  });

  it("keeps the edit and the revision when the document itself is refused", async () => {
    const be = new WorkflowBackEnd();
    useHost(be.host);
    const s = edited(opened(await readWorkflow("p")), sample());
    be.refuseNext = "工作流包含循环";
    const o = await saveWorkflow("p", s);
    expect(o.kind).toBe("refused");
    expect(o.kind !== "saved" && o.error).toBe("工作流包含循环");
    expect(o.state).toEqual(s);
    expect((await saveWorkflow("p", o.state)).state.revision).toBe(1);
  });

  it("applies a template as a save on the revision read, so a stale apply changes nothing", async () => {
    const be = new WorkflowBackEnd();
    useHost(be.host);
    const made = toTemplate(sample(), { id: "tpl-a", name: "描述再生成", description: "" });
    if (!("template" in made)) throw new Error("no template");
    const s = opened(await readWorkflow("q"));
    be.saveElsewhere("q", doc(node("other", "agent")));
    const o = await applyToProject("q", s, made.template);
    expect(o.kind).toBe("conflict");
    expect(be.workflows.get("q")!.document.nodes.map((n) => n.id)).toEqual(["other"]);
    expect(o.state.draft.nodes).toHaveLength(3);
  });
});

describe("templates from workflows", () => {
  it.each([
    ["a nameless template", sample(), "  ", "no_name"],
    ["a workflow of one node", doc(node("a", "agent")), "x", "too_few"],
    ["a workflow with a loop", doc(node("a", "agent"), node("l", "loop")), "x", "unsupported"],
    ["twenty-five nodes", doc(...Array.from({ length: 25 }, (_, i) => node(`n${i}`, "agent"))), "x", "too_many"],
  ] as const)("refuses %s", (_, d, name, kind) => {
    const r = toTemplate(d, { id: "t", name, description: "" });
    expect("problem" in r && r.problem.kind).toBe(kind);
  });

  it("turns bindings into edges, outside pictures into inputs and unused results into outputs", () => {
    const r = toTemplate(sample(), { id: "tpl-a", name: " 描述再生成 ", description: "" });
    if (!("template" in r)) throw new Error(JSON.stringify(r));
    const t = r.template;
    expect(t).toMatchObject({ format: "lumenarch-workflow-template", schemaVersion: 1, revision: 0, name: "描述再生成", parameters: [] });
    expect(t.plan.summary).toBe("描述再生成");
    // Ids are identifiers of one namespace.
    const ids = [...t.plan.nodes, ...t.inputs, ...t.outputs].map((x) => x.id);
    expect(ids.every((id) => /^[A-Za-z][A-Za-z0-9_]{0,31}$/.test(id))).toBe(true);
    expect(new Set(ids).size).toBe(ids.length);
    expect(t.plan.nodes.map((n) => [n.id, n.kind])).toEqual([["start", "trigger"], ["look_1", "instruction"], ["make", "generation"]]);
    expect(t.plan.nodes[2].ratio).toBe("16:9");
    expect(t.plan.edges).toEqual([
      { from: "start", output: "signal", to: "look_1", input: "signal" },
      { from: t.inputs[0].id, output: "image", to: "make", input: "image" },
      { from: "look_1", output: "text", to: "make", input: "text" },
    ]);
    expect(t.inputs).toEqual([expect.objectContaining({ type: "image" })]);
    expect(t.outputs).toEqual([expect.objectContaining({ node: "make", port: "image" })]);
  });

  it("adds a template's plan to another workflow with fresh ids and its edges as bindings", () => {
    const r = toTemplate(sample(), { id: "tpl-a", name: "描述再生成", description: "" });
    if (!("template" in r)) throw new Error("no template");
    const before = doc(node("tpl-a-start", "agent", { y: 300 }));
    const after = applyTemplate(before, r.template);
    expect(after.nodes[0]).toBe(before.nodes[0]);
    const added = after.nodes.slice(1);
    expect(added.map((n) => n.id)).toEqual(["tpl-a-start-2", "tpl-a-look_1", "tpl-a-make"]);
    expect(new Set(after.nodes.map((n) => n.id)).size).toBe(4);
    expect(added.every((n) => n.y >= 500)).toBe(true);
    expect(added[0]).toMatchObject({ kind: "trigger", trigger: true, inputs: {} });
    expect(added[1]).toMatchObject({ action: "describe", inputs: { signal: [{ nodeId: "tpl-a-start-2", portId: "signal" }] } });
    // The template's picture input is left for the user to bind here.
    expect(added[2].inputs).toEqual({ text: [{ nodeId: "tpl-a-look_1", portId: "text" }] });
    expect(added[2].ratio).toBe("16:9");
  });
});

describe("editing", () => {
  it("removing a node removes the bindings that named it and keeps the others", () => {
    const d = withoutNode(sample(), "look-1");
    expect(d.nodes.map((n) => n.id)).toEqual(["start", "make"]);
    expect(d.nodes[1].inputs).toEqual({ image: [{ assetId: "a1" }] });
  });
  it("setting a port's sources keeps its bindings to assets and gives new nodes free ids", () => {
    let d = sample();
    d = withSources(d, "make", "image", ["start"]);
    expect(d.nodes[2].inputs.image).toEqual([{ assetId: "a1" }, { nodeId: "start", portId: "image" }]);
    d = withSources(d, "make", "text", []);
    expect(d.nodes[2].inputs.text).toBeUndefined();
    const a = newNode(d, "agent");
    expect(newNode(withNode(d, a), "agent").id).not.toBe(a.id);
  });
});
