// The large preview (Space): an image to zoom and pan, or a video that plays.
import { useEffect, useRef, useState } from "react";
import { assetUrl, type AssetRecord } from "../bridge";
import { m } from "../messages";
import { isVideo } from "./Grid";
import { usePlayableVideo } from "./video";
import { openAnnotation } from "../annotate/data";

export function Preview(props: { asset: AssetRecord; onClose(): void; onStep(delta: number): void }) {
  const a = props.asset;
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; px: number; py: number } | null>(null);
  useEffect(() => {
    setZoom(1);
    setPan({ x: 0, y: 0 });
  }, [a.id]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" || e.key === " ") {
        e.preventDefault();
        e.stopPropagation();
        props.onClose();
      } else if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        e.preventDefault();
        e.stopPropagation();
        props.onStep(e.key === "ArrowRight" ? 1 : -1);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [props.onClose, props.onStep]);
  const src = a.store_path ? assetUrl(a.store_path) : null;
  const video = usePlayableVideo(src && isVideo(a) ? src : null);
  const [unplayable, setUnplayable] = useState(false);
  useEffect(() => setUnplayable(false), [video.src]);
  return (
    <div className="preview-overlay" data-preview={a.id} onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <button className="close" onClick={props.onClose} aria-label={m.preview.close}>×</button>
      {video.src && !unplayable && <video src={video.src} controls autoPlay onError={() => setUnplayable(true)} />}
      {(video.failed || unplayable) && <div className="preview-error" role="alert">{m.preview.videoFailed}</div>}
      {src && !isVideo(a) && (
        <img
          src={src}
          alt={a.name}
          draggable={false}
          title={m.preview.zoomHint}
          style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }}
          onWheel={(e) => setZoom((z) => Math.min(16, Math.max(0.1, z * (e.deltaY < 0 ? 1.15 : 1 / 1.15))))}
          onDoubleClick={() => {
            setZoom(1);
            setPan({ x: 0, y: 0 });
          }}
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture(e.pointerId);
            drag.current = { x: e.clientX, y: e.clientY, px: pan.x, py: pan.y };
          }}
          onPointerMove={(e) => {
            const d = drag.current;
            if (d) setPan({ x: d.px + e.clientX - d.x, y: d.py + e.clientY - d.y });
          }}
          onPointerUp={() => (drag.current = null)}
        />
      )}
      <div className="caption">
        {a.name}
        {src && !isVideo(a) && (
          <button data-action="annotate" onClick={() => (props.onClose(), openAnnotation(a))}>
            {m.annotate.open}
          </button>
        )}
      </div>
    </div>
  );
}
