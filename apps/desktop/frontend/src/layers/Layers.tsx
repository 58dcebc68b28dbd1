// The layer editor: one image asset as a stack of layers, stored with the
// asset, exported into the library or as a PSD file.
import { layersAddress } from "./address";
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { AssetRecord } from "../bridge";
import { thumbOf } from "../library/Grid";
import { m } from "../messages";
import { hashQuery } from "../ui/address";
import { CloudNote, useCloudControl } from "../ui/CloudNote";
import { Modal } from "../ui/Modal";
import {
  applySplit,
  newKey,
  packageLayers,
  splitCreate,
  textFromReading,
  type JobState,
  type ReadText,
} from "./cloud";
import {
  addLayer,
  canAddLayer,
  defaultText,
  History,
  layerName,
  moveBy,
  moveLayer,
  newLayerId,
  removeLayer,
  rename,
  setGeometry,
  setOpacity,
  setText,
  setVisible,
  type Layer,
  type LayerDocument,
  type SplitPending,
  type TextPending,
  type TextSettings,
} from "./model";
import { cancelJob as cancelAtCloud, exportAi as exportAiOf, exportToLibrary as exportOf, fetchJob, openWorkspace, pickPsdPath, saveWorkspace, sendSplit, sendText, useFonts, useRecentAssets, userId, writePsd } from "./data";
import { layerJpeg, layerPng, renderText } from "./render";
import { idle, statusLine, waiting } from "./session";
import "./layers.css";

export { layersAddress };

const assetOfHash = (hash: string) => hashQuery(hash).get("asset");

export function Layers() {
  const [asset, setAsset] = useState(() => assetOfHash(location.hash));
  useEffect(() => {
    const follow = () => setAsset(assetOfHash(location.hash));
    window.addEventListener("hashchange", follow);
    window.addEventListener("popstate", follow);
    return () => {
      window.removeEventListener("hashchange", follow);
      window.removeEventListener("popstate", follow);
    };
  }, []);
  return asset ? <Editor key={asset} assetId={asset} /> : <Home />;
}

function go(address: string) {
  history.pushState(null, "", address);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
}

function Home() {
  const assets = useRecentAssets();
  return (
    <div className="layers-home" data-empty>
      <h2>{m.layers.emptyTitle}</h2>
      <p>{m.layers.emptyHint}</p>
      {(assets.data ?? []).length > 0 && (
        <>
          <h3>{m.layers.recent}</h3>
          <div className="layers-recent">
            {(assets.data ?? []).map((a) => (
              <button key={a.id} data-open={a.id} onClick={() => go(layersAddress(a.id))}>
                {thumbOf(a) && <img src={thumbOf(a)!} alt="" />}
                <span>{a.name}</span>
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

const POLL_MS = 2000;

function Editor({ assetId }: { assetId: string }) {
  const qc = useQueryClient();
  const fonts = useFonts();
  const [asset, setAsset] = useState<AssetRecord | null>(null);
  const [stored, setStored] = useState<unknown>(null);
  const [doc, setDoc] = useState<LayerDocument | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  // Reading text and splitting into layers are the cloud's.
  const cloud = useCloudControl();
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [{ split, text: textJob, job }, dispatch] = useReducer(waiting, idle);
  const history = useRef(new History());
  const docRef = useRef<LayerDocument | null>(null);
  docRef.current = doc;
  const fail = (e: unknown) => setError(e instanceof Error ? e.message : String(e));

  useEffect(() => {
    let gone = false;
    openWorkspace(assetId).then((o) => {
      if (gone) return;
      setAsset(o.asset);
      setStored(o.stored);
      setDoc(o.doc);
      setSelected(o.doc.layers[o.doc.layers.length - 1].id);
      dispatch({ type: "opened", split: o.split, text: o.text, job: o.job });
    }).catch((e) => !gone && setLoadError(e instanceof Error ? e.message : String(e)));
    return () => {
      gone = true;
    };
  }, [assetId]);

  const apply = useCallback((f: (d: LayerDocument) => LayerDocument, record = true) => {
    const d = docRef.current;
    if (!d) return;
    const next = f(d);
    if (next === d) return;
    if (record) history.current.record(d);
    docRef.current = next;
    setDoc(next);
    setDirty(true);
  }, []);
  const begin = () => docRef.current && history.current.record(docRef.current);

  const save = useCallback(
    async (d: LayerDocument, pending: { split: SplitPending | null; text: TextPending | null }) => {
      setStored(await saveWorkspace(qc, assetId, stored, d, pending));
    },
    [assetId, stored, qc],
  );

  // Leaving the editor (another screen, another asset) keeps what was
  // edited: the last state is saved as the editor closes.
  const leaving = useRef<() => void>(() => {});
  const savedToLeave = useRef(false);
  leaving.current = () => {
    if (dirty && docRef.current && !savedToLeave.current)
      void save(docRef.current, { split, text: textJob }).catch((e: unknown) => console.error("layer workspace not saved on leaving:", e));
  };
  useEffect(() => () => leaving.current(), []);

  // The editor's own way out waits for the save: a refused one keeps the
  // person here, with the back end's words and every edit.
  const leave = async () => {
    const d = docRef.current;
    if (dirty && d) {
      setBusy(m.layers.saving);
      try {
        await save(d, { split, text: textJob });
      } catch (e) {
        fail(e);
        return;
      } finally {
        setBusy(null);
      }
      savedToLeave.current = true;
    }
    go("#/library");
  };

  const saveNow = async () => {
    if (!doc) return;
    setBusy(m.layers.saving);
    try {
      await save(doc, { split, text: textJob });
      setDirty(false);
      setNotice(m.layers.saved);
    } catch (e) {
      fail(e);
    } finally {
      setBusy(null);
    }
  };

  // ---- cloud jobs ---------------------------------------------------------

  const finishJob = async (d: LayerDocument, message: string | null, err: string | null) => {
    dispatch({ type: "ended" });
    try {
      await save(d, { split: null, text: null });
      setDirty(false);
    } catch (e) {
      fail(e);
    }
    if (message) setNotice(message);
    if (err) setError(err);
  };

  const onSplit = (state: JobState, sourceId: string) => {
    const d = docRef.current!;
    if (state.kind === "running") return dispatch({ type: "status", status: state.status });
    if (state.kind === "failed") return void finishJob(d, null, state.message);
    const layers = packageLayers(state.value, d);
    if (layers.length === 0) return void finishJob(d, null, m.layers.splitEmpty);
    const source = d.layers.some((l) => l.id === sourceId) ? sourceId : d.layers[0].id;
    const next = applySplit(d, source, layers, (i) => m.layers.layer(i));
    history.current.record(d);
    docRef.current = next;
    setDoc(next);
    void finishJob(next, m.layers.splitDone(next.layers.length - d.layers.length), null);
  };

  const onText = (state: JobState, layerId: string) => {
    const d = docRef.current!;
    if (state.kind === "running") return;
    if (state.kind === "failed") return void finishJob(d, null, state.message);
    const layer = d.layers.find((l) => l.id === layerId);
    if (!layer || layer.background) return void finishJob(d, null, m.layers.pickLayer);
    const t = textFromReading(layer, state.value as ReadText, fonts.data?.[0] ?? "Arial");
    const withBackup = { ...layer, textBackup: layer.text ?? null };
    const next = setText({ ...d, layers: d.layers.map((l) => (l.id === layerId ? withBackup : l)) }, layerId, t, renderText(t));
    history.current.record(d);
    docRef.current = next;
    setDoc(next);
    void finishJob(next, m.layers.readDone, null);
  };

  // While a job runs it is fetched again by its key until it ends.
  useEffect(() => {
    if (!job) return;
    let stop = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const s = await fetchJob(job);
        if (stop) return;
        if (job.kind === "split") onSplit(s, job.sourceId);
        else onText(s, job.layerId);
        if (s.kind !== "running") return;
      } catch (e) {
        if (stop) return;
        // A failed fetch leaves the job where it is; the user can try again.
        fail(e);
        return;
      }
      timer = setTimeout(poll, POLL_MS);
    };
    timer = setTimeout(poll, job.resumed ? 0 : POLL_MS);
    return () => {
      stop = true;
      if (timer) clearTimeout(timer);
    };
    // One poll loop per job; its handlers read the current document.
  }, [job?.key, job?.kind]);

  const startSplit = async () => {
    const d = docRef.current;
    if (!d) return;
    const source = d.layers.find((l) => l.id === selected) ?? d.layers[0];
    if (!canAddLayer(d)) return setError(m.layers.limit);
    setError(null);
    try {
      const key = newKey("layers");
      const request = splitCreate(key, { mime: "image/png", base64: await layerPng(d, source) }, 17 - d.layers.length);
      const pending: SplitPending = { request, userId: await userId(), sourceLayer: source.id };
      // Kept in the workspace first, so the job is found again after a restart.
      await save(d, { split: pending, text: null });
      dispatch({ type: "keptSplit", pending });
      const s = await sendSplit(request);
      if (s.kind === "running") dispatch({ type: "running", job: { kind: "split", key, sourceId: source.id, status: s.status } });
      else onSplit(s, source.id);
    } catch (e) {
      fail(e);
    }
  };

  const startText = async () => {
    const d = docRef.current;
    const layer = d?.layers.find((l) => l.id === selected);
    if (!d || !layer || layer.background) return setError(m.layers.pickLayer);
    setError(null);
    try {
      const key = newKey("text");
      const base64 = await layerJpeg(layer, 1_398_100);
      const pending: TextPending = { allowCreate: true, idempotencyKey: key, userId: await userId(), layerId: layer.id, image: { mime: "image/jpeg", base64 } };
      await save(d, { split: null, text: pending });
      dispatch({ type: "keptText", pending });
      const s = await sendText(key, base64);
      if (s.kind === "running") dispatch({ type: "running", job: { kind: "text", key, layerId: layer.id } });
      else onText(s, layer.id);
    } catch (e) {
      fail(e);
    }
  };

  const cancelJob = async () => {
    if (!job || !doc) return;
    try {
      await cancelAtCloud(job);
    } catch (e) {
      fail(e);
    }
    await finishJob(doc, null, null);
  };

  // ---- exports ----------------------------------------------------------------

  const names = (d: LayerDocument) => (i: number) => layerName(d.layers[i], i, m.layers);

  const exportPsd = async () => {
    if (!doc) return;
    setError(null);
    try {
      const path = await pickPsdPath(asset?.name);
      if (!path) return;
      setBusy(m.layers.composing);
      await writePsd(path, doc, names(doc));
      setNotice(m.layers.psdDone(path));
    } catch (e) {
      fail(e);
    } finally {
      setBusy(null);
    }
  };

  const exportToLibrary = async () => {
    if (!doc) return;
    setError(null);
    setBusy(m.layers.toLibrary);
    try {
      const product = await exportOf(qc, assetId, doc);
      setNotice(m.layers.exported(product.name));
    } catch (e) {
      fail(e);
    } finally {
      setBusy(null);
    }
  };

  const exportAi = () => exportAiOf(doc).catch(fail);

  // ---- editing ------------------------------------------------------------------

  const addText = () => {
    const d = docRef.current;
    if (!d) return;
    if (!canAddLayer(d)) return setError(m.layers.limit);
    const t = defaultText(d, fonts.data?.[0] ?? "Arial", m.layers.newText);
    const id = newLayerId();
    const layer = {
      id,
      name: m.layers.textLayer,
      visible: true,
      x: Math.round((d.width - t.boxWidth) / 2),
      y: Math.round((d.height - t.boxHeight) / 2),
      width: t.boxWidth,
      height: t.boxHeight,
      opacity: 1,
      text: t,
      dataUrl: renderText(t),
    };
    apply((x) => addLayer(x, layer, selected ?? undefined));
    setSelected(id);
  };

  const undo = () => {
    const d = docRef.current;
    const prev = d && history.current.undo(d);
    if (prev) {
      docRef.current = prev;
      setDoc(prev);
      setDirty(true);
    }
  };
  const redo = () => {
    const d = docRef.current;
    const next = d && history.current.redo(d);
    if (next) {
      docRef.current = next;
      setDoc(next);
      setDirty(true);
    }
  };

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const t = e.target as HTMLElement | null;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT")) return;
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && e.key.toLowerCase() === "z") {
      e.preventDefault();
      return e.shiftKey ? redo() : undo();
    }
    if (ctrl && e.key.toLowerCase() === "y") return e.preventDefault(), redo();
    if (ctrl && e.key.toLowerCase() === "s") return e.preventDefault(), void saveNow();
    if (!selected) return;
    const step = e.shiftKey ? 10 : 1;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (moves[e.key]) {
      e.preventDefault();
      apply((d) => moveBy(d, selected, ...moves[e.key]));
    } else if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      apply((d) => removeLayer(d, selected));
    }
  };
  useEffect(() => {
    const f = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", f);
    return () => window.removeEventListener("keydown", f);
  }, []);

  if (loadError) {
    return (
      <div className="layers-home">
        <p className="error">{loadError}</p>
        <button onClick={() => go("#/library")}>{m.layers.leave}</button>
      </div>
    );
  }
  if (!doc) return <div className="layers-home" data-loading>{m.layers.loading}</div>;

  const current = doc.layers.find((l) => l.id === selected) ?? null;
  const running = job !== null;
  return (
    <div className="layers" data-layers-editor data-dirty={dirty ? "" : undefined}>
      <header className="layers-bar">
        <button className="ghost" onClick={() => void leave()} title={m.layers.leave} data-action="leave">←</button>
        <h2>{m.layers.title(asset?.name ?? "")}</h2>
        <span className="layers-size">{m.layers.canvasSize(doc.width, doc.height)}</span>
        <span className="spacer" />
        <button onClick={undo} disabled={!history.current.canUndo} title="Ctrl+Z">{m.layers.undo}</button>
        <button onClick={redo} disabled={!history.current.canRedo} title="Ctrl+Shift+Z / Ctrl+Y">{m.layers.redo}</button>
        <button onClick={addText} data-action="add-text">{m.layers.addText}</button>
        <button onClick={() => void startText()} disabled={running || !current || current.background || cloud.control.disabled} title={cloud.control.title} data-action="read-text">{m.layers.readText}</button>
        <button onClick={() => void startSplit()} disabled={running || cloud.control.disabled} title={cloud.control.title} data-action="split">{m.layers.split}</button>
        <button onClick={() => void saveNow()} disabled={!!busy} data-action="save" title="Ctrl+S">{m.layers.save}</button>
        <button onClick={() => void exportToLibrary()} disabled={!!busy} data-action="to-library">{m.layers.toLibrary}</button>
        <button onClick={() => void exportPsd()} disabled={!!busy} data-action="psd">{m.layers.psd}</button>
        <button onClick={() => void exportAi()} data-action="ai">{m.layers.ai}</button>
      </header>
      <div className="layers-status" role="status">
        {statusLine({ busy, job, notice, dirty }, m.layers)}
        {job && <button className="link" onClick={() => void cancelJob()}>{m.layers.cancelJob}</button>}
      </div>
      <CloudNote availability={cloud.availability} />
      <div className="layers-body">
        <Stage doc={doc} selected={selected} onSelect={setSelected} apply={apply} begin={begin} />
        <aside className="layers-side">
          <LayerList doc={doc} selected={selected} onSelect={setSelected} apply={apply} />
          {current && <Properties key={current.id} layer={current} fonts={fonts.data ?? []} apply={apply} begin={begin} />}
        </aside>
      </div>
      {error && (
        <Modal title={m.common.error} onClose={() => setError(null)}>
          <p className="error-text" data-error>{error}</p>
          <div className="actions">
            <button onClick={() => setError(null)}>{m.common.dismiss}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}

type Apply = (f: (d: LayerDocument) => LayerDocument, record?: boolean) => void;

function Stage(props: { doc: LayerDocument; selected: string | null; onSelect(id: string): void; apply: Apply; begin(): void }) {
  const { doc } = props;
  const box = useRef<HTMLDivElement>(null);
  const [area, setArea] = useState({ w: 800, h: 600 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setArea({ w: el.clientWidth - 48, h: el.clientHeight - 48 });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // Fit to the stage; small pictures are shown enlarged, up to 4×.
  const scale = Math.max(0.01, Math.min(area.w / doc.width, area.h / doc.height, 4));
  const drag = (e: ReactPointerEvent, id: string, mode: "move" | "resize") => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    props.onSelect(id);
    const start = doc.layers.find((l) => l.id === id);
    if (!start) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let recorded = false;
    const onMove = (ev: PointerEvent) => {
      const dx = (ev.clientX - x0) / scale;
      const dy = (ev.clientY - y0) / scale;
      if (!recorded && Math.abs(dx) + Math.abs(dy) < 1) return;
      if (!recorded) props.begin();
      recorded = true;
      if (mode === "move") props.apply((d) => setGeometry(d, id, { x: Math.round(start.x + dx), y: Math.round(start.y + dy) }), false);
      else {
        let w = Math.max(1, Math.round(start.width + dx));
        let h = Math.max(1, Math.round(start.height + dy));
        // Shift keeps the proportions, as in other editors.
        if (ev.shiftKey) h = Math.max(1, Math.round((w * start.height) / start.width));
        props.apply((d) => setGeometry(d, id, { width: w, height: h }), false);
      }
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  };
  const sel = doc.layers.find((l) => l.id === props.selected);
  return (
    <div className="layers-stage" ref={box}>
      <div className="layers-canvas" style={{ width: doc.width * scale, height: doc.height * scale }}>
        {doc.layers.map((l) => (
          <img
            key={l.id}
            src={l.dataUrl}
            alt=""
            draggable={false}
            data-layer-id={l.id}
            className={l.visible ? undefined : "hidden"}
            style={{ left: l.x * scale, top: l.y * scale, width: l.width * scale, height: l.height * scale, opacity: l.opacity }}
            onPointerDown={(e) => drag(e, l.id, "move")}
          />
        ))}
        {sel && sel.visible && (
          <div
            className="layers-selection"
            style={{ left: sel.x * scale, top: sel.y * scale, width: sel.width * scale, height: sel.height * scale }}
            onPointerDown={(e) => drag(e, sel.id, "move")}
          >
            <span className="handle" onPointerDown={(e) => drag(e, sel.id, "resize")} />
          </div>
        )}
      </div>
    </div>
  );
}

function LayerList(props: { doc: LayerDocument; selected: string | null; onSelect(id: string): void; apply: Apply }) {
  const { doc } = props;
  const [over, setOver] = useState<number | null>(null);
  const top = doc.layers.length - 1;
  return (
    <section className="layers-list">
      <h3>{m.layers.layers} · {doc.layers.length}/17</h3>
      <ol>
        {doc.layers
          .map((l, i) => ({ l, i }))
          .reverse()
          .map(({ l, i }) => (
            <li
              key={l.id}
              data-layer={l.id}
              aria-selected={l.id === props.selected}
              className={(l.id === props.selected ? "selected" : "") + (over === i ? " over" : "")}
              draggable={!l.background}
              onClick={() => props.onSelect(l.id)}
              onDragStart={(e) => e.dataTransfer.setData("application/x-lumenarch-layer", l.id)}
              onDragOver={(e) => {
                if (!e.dataTransfer.types.includes("application/x-lumenarch-layer")) return;
                e.preventDefault();
                setOver(i);
              }}
              onDragLeave={() => setOver(null)}
              onDrop={(e) => {
                e.preventDefault();
                setOver(null);
                const id = e.dataTransfer.getData("application/x-lumenarch-layer");
                if (id) props.apply((d) => moveLayer(d, id, i));
              }}
            >
              <button
                className="eye"
                aria-pressed={l.visible}
                aria-label={l.visible ? m.layers.hide : m.layers.show}
                title={l.visible ? m.layers.hide : m.layers.show}
                onClick={(e) => {
                  e.stopPropagation();
                  props.apply((d) => setVisible(d, l.id, !l.visible));
                }}
              >
                {l.visible ? "●" : "○"}
              </button>
              <img src={l.dataUrl} alt="" />
              <span className="name">{l.text ? "T · " : ""}{layerName(l, i, m.layers)}</span>
              {!l.background && (
                <span className="order">
                  <button disabled={i === top} aria-label={m.layers.up} title={m.layers.up} onClick={(e) => (e.stopPropagation(), props.apply((d) => moveLayer(d, l.id, i + 1)))}>▲</button>
                  <button disabled={i === 1} aria-label={m.layers.down} title={m.layers.down} onClick={(e) => (e.stopPropagation(), props.apply((d) => moveLayer(d, l.id, i - 1)))}>▼</button>
                  <button aria-label={m.layers.remove} title={m.layers.remove} onClick={(e) => (e.stopPropagation(), props.apply((d) => removeLayer(d, l.id)))}>×</button>
                </span>
              )}
            </li>
          ))}
      </ol>
    </section>
  );
}

function NumberField(props: { label: string; value: number; step?: number; min?: number; max?: number; onFocus(): void; onChange(v: number): void }) {
  const [text, setText] = useState(String(Math.round(props.value * 100) / 100));
  useEffect(() => setText(String(Math.round(props.value * 100) / 100)), [props.value]);
  return (
    <label className="num">
      <span>{props.label}</span>
      <input
        type="number"
        value={text}
        step={props.step ?? 1}
        min={props.min}
        max={props.max}
        onFocus={props.onFocus}
        onChange={(e) => {
          setText(e.target.value);
          const v = Number(e.target.value);
          if (e.target.value.trim() !== "" && Number.isFinite(v)) props.onChange(v);
        }}
        onKeyDown={(e) => e.stopPropagation()}
      />
    </label>
  );
}

function Properties(props: { layer: Layer; fonts: string[]; apply: Apply; begin(): void }) {
  const l = props.layer;
  const geo = (g: Partial<{ x: number; y: number; width: number; height: number }>) => props.apply((d) => setGeometry(d, l.id, g), false);
  const text = (patch: Partial<TextSettings>) => {
    if (!l.text) return;
    const t = { ...l.text, ...patch };
    props.apply((d) => setText(d, l.id, t, renderText({ ...t, boxWidth: Math.max(1, t.boxWidth), boxHeight: Math.max(1, t.boxHeight) })), false);
  };
  const [name, setName] = useState(l.name ?? "");
  const fonts = l.text && !props.fonts.includes(l.text.fontFamily) ? [l.text.fontFamily, ...props.fonts] : props.fonts;
  return (
    <section className="layers-props" data-props={l.id}>
      <h3>{m.layers.props}</h3>
      <label className="row">
        <span>{m.layers.name}</span>
        <input
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => name !== (l.name ?? "") && props.apply((d) => rename(d, l.id, name))}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") (e.target as HTMLInputElement).blur();
          }}
        />
      </label>
      <div className="grid2">
        <NumberField label={m.layers.x} value={l.x} onFocus={props.begin} onChange={(x) => geo({ x })} />
        <NumberField label={m.layers.y} value={l.y} onFocus={props.begin} onChange={(y) => geo({ y })} />
        <NumberField label={m.layers.width} value={l.width} min={1} onFocus={props.begin} onChange={(width) => width > 0 && geo({ width })} />
        <NumberField label={m.layers.height} value={l.height} min={1} onFocus={props.begin} onChange={(height) => height > 0 && geo({ height })} />
      </div>
      <label className="row">
        <span>{m.layers.opacity}</span>
        <input
          type="range"
          min={0}
          max={100}
          value={Math.round(l.opacity * 100)}
          onPointerDown={props.begin}
          onChange={(e) => props.apply((d) => setOpacity(d, l.id, Number(e.target.value) / 100), false)}
        />
        <output>{Math.round(l.opacity * 100)}%</output>
      </label>
      {l.text && (
        <div className="layers-text" data-text-props>
          <label className="row column">
            <span>{m.layers.text}</span>
            <textarea value={l.text.content} rows={3} onFocus={props.begin} onChange={(e) => text({ content: e.target.value })} onKeyDown={(e) => e.stopPropagation()} />
          </label>
          <label className="row">
            <span>{m.layers.font}</span>
            <select value={l.text.fontFamily} onFocus={props.begin} onChange={(e) => text({ fontFamily: e.target.value })}>
              {fonts.map((f) => <option key={f} value={f}>{f}</option>)}
            </select>
          </label>
          <div className="grid2">
            <NumberField label={m.layers.fontSize} value={l.text.fontSize} min={1} max={2000} onFocus={props.begin} onChange={(fontSize) => text({ fontSize })} />
            <label className="num">
              <span>{m.layers.color}</span>
              <input type="color" value={l.text.color.toLowerCase()} onFocus={props.begin} onChange={(e) => text({ color: e.target.value })} />
            </label>
            <NumberField label={m.layers.lineHeight} value={l.text.lineHeight} step={0.1} min={0.5} max={5} onFocus={props.begin} onChange={(lineHeight) => text({ lineHeight })} />
            <NumberField label={m.layers.letterSpacing} value={l.text.letterSpacing} min={-50} max={200} onFocus={props.begin} onChange={(letterSpacing) => text({ letterSpacing })} />
          </div>
          <div className="row">
            <label className="check">
              <input type="checkbox" checked={l.text.bold} onChange={(e) => (props.begin(), text({ bold: e.target.checked }))} />
              {m.layers.bold}
            </label>
            <span className="segmented" role="group" aria-label={m.layers.align}>
              {(["left", "center", "right"] as const).map((a) => (
                <button key={a} aria-pressed={l.text!.align === a} onClick={() => (props.begin(), text({ align: a }))}>
                  {a === "left" ? m.layers.alignLeft : a === "center" ? m.layers.alignCenter : m.layers.alignRight}
                </button>
              ))}
            </span>
          </div>
        </div>
      )}
    </section>
  );
}
