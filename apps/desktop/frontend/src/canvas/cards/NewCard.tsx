// Starting a workflow card: the dialog that asks what the agent is to do,
// delivers the request, and places the card on the canvas with the notice
// the start answered. A refused start keeps everything typed.
import { useState } from "react";
import type { AssetRecord } from "../../bridge";
import { m } from "../../messages";
import { Modal } from "../../ui/Modal";
import type { CanvasContext } from "../Canvas";
import { parsePayload, type CanvasNode } from "../model";
import { CARD_PROVIDERS, PURPOSES, transportOf, transportsFor, type Purpose, type Transport } from "./card";
import { startCard } from "./data";

const t = m.agentCards;

export interface CardDraft {
  instruction: string;
  source: string;
  purpose: Purpose;
  transport: Transport;
  imageProvider: string;
  isolatedSession: boolean;
  sessionNodeId?: string;
  // Where the card goes: below the card it runs again, else the middle.
  at?: { x: number; y: number };
}

export function selectedImages(ctx: CanvasContext): { path: string; name: string }[] {
  return ctx.selectedNodes
    .filter((n) => n.kind === "asset" && n.assetId)
    .map((n) => ctx.asset(n.assetId))
    .filter((a): a is AssetRecord & { store_path: string } => !!a?.store_path)
    .map((a) => ({ path: a.store_path, name: a.name }));
}

function selectedText(nodes: CanvasNode[]): string {
  return nodes
    .filter((n) => n.kind === "note" || n.kind === "prompt")
    .map((n) => parsePayload(n.payloadJson).text)
    .filter((x): x is string => typeof x === "string" && x.trim() !== "")
    .join("\n\n");
}

export function NewCardDialog(props: { ctx: CanvasContext; initial?: CardDraft; onClose(): void }) {
  const { ctx } = props;
  const fromSelection = selectedText(ctx.selectedNodes);
  const [d, setD] = useState<CardDraft>(
    props.initial ?? { instruction: "", source: fromSelection, purpose: "agent-text", transport: "local-qv", imageProvider: "codex", isolatedSession: false },
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const images = selectedImages(ctx);
  const general = d.purpose === "agent-text";
  const set = (patch: Partial<CardDraft>) => setD((x) => ({ ...x, ...patch }));
  const ready = d.instruction.trim() !== "" && d.source.trim() !== "" && !busy;

  const submit = async () => {
    if (!ready) return;
    setBusy(true);
    setError(null);
    const r = await startCard(ctx, d, images);
    if (r.kind === "refused") setError(t.refused(r.error));
    setBusy(false);
    if (r.kind === "placed" && r.placed) props.onClose();
  };

  return (
    <Modal title={d.sessionNodeId ? t.rerunTitle : t.newCardTitle} onClose={props.onClose} wide>
      <div className="card-dialog" data-card-dialog>
        <div className="row">
          <label className="field">
            <span>{t.purpose}</span>
            <select value={d.purpose} onChange={(e) => {
              const purpose = e.target.value as Purpose;
              set({ purpose, transport: transportOf(purpose, d.transport) });
            }} name="purpose">
              {PURPOSES.map((p) => <option key={p} value={p}>{t.purposes[p]}</option>)}
            </select>
          </label>
          <label className="field">
            <span>{t.transport}</span>
            <select value={d.transport} onChange={(e) => set({ transport: e.target.value as Transport })} name="transport">
              {transportsFor(d.purpose).map((x) => <option key={x} value={x}>{t.transports[x]}</option>)}
            </select>
          </label>
        </div>
        {!general && <div className="hint">{t.transportHint}</div>}
        <label className="field">
          <span>{t.instruction}</span>
          <textarea name="instruction" rows={3} value={d.instruction} placeholder={t.instructionHint} onChange={(e) => set({ instruction: e.target.value })} autoFocus />
        </label>
        <label className="field">
          <span>{general ? t.source : t.sourceContext}{fromSelection && !props.initial ? ` · ${t.sourceFromSelection}` : ""}</span>
          <textarea name="source" rows={4} value={d.source} placeholder={t.sourceHint} onChange={(e) => set({ source: e.target.value })} />
        </label>
        {general && (
          <div className="row">
            <label className="field">
              <span>{t.provider}</span>
              <select name="provider" value={d.imageProvider} onChange={(e) => set({ imageProvider: e.target.value })}>
                {CARD_PROVIDERS.map((p) => <option key={p} value={p}>{m.generation.providers[p] ?? p}</option>)}
              </select>
            </label>
            {d.transport === "codex-cli" && (
              <label className="check">
                <input type="checkbox" checked={d.isolatedSession} onChange={(e) => set({ isolatedSession: e.target.checked })} />
                {t.isolated}
              </label>
            )}
          </div>
        )}
        {general && <div className="hint">{t.providerHint}</div>}
        <div className="hint">{general || images.length === 0 ? t.references(images.length) : t.referencesOnlyGeneral}</div>
        {error && <div className="card-error" role="alert" data-card-refused>{error}</div>}
        <div className="actions">
          <button onClick={props.onClose}>{t.cancel}</button>
          <button className="primary" disabled={!ready} onClick={() => void submit()} data-card-start>{busy ? t.starting : t.start}</button>
        </div>
      </div>
    </Modal>
  );
}
