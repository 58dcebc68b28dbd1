// The annotation editor over the library: the picture, the marks drawn on
// it, a tool bar, and the two ways to keep the result.
import "./annotate.css";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, type AssetRecord } from "../bridge";
import { m } from "../messages";
import { DraftNotice } from "../ui/DraftNotice";
import { libraryDraftKey, storedDraft, useDraft, useDraftScope } from "../ui/drafts";
import { closeAnnotation, draftName, revealFile, saveAsAsset, saveAsFile, useAnnotationTarget, usePicture } from "./data";
import * as A from "./model";

// Mounted once by the library; shows the editor while one is asked for.
export function AnnotationHost() {
  const asset = useAnnotationTarget();
  const scope = useDraftScope();
  const [saved, setSaved] = useState<string | null>(null);
  return (
    <>
      {asset && scope !== undefined && (
        <AnnotationEditor
          key={asset.id}
          asset={asset}
          draftKey={libraryDraftKey(scope, draftName(asset.id))}
          onClose={closeAnnotation}
          onSaved={(a) => {
            closeAnnotation();
            setSaved(m.annotate.saved(a.name));
          }}
        />
      )}
      {saved && (
        <div className="toast info" role="status" data-annotation-saved>
          <pre>{saved}</pre>
          <button onClick={() => setSaved(null)}>{m.common.dismiss}</button>
        </div>
      )}
    </>
  );
}

const KEYS: Record<string, A.Tool> = { a: "arrow", b: "box", p: "pen", t: "text", e: "erase" };

function paint(ctx: CanvasRenderingContext2D, p: A.Prim) {
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  switch (p.kind) {
    case "line":
      ctx.strokeStyle = p.color;
      ctx.lineWidth = p.width;
      ctx.beginPath();
      p.points.forEach((q, i) => (i ? ctx.lineTo(q.x, q.y) : ctx.moveTo(q.x, q.y)));
      ctx.stroke();
      break;
    case "polygon":
      ctx.fillStyle = p.color;
      ctx.beginPath();
      p.points.forEach((q, i) => (i ? ctx.lineTo(q.x, q.y) : ctx.moveTo(q.x, q.y)));
      ctx.closePath();
      ctx.fill();
      break;
    case "rect":
      ctx.strokeStyle = p.color;
      ctx.lineWidth = p.width;
      ctx.strokeRect(p.x, p.y, p.w, p.h);
      break;
    case "text":
      ctx.font = `600 ${p.size}px ${FONT}`;
      ctx.textBaseline = "top";
      ctx.lineWidth = p.size / 6;
      ctx.strokeStyle = HALO;
      ctx.strokeText(p.text, p.at.x, p.at.y);
      ctx.fillStyle = p.color;
      ctx.fillText(p.text, p.at.x, p.at.y);
      break;
  }
}

const FONT = getComputedStyle(document.documentElement).getPropertyValue("--font") || "sans-serif";
const HALO = "rgba(0, 0, 0, 0.55)";

// The picture with its marks, at the picture's size (or the export limit).
function exportPicture(img: HTMLImageElement, doc: A.Doc): string {
  const out = A.exportSize(doc.size);
  const canvas = document.createElement("canvas");
  canvas.width = out.width;
  canvas.height = out.height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(m.annotate.noCanvas);
  ctx.drawImage(img, 0, 0, out.width, out.height);
  for (const mark of doc.marks) for (const p of A.primitives(mark, doc.size)) paint(ctx, A.scalePrim(p, out.scale));
  return canvas.toDataURL("image/png");
}

function PrimView({ p }: { p: A.Prim }) {
  switch (p.kind) {
    case "line":
      return <polyline points={p.points.map((q) => `${q.x},${q.y}`).join(" ")} fill="none" stroke={p.color} strokeWidth={p.width} strokeLinecap="round" strokeLinejoin="round" />;
    case "polygon":
      return <polygon points={p.points.map((q) => `${q.x},${q.y}`).join(" ")} fill={p.color} />;
    case "rect":
      return <rect x={p.x} y={p.y} width={p.w} height={p.h} fill="none" stroke={p.color} strokeWidth={p.width} strokeLinejoin="round" />;
    case "text":
      return (
        <text x={p.at.x} y={p.at.y} fontSize={p.size} fontWeight={600} fill={p.color} stroke={HALO} strokeWidth={p.size / 6} paintOrder="stroke" dominantBaseline="text-before-edge">
          {p.text}
        </text>
      );
  }
}

function MarkView({ mark, size }: { mark: A.Mark; size: A.Size }) {
  return (
    <g data-mark={mark.type}>
      {A.primitives(mark, size).map((p, i) => <PrimView key={i} p={p} />)}
    </g>
  );
}

export function AnnotationEditor(props: { asset: AssetRecord; draftKey?: string | null; onClose(): void; onSaved(a: AssetRecord): void }) {
  const { asset } = props;
  const picture = usePicture(asset.store_path);
  const img = useRef<HTMLImageElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState<A.Size>({ width: 0, height: 0 });
  const [doc, setDoc] = useState<A.Doc | null>(null);
  const [tool, setTool] = useState<A.Tool>("arrow");
  const [color, setColor] = useState<string>(A.COLORS[0]);
  // A text being typed where the person clicked.
  const [typing, setTyping] = useState<{ at: A.Point; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [exported, setExported] = useState<string | null>(null);
  const [leaving, setLeaving] = useState(false);
  const drawing = useRef(false);

  // The marks of a page that died or a window that closed come back once
  // the picture is known; the notice stays until the person draws on.
  const [opened] = useState(() => storedDraft(props.draftKey));
  const [restored, setRestored] = useState<A.Doc | null>(null);
  // Until the picture is there, what is kept stays as it is.
  const draftText = doc ? A.draftOf(doc, typing && { ...typing, color }) : (opened ?? "");
  const draft = useDraft(props.draftKey ?? null, draftText, opened ?? "");
  // The picture counts once, from its load event or, when it was decoded
  // before the page saw that event, from the element itself.
  const known = useRef(false);
  const [broken, setBroken] = useState(false);
  const onPicture = (el: HTMLImageElement) => {
    if (known.current) return;
    known.current = true;
    const size = { width: el.naturalWidth, height: el.naturalHeight };
    const back = A.restoreDraft(opened, size);
    setDoc(back ?? A.emptyDoc(size));
    setRestored(back);
  };
  useLayoutEffect(() => {
    const el = img.current;
    if (el?.complete && el.naturalWidth > 0) onPicture(el);
  }, [picture.data]);
  const discardDraft = () => {
    draft.discard();
    setRestored(null);
    setDoc((d) => (d ? A.emptyDoc(d.size) : d));
  };

  useLayoutEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => setBox({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const place = doc ? A.fit(doc.size, box) : null;
  const marked = (doc?.marks.length ?? 0) > 0;
  // Leaving with marks asks first; without, it just leaves.
  const cancel = () => (marked ? setLeaving(true) : props.onClose());

  const toPicture = (e: { clientX: number; clientY: number }, el: Element): A.Point => {
    const r = el.getBoundingClientRect();
    const k = place?.scale || 1;
    return { x: (e.clientX - r.left) / k, y: (e.clientY - r.top) / k };
  };

  // The field's blur and a click elsewhere both end it: only the first adds.
  const typed = useRef(typing);
  typed.current = typing;
  const commitText = () => {
    const t = typed.current;
    if (!t) return;
    typed.current = null;
    setDoc((d) => (d ? A.addText(d, t.at, t.text, color) : d));
    setTyping(null);
  };

  // The latest handlers for the window's keys.
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const inField = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
    if (leaving) {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        setLeaving(false);
      }
      return;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (typing) setTyping(null);
      else cancel();
      return;
    }
    if (inField) return;
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.key.toLowerCase() === "z") {
      e.preventDefault();
      e.stopPropagation();
      setDoc((d) => (d ? A.undo(d) : d));
      return;
    }
    const t = !e.ctrlKey && !e.metaKey && !e.altKey ? KEYS[e.key.toLowerCase()] : undefined;
    if (t) {
      e.preventDefault();
      e.stopPropagation();
      setTool(t);
    } else if (e.key === " " || e.key.startsWith("Arrow") || e.key === "Delete") {
      // The library below must not act on them.
      e.stopPropagation();
    }
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on, true);
    return () => window.removeEventListener("keydown", on, true);
  }, []);

  const save = async (how: "asset" | "file") => {
    if (!doc || !img.current) return;
    setBusy(true);
    setError(null);
    try {
      const dataUrl = exportPicture(img.current, doc);
      const name = A.annotatedName(asset.name);
      const json = A.documentOf(doc);
      if (how === "asset") {
        const made = await saveAsAsset(dataUrl, name, json);
        draft.end();
        props.onSaved(made);
      } else setExported((await saveAsFile(dataUrl, name, json)).store_path);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="annotate-overlay" data-annotate={asset.id} data-marks={doc?.marks.length ?? 0} role="dialog" aria-label={m.annotate.title}>
      <header className="annotate-bar">
        <strong className="annotate-title">{m.annotate.title} · {asset.name}</strong>
        <div className="annotate-tools" role="radiogroup" aria-label={m.annotate.tool}>
          {A.TOOLS.map((t) => (
            <button key={t} role="radio" aria-checked={tool === t} className={tool === t ? "active" : ""} data-tool={t} title={m.annotate.toolHints[t]} onClick={() => setTool(t)}>
              {m.annotate.tools[t]}
            </button>
          ))}
        </div>
        <div className="annotate-colors" role="radiogroup" aria-label={m.annotate.color}>
          {A.COLORS.map((c) => (
            <button
              key={c}
              role="radio"
              aria-checked={color === c}
              aria-label={m.annotate.colors[c] ?? c}
              title={m.annotate.colors[c] ?? c}
              className={"swatch" + (color === c ? " active" : "")}
              data-color={c}
              style={{ background: c }}
              onClick={() => setColor(c)}
            />
          ))}
        </div>
        <button data-action="annotate-undo" disabled={!doc || !A.canUndo(doc)} title={m.annotate.undoHint} onClick={() => setDoc((d) => (d ? A.undo(d) : d))}>
          {m.annotate.undo}
        </button>
        <span className="grow" />
        <button data-action="annotate-cancel" onClick={cancel}>{m.common.cancel}</button>
        <button data-action="annotate-export" disabled={!marked || busy} title={m.annotate.exportHint} onClick={() => void save("file")}>
          {m.annotate.exportFile}
        </button>
        <button className="primary" data-action="annotate-save" disabled={!marked || busy} onClick={() => void save("asset")}>
          {busy ? m.annotate.saving : m.annotate.save}
        </button>
      </header>
      {error && (
        <div className="annotate-notice error" role="alert">
          <span>{error}</span>
          <button onClick={() => setError(null)}>{m.common.dismiss}</button>
        </div>
      )}
      {restored && doc?.marks === restored.marks && <DraftNotice text={m.drafts.restoredMarks(restored.marks.length)} onDiscard={discardDraft} />}
      {exported && (
        <div className="annotate-notice" role="status" data-annotation-file={exported}>
          <span>{m.annotate.exported(exported)}</span>
          <button onClick={() => void navigator.clipboard?.writeText(exported).catch((e: unknown) => setError(errorText(e)))}>{m.annotate.copyPath}</button>
          <button onClick={() => void revealFile(exported).catch((e: unknown) => setError(errorText(e)))}>{m.annotate.reveal}</button>
          <button onClick={() => setExported(null)}>{m.common.dismiss}</button>
        </div>
      )}
      <div className="annotate-stage" ref={stage}>
        {picture.isError && <div className="annotate-notice error" role="alert">{errorText(picture.error)}</div>}
        {broken && <div className="annotate-notice error" role="alert" data-picture-broken>{m.annotate.pictureBroken}</div>}
        {!picture.data && !picture.isError && <div className="hint">{m.grid.loading}</div>}
        {picture.data && !broken && (
          <div
            className="annotate-sheet"
            data-annotate-sheet
            data-ready={doc ? "" : undefined}
            style={place && doc ? { left: place.x, top: place.y, width: doc.size.width * place.scale, height: doc.size.height * place.scale } : { visibility: "hidden" }}
          >
            <img
              ref={img}
              src={picture.data}
              alt=""
              draggable={false}
              onLoad={(e) => onPicture(e.currentTarget)}
              onError={() => setBroken(true)}
            />
            {doc && (
              <svg
                viewBox={`0 0 ${doc.size.width} ${doc.size.height}`}
                className={"tool-" + tool}
                onPointerDown={(e) => {
                  if (e.button !== 0) return;
                  const at = toPicture(e, e.currentTarget);
                  if (typing) commitText();
                  if (tool === "text") {
                    e.preventDefault();
                    setTyping({ at, text: "" });
                    return;
                  }
                  if (tool === "erase") {
                    setDoc((d) => (d ? A.erase(d, at) : d));
                    return;
                  }
                  e.currentTarget.setPointerCapture(e.pointerId);
                  drawing.current = true;
                  setDoc((d) => (d ? A.begin(d, tool, color, at) : d));
                }}
                onPointerMove={(e) => {
                  if (!drawing.current) return;
                  const at = toPicture(e, e.currentTarget);
                  setDoc((d) => (d ? A.move(d, at) : d));
                }}
                onPointerUp={(e) => {
                  if (!drawing.current) return;
                  drawing.current = false;
                  const at = toPicture(e, e.currentTarget);
                  setDoc((d) => (d ? A.end(A.move(d, at)) : d));
                }}
                onPointerCancel={() => {
                  drawing.current = false;
                  setDoc((d) => (d ? A.cancelDraft(d) : d));
                }}
              >
                {doc.marks.map((mk, i) => <MarkView key={i} mark={mk} size={doc.size} />)}
                {doc.draft && <MarkView mark={doc.draft} size={doc.size} />}
              </svg>
            )}
            {typing && doc && place && (
              <input
                className="annotate-text"
                data-annotate-text
                autoFocus
                value={typing.text}
                placeholder={m.annotate.textPlaceholder}
                style={{ left: typing.at.x * place.scale, top: typing.at.y * place.scale, color, fontSize: Math.max(13, A.fontSize(doc.size) * place.scale) }}
                onChange={(e) => setTyping({ ...typing, text: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    commitText();
                  }
                }}
                onBlur={commitText}
              />
            )}
          </div>
        )}
      </div>
      <footer className="annotate-foot hint">{m.annotate.footHint}</footer>
      {leaving && (
        <div className="modal-backdrop">
          <div className="modal" role="alertdialog" aria-label={m.annotate.leaveTitle}>
            <h2>{m.annotate.leaveTitle}</h2>
            <p>{m.annotate.leaveBody(doc?.marks.length ?? 0)}</p>
            <div className="actions">
              <button autoFocus data-action="annotate-keep" onClick={() => setLeaving(false)}>{m.annotate.keepDrawing}</button>
              <button
                className="danger"
                data-action="annotate-discard"
                onClick={() => {
                  draft.end();
                  props.onClose();
                }}
              >
                {m.annotate.discard}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
