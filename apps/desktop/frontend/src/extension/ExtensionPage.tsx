// The browser extension's settings page: whether the extension talks to the
// program now, the folder the browser loads it from, and how to install it.
import { useState } from "react";
import { errorText } from "../bridge";
import { m } from "../messages";
import { revealFolder, useCollector, useExtensionFolder, useExtensionStatus } from "./data";
import "./extension.css";

const guide = {
  steps: new URL("./guide/guide-steps.png", import.meta.url).href,
  developerMode: new URL("./guide/guide-developer-mode.gif", import.meta.url).href,
  loadUnpacked: new URL("./guide/guide-load-unpacked.gif", import.meta.url).href,
  collect: new URL("./guide/guide-collect.gif", import.meta.url).href,
};

function Status() {
  const status = useExtensionStatus();
  const collector = useCollector().data;
  if (collector?.state === "port_taken" || collector?.state === "stopped") {
    const taken = collector.state === "port_taken";
    return (
      <div className="ext-status" data-state={taken ? "port-taken" : "stopped"} role="alert">
        <span className="ext-dot" aria-hidden="true" />
        <strong className="ext-state">{taken ? m.extension.portTaken : m.extension.stopped}</strong>
        <span className="ext-hint">
          {taken ? m.extension.portTakenHint(collector.port, collector.owner) : m.extension.stoppedHint(collector.error)}
        </span>
      </div>
    );
  }
  if (status.isError)
    return (
      <p className="ext-status error" role="alert">
        {m.extension.statusFailed}
        {errorText(status.error)}
      </p>
    );
  const state = status.data === undefined ? "checking" : status.data ? "connected" : "disconnected";
  const label = state === "checking" ? m.extension.checking : state === "connected" ? m.extension.connected : m.extension.disconnected;
  return (
    <div className="ext-status" data-state={state} role="status" aria-live="polite">
      <span className="ext-dot" aria-hidden="true" />
      <strong className="ext-state">{label}</strong>
      {state !== "checking" && (
        <span className="ext-hint">{state === "connected" ? m.extension.connectedHint : m.extension.disconnectedHint}</span>
      )}
      {collector && (
        <span className="ext-port" data-collector={collector.state}>
          {collector.state === "listening" ? m.extension.listening(collector.port) : m.extension.starting}
        </span>
      )}
    </div>
  );
}

function Folder() {
  const folder = useExtensionFolder();
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  if (folder.isError)
    return (
      <p className="ext-error" role="alert">
        {m.extension.folderFailed}
        {errorText(folder.error)}
      </p>
    );
  const path = folder.data ?? "";
  const reveal = async () => {
    setProblem(null);
    try {
      await revealFolder(path);
    } catch (e) {
      setProblem(m.extension.revealFailed + errorText(e));
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(path);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      // Without the clipboard the path stays selectable in the field.
      document.querySelector<HTMLInputElement>(".ext-path")?.select();
    }
  };
  return (
    <>
      <div className="ext-folder">
        <input className="ext-path" readOnly value={path} aria-label={m.extension.folder} onFocus={(e) => e.currentTarget.select()} />
        <button type="button" className="ext-copy" disabled={!path} onClick={copy}>
          {copied ? m.extension.copied : m.extension.copy}
        </button>
        <button type="button" className="ext-reveal" disabled={!path} onClick={reveal}>
          {m.extension.reveal}
        </button>
      </div>
      <p className="ext-hint">{m.extension.folderHint}</p>
      {problem && (
        <p className="ext-error" role="alert">
          {problem}
        </p>
      )}
    </>
  );
}

export function ExtensionPage() {
  const steps: [string, string | null][] = [
    [m.extension.step1, null],
    [m.extension.step2, guide.developerMode],
    [m.extension.step3, guide.loadUnpacked],
    [m.extension.step4, guide.collect],
  ];
  return (
    <div className="ext-page">
      <h2>{m.extension.page}</h2>
      <p className="ext-intro">{m.extension.intro}</p>
      <h3>{m.extension.status}</h3>
      <Status />
      <h3>{m.extension.folder}</h3>
      <Folder />
      <h3>{m.extension.steps}</h3>
      <img className="ext-guide ext-guide-steps" src={guide.steps} alt={m.extension.guideAlt} />
      <ol className="ext-steps">
        {steps.map(([text, image], i) => (
          <li key={i}>
            <p>{text}</p>
            {image && <img className="ext-guide" src={image} alt={text} loading="lazy" />}
          </li>
        ))}
      </ol>
    </div>
  );
}
