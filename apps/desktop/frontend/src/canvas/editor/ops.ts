// Canvas edits as bridge commands that know their own inverse. Running an
// edit answers the edits that take it back, built from what the back end
// answered (a removed node may have been hidden or deleted), so undoing and
// redoing are the same walk in both directions.
import { invoke, type CommandArgs } from "../../bridge";
import type { CanvasEdge, CanvasGroup, CanvasNode, LayoutUpdate } from "../model";

export interface Op {
  run(): Promise<Op[]>;
}

function call(send: () => Promise<unknown>, inverse: (answer: unknown) => Op[]): Op {
  return { run: async () => inverse(await send()) };
}

// Runs edits in order and answers the edits that take them all back, last
// first. A refusal stops the walk; what ran before it is still taken back.
// With `passOver`, a refused edit is passed over and the rest still run
// (the first refusal is answered): an undo whose card has gone since does
// what it still can, and the history does not stick on it.
export async function runAll(ops: Op[], passOver = false): Promise<{ inverse: Op[]; error?: unknown }> {
  const back: Op[][] = [];
  let first: unknown;
  let failed = false;
  for (const op of ops) {
    try {
      back.push(await op.run());
    } catch (error) {
      if (!failed) first = error;
      failed = true;
      if (!passOver) break;
    }
  }
  return failed ? { inverse: back.reverse().flat(), error: first } : { inverse: back.reverse().flat() };
}

export function newNodeOf(n: CanvasNode) {
  return {
    id: n.id,
    projectId: n.projectId,
    threadId: n.threadId,
    kind: n.kind,
    assetId: n.assetId,
    role: n.role,
    payloadJson: n.payloadJson,
    x: n.x,
    y: n.y,
    width: n.width,
    height: n.height,
    zIndex: n.zIndex,
    positionLocked: n.positionLocked,
  };
}

export function layoutOfNode(n: CanvasNode): LayoutUpdate {
  return { x: n.x, y: n.y, width: n.width, height: n.height, zIndex: n.zIndex, positionLocked: n.positionLocked };
}

export function createNode(n: CanvasNode): Op {
  return call(() => invoke("project_canvas_node_create", { value: newNodeOf(n) }), () => [removeNode(n, null)]);
}

// The group a removed node belonged to, with its members then: a deleted
// node made again goes back into it.
export interface Membership {
  groupId: string;
  nodeIds: string[];
}

export function removeNode(n: CanvasNode, member: Membership | null): Op {
  return call(() => invoke("project_canvas_node_remove", { nodeId: n.id }), (how) => {
    if (how === "hidden") return [restoreNode(n, member)];
    if (how !== "deleted") return [];
    return member ? [createNode(n), setItems(member.groupId, member.nodeIds, null)] : [createNode(n)];
  });
}

export function restoreNode(n: CanvasNode, member: Membership | null): Op {
  return call(() => invoke("project_canvas_node_restore", { projectId: n.projectId, nodeId: n.id }), (back) => (back ? [removeNode(n, member)] : []));
}

// `seen` hears the node as the back end answered it.
export function layout(nodeId: string, to: LayoutUpdate, from: LayoutUpdate, seen?: (answer: unknown) => void): Op {
  return call(
    () => invoke("project_canvas_node_update", { nodeId, value: to }),
    (back) => {
      if (back) seen?.(back);
      return back ? [layout(nodeId, from, to)] : [];
    },
  );
}

export function notePayloadChange(nodeId: string, to: string, from: string): Op {
  return call(() => invoke("project_canvas_note_update", { nodeId, payloadJson: to }), () => [notePayloadChange(nodeId, from, to)]);
}

function groupRole(r: string | null | undefined): CanvasGroupValue["role"] {
  return r === "base" || r === "style" || r === "composition" || r === "candidate" || r === "rejected" ? r : undefined;
}

type CanvasGroupValue = CommandArgs["project_canvas_group_update"]["value"];

function groupValue(g: CanvasGroup): CanvasGroupValue {
  return { ...g, role: groupRole(g.role) };
}

export function createGroup(g: CanvasGroup, nodeIds: string[]): Op {
  const value = { id: g.id, projectId: g.projectId, name: g.name, role: groupRole(g.role), x: g.x, y: g.y, width: g.width, height: g.height, zIndex: g.zIndex };
  return call(() => invoke("project_canvas_group_create", { value, nodeIds }), () => [deleteGroup(g, nodeIds)]);
}

export function deleteGroup(g: CanvasGroup, nodeIds: string[]): Op {
  return call(() => invoke("project_canvas_group_delete", { groupId: g.id }), (done) => (done ? [createGroup(g, nodeIds)] : []));
}

export function updateGroup(to: CanvasGroup, from: CanvasGroup): Op {
  return call(() => invoke("project_canvas_group_update", { value: groupValue(to) }), (done) => (done ? [updateGroup(from, to)] : []));
}

// Members as they were, when known: setting them again takes it back.
export function setItems(groupId: string, nodeIds: string[], before: string[] | null): Op {
  return call(() => invoke("project_canvas_group_set_items", { groupId, nodeIds }), () => (before ? [setItems(groupId, before, nodeIds)] : []));
}

export function createEdge(e: CanvasEdge): Op {
  const value = { id: e.id, projectId: e.projectId, threadId: e.threadId, fromNodeId: e.fromNodeId, toNodeId: e.toNodeId, kind: e.kind, ordinal: e.ordinal };
  return call(() => invoke("project_canvas_edge_create", { value }), () => [deleteEdge(e)]);
}

export function deleteEdge(e: CanvasEdge): Op {
  return call(() => invoke("project_canvas_edge_delete", { edgeId: e.id }), (done) => (done ? [createEdge(e)] : []));
}
