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
