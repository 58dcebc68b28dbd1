// The diagnostics page of the settings: what a bug report needs, to copy.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { m } from "../messages";
import { PageHead, Row, Section } from "../settings/fields";
import { diagnosticsKeys, parseHealth, reportText, useFacts, type Fact } from "./data";

function Value({ fact, name, show }: { fact: Fact; name: string; show?: (v: string) => string }) {
  return fact.ok ? <code data-fact={name}>{show ? show(fact.value) : fact.value}</code> : <span className="pref-error" data-fact={name} role="alert">{fact.error}</span>;
}

export function DiagnosticsPage() {
  const t = m.diagnostics;
  const qc = useQueryClient();
  const facts = useFacts();
  const [notice, setNotice] = useState<string | null>(null);
  const f = facts.data;
  const health = f?.health.ok ? parseHealth(f.health.value) : null;
  const copy = async () => {
    if (!f) return;
    try {
      await navigator.clipboard.writeText(reportText(f, navigator.userAgent));
      setNotice(t.copied);
    } catch (e) {
      setNotice(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <div className="pref-page" data-settings-page="diagnostics" data-loaded={f ? "" : undefined}>
      <PageHead title={t.title} intro={t.intro} />
      <Section title={t.facts}>
        {!f && <p className="pref-hint">{t.loading}</p>}
        {f && (
          <>
            <Row label={t.version}><Value fact={f.version} name="version" /></Row>
            <Row label={t.libraryRoot}><Value fact={f.libraryRoot} name="library-root" /></Row>
            {health ? (
              <>
                <Row label={t.tables}><code data-fact="tables">{health.tables}</code></Row>
                <Row label={t.fts5}><code data-fact="fts5">{health.fts5 ? t.yes : t.no}</code></Row>
                <Row label={t.queued}><code data-fact="queued">{health.queued}</code></Row>
              </>
            ) : (
              <Row label={t.health}><Value fact={f.health} name="health" /></Row>
            )}
            <Row label={t.ping}><Value fact={f.ping} name="ping" show={t.answered} /></Row>
          </>
        )}
        <div className="actions">
          {notice && <span className="pref-hint" role="status">{notice}</span>}
          <button data-action="recheck" onClick={() => void qc.invalidateQueries({ queryKey: diagnosticsKeys.all })}>{t.again}</button>
          <button className="primary" data-action="copy-diagnostics" disabled={!f} onClick={() => void copy()}>{t.copy}</button>
        </div>
      </Section>
    </div>
  );
}
