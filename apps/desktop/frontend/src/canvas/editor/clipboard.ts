// Cards copied from a canvas, held for the run: a paste into the same canvas
// or into another project's takes them from here.
import type { CanvasEdge, CanvasNode } from "../model";

export interface Clip {
  projectId: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  // How many times it was pasted, so that each paste lands a step further.
  pasted: number;
}

let clip: Clip | null = null;

export const clipboard = {
  get: (): Clip | null => clip,
  set(next: Clip | null): void {
    clip = next;
  },
};
