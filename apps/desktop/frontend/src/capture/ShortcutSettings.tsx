// The settings page of the capture shortcuts: each key is recorded by
// pressing it and saved at once; the program's refusal is shown as it says.
import { useEffect, useReducer, useRef } from "react";
import { m } from "../messages";
import { readShortcuts, recordShortcuts, saveShortcuts, shortcutTrouble } from "./data";
import { displayText, recordKey } from "./shortcutKeys";
import { DEFAULTS, initialPage, isDefault as isDefaultPair, shortcutStep, type Pair, type Which } from "./shortcuts";
import "./capture-main.css";

const message = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

export function ShortcutSettings() {
  const [page, dispatch] = useReducer(shortcutStep, initialPage);
  const { saved, recording, held, note, trouble: status, busy } = page;
  // The mode as the unmount and the next change see it, ahead of a render.
  const recordingRef = useRef<Which | null>(null);

  const refreshStatus = () =>
    shortcutTrouble().then(
      (text) => dispatch({ type: "trouble", text }),
      (reason) => dispatch({ type: "trouble", text: message(reason) }),
    );

  useEffect(() => {
    readShortcuts().then(
      (pair) => dispatch({ type: "loaded", pair }),
      (reason) => dispatch({ type: "refused", text: message(reason) }),
    );
    void refreshStatus();
  }, []);

  const setMode = (which: Which | null) => {
    const was = recordingRef.current;
    recordingRef.current = which;
    dispatch({ type: "record", which });
    // While recording, pressing the old keys must reach this page.
    if ((was === null) !== (which === null))
      recordShortcuts(which !== null).catch((reason) => dispatch({ type: "refused", text: message(reason) }));
  };

  // Leaving the page never leaves the global keys switched off.
  useEffect(() => () => {
    if (recordingRef.current) void recordShortcuts(false).catch(() => undefined);
  }, []);

  const save = async (next: Pair) => {
    dispatch({ type: "saving" });
    try {
      await saveShortcuts(next);
      dispatch({ type: "saved", pair: next });
    } catch (reason) {
      dispatch({ type: "refused", text: message(reason) });
    } finally {
      dispatch({ type: "settled" });
      void refreshStatus();
    }
  };

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = recordKey(e);
      if (r.kind === "held") dispatch({ type: "held", text: r.text });
      else if (r.kind === "cancel") setMode(null);
      else if (r.kind === "unsupported") dispatch({ type: "refused", text: m.capture.unsupportedKey });
      else if (r.kind === "needs-modifier") dispatch({ type: "refused", text: m.capture.needsModifier(r.text) });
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

  const isDefault = isDefaultPair(saved);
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
