// The workflow document of a project and the workflow templates, as the page
// edits them. The back end checks every save; the rules kept here are the
// ones the user must be told about before sending (template shape), and the
// conversions between a project's workflow and a shareable template.
import type { JsonValue } from "../../bridge";

export type Json = JsonValue;

export const NODE_KINDS = ["trigger", "planner", "loop", "text", "skill", "agent", "generation", "instruction", "visual-profile"] as const;
export type NodeKind = (typeof NODE_KINDS)[number];
export const ACTIONS = ["reuse", "layers", "describe"] as const;
export const PORTS = ["text", "image", "signal", "visual-profile"] as const;
export type Port = (typeof PORTS)[number];

// A node as the document holds it; keys the page does not know are kept.
export interface WorkflowNode {
  id: string;
  kind: NodeKind;
  action: string;
  x: number;
  y: number;
  prompt: string;
  provider: string;
  trigger: boolean;
  outputPorts: Json[];
  inputs: Record<string, Record<string, Json>[]>;
  outputs: Record<string, Json>;
  [key: string]: unknown;
}

export interface WorkflowDocument {
  schema_version: 1;
  nodes: WorkflowNode[];
  [key: string]: unknown;
}

export interface StoredWorkflow {
  revision: number;
  document: WorkflowDocument;
}

export const EMPTY_WORKFLOW: WorkflowDocument = { schema_version: 1, nodes: [], run: null };

export function asWorkflow(v: unknown): WorkflowDocument {
  if (v && typeof v === "object" && !Array.isArray(v) && Array.isArray((v as { nodes?: unknown }).nodes)) return v as WorkflowDocument;
  return { ...EMPTY_WORKFLOW };
}

// The state of the open document: what is stored (revision and document) and
// what the user has made of it. A save refused because another window saved
// first re-reads the stored one and keeps the user's version beside it.
export interface WorkflowState {
  revision: number;
  stored: WorkflowDocument;
  draft: WorkflowDocument;
  // Set after a stale save: the user's version is `draft`, the fresh stored
  // one is `stored`; nothing is sent until they choose.
  conflict: boolean;
}

export function opened(w: StoredWorkflow): WorkflowState {
  const doc = asWorkflow(w.document);
  return { revision: w.revision, stored: doc, draft: doc, conflict: false };
}

export function edited(s: WorkflowState, draft: WorkflowDocument): WorkflowState {
  return { ...s, draft };
}

export function dirty(s: WorkflowState): boolean {
  return s.conflict || JSON.stringify(s.draft) !== JSON.stringify(s.stored);
}

export function saved(s: WorkflowState, revision: number, doc: WorkflowDocument): WorkflowState {
  // Edits made while the save was on its way stay a draft.
  return { revision, stored: doc, draft: s.draft === doc ? doc : s.draft, conflict: false };
}

// Another window saved in between: the stored document is the fresh one,
// the user's version is kept.
export function conflicted(s: WorkflowState, fresh: StoredWorkflow): WorkflowState {
  return { revision: fresh.revision, stored: asWorkflow(fresh.document), draft: s.draft, conflict: true };
}

export function discardMine(s: WorkflowState): WorkflowState {
  return { ...s, draft: s.stored, conflict: false };
}

// Editing helpers.
export function uniqueId(taken: Iterable<string>, base: string): string {
  const set = new Set(taken);
  for (let i = 1; ; i++) {
    const id = `${base}${i}`;
    if (!set.has(id)) return id;
  }
}

// What the person sees of each node: its kind, numbered among the nodes of
// that kind in the document's order ("生成 2"); ids are the document's own.
export function nodeLabels(nodes: readonly WorkflowNode[], kindName: (kind: string) => string): Map<string, string> {
  const seen = new Map<string, number>();
  const out = new Map<string, string>();
  for (const n of nodes) {
    const k = (seen.get(n.kind) ?? 0) + 1;
    seen.set(n.kind, k);
    out.set(n.id, `${kindName(n.kind)} ${k}`);
  }
  return out;
}

export function newNode(doc: WorkflowDocument, kind: NodeKind, at?: { x: number; y: number }): WorkflowNode {
  const n = doc.nodes.length;
  const base: WorkflowNode = {
    id: uniqueId(doc.nodes.map((x) => x.id), kind.replace(/[^a-z]/g, "")),
    kind,
    action: "reuse",
    x: at?.x ?? 80 + (n % 4) * 260,
    y: at?.y ?? 80 + Math.floor(n / 4) * 180,
    prompt: "",
    provider: "",
    trigger: kind === "trigger",
    outputPorts: [],
    inputs: {},
    outputs: {},
  };
  return base;
}

export function withNode(doc: WorkflowDocument, node: WorkflowNode): WorkflowDocument {
  const i = doc.nodes.findIndex((n) => n.id === node.id);
  const nodes = i < 0 ? [...doc.nodes, node] : doc.nodes.map((n, j) => (j === i ? node : n));
  return { ...doc, nodes };
}

// Removing a node also removes the bindings that named it.
export function withoutNode(doc: WorkflowDocument, id: string): WorkflowDocument {
  const nodes = doc.nodes
    .filter((n) => n.id !== id)
    .map((n) => {
      let changed = false;
      const inputs: WorkflowNode["inputs"] = {};
      for (const [port, list] of Object.entries(n.inputs ?? {})) {
        const kept = Array.isArray(list) ? list.filter((b) => b?.nodeId !== id) : list;
        if (kept.length !== (list?.length ?? 0)) changed = true;
        if (kept.length) inputs[port] = kept;
      }
      return changed ? { ...n, inputs } : n;
    });
  return { ...doc, nodes };
}

// The nodes another node's port takes its input from (node bindings only).
export function sourcesOf(node: WorkflowNode, port: string): string[] {
  const list = node.inputs?.[port];
  if (!Array.isArray(list)) return [];
  return list.filter((b) => typeof b?.nodeId === "string" && !("canvasNodeId" in b)).map((b) => b.nodeId as string);
}

export function withSources(doc: WorkflowDocument, id: string, port: Port, from: string[]): WorkflowDocument {
  const node = doc.nodes.find((n) => n.id === id);
  if (!node) return doc;
  const others = (node.inputs?.[port] ?? []).filter((b) => !(typeof b?.nodeId === "string" && !("canvasNodeId" in b)));
  const bindings = [...others, ...from.map((nodeId) => ({ nodeId, portId: port }))];
  const inputs = { ...node.inputs };
  if (bindings.length) inputs[port] = bindings;
  else delete inputs[port];
  return withNode(doc, { ...node, inputs });
}

// Templates ------------------------------------------------------------

export const TEMPLATE_FORMAT = "lumenarch-workflow-template";
export const TEMPLATE_KINDS = ["agent", "skill", "trigger", "generation", "instruction", "visual-profile"] as const;

export interface PlanNode {
  id: string;
  kind: string;
  action?: unknown;
  skill?: unknown;
  prompt?: string;
  ratio?: unknown;
  overwriteDescribe?: boolean;
}

export interface TemplateDocument {
  format: typeof TEMPLATE_FORMAT;
  schemaVersion: number;
  id: string;
  name: string;
  revision: number;
  description: string;
  plan: { summary: string; nodes: PlanNode[]; edges: { from: string; output: string; to: string; input: string }[] };
  inputs: { id: string; label: string; type: "text" | "image"; content?: unknown }[];
  parameters: { id: string; label: string; node: string; field: string; defaultValue: string }[];
  outputs: { id: string; label: string; node: string; port: string }[];
}

export type TemplateProblem =
  | { kind: "too_few"; min: number }
  | { kind: "too_many"; max: number }
  | { kind: "unsupported"; nodes: string[] }
  | { kind: "no_name" };

export const PLAN_MIN = 2;
export const PLAN_MAX = 24;
const MAX_EDGES = 64;
const MAX_ENTRIES = 48;

// An identifier of the template's namespace from any node id: a letter
// first, then letters, digits and "_", at most 32 bytes, unique.
function identifier(raw: string, taken: Set<string>, fallback: string): string {
  let base = raw.replace(/[^A-Za-z0-9_]/g, "_").replace(/^[^A-Za-z]+/, "");
  if (!base) base = fallback;
  base = base.slice(0, 28);
  let id = base;
  for (let i = 2; taken.has(id); i++) id = `${base}_${i}`;
  taken.add(id);
  return id;
}

// A template of the workflow, or why it cannot be one. Node bindings become
// edges; bindings to library assets, groups or canvas cells (which belong to
// this project) become the template's inputs; nodes whose output no other
// node takes are its outputs.
export function toTemplate(
  doc: WorkflowDocument,
  meta: { id: string; name: string; description: string },
): { template: TemplateDocument } | { problem: TemplateProblem } {
  if (!meta.name.trim()) return { problem: { kind: "no_name" } };
  const bad = doc.nodes.filter((n) => !(TEMPLATE_KINDS as readonly string[]).includes(n.kind)).map((n) => n.id);
  if (bad.length) return { problem: { kind: "unsupported", nodes: bad } };
  if (doc.nodes.length < PLAN_MIN) return { problem: { kind: "too_few", min: PLAN_MIN } };
  if (doc.nodes.length > PLAN_MAX) return { problem: { kind: "too_many", max: PLAN_MAX } };

  const taken = new Set<string>();
  const ids = new Map<string, string>();
  doc.nodes.forEach((n, i) => ids.set(n.id, identifier(n.id, taken, `n${i + 1}`)));
  const nodes: PlanNode[] = doc.nodes.map((n) => {
    const p: PlanNode = { id: ids.get(n.id)!, kind: n.kind, action: n.action };
    if (n.prompt) p.prompt = n.prompt.slice(0, 4000);
    if (typeof n.skill === "string") p.skill = n.skill;
    if (typeof n.ratio === "string") p.ratio = n.ratio;
    if (n.kind === "instruction" && n.action === "describe" && typeof n.overwriteDescribe === "boolean") p.overwriteDescribe = n.overwriteDescribe;
    return p;
  });
  const edges: TemplateDocument["plan"]["edges"] = [];
  const inputs: TemplateDocument["inputs"] = [];
  const consumed = new Set<string>();
  for (const n of doc.nodes) {
    for (const port of Object.keys(n.inputs ?? {}).sort()) {
      if (!(PORTS as readonly string[]).includes(port)) continue;
      let outside = false;
      for (const b of n.inputs[port] ?? []) {
        const from = typeof b?.nodeId === "string" && !("canvasNodeId" in b) && !("assetId" in b) && !("groupId" in b) ? ids.get(b.nodeId) : undefined;
        if (from) {
          if (!edges.some((e) => e.from === from && e.to === ids.get(n.id) && e.input === port)) edges.push({ from, output: port, to: ids.get(n.id)!, input: port });
          consumed.add(b.nodeId as string);
        } else if (port === "text" || port === "image") outside = true;
      }
      if (outside) {
        const id = identifier(`in_${ids.get(n.id)}_${port}`, taken, "input");
        inputs.push({ id, label: `${n.prompt.trim().slice(0, 40) || n.kind} · ${port === "text" ? "文本" : "图片"}`, type: port as "text" | "image" });
        edges.push({ from: id, output: port, to: ids.get(n.id)!, input: port });
      }
    }
  }
  const outputs = doc.nodes
    .filter((n) => !consumed.has(n.id) && n.kind !== "trigger")
    .map((n) => {
      const node = ids.get(n.id)!;
      const port = n.kind === "visual-profile" ? "visual-profile" : n.kind === "generation" ? "image" : "text";
      return { id: identifier(`out_${node}`, taken, "output"), label: n.prompt.trim().slice(0, 60) || n.kind, node, port };
    });
  if (!outputs.length) return { problem: { kind: "too_few", min: PLAN_MIN } };
  const name = meta.name.trim().slice(0, 120);
  return {
    template: {
      format: TEMPLATE_FORMAT,
      schemaVersion: 1,
      id: meta.id,
      name,
      revision: 0,
      description: meta.description.slice(0, 2000),
      plan: { summary: meta.description.trim().slice(0, 2000) || name, nodes, edges: edges.slice(0, MAX_EDGES) },
      inputs: inputs.slice(0, MAX_ENTRIES),
      parameters: [],
      outputs: outputs.slice(0, MAX_ENTRIES),
    },
  };
}

// The template's plan added to a project's workflow: new node ids (the
// document's ids stay as they are), edges between plan nodes as node
// bindings, laid out below what is there. Inputs stay unbound for the user
// to fill on this project.
export function applyTemplate(doc: WorkflowDocument, t: TemplateDocument): WorkflowDocument {
  const taken = new Set(doc.nodes.map((n) => n.id));
  const ids = new Map<string, string>();
  for (const p of t.plan.nodes) {
    let id = `${t.id.replace(/[^A-Za-z0-9_-]/g, "").slice(0, 24) || "tpl"}-${p.id}`;
    for (let i = 2; taken.has(id); i++) id = `${t.id.slice(0, 24)}-${p.id}-${i}`;
    taken.add(id);
    ids.set(p.id, id);
  }
  const top = doc.nodes.reduce((y, n) => Math.max(y, Number.isFinite(n.y) ? n.y + 200 : y), 80);
  const kinds = new Map(t.plan.nodes.map((p) => [p.id, p.kind]));
  const added: WorkflowNode[] = t.plan.nodes.map((p, i) => {
    const kind = ((NODE_KINDS as readonly string[]).includes(p.kind) ? p.kind : "agent") as NodeKind;
    const action = typeof p.action === "string" && (ACTIONS as readonly string[]).includes(p.action) ? p.action : "reuse";
    const n: WorkflowNode = {
      id: ids.get(p.id)!,
      kind,
      action,
      x: 80 + (i % 4) * 260,
      y: top + Math.floor(i / 4) * 180,
      prompt: p.prompt ?? "",
      provider: "",
      trigger: kind === "trigger",
      outputPorts: [],
      inputs: {},
      outputs: {},
      templateId: t.id,
    };
    if (typeof p.skill === "string") n.skill = p.skill;
    if (typeof p.ratio === "string") n.ratio = p.ratio;
    if (typeof p.overwriteDescribe === "boolean") n.overwriteDescribe = p.overwriteDescribe;
    return n;
  });
  const byId = new Map(added.map((n) => [n.id, n]));
  for (const e of t.plan.edges) {
    const from = ids.get(e.from);
    const to = byId.get(ids.get(e.to) ?? "");
    if (!from || !to || to.kind === "trigger") continue;
    // A signal comes only from a trigger.
    if (e.input === "signal" && kinds.get(e.from) !== "trigger") continue;
    const list = to.inputs[e.input] ?? [];
    if (!list.some((b) => b.nodeId === from)) to.inputs[e.input] = [...list, { nodeId: from, portId: e.output }];
  }
  return { ...doc, nodes: [...doc.nodes, ...added] };
}

export function asTemplates(v: unknown): TemplateDocument[] {
  if (!Array.isArray(v)) return [];
  return v.filter((t): t is TemplateDocument => !!t && typeof t === "object" && (t as TemplateDocument).format === TEMPLATE_FORMAT && typeof (t as TemplateDocument).id === "string");
}
