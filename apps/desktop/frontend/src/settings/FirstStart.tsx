// The first start of a new library: what the program is for, where the
// library lives, the sample project and which generation tools are ready.
// A start is "first" while the settings record has not marked it done and
// the library holds no asset; skipping or finishing marks it done. It can
// be opened again from the settings screen.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useReducer, useState } from "react";
import { errorText } from "../bridge";
import { m } from "../messages";
import { pageStorage } from "../ui/persist";
import { createSampleProject, releasePresetPack, revealPath, useAssetCount, useToolHealth, type Tool } from "./first-start-data";
import { useSettingsForm, type SettingsForm } from "./form";
import { chooseFolder, useLibraryRoot, useRelocation } from "./location-data";
import { RelocationProgress } from "./pages/Location";
import { emptyTarget, targetStep } from "./relocation";
import "./settings.css";

const OPEN_EVENT = "lumenarch:first-start";
export const FIRST_START_STEP_KEY = "lumenarch.first-start-step";
const STEP_KEY = FIRST_START_STEP_KEY;
export const STEPS = ["welcome", "location", "sample", "tools"] as const;
export type Step = (typeof STEPS)[number];

export function openFirstStart(): void {
  window.dispatchEvent(new Event(OPEN_EVENT));
}

// Whether to open by itself, from the back end's state.
export function isFirstStart(samplesSeeded: boolean | undefined, assetCount: number | undefined): boolean {
  return samplesSeeded === false && assetCount === 0;
}

function savedStep(): Step {
  const s = pageStorage()?.getItem(STEP_KEY);
  return (STEPS as readonly string[]).includes(s ?? "") ? (s as Step) : "welcome";
}

export function FirstStartGate() {
  const { form } = useSettingsForm();
  const count = useAssetCount();
  const [open, setOpen] = useState<boolean | null>(null);
  useEffect(() => {
    const show = () => setOpen(true);
    window.addEventListener(OPEN_EVENT, show);
    return () => window.removeEventListener(OPEN_EVENT, show);
  }, []);
  // Decided once, when both answers are in.
  useEffect(() => {
    if (open !== null || !form.loaded || count.data === undefined) return;
    setOpen(isFirstStart(form.value("samples_seeded"), count.data));
  }, [open, form.loaded, count.data, form]);
  if (!open) return null;
  return <FirstStart form={form} onClose={() => setOpen(false)} />;
}

function ToolStatus(props: { name: string; command: Tool }) {
  const health = useToolHealth(props.command);
  const t = m.prefs.first;
  const ok = health.data?.ok === true;
  return (
    <li className="pref-status" data-tool={props.command}>
      <span className={"dot " + (health.isPending ? "" : ok ? "ok" : "warn")} />
      <strong>{props.name}</strong>
      <span className="pref-hint">
        {health.isPending ? t.checking : health.error ? health.error.message : ok ? t.ready : health.data?.reason || t.notReady}
      </span>
    </li>
  );
}

export function FirstStart(props: { form: SettingsForm; onClose(): void }) {
  const t = m.prefs.first;
  const client = useQueryClient();
  const [step, setStepState] = useState<Step>(savedStep);
  const root = useLibraryRoot();
  const reloc = useRelocation();
  const [{ text: target, confirming, error: targetError }, dispatchTarget] = useReducer(targetStep, emptyTarget);
  const ask = () => dispatchTarget({ type: "ask" });
  const move = (path: string) => {
    dispatchTarget({ type: "cancel" });
    setStep("sample");
    void reloc.start(path).then((ok) => !ok && setStep("location"));
  };
  const [sample, setSample] = useState<{ state: "idle" | "working" | "done" | "failed"; text?: string }>({ state: "idle" });
  const [closeError, setCloseError] = useState<string>();
  const setStep = (s: Step) => {
    pageStorage()?.setItem(STEP_KEY, s);
    setStepState(s);
  };
  const index = STEPS.indexOf(step);
  const finish = async () => {
    setCloseError(undefined);
    const ok = props.form.value("samples_seeded") || (await props.form.save(["samples_seeded"], { samples_seeded: true }));
    if (!ok) {
      setCloseError(props.form.field("samples_seeded").error);
      return;
    }
    pageStorage()?.removeItem(STEP_KEY);
    props.onClose();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && reloc.state.phase !== "running") {
        e.stopPropagation();
        void finish();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });
  const makeSample = async () => {
    setSample({ state: "working" });
    try {
      const r = await createSampleProject(client);
      setSample({ state: "done", text: t.sampleDone(r.project?.name ?? "", r.member_count ?? 0) });
    } catch (e) {
      setSample({ state: "failed", text: errorText(e) });
    }
  };
  // The guided pack goes into the user's Documents folder, where a folder
  // import installs it as a whole project.
  const [pack, setPack] = useState<{ state: "idle" | "working" | "done" | "failed"; path?: string; text?: string }>({ state: "idle" });
  const releasePack = async () => {
    setPack({ state: "working" });
    try {
      const path = await releasePresetPack();
      setPack({ state: "done", path, text: t.packDone(path) });
    } catch (e) {
      setPack({ state: "failed", text: errorText(e) });
    }
  };
  const pick = async () => {
    try {
      const dir = await chooseFolder(m.prefs.location.pickTitle);
      if (dir) dispatchTarget({ type: "picked", path: dir });
    } catch (e) {
      setSample((s) => s);
      setCloseError(errorText(e));
    }
  };
  const moving = reloc.state.phase === "running" || reloc.state.phase === "moved";
  return (
    <div className="modal-backdrop first-start-backdrop">
      <div className="modal wide first-start" role="dialog" aria-modal aria-label={t.title} data-first-start={step}>
        <ol className="first-steps">
          {STEPS.map((s, i) => (
            <li key={s} className={i === index ? "active" : i < index ? "done" : ""}>
              {t.steps[i]}
            </li>
          ))}
        </ol>
        {step === "welcome" && (
          <section>
            <h2>{t.welcomeTitle}</h2>
            <p>{t.welcome}</p>
            <ul className="first-points">
              {t.points.map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
          </section>
        )}
        {step === "location" && (
          <section>
            <h2>{t.locationTitle}</h2>
            <p>{t.location}</p>
            <p>
              <code className="pref-path">{root.data ?? "…"}</code>
            </p>
            <div className="pref-control">
              <input
                type="text"
                value={target}
                placeholder={t.otherFolder}
                disabled={moving}
                onChange={(e) => dispatchTarget({ type: "typed", text: e.target.value })}
              />
              <button onClick={() => void pick()} disabled={moving}>{m.prefs.location.pick}</button>
              <button data-action="move-here" disabled={moving || !target.trim()} onClick={ask}>
                {t.moveHere}
              </button>
            </div>
            {targetError && <p className="pref-error" role="alert" data-target-error>{targetError}</p>}
            {confirming !== null && (
              <div className="pref-confirm" role="group" data-confirm-target>
                <p>{m.prefs.location.confirmBody(confirming)}</p>
                <p className="pref-hint">{m.prefs.location.confirmRestart}</p>
                <div className="actions" style={{ justifyContent: "flex-start" }}>
                  <button onClick={() => dispatchTarget({ type: "cancel" })}>{m.common.cancel}</button>
                  <button className="primary" data-action="confirm-relocate" onClick={() => move(confirming)}>{m.prefs.location.start}</button>
                </div>
              </div>
            )}
            <p className="pref-hint">{t.locationHint}</p>
            <RelocationProgress state={reloc.state} />
          </section>
        )}
        {step === "sample" && (
          <section>
            <h2>{t.sampleTitle}</h2>
            <p>{t.sample}</p>
            <RelocationProgress state={reloc.state} />
            <div className="actions" style={{ justifyContent: "flex-start" }}>
              <button className="primary" data-action="sample" disabled={sample.state === "working" || sample.state === "done" || moving} onClick={() => void makeSample()}>
                {sample.state === "working" ? t.sampleWorking : t.sampleCreate}
              </button>
              <button data-action="pack" disabled={pack.state === "working" || pack.state === "done"} onClick={() => void releasePack()}>
                {pack.state === "working" ? t.packWorking : t.packRelease}
              </button>
            </div>
            {sample.text && <p className={sample.state === "failed" ? "pref-error" : ""} role="status">{sample.text}</p>}
            {pack.text && (
              <p className={pack.state === "failed" ? "pref-error" : ""} role="status" data-pack={pack.state}>
                {pack.text}{" "}
                {pack.path && (
                  <button className="link" onClick={() => void revealPath(pack.path!).catch((e: unknown) => setPack((p) => ({ ...p, state: "failed", text: errorText(e) })))}>
                    {t.packReveal}
                  </button>
                )}
              </p>
            )}
          </section>
        )}
        {step === "tools" && (
          <section>
            <h2>{t.toolsTitle}</h2>
            <p>{t.tools}</p>
            <ul className="first-tools">
              <ToolStatus name="Codex" command="codex_health" />
              <ToolStatus name="Dreamina" command="dreamina_health" />
            </ul>
            <p className="pref-hint">{t.toolsHint}</p>
          </section>
        )}
        {closeError && <p className="pref-error" role="alert">{closeError}</p>}
        <div className="actions first-actions">
          <button data-action="skip" disabled={moving} onClick={() => void finish()}>{t.skip}</button>
          <span className="spacer" />
          {index > 0 && (
            <button disabled={moving} onClick={() => setStep(STEPS[index - 1])}>{t.back}</button>
          )}
          {index < STEPS.length - 1 ? (
            <button className="primary" data-action="next" disabled={moving} onClick={() => setStep(STEPS[index + 1])}>{t.next}</button>
          ) : (
            <button className="primary" data-action="finish" onClick={() => void finish()}>{t.finish}</button>
          )}
        </div>
      </div>
    </div>
  );
}
