// The settings page of the capture shortcuts: each key is recorded by
// pressing it and saved at once; the program's refusal is shown as it says.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import type { ScreenshotShortcuts } from "../bridge/commands.gen";
import { m } from "../messages";
import { displayText, recordKey } from "./shortcutKeys";
import "./capture-main.css";

type Which = "capture" | "paste";
const DEFAULTS = { capture: "F1", paste: "F3" };

interface Pair {
  capture: string;
  paste: string;
}

function pairOf(s: ScreenshotShortcuts | null | undefined): Pair {
  return { capture: s?.capture ?? DEFAULTS.capture, paste: s?.paste ?? DEFAULTS.paste };
}

const message = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

export function ShortcutSettings() {
  const [saved, setSaved] = useState<Pair | null>(null);
  const [recording, setRecording] = useState<Which | null>(null);
  const [held, setHeld] = useState("");
  const [note, setNote] = useState<{ kind: "error" | "ok"; text: string } | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const recordingRef = useRef<Which | null>(null);

  const refreshStatus = () =>
    invoke("screenshot_shortcut_status").then(
      (s) => setStatus(s.error ?? null),
      (reason) => setStatus(message(reason)),
    );

  useEffect(() => {
    invoke("get_settings").then(
      (s) => setSaved(pairOf(s.screenshot_shortcuts)),
      (reason) => setNote({ kind: "error", text: message(reason) }),
    );
    void refreshStatus();
  }, []);

  const setMode = (which: Which | null) => {
    const was = recordingRef.current;
    recordingRef.current = which;
    setRecording(which);
    setHeld("");
    // While recording, pressing the old keys must reach this page.
    if ((was === null) !== (which === null))
      invoke("screenshot_record_shortcut", { recording: which !== null }).catch((reason) =>
        setNote({ kind: "error", text: message(reason) }),
      );
  };

  // Leaving the page never leaves the global keys switched off.
  useEffect(() => () => {
    if (recordingRef.current) void invoke("screenshot_record_shortcut", { recording: false }).catch(() => undefined);
  }, []);

  const save = async (next: Pair) => {
    setBusy(true);
    setNote(null);
    try {
      await invoke("screenshot_set_shortcuts", { shortcuts: next });
      setSaved(next);
      setNote({ kind: "ok", text: m.capture.saved });
    } catch (reason) {
      setNote({ kind: "error", text: message(reason) });
    } finally {
      setBusy(false);
      void refreshStatus();
    }
  };

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = recordKey(e);
      if (r.kind === "held") setHeld(r.text);
      else if (r.kind === "cancel") setMode(null);
      else if (r.kind === "unsupported") setNote({ kind: "error", text: m.capture.unsupportedKey });
      else if (r.kind === "needs-modifier") setNote({ kind: "error", text: m.capture.needsModifier(r.text) });
      else if (saved) {
        setMode(null);
        void save({ ...saved, [recording]: r.kind === "clear" ? "" : r.text });
      }
    };
    const onBlur = () => setMode(null);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  });

  const row = (which: Which, title: string) => {
    const text = saved?.[which] ?? "";
    const live = recording === which;
    return (
      <div className="shortcut-row" data-shortcut={which}>
        <span className="shortcut-name">{title}</span>
        <kbd className={"shortcut-key" + (live ? " recording" : "") + (text ? "" : " unset")} data-key={text}>
          {live ? held || m.capture.recording : text ? displayText(text) : m.capture.none}
        </kbd>
        <button disabled={!saved || busy} className={live ? "primary" : ""} onClick={() => setMode(live ? null : which)}>
          {live ? m.common.cancel : m.capture.record}
        </button>
        <button disabled={!saved || busy || !text || !!recording} onClick={() => saved && void save({ ...saved, [which]: "" })}>
          {m.capture.clear}
        </button>
      </div>
    );
  };

  const isDefault = saved?.capture === DEFAULTS.capture && saved?.paste === DEFAULTS.paste;
  return (
    <div className="shortcut-settings">
      <h2>{m.capture.settingsTitle}</h2>
      <p className="shortcut-note">{m.capture.settingsNote}</p>
      {status && (
        <p className="shortcut-status" role="alert" data-status-error>
          {m.capture.statusError}
          {status}
        </p>
      )}
      {row("capture", m.capture.captureKey)}
      {row("paste", m.capture.pasteKey)}
      <div className="shortcut-actions">
        <button disabled={!saved || busy || isDefault || !!recording} onClick={() => void save({ ...DEFAULTS })}>
          {m.capture.reset}
        </button>
        {note && (
          <span className={"shortcut-outcome " + note.kind} data-outcome={note.kind}>
            {note.text}
          </span>
        )}
      </div>
    </div>
  );
}
