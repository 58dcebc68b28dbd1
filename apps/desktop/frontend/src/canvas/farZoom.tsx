// Far out, a card is a few pixels wide and its picture and text cannot be
// read; drawing them anyway is most of a frame's cost on a large canvas.
// Below this zoom the cards are drawn as plain boxes (canvas.css, ".far").
import { useEffect } from "react";
import { useStore } from "@xyflow/react";

export const FAR_ZOOM = 0.25;

export function FarZoom() {
  // A boolean, so the canvas renders again only when the threshold is crossed.
  const far = useStore((s) => s.transform[2] < FAR_ZOOM);
  const dom = useStore((s) => s.domNode);
  useEffect(() => {
    dom?.classList.toggle("far", far);
  }, [dom, far]);
  return null;
}
