// Canvas records for tests, as the back end answers them: a test names the
// fields it looks at and takes the rest from here.
import type { CanvasEdge, CanvasNode, CanvasSnapshot, CreativeThread } from "../model";

export function canvasNode(id: string, over: Partial<CanvasNode> = {}): CanvasNode {
  return {
    id, projectId: "p", threadId: null, kind: "note", assetId: null, role: null, payloadJson: "{}",
    x: 0, y: 0, width: 200, height: 100, zIndex: 1, positionLocked: false, hiddenAt: null, createdAt: 1, updatedAt: 1,
    ...over,
  };
}

// A note card that says `text`.
export function noteNode(id: string, text: string, over: Partial<CanvasNode> = {}): CanvasNode {
  return canvasNode(id, { payloadJson: JSON.stringify({ schema_version: 1, text }), ...over });
}

export function canvasThread(id: string, over: Partial<CreativeThread> = {}): CreativeThread {
  return { id, projectId: "p", title: id, origin: "direct", archivedAt: null, createdAt: 1, updatedAt: 1, ...over };
}

export function canvasEdge(id: string, from: string, to: string, threadId = "t1"): CanvasEdge {
  return { id, projectId: "p", threadId, fromNodeId: from, toNodeId: to, kind: "input", ordinal: 0, createdAt: 1 };
}

// Project `projectId`'s canvas, holding what `over` gives and nothing else.
export function canvasSnapshot(over: Partial<CanvasSnapshot> = {}, projectId = "p"): CanvasSnapshot {
  return {
    canvas: { projectId, draftJson: '{"schema_version":1}', createdAt: 1, updatedAt: 1 },
    threads: [],
    nodes: [],
    groups: [],
    groupItems: [],
    edges: [],
    view: null,
    ...over,
  };
}

export const emptyCanvas = (projectId: string) => canvasSnapshot({}, projectId);

// Project `projectId`'s canvas holding one note, "note", that says `text`,
// under the draft `draftJson`.
export function oneNoteCanvas(text: string, { draftJson = '{"schema_version":1}', projectId = "p" } = {}): CanvasSnapshot {
  const s = canvasSnapshot({ nodes: [noteNode("note", text, { projectId, x: 10, y: 10, height: 120 })] }, projectId);
  return { ...s, canvas: { ...s.canvas, draftJson } };
}
