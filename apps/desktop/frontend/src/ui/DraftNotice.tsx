import { useState } from "react";
import { m } from "../messages";
import { keepDraft } from "./drafts";
import { Modal } from "./Modal";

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

// Asks before deleting a record; an edit of it kept as a draft goes with it.
export function DeleteConfirm(props: {
  title: string;
  body: string;
  label: string;
  draftKey: string | null;
  run(work: () => Promise<unknown>): Promise<void>;
  remove(): Promise<unknown>;
  onClose(): void;
  onDeleted(): void;
}) {
  return (
    <Modal title={props.title} onClose={props.onClose}>
      <p>{props.body}</p>
      <div className="actions">
        <button onClick={props.onClose}>{m.common.cancel}</button>
        <button
          className="danger"
          data-action="confirm-delete"
          onClick={() =>
            void props.run(async () => {
              await props.remove();
              if (props.draftKey) keepDraft(props.draftKey, null);
              props.onClose();
              props.onDeleted();
            })
          }
        >
          {props.label}
        </button>
      </div>
    </Modal>
  );
}
