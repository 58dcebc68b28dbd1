// The main window's way into capture: start a snip, or pin the clipboard's
// image. Failures stay beside the buttons until dismissed or until another
// screen opens (`page`).
import { useEffect, useState } from "react";
import { m } from "../messages";
import { useNotice } from "../ui/notice";
import { startCapture, type CaptureStart } from "./data";
import "./capture-main.css";

export function CaptureActions(props: { page: string }) {
  const [error, setError] = useNotice<string>(props.page);
  const [busy, setBusy] = useState(false);

  const run = async (cmd: CaptureStart) => {
    setError(null);
    setBusy(true);
    try {
      await startCapture(cmd);
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (!error) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setError(null);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [error]);

  return (
    <div className="capture-actions">
      <button className="rail-item" data-action="capture" title={m.capture.startHint} disabled={busy} onClick={() => void run("screenshot_start")}>
        <span className="glyph" aria-hidden>✂</span>
        <span className="rail-label">{m.capture.start}</span>
      </button>
      <button className="rail-item" data-action="paste-pin" title={m.capture.pasteHint} disabled={busy} onClick={() => void run("screenshot_paste")}>
        <span className="glyph" aria-hidden>⇱</span>
        <span className="rail-label">{m.capture.paste}</span>
      </button>
      {error && (
        <div className="capture-popover" role="alert" data-capture-error>
          <span>{error}</span>
          <button onClick={() => setError(null)}>{m.common.dismiss}</button>
        </div>
      )}
    </div>
  );
}
