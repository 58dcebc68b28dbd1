import { memo, useEffect, useState } from "react";
import type { AnalysisRecord, AssetRecord } from "../bridge";
import { formatDuration, m } from "../messages";
import { openWithSystem, revealAsset, useReread, useTags } from "./data";
import { deleteAnalysis, renameAsset, renameTo, saveCaption, useAnalyses, useAssetCollections, useAssetTags } from "./inspectorData";
import { isVideo, rendered, thumbOf } from "./Grid";
import { addTag, removeTag } from "./tags";
import { layersAddress } from "../layers/address";
import { showAssetOnCanvas } from "../canvas/lookup";
import { Understanding } from "../understanding/Understanding";
import { newestCaption, withBody } from "./captions";
import { History } from "./History";
import { SelectionPrompts } from "./PromptLinks";
import { Modal } from "../ui/Modal";
import { stored } from "./labels";
import { mayToggle, setLibraryVisibility, useCanvasProject } from "./canvasOnly";
import { AnnotationSection } from "../annotate/Section";

interface Props {
  // What the grid holds, said when nothing is selected.
  summary: string;
  assets: AssetRecord[]; // the selected ones that are loaded
  count: number; // how many are selected
  onError(text: string): void;
  onMove(ids: string[]): void;
  onDelete(ids: string[]): void;
  // Selects an asset in the grid; false when the grid has not got it.
  onPick?(a: AssetRecord): boolean;
  // The project whose canvas the view shows, if it shows one.
  projectId?: string | null;
}

function parseColors(text: string | null): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && /^#[0-9a-fA-F]{6}$/u.test(x)) : [];
  } catch {
    return [];
  }
}

function TagInput(props: { onAdd(name: string): void; placeholder: string }) {
  const tags = useTags();
  const [value, setValue] = useState("");
  return (
    <>
      <input
        className="tag-input"
        list="tag-names"
        value={value}
        placeholder={props.placeholder}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          // The field's own text: it may be ahead of the last render.
          const text = e.currentTarget.value.trim();
          if (e.key === "Enter" && text) {
            props.onAdd(text);
            setValue("");
          }
          e.stopPropagation();
        }}
      />
      <datalist id="tag-names">
        {(tags.data ?? []).map((t) => (
          <option key={t.id} value={t.name} />
        ))}
      </datalist>
    </>
  );
}

export const Inspector = memo(function Inspector(props: Props) {
  rendered("Inspector");
  const reread = useReread();
  if (props.count === 0)
    return (
      <aside className="inspector empty" data-inspector-empty>
        <h3>{m.inspector.nothing}</h3>
        <p className="summary">{props.summary}</p>
        <ul className="hints">
          {m.inspector.hints.map((h) => (
            <li key={h}>{h}</li>
          ))}
        </ul>
      </aside>
    );
  if (props.count > 1) {
    const ids = props.assets.map((a) => a.id);
    return (
      <aside className="inspector">
        <h3>{m.inspector.many(props.count)}</h3>
        <div className="field">
          <span>{m.inspector.addTagsAll}</span>
          <TagInput
            placeholder={m.inspector.addTag}
            onAdd={(name) => addTag(ids, name).then(reread.assets).catch((e: Error) => props.onError(e.message))}
          />
        </div>
        <SelectionPrompts assetIds={ids} onError={props.onError} />
        <div className="actions column">
          <button onClick={() => props.onMove(ids)}>{m.inspector.moveAll}</button>
          <button data-action="agent-from-selection" onClick={() => (location.hash = `#/agents?refs=${ids.map(encodeURIComponent).join(",")}`)}>{m.agents.handOff}</button>
          <button data-action="profile-from-selection" onClick={() => (location.hash = `#/profiles?assets=${ids.map(encodeURIComponent).join(",")}`)}>{m.profiles.fromSelection}</button>
          <button className="danger" onClick={() => props.onDelete(ids)}>{m.inspector.deleteAll}</button>
        </div>
      </aside>
    );
  }
  const a = props.assets[0];
  if (!a) return <aside className="inspector empty">{m.grid.loading}</aside>;
  return <Single key={a.id} asset={a} onError={props.onError} onPick={props.onPick} projectId={props.projectId ?? null} />;
});

// One selected asset; a result of its generation session that the grid does
// not show (it lists one per session) is shown here in its place.
function Single(props: { asset: AssetRecord; onError(text: string): void; onPick?(a: AssetRecord): boolean; projectId: string | null }) {
  const [picked, setPicked] = useState<AssetRecord | null>(null);
  const shown = picked ?? props.asset;
  const pick = (x: AssetRecord) => {
    if (x.id === props.asset.id) return setPicked(null);
    if (!props.onPick?.(x)) setPicked(x);
  };
  return <One key={shown.id} asset={shown} onError={props.onError} onPick={pick} projectId={props.projectId} />;
}

function One({ asset: a, onError, onPick, projectId }: { asset: AssetRecord; onError(text: string): void; onPick(a: AssetRecord): void; projectId: string | null }) {
  const tags = useAssetTags(a.id);
  const collections = useAssetCollections(a.id);
  const analyses = useAnalyses(a.id);
  const [name, setName] = useState(a.name);
  const [doomed, setDoomed] = useState<AnalysisRecord | null>(null);
  useEffect(() => setName(a.name), [a.name]);
  const fail = (e: Error) => onError(e.message);
  const refresh = useReread().assets;
  const src = thumbOf(a);
  const rename = () => {
    const n = renameTo(name, a.name);
    if (n == null) return setName(a.name);
    renameAsset(a.id, n).then(refresh).catch((e: Error) => {
      setName(a.name);
      fail(e);
    });
  };
  const colors = parseColors(a.colors);
  return (
    <aside className="inspector" data-asset={a.id}>
      <div className="preview">{src && <img src={src} alt="" />}</div>
      <input
        className="rename"
        aria-label={m.inspector.name}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onBlur={rename}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") (e.target as HTMLInputElement).blur();
          if (e.key === "Escape") setName(a.name);
        }}
      />
      <dl>
        {a.ext && (<><dt>{m.inspector.format}</dt><dd>{a.ext.toUpperCase()}</dd></>)}
        {a.size != null && (<><dt>{m.inspector.size}</dt><dd>{m.common.bytes(a.size)}</dd></>)}
        {!!a.width && !!a.height && (<><dt>{m.inspector.dimensions}</dt><dd>{a.width} × {a.height}</dd></>)}
        {isVideo(a) && (<><dt>{m.inspector.duration}</dt><dd>{formatDuration(a.duration ?? 0)}</dd></>)}
        {a.created_at != null && (<><dt>{m.inspector.created}</dt><dd>{new Date(a.created_at * 1000).toLocaleString("zh-CN")}</dd></>)}
        {a.source && (<><dt>{m.inspector.source}</dt><dd title={a.source} data-source={a.source}>{stored(m.inspector.sources, a.source)}</dd></>)}
      </dl>
      {colors.length > 0 && (
        <div className="field">
          <span>{m.inspector.colors}</span>
          <div className="colors">{colors.map((c) => <span key={c} className="chip-color" style={{ background: c }} title={c} />)}</div>
        </div>
      )}
      <div className="field">
        <span>{m.inspector.tags}</span>
        <div className="chips" data-tags>
          {(tags.data ?? []).map((t) => (
            <span key={t.source + t.name} className={"chip" + (t.source === "auto" ? " auto" : "")}>
              {t.name}
              {(t.source === "manual" || t.source === "auto") && (
                <button aria-label={`${m.sidebar.delete} ${t.name}`} onClick={() => removeTag(a.id, t.name, t.source as "manual" | "auto").then(refresh).catch(fail)}>×</button>
              )}
            </span>
          ))}
        </div>
        <TagInput placeholder={m.inspector.addTag} onAdd={(n) => addTag([a.id], n).then(refresh).catch(fail)} />
      </div>
      {(collections.data ?? []).length > 0 && (
        <div className="field">
          <span>{m.inspector.collections}</span>
          <div className="chips">{(collections.data ?? []).map((c) => <span key={c.id} className="chip">{c.name}</span>)}</div>
        </div>
      )}
      {mayToggle(a) && <CanvasVisibility asset={a} projectId={projectId} onError={onError} />}
      <Understanding assetId={a.id} />
      <History asset={a} onPick={onPick} onError={onError} />
      <CaptionEditor analyses={analyses.data ?? []} onError={fail} />
      {a.store_path && !isVideo(a) && <AnnotationSection asset={a} />}
      {(analyses.data ?? []).length > 0 && (
        <div className="field">
          <span>{m.inspector.analyses}</span>
          <ul className="analyses">
            {(analyses.data ?? []).map((r) => (
              <li key={r.id} data-analysis={r.id}>
                <span title={r.kind}>{stored(m.inspector.analysisKinds, r.kind)}</span>
                {r.provider && <span title={r.provider}>{` · ${stored(m.inspector.providers, r.provider)}`}</span>}
                {r.created_at ? ` · ${new Date(r.created_at * 1000).toLocaleDateString("zh-CN")}` : ""}
                <button className="link" data-action="delete-analysis" onClick={() => setDoomed(r)}>
                  {m.inspector.deleteAnalysis}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {doomed && (
        <Modal title={m.inspector.deleteAnalysisTitle} onClose={() => setDoomed(null)}>
          <p>{m.inspector.deleteAnalysisBody(stored(m.inspector.analysisKinds, doomed.kind))}</p>
          <div className="actions">
            <button onClick={() => setDoomed(null)}>{m.common.cancel}</button>
            <button
              className="danger"
              autoFocus
              data-action="confirm-delete-analysis"
              onClick={() => {
                const id = doomed.id;
                setDoomed(null);
                // No event follows: the inspector's reads are refreshed here.
                deleteAnalysis(id).then(refresh, fail);
              }}
            >
              {m.sidebar.delete}
            </button>
          </div>
        </Modal>
      )}
      <div className="actions column">
        {a.store_path && !isVideo(a) && <button data-action="agent-from-selection" onClick={() => (location.hash = `#/agents?refs=${encodeURIComponent(a.id)}`)}>{m.agents.handOff}</button>}
        {a.store_path && !isVideo(a) && <button data-action="layers" onClick={() => (location.hash = layersAddress(a.id))}>{m.layers.open}</button>}
        <button data-action="show-on-canvas" onClick={() => void showAssetOnCanvas(a.id, m.canvas.notPlaced).then((t) => t && onError(t), fail)}>{m.canvas.showOnCanvas}</button>
        <button onClick={() => revealAsset(a.id).catch(fail)}>{m.inspector.reveal}</button>
        {a.store_path && <button onClick={() => openWithSystem(a.store_path!).catch(fail)}>{m.inspector.open}</button>}
      </div>
    </aside>
  );
}

// A saved caption comes back through its event, which reads the asset's
// captions again.
function CaptionEditor(props: { analyses: AnalysisRecord[]; onError(e: Error): void }) {
  const caption = newestCaption(props.analyses);
  const [sections, setSections] = useState(caption?.sections ?? []);
  const key = caption ? caption.analysisId + JSON.stringify(caption.sections) : "";
  useEffect(() => setSections(caption?.sections ?? []), [key]);
  if (!caption || caption.sections.length === 0) return null;
  const save = (next: typeof sections) =>
    saveCaption(caption.analysisId, next).catch(props.onError);
  return (
    <div className="field" data-caption>
      <span>{m.inspector.caption}</span>
      {sections.map((s, i) => (
        <label key={s.id ?? i} className="section">
          <small>{s.title}</small>
          <textarea
            value={s.body}
            rows={2}
            onChange={(e) => setSections(withBody(sections, i, e.target.value))}
            onKeyDown={(e) => e.stopPropagation()}
            onBlur={() => {
              if (sections[i].body !== caption.sections[i]?.body) void save(sections);
            }}
          />
        </label>
      ))}
    </div>
  );
}

// Whether a picture on a canvas is also listed in the library; the change
// events refresh the views, this one included.
function CanvasVisibility(props: { asset: AssetRecord; projectId: string | null; onError(text: string): void }) {
  const where = useCanvasProject(props.asset.id, props.projectId);
  const [busy, setBusy] = useState(false);
  const projectId = props.projectId ?? where.data ?? null;
  if (!projectId) return null;
  const hidden = props.asset.library_hidden;
  const toggle = async () => {
    setBusy(true);
    const failures = await setLibraryVisibility(projectId, [props.asset], hidden);
    setBusy(false);
    if (failures.length) props.onError(failures[0].error);
  };
  return (
    <div className="field" data-canvas-visibility={hidden ? "hidden" : "shown"}>
      <span>{m.canvasOnly.title}</span>
      <small>{hidden ? m.canvasOnly.isHidden : m.canvasOnly.isShown}</small>
      <button disabled={busy} data-action={hidden ? "show-in-library" : "hide-from-library"} onClick={() => void toggle()}>
        {hidden ? m.canvasOnly.show(1) : m.canvasOnly.hide(1)}
      </button>
    </div>
  );
}
