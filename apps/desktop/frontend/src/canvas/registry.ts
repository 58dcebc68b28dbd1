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
