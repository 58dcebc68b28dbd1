// The kinds of node the canvas draws, by the flow view's node type. Each kind
// registers its component here, so that a new kind is one entry.
import type { ComponentType } from "react";
import type { NodeProps, NodeTypes } from "@xyflow/react";

const kinds: NodeTypes = {};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function registerNodeKind(type: string, component: ComponentType<NodeProps<any>>): void {
  kinds[type] = component as NodeTypes[string];
}

export function nodeTypes(): NodeTypes {
  return kinds;
}

// A stored kind can be drawn as a more particular type, told by its payload
// (a prompt node that is an agent card, say). The first refinement that
// answers wins; without one the type is the stored kind.
type Refinement = (kind: string, payload: Record<string, unknown>) => string | null;
const refinements: Refinement[] = [];

export function registerNodeRefinement(r: Refinement): void {
  refinements.push(r);
}

export function nodeTypeOf(kind: string, payload: Record<string, unknown>): string {
  for (const r of refinements) {
    const t = r(kind, payload);
    if (t) return t;
  }
  return kind;
}

// Tools that a kind adds to the canvas's bar; each gets the canvas around it.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const tools: { key: string; component: ComponentType<{ ctx: any }> }[] = [];

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function registerCanvasTool(key: string, component: ComponentType<{ ctx: any }>): void {
  if (!tools.some((t) => t.key === key)) tools.push({ key, component });
}

export function canvasTools() {
  return tools;
}
