// What a finished job offers on its row: its result fetched when it was not,
// the cost of an image-tool task, and a Codex conversation to go on with.
import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { BridgeError } from "../bridge";
import { m } from "../messages";
import { codexSessionOf, creditSubmitId, genKeys, openCodexSession, taskCredit, type FinishedJob } from "./data";
import { ErrorLine } from "./JobLines";
import type { Job } from "./jobs";

export function RetrieveButton(props: { job: Job; onRetrieve(id: string): void }) {
  if (!props.job.retrievable) return null;
  return (
    <button className="nodrag" data-action="retrieve" title={m.generation.retrieve.hint} onClick={() => props.onRetrieve(props.job.id)}>
      {m.generation.retrieve.action}
    </button>
  );
}

function Credit(props: { submitId: string }) {
  const credit = useQuery({ queryKey: genKeys.credit(props.submitId), queryFn: () => taskCredit(props.submitId), staleTime: Infinity, retry: false });
  if (credit.isError) return <div className="hint" data-credit-error>{m.generation.credit.unknown(credit.error.message)}</div>;
  if (credit.data == null) return null;
  return <div className="hint" data-credit={credit.data}>{m.generation.credit.spent(credit.data)}</div>;
}

function ContinueInTerminal(props: { sessionId: string }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const open = () => {
    setBusy(true);
    setError(null);
    openCodexSession(props.sessionId).then(
      () => setBusy(false),
      (e) => {
        setBusy(false);
        setError(e instanceof BridgeError || e instanceof Error ? e.message : String(e));
      },
    );
  };
  return (
    <>
      <button className="nodrag" data-action="codex-terminal" disabled={busy} title={m.generation.codexTerminal.hint} onClick={open}>
        {m.generation.codexTerminal.action}
      </button>
      {error && <div role="alert"><ErrorLine text={error} /></div>}
    </>
  );
}

export function FinishedLines(props: { record: FinishedJob | undefined }) {
  const r = props.record;
  if (!r) return null;
  const submit = creditSubmitId(r);
  const session = codexSessionOf(r);
  if (!submit && !session) return null;
  return (
    <div className="finished">
      {submit && <Credit submitId={submit} />}
      {session && <ContinueInTerminal sessionId={session} />}
    </div>
  );
}
