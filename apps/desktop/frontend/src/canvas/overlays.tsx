// The backdrop and the overview map of the canvas, painted by its LiveView.
import { memo, useEffect, useRef } from "react";
import { Panel, useReactFlow } from "@xyflow/react";
import { m } from "../messages";
import { centredOn, type LiveView } from "./liveView";
import { clampZoom } from "./model";
import { rendered } from "./renders";

// Both are drawn by the LiveView: the screen rendering again changes nothing of them.
export const Backdrop = memo(function Backdrop(props: { live: LiveView }) {
  rendered("backdrop");
  const { live } = props;
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    live.setBackdrop(canvas.current);
    return () => live.setBackdrop(null);
  }, [live]);
  return <canvas className="react-flow__background canvas-backdrop" ref={canvas} aria-hidden />;
});

// The whole canvas in small, the view veiled around; pressing or dragging
// on it centres the view there, the wheel zooms.
export const Overview = memo(function Overview(props: { live: LiveView }) {
  rendered("overview");
  const { live } = props;
  const flow = useReactFlow();
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    live.setOverview(canvas.current);
    return () => live.setOverview(null);
  }, [live]);

  const go = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const p = live.overviewPoint(e.clientX - r.left, e.clientY - r.top);
    const { w, h } = live.paneSize();
    void flow.setViewport(centredOn(p, live.view.zoom, w, h));
  };
  useEffect(() => {
    // Not a React handler: the page must not scroll while the map zooms.
    const c = canvas.current;
    if (!c) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const { w, h } = live.paneSize();
      const v = live.view;
      const zoom = clampZoom(v.zoom * Math.pow(2, -e.deltaY * (e.deltaMode === 1 ? 0.05 : e.deltaMode ? 1 : 0.002)));
      // About the middle of the pane.
      const mid = { x: (w / 2 - v.x) / v.zoom, y: (h / 2 - v.y) / v.zoom };
      void flow.setViewport(centredOn(mid, zoom, w, h));
    };
    c.addEventListener("wheel", wheel, { passive: false });
    return () => c.removeEventListener("wheel", wheel);
  }, [live, flow]);

  return (
    <Panel position="bottom-right" className="canvas-overview">
      <canvas
        ref={canvas}
        className="nodrag nopan nowheel"
        role="img"
        aria-label={m.canvas.overview}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.currentTarget.setPointerCapture(e.pointerId);
          go(e);
        }}
        onPointerMove={(e) => e.currentTarget.hasPointerCapture(e.pointerId) && go(e)}
      />
    </Panel>
  );
});
