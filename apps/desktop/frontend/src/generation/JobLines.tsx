// The lines a job shows on its card and its task row while it retries or
// once it has failed.
import type { JobRetry } from "../canvas/nodes";
import { errorParts, retryLine } from "./jobs";

export function RetryLine(props: { retry: JobRetry }) {
  const r = retryLine(props.retry);
  return (
    <span className="retry" data-retry={props.retry.attempt} title={props.retry.detail ?? undefined}>
      <span>{r.line}</span> <span className="next">{r.next}</span>
    </span>
  );
}

export function ErrorLine(props: { text: string }) {
  const e = errorParts(props.text);
  return (
    <span className="error" title={props.text}>
      {e.message}
      {e.detail && <span className="detail" data-error-detail>{e.detail}</span>}
    </span>
  );
}
