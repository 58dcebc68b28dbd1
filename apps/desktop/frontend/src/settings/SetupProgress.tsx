// The progress of a tool's installation or sign-in, and how it ended.
import { m } from "../messages";
import type { Setup } from "./machines";

const title = (s: Exclude<Setup, { kind: "idle" }>) => {
  const install = s.op === "install";
  switch (s.kind) {
    case "running":
      return install ? m.providers.installing : m.providers.signingIn;
    case "succeeded":
      return install ? m.providers.installed : m.providers.signedIn;
    case "failed":
      return install ? m.providers.installFailed : m.providers.signInFailed;
    case "cancelled":
      return m.providers.cancelled;
  }
};

export function SetupProgress({ setup, onCancel, onDismiss }: { setup: Setup; onCancel: () => void; onDismiss: () => void }) {
  if (setup.kind === "idle") return null;
  const last = setup.lines.at(-1);
  return (
    <div className={"setup-progress " + setup.kind} data-setup={setup.kind} data-op={setup.op} role="status">
      <div className="setup-head">
        <strong>{title(setup)}</strong>
        {setup.kind === "running" && setup.percent != null && <span className="percent">{setup.percent}%</span>}
        <span className="spacer" />
        {setup.kind === "running" ? (
          <button data-action="cancel" onClick={onCancel} disabled={setup.cancelling}>
            {setup.cancelling ? m.providers.cancelling : m.providers.cancel}
          </button>
        ) : (
          <button data-action="dismiss" onClick={onDismiss}>
            {m.providers.dismiss}
          </button>
        )}
      </div>
      {setup.kind === "running" &&
        (setup.percent != null ? <progress max={100} value={setup.percent} /> : <progress />)}
      {last && <p className="setup-line">{last}</p>}
      {setup.kind === "failed" && (
        <p className="setup-reason" role="alert">
          {setup.reason}
        </p>
      )}
      {setup.lines.length > 1 && (
        <details className="setup-log">
          <summary>{m.providers.log}</summary>
          <pre>{setup.lines.join("\n")}</pre>
        </details>
      )}
    </div>
  );
}
