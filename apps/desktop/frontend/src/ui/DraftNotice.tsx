import { useState } from "react";
import { m } from "../messages";

// Says that unsaved work was given back, with the way to throw it away.
export function DraftNotice(props: { text?: string; onDiscard(): void }) {
  return (
    <div className="draft-notice" role="status" data-draft-restored>
      <span>{props.text ?? m.drafts.restored}</span>
      <button type="button" className="link" data-action="discard-draft" onClick={props.onDiscard}>
        {m.drafts.discard}
      </button>
    </div>
  );
}

// Asks before a cancel throws away what was written.
export function LeaveConfirm(props: { onStay(): void; onLeave(): void }) {
  return (
    <div className="actions" role="alert" data-leave-confirm>
      <span className="grow">{m.drafts.leaveTitle}</span>
      <button type="button" autoFocus onClick={props.onStay}>{m.drafts.keepEditing}</button>
      <button type="button" className="danger" data-action="confirm-leave" onClick={props.onLeave}>
        {m.drafts.leave}
      </button>
    </div>
  );
}

// A draft form's cancel: it closes at once when nothing is written, else
// `confirm` asks first, and leaving drops the draft. No `close`, no cancel.
export function useLeaveConfirm(form: { unsaved: boolean; end(): void }, close: (() => void) | undefined) {
  const [leaving, setLeaving] = useState(false);
  const cancel = close && (() => (form.unsaved ? setLeaving(true) : close()));
  const confirm =
    leaving && close ? (
      <LeaveConfirm
        onStay={() => setLeaving(false)}
        onLeave={() => {
          form.end();
          close();
        }}
      />
    ) : null;
  return { cancel, confirm };
}
